// The command table. A command is listed here once its body exists.
#include <array>

#include "lib/dispatcher.hpp"
#include "lib/storage.hpp"

namespace velumora_lib {

namespace {
constexpr std::array kCommands = {
    CommandEntry{"debug_log", false, cmd_debug_log},
};
}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

}  // namespace velumora_lib
