/*
 * Builds the answers a command gives, finds headers, and wraps a resolver so that a call gets one
 * answer; every copy returned by answer_once shares one OnceState.
 */
#include "lib/command.hpp"

#include <atomic>

#include "base/text.hpp"

namespace velumora_lib {

const std::string* Headers::find(std::string_view name) const {
  // The first pair whose name matches wins when a name is repeated; nullptr when none matches.
  for (const auto& [key, value] : items_)
    if (velumora_base::equals_ignoring_ascii_case(key, name)) return &value;
  return nullptr;
}

Answer Answer::json(const Json& value) {
  // Compact text with no indentation; invalid UTF-8 in strings is replaced instead of throwing.
  return json_text(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

Answer Answer::json_text(std::string text) {
  Answer a;
  a.kind = Kind::Json;
  a.text = std::move(text);
  return a;
}

Answer Answer::raw(Bytes bytes) {
  Answer a;
  a.kind = Kind::Raw;
  a.bytes = std::move(bytes);
  return a;
}

Answer Answer::error(std::string text) {
  Answer a;
  a.kind = Kind::Error;
  a.text = std::move(text);
  return a;
}

namespace {
struct OnceState {
  Resolver send;
  std::string unanswered;
  std::atomic<bool> answered{false};

  void answer(Answer answer) {
    // exchange lets only the first answer through, even when two threads answer at once.
    if (!answered.exchange(true)) send(std::move(answer));
  }
  ~OnceState() {
    // Runs when the last resolver copy holding this state is destroyed.
    if (!answered.load()) send(Answer::error(std::move(unanswered)));
  }
};
}  // namespace

Resolver answer_once(Resolver send, std::string unanswered) {
  auto state = std::make_shared<OnceState>();
  state->send = std::move(send);
  state->unanswered = std::move(unanswered);
  return [state](Answer answer) { state->answer(std::move(answer)); };
}

std::string error_reply_value(std::string_view text) {
  return Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace velumora_lib
