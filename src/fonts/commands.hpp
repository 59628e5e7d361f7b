// The font commands: which of the desktop's faces cover a text, and a face's file.
#pragma once

#include "lib/command.hpp"

namespace velumora_lib::fonts {

// `text`, optional `lang`, `bold`, `italic` -> {"faces": [{"name", "covers"}...], "missing"}.
Answer cmd_font_find(const CommandCall& call);
// `name` (a face's PostScript name, as `font_find` answered it) -> the bytes of its file.
Answer cmd_font_read(const CommandCall& call);

}  // namespace velumora_lib::fonts
