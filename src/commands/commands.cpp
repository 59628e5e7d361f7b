// The command table. A command is listed here once its body exists; a feature's commands come
// from its own folder.
#include "commands/commands.hpp"

#include <array>

#include "fonts/commands.hpp"
#include "lib/opened_files.hpp"
#include "lib/storage.hpp"
#include "manga/commands.hpp"
#include "translate/translate_inference.hpp"
#include "translate/translate_models.hpp"
#include "tts/commands.hpp"

namespace velumora_lib {

namespace {
// The page invokes a command by the string in its entry, so renaming an entry breaks the page's
// call, and a name left out makes dispatch_command return false. The middle flag is set for the
// font, Piper load, speak and sample, translate texts, load and download, and manga detect and
// read commands. It is clear for the file, store, cover, log, installed and delete commands.
constexpr std::array kCommands = {
    CommandEntry{"read_file", false, cmd_read_file},
    CommandEntry{"files_exist", false, cmd_files_exist},
    CommandEntry{"store_read", false, cmd_store_read},
    CommandEntry{"store_write", false, cmd_store_write},
    CommandEntry{"store_delete", false, cmd_store_delete},
    CommandEntry{"store_keep_aside", false, cmd_store_keep_aside},
    CommandEntry{"cover_read", false, cmd_cover_read},
    CommandEntry{"cover_write", false, cmd_cover_write},
    CommandEntry{"cover_delete", false, cmd_cover_delete},
    CommandEntry{"write_book", false, cmd_write_book},
    CommandEntry{"debug_log", false, cmd_debug_log},
    CommandEntry{"take_opened_files", false, cmd_take_opened_files},
    // Asked while a book is made: the first question may have fontconfig read its cache.
    CommandEntry{"font_find", true, fonts::cmd_font_find},
    CommandEntry{"font_read", true, fonts::cmd_font_read},
    CommandEntry{"piper_load", true, tts::cmd_piper_load},
    CommandEntry{"piper_speak", true, tts::cmd_piper_speak},
    CommandEntry{"piper_sample", true, tts::cmd_piper_sample},
    CommandEntry{"piper_installed", false, tts::cmd_piper_installed},
    CommandEntry{"piper_delete", false, tts::cmd_piper_delete},
    CommandEntry{"translate_texts", true, translate::cmd_translate_texts},
    CommandEntry{"translate_load", true, translate::cmd_translate_load},
    CommandEntry{"translate_download", true, translate::cmd_translate_download},
    CommandEntry{"translate_installed", false, translate::cmd_translate_installed},
    CommandEntry{"translate_delete", false, translate::cmd_translate_delete},
    CommandEntry{"manga_detect", true, manga::cmd_manga_detect},
    CommandEntry{"manga_read", true, manga::cmd_manga_read},
    CommandEntry{"manga_installed", false, manga::cmd_manga_installed},
};
}  // namespace

// The array has static storage, so the returned view stays valid for the whole run.
std::span<const CommandEntry> command_table() { return kCommands; }

// Only this table is searched. The call is handed on as an rvalue to dispatch_with, which, as the
// header states, leaves it untouched when no name matches.
bool dispatch_command(CommandCall&& call) { return dispatch_with(command_table(), std::move(call)); }

}  // namespace velumora_lib
