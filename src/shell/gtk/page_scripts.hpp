// Scripts the shell injects at document start into the top frame of its own pages, and the script
// that delivers an event to them.
#pragma once

#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_shell {

// Installs the frozen `window.velumoraShell` (invoke, listen) holding the run's key, and the
// hidden entry through which the shell delivers events.
std::string bridge_script(std::string_view invoke_key);
// Routes window.alert and window.confirm to native message boxes.
std::string dialog_script();
// Hands link clicks that open a new target (or ctrl-/shift-clicks) with a web, mail or phone
// address to the system's handler.
std::string opener_script();

// Calls every page listener of `event` with the payload; nothing when the page has no bridge.
std::string event_script(std::string_view event, const velumora_lib::Json& payload);

}  // namespace velumora_shell
