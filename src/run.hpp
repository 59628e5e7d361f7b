// The program's start: wires the shell, the shared states, the setup hook and the dispatcher
// together and runs the event loop.
#pragma once

namespace velumora_lib {

// Never returns; the process ends from inside the event loop.
[[noreturn]] void run();

}  // namespace velumora_lib
