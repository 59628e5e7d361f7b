// One command call from the page, as the dispatcher and the command bodies see it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace velumora_lib {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

class AppHandle;

// Request headers; names are matched without regard to case.
class Headers {
 public:
  Headers() = default;
  explicit Headers(std::vector<std::pair<std::string, std::string>> items) : items_(std::move(items)) {}

  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  const std::string* find(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A JSON value for named-argument commands, or the raw bytes of a binary body.
using Body = std::variant<Json, Bytes>;

struct Answer {
  enum class Kind { Json, Raw, Error };

  Kind kind = Kind::Json;
  std::string text;  // JSON text for Kind::Json, the error's text for Kind::Error
  Bytes bytes;       // Kind::Raw

  static Answer json(const Json& value);
  // Already serialised JSON (answers that are written by hand, such as compact float lists).
  static Answer json_text(std::string text);
  static Answer null() { return json_text("null"); }
  static Answer raw(Bytes bytes);
  static Answer error(std::string text);

  bool is_error() const { return kind == Kind::Error; }
};

// Answers the call; called exactly once, from any thread.
using Resolver = std::function<void(Answer)>;

// Wraps `send` so that the call gets exactly one answer whatever its handler does: answers after
// the first are dropped, and when the last copy goes away unanswered, `send` gets `unanswered`
// as an error.
Resolver answer_once(Resolver send, std::string unanswered);

struct CommandCall {
  std::string name;
  Body body;
  Headers headers;
  std::shared_ptr<const AppHandle> app;
  Resolver resolve;

  bool has_raw_body() const { return std::holds_alternative<Bytes>(body); }
};

// The error's text as the JSON string value that the page's rejection receives.
std::string error_reply_value(std::string_view text);

}  // namespace velumora_lib
