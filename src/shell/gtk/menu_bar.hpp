// Draws lib's menu description as the application's GTK menu bar.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "lib/menu_model.hpp"

namespace velumora_shell {

struct MenuActions {
  GtkApplication* app;
  std::function<GtkWindow*()> window;  // null once the window is gone
  std::function<WebKitWebView*()> view;
  std::function<void(const std::string& id)> custom;  // a custom item was chosen
  std::function<void()> about;
  std::function<void()> quit;
  std::function<void(GMenuModel*)> place;  // shows the bar in the window
};

// "CmdOrCtrl+Shift+," -> "<Primary><Shift>comma"; empty when the text cannot be read.
std::string gtk_accelerator(const std::string& accelerator);

// The application's actions behind the items of the menu bar. It must live as long as the
// application: the actions call it.
class AppMenuBar {
 public:
  explicit AppMenuBar(MenuActions actions) : actions_(std::move(actions)) {}
  AppMenuBar(const AppMenuBar&) = delete;
  AppMenuBar& operator=(const AppMenuBar&) = delete;

  // Builds the bar, binds its accelerators and hands it to `place`.
  std::expected<void, std::string> install(const velumora_lib::MenuBar& menu);

 private:
  std::expected<void, std::string> fill(GMenu* menu, const std::vector<velumora_lib::MenuEntry>& entries);
  std::expected<void, std::string> append_submenu(GMenu* parent, const velumora_lib::MenuEntry& submenu);
  void add_custom_item(GMenu* section, const velumora_lib::MenuEntry& entry);
  void add_standard_item(GMenu* section, const velumora_lib::MenuEntry& entry);

  MenuActions actions_;
  std::vector<std::string> custom_ids_;  // action "menu-custom" with target n carries custom_ids_[n]
};

}  // namespace velumora_shell
