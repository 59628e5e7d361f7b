// The manga text commands: detection and recognition on a grey page, and whether the model files
// are on disk.
#pragma once

#include "lib/command.hpp"

namespace velumora_lib::manga {

// Asynchronous: each runs as its own task on the runtime.
Answer cmd_manga_detect(const CommandCall& call);
Answer cmd_manga_read(const CommandCall& call);
// Synchronous, on the main thread.
Answer cmd_manga_installed(const CommandCall& call);

}  // namespace velumora_lib::manga
