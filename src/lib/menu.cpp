/*
 * Builds the menu bar as plain MenuEntry data and connects the shell's item callbacks to the page.
 * build_app_menu assembles the submenus from four small constructors. install_app_menu hands the
 * bar to the AppHandle and registers menu_listener only after that succeeds. The listener forwards
 * each chosen custom item's id to the page as a "menu" event.
 */
#include "lib/menu.hpp"

#include <utility>

#include "lib/app_handle.hpp"

namespace velumora_lib {

namespace {

// Fields other than kind, id, title and accelerator keep MenuEntry's defaults.
MenuEntry custom(std::string id, std::string title, std::string accelerator = {}) {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::Custom;
  entry.id = std::move(id);
  entry.title = std::move(title);
  entry.accelerator = std::move(accelerator);
  return entry;
}

// An empty title leaves the shell's own.
MenuEntry standard(StandardItem item, std::string title = {}) {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::Standard;
  entry.standard = item;
  entry.title = std::move(title);
  return entry;
}

// A default MenuEntry already has kind Separator, so no field needs setting.
MenuEntry separator() { return MenuEntry{}; }

MenuEntry submenu(std::string title, std::vector<MenuEntry> items) {
  MenuEntry entry;
  entry.kind = MenuEntry::Kind::Submenu;
  entry.title = std::move(title);
  entry.items = std::move(items);
  return entry;
}

}  // namespace

MenuBar build_app_menu() {
  using S = StandardItem;
  // Each custom id here is emitted unchanged as the "menu" payload, so renaming one changes what
  // the page receives.
  return {
      submenu("Velumora",
              {
                  standard(S::About, "About Velumora"),
                  separator(),
                  custom("settings", "Settings\u2026", "CmdOrCtrl+,"),
                  separator(),
                  standard(S::Hide),
                  standard(S::HideOthers),
                  standard(S::ShowAll),
                  separator(),
                  standard(S::Quit),
              }),
      submenu("File",
              {
                  custom("open", "Open Book\u2026", "CmdOrCtrl+O"),
                  custom("newBook", "New Book from Files\u2026", "CmdOrCtrl+N"),
                  custom("history", "Show History", "CmdOrCtrl+Y"),
                  separator(),
                  standard(S::CloseWindow),
              }),
      submenu("Edit",
              {
                  standard(S::Undo),
                  standard(S::Redo),
                  separator(),
                  standard(S::Cut),
                  standard(S::Copy),
                  standard(S::Paste),
                  standard(S::SelectAll),
              }),
      submenu("View",
              {
                  custom("toggleSidebar", "Show / Hide Thumbnails"),
                  // Native full screen is off for the main window, so this one maximises.
                  custom("toggleFullScreen", "Maximize Window"),
              }),
      submenu("Go",
              {
                  custom("nextPage", "Next Page"),
                  custom("previousPage", "Previous Page"),
                  separator(),
                  custom("firstPage", "First Page"),
                  custom("lastPage", "Last Page"),
                  separator(),
                  custom("goToPage", "Go to Page\u2026"),
                  separator(),
                  custom("toggleBookmark", "Add / Remove Bookmark"),
                  custom("toggleHighlighter", "Highlighter"),
                  custom("toggleReadAloud", "Listen / Pause Reading"),
                  separator(),
                  custom("library", "Back to Library", "CmdOrCtrl+["),
              }),
      submenu("Window",
              {
                  standard(S::Minimize),
                  standard(S::Maximize, "Zoom"),
              }),
      submenu("Help",
              {
                  custom("support", "Contact Support"),
              }),
  };
}

// Json(id) makes a JSON string, and whatever emit returns is discarded.
void emit_menu_event(const AppHandle& app, const std::string& id) { app.emit("menu", Json(id)); }

void menu_listener(const AppHandle& app, const std::string& id) { emit_menu_event(app, id); }

std::expected<void, std::string> install_app_menu(const AppHandle& app) {
  // On failure the error is passed back and no listener is registered.
  if (auto installed = app.install_menu(build_app_menu()); !installed) return installed;
  app.set_menu_listener(menu_listener);
  return {};
}

}  // namespace velumora_lib
