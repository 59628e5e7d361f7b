// Runs a command body by its name from a table: on the main thread, or as a task on the runtime.
#pragma once

#include <span>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_lib {

// A command body reads its own arguments from the call and gives exactly one answer.
using CommandBody = Answer (*)(const CommandCall& call);

struct CommandEntry {
  std::string_view name;
  bool async;  // moved whole into a task on the runtime instead of running on the main thread
  CommandBody body;
};

// Returns false, without touching the call, when the name is not in the table (the shell then
// answers "Command {} not found"); otherwise the call is answered now or by its task. A body that
// throws is answered with the failure's text instead of ending the process or leaving the call
// unanswered.
bool dispatch_with(std::span<const CommandEntry> table, CommandCall&& call);

}  // namespace velumora_lib
