// The back end's one invoke handler: every command the page may call, the core's and the model
// features', in one table. It stands above lib and the feature folders, which know nothing of it.
#pragma once

#include <span>

#include "lib/dispatcher.hpp"

namespace velumora_lib {

std::span<const CommandEntry> command_table();

// Returns false, without touching the call, when the name is not in the table (the shell then
// answers "Command {} not found"); otherwise the call is answered now or by its task.
bool dispatch_command(CommandCall&& call);

}  // namespace velumora_lib
