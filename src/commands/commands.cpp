// The command table. A command is listed here once its body exists; a feature's commands come
// from its own folder.
#include "commands/commands.hpp"

#include <array>

#include "lib/opened_files.hpp"
#include "lib/storage.hpp"

namespace velumora_lib {

namespace {
constexpr std::array kCommands = {
    CommandEntry{"read_file", false, cmd_read_file},
    CommandEntry{"files_exist", false, cmd_files_exist},
    CommandEntry{"store_read", false, cmd_store_read},
    CommandEntry{"store_write", false, cmd_store_write},
    CommandEntry{"store_delete", false, cmd_store_delete},
    CommandEntry{"cover_read", false, cmd_cover_read},
    CommandEntry{"cover_write", false, cmd_cover_write},
    CommandEntry{"cover_delete", false, cmd_cover_delete},
    CommandEntry{"write_book", false, cmd_write_book},
    CommandEntry{"debug_log", false, cmd_debug_log},
    CommandEntry{"take_opened_files", false, cmd_take_opened_files},
};
}  // namespace

std::span<const CommandEntry> command_table() { return kCommands; }

bool dispatch_command(CommandCall&& call) { return dispatch_with(command_table(), std::move(call)); }

}  // namespace velumora_lib
