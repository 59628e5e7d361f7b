/*
 * Finds a call's name in the table and runs its body, inline or as a runtime task, turning any
 * exception into an error answer.
 */
#include "lib/dispatcher.hpp"

#include <algorithm>

#include "lib/app_handle.hpp"

namespace velumora_lib {

namespace {
Answer run_body(CommandBody body, const CommandCall& call) {
  try {
    return body(call);
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  } catch (...) {
    return Answer::error("command failed");
  }
}
}  // namespace

bool dispatch_with(std::span<const CommandEntry> table, CommandCall&& call) {
  // Linear search; the first entry with the name wins.
  auto entry = std::find_if(table.begin(), table.end(), [&](const CommandEntry& e) { return e.name == call.name; });
  if (entry == table.end()) return false;
  if (!entry->async) {
    call.resolve(run_body(entry->body, call));
    return true;
  }
  // Read before the call is moved into the task below.
  auto& runtime = call.app->runtime();
  runtime.spawn([call = std::move(call), body = entry->body]() mutable {
    call.resolve(run_body(body, call));
  });
  return true;
}

}  // namespace velumora_lib
