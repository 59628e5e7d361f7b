#include "lib/dispatcher.hpp"

#include <algorithm>

#include "lib/app_handle.hpp"

namespace velumora_lib {

bool dispatch_command(CommandCall&& call) {
  auto table = command_table();
  auto entry = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == call.name; });
  if (entry == table.end()) return false;
  if (!entry->async) {
    Answer answer = entry->body(call);
    call.resolve(std::move(answer));
    return true;
  }
  auto& runtime = call.app->runtime();
  runtime.spawn([call = std::move(call), body = entry->body]() mutable {
    Answer answer;
    try {
      answer = body(call);
    } catch (const std::exception& e) {
      answer = Answer::error(e.what());
    }
    call.resolve(std::move(answer));
  });
  return true;
}

}  // namespace velumora_lib
