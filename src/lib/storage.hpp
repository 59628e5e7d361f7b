// Storage, file, cover and book commands.
#pragma once

#include "lib/command.hpp"

namespace velumora_lib {

Answer cmd_debug_log(const CommandCall& call);

}  // namespace velumora_lib
