// The read-aloud commands: loading a voice and speaking with it, and the voices on disk.
#pragma once

#include "lib/command.hpp"

namespace velumora_lib::tts {

// Asynchronous: each runs as its own task on the runtime.
Answer cmd_piper_load(const CommandCall& call);
Answer cmd_piper_speak(const CommandCall& call);
Answer cmd_piper_sample(const CommandCall& call);
// Synchronous, on the main thread.
Answer cmd_piper_installed(const CommandCall& call);
Answer cmd_piper_delete(const CommandCall& call);

}  // namespace velumora_lib::tts
