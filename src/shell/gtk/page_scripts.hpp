// Scripts the shell injects at document start into the top frame of its own pages.
#pragma once

#include <string>
#include <string_view>

namespace velumora_shell {

// Installs the frozen `window.velumoraShell` (invoke, listen) holding the run's key, and the
// hidden entry through which the shell delivers events.
std::string bridge_script(std::string_view invoke_key);
// Routes window.alert and window.confirm to native message boxes.
std::string_view dialog_script();
// Hands link clicks that open a new target (or ctrl-/shift-clicks) with a web, mail or phone
// address to the system's handler.
std::string_view opener_script();

// Name of the property through which events reach the page.
inline constexpr std::string_view kDispatchName = "__velumoraDispatch";

}  // namespace velumora_shell
