// The application menu: its contents, and the road from a chosen custom item to the page.
#pragma once

#include <expected>
#include <string>

#include "lib/menu_model.hpp"

namespace velumora_lib {

class AppHandle;

// The submenus, left to right, with every item in order.
MenuBar build_app_menu();

// Called by the shell on the main thread with the id of the chosen custom item.
void menu_listener(const AppHandle& app, const std::string& id);

// Emits "menu" with the id as a JSON string; a failure to emit is ignored.
void emit_menu_event(const AppHandle& app, const std::string& id);

// Setup: builds the menu, installs it as the menu bar and registers the listener. Only the
// installation can fail, and its failure stops start-up.
std::expected<void, std::string> install_app_menu(const AppHandle& app);

}  // namespace velumora_lib
