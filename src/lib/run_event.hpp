// Events of the shell's run loop, handed to lib's run-event callback.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace velumora_lib {

struct ReadyEvent {};
struct ExitEvent {};
// The operating system's request to open documents: GApplication's "open", from a second launch
// with document arguments. Paths are absolute.
struct OpenedEvent {
  std::vector<std::string> paths;
};

using RunEvent = std::variant<ReadyEvent, OpenedEvent, ExitEvent>;

class AppHandle;
void on_run_event(const AppHandle& app, const RunEvent& event);

}  // namespace velumora_lib
