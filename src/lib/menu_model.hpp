// The application menu as plain data: lib decides what it holds, the shell draws it.
#pragma once

#include <string>
#include <vector>

namespace velumora_lib {

enum class StandardItem {
  About, Hide, HideOthers, ShowAll, Quit, CloseWindow,
  Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize,
};

struct MenuEntry {
  enum class Kind { Custom, Standard, Separator, Submenu };

  Kind kind = Kind::Separator;
  std::string id;           // Custom: the id sent with the "menu" event
  std::string title;        // Custom, Submenu; Standard items may leave it empty (the shell's title)
  std::string accelerator;  // Custom: "CmdOrCtrl+O" style, empty for none
  StandardItem standard = StandardItem::About;
  std::vector<MenuEntry> items;  // Submenu
};

using MenuBar = std::vector<MenuEntry>;  // the submenus, left to right

}  // namespace velumora_lib
