#include "shell/gtk/menu_bar.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

namespace velumora_shell {

namespace {

using velumora_lib::MenuEntry;
using velumora_lib::StandardItem;

struct Standard {
  const char* action;  // name of the application action
  const char* title;   // platform title
  const char* accel;   // GTK accelerator the shell binds, or nullptr
  bool enabled = true;
  // Shown only: the web view answers these keys itself, and binding them here would take them
  // from the page's own key handlers.
  const char* native_accel = nullptr;
};

Standard standard_of(StandardItem item) {
  switch (item) {
    case StandardItem::About: return {"std-about", "About", nullptr};
    case StandardItem::Hide: return {"std-hide", "Hide Velumora", nullptr};
    // Another application's windows are not this program's to hide on this desktop.
    case StandardItem::HideOthers: return {"std-hide-others", "Hide Others", nullptr, false};
    case StandardItem::ShowAll: return {"std-show-all", "Show All", nullptr};
    case StandardItem::Quit: return {"std-quit", "Quit Velumora", "<Primary>q"};
    case StandardItem::CloseWindow: return {"std-close", "Close Window", "<Primary>w"};
    case StandardItem::Undo: return {"std-undo", "Undo", nullptr, true, "<Primary>z"};
    case StandardItem::Redo: return {"std-redo", "Redo", nullptr, true, "<Primary><Shift>z"};
    case StandardItem::Cut: return {"std-cut", "Cut", nullptr, true, "<Primary>x"};
    case StandardItem::Copy: return {"std-copy", "Copy", nullptr, true, "<Primary>c"};
    case StandardItem::Paste: return {"std-paste", "Paste", nullptr, true, "<Primary>v"};
    case StandardItem::SelectAll: return {"std-select-all", "Select All", nullptr, true, "<Primary>a"};
    case StandardItem::Minimize: return {"std-minimize", "Minimize", nullptr};
    case StandardItem::Maximize: return {"std-maximize", "Zoom", nullptr};
  }
  return {"std-unknown", "", nullptr, false};
}

std::string key_name(const std::string& key) {
  static const std::pair<const char*, const char*> kNames[] = {
      {",", "comma"},      {".", "period"},       {"[", "bracketleft"}, {"]", "bracketright"}, {"/", "slash"},
      {"\\", "backslash"}, {";", "semicolon"},    {"'", "apostrophe"},  {"-", "minus"},        {"=", "equal"},
      {"`", "grave"},      {"Plus", "plus"},      {"Space", "space"},   {"Enter", "Return"},   {"Escape", "Escape"},
      {"Tab", "Tab"},      {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Up", "Up"},     {"Down", "Down"},
      {"Left", "Left"},    {"Right", "Right"},    {"Home", "Home"},     {"End", "End"},
  };
  for (const auto& [from, to] : kNames)
    if (key == from) return to;
  if (key.size() == 1 && g_ascii_isalnum(key[0])) return std::string(1, g_ascii_tolower(key[0]));
  if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f') && g_ascii_isdigit(key[1])) return "F" + key.substr(1);
  return {};
}

struct State {
  MenuActions actions;
  std::vector<std::string> custom_ids;  // action "menu-<n>" carries custom_ids[n]
};

void on_custom(GSimpleAction*, GVariant* parameter, gpointer data) {
  auto* state = static_cast<State*>(data);
  auto index = g_variant_get_uint32(parameter);
  if (index < state->custom_ids.size() && state->actions.custom) {
    std::string id = state->custom_ids[index];
    state->actions.custom(id);
  }
}

void editing(State* state, const char* command) {
  if (WebKitWebView* view = state->actions.view ? state->actions.view() : nullptr)
    webkit_web_view_execute_editing_command(view, command);
}

void on_standard(GSimpleAction* action, GVariant*, gpointer data) {
  auto* state = static_cast<State*>(data);
  std::string_view name = g_action_get_name(G_ACTION(action));
  GtkWindow* window = state->actions.window ? state->actions.window() : nullptr;
  if (name == "std-about") {
    if (state->actions.about) state->actions.about();
  } else if (name == "std-quit") {
    g_application_quit(G_APPLICATION(state->actions.app));
  } else if (name == "std-hide") {
    for (GList* w = gtk_application_get_windows(state->actions.app); w; w = w->next) gtk_window_iconify(GTK_WINDOW(w->data));
  } else if (name == "std-show-all") {
    for (GList* w = gtk_application_get_windows(state->actions.app); w; w = w->next) {
      gtk_window_deiconify(GTK_WINDOW(w->data));
      gtk_widget_show(GTK_WIDGET(w->data));
    }
  } else if (name == "std-close") {
    if (window) gtk_window_close(window);
  } else if (name == "std-minimize") {
    if (window) gtk_window_iconify(window);
  } else if (name == "std-maximize") {
    if (window) {
      if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
      else gtk_window_maximize(window);
    }
  } else if (name == "std-undo") {
    editing(state, WEBKIT_EDITING_COMMAND_UNDO);
  } else if (name == "std-redo") {
    editing(state, WEBKIT_EDITING_COMMAND_REDO);
  } else if (name == "std-cut") {
    editing(state, WEBKIT_EDITING_COMMAND_CUT);
  } else if (name == "std-copy") {
    editing(state, WEBKIT_EDITING_COMMAND_COPY);
  } else if (name == "std-paste") {
    editing(state, WEBKIT_EDITING_COMMAND_PASTE);
  } else if (name == "std-select-all") {
    editing(state, WEBKIT_EDITING_COMMAND_SELECT_ALL);
  }
}

std::expected<void, std::string> append_submenu(GMenu* parent, const MenuEntry& submenu, State* state);

std::expected<void, std::string> fill(GMenu* menu, const std::vector<MenuEntry>& entries, State* state) {
  GMenu* section = g_menu_new();
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section)) > 0) g_menu_append_section(menu, nullptr, G_MENU_MODEL(section));
    g_object_unref(section);
    section = g_menu_new();
  };
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        flush();
        break;
      case MenuEntry::Kind::Custom: {
        if (entry.id.empty()) {
          g_object_unref(section);
          return std::unexpected(fmt::format("menu item \"{}\" has no id", entry.title));
        }
        auto index = static_cast<guint32>(state->custom_ids.size());
        state->custom_ids.push_back(entry.id);
        GMenuItem* item = g_menu_item_new(entry.title.c_str(), nullptr);
        g_menu_item_set_action_and_target_value(item, "app.menu-custom", g_variant_new_uint32(index));
        if (std::string accel = gtk_accelerator(entry.accelerator); !accel.empty()) {
          g_menu_item_set_attribute(item, "accel", "s", accel.c_str());
          // The detailed name carries the target in GVariant text form: "app.menu-custom(uint32 3)".
          const std::string action = fmt::format("app.menu-custom(uint32 {})", index);
          const char* accels[] = {accel.c_str(), nullptr};
          gtk_application_set_accels_for_action(state->actions.app, action.c_str(), accels);
        }
        g_menu_append_item(section, item);
        g_object_unref(item);
        break;
      }
      case MenuEntry::Kind::Standard: {
        Standard standard = standard_of(entry.standard);
        const std::string title = entry.title.empty() ? standard.title : entry.title;
        GMenuItem* item = g_menu_item_new(title.c_str(), fmt::format("app.{}", standard.action).c_str());
        if (standard.native_accel) g_menu_item_set_attribute(item, "accel", "s", standard.native_accel);
        if (standard.accel) {
          g_menu_item_set_attribute(item, "accel", "s", standard.accel);
          const char* accels[] = {standard.accel, nullptr};
          gtk_application_set_accels_for_action(state->actions.app, fmt::format("app.{}", standard.action).c_str(), accels);
        }
        if (!g_action_map_lookup_action(G_ACTION_MAP(state->actions.app), standard.action)) {
          GSimpleAction* action = g_simple_action_new(standard.action, nullptr);
          g_simple_action_set_enabled(action, standard.enabled);
          g_signal_connect(action, "activate", G_CALLBACK(on_standard), state);
          g_action_map_add_action(G_ACTION_MAP(state->actions.app), G_ACTION(action));
          g_object_unref(action);
        }
        g_menu_append_item(section, item);
        g_object_unref(item);
        break;
      }
      case MenuEntry::Kind::Submenu:
        if (auto ok = append_submenu(section, entry, state); !ok) {
          g_object_unref(section);
          return ok;
        }
        break;
    }
  }
  flush();
  g_object_unref(section);
  return {};
}

std::expected<void, std::string> append_submenu(GMenu* parent, const MenuEntry& submenu, State* state) {
  GMenu* sub = g_menu_new();
  auto ok = fill(sub, submenu.items, state);
  if (ok) g_menu_append_submenu(parent, submenu.title.c_str(), G_MENU_MODEL(sub));
  g_object_unref(sub);
  return ok;
}

}  // namespace

std::string gtk_accelerator(const std::string& accelerator) {
  if (accelerator.empty()) return {};
  std::vector<std::string> parts;
  std::string part;
  // "+" separates; a trailing "+" is the key itself ("CmdOrCtrl++").
  for (std::size_t i = 0; i < accelerator.size(); ++i) {
    char c = accelerator[i];
    if (c == '+' && !part.empty()) {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!part.empty()) parts.push_back(part);
  if (parts.empty()) return {};
  std::string out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string m = parts[i];
    for (auto& ch : m) ch = static_cast<char>(g_ascii_tolower(ch));
    if (m == "cmdorctrl" || m == "commandorcontrol" || m == "ctrl" || m == "control" || m == "cmd" || m == "command")
      out += "<Primary>";
    else if (m == "shift") out += "<Shift>";
    else if (m == "alt" || m == "option") out += "<Alt>";
    else if (m == "super" || m == "meta") out += "<Super>";
    else return {};
  }
  std::string key = key_name(parts.back() == "+" ? "Plus" : parts.back());
  if (key.empty()) return {};
  out += key;
  guint keyval = 0;
  GdkModifierType mods{};
  gtk_accelerator_parse(out.c_str(), &keyval, &mods);
  return keyval == 0 ? std::string() : out;
}

std::expected<void, std::string> install_menu_bar(const velumora_lib::MenuBar& menu, MenuActions actions) {
  // Lives as long as the menu: for the life of the process.
  auto* state = new State{std::move(actions), {}};
  if (!g_action_map_lookup_action(G_ACTION_MAP(state->actions.app), "menu-custom")) {
    GSimpleAction* custom = g_simple_action_new("menu-custom", G_VARIANT_TYPE_UINT32);
    g_signal_connect(custom, "activate", G_CALLBACK(on_custom), state);
    g_action_map_add_action(G_ACTION_MAP(state->actions.app), G_ACTION(custom));
    g_object_unref(custom);
  }
  GMenu* bar = g_menu_new();
  for (const auto& submenu : menu) {
    if (submenu.kind != MenuEntry::Kind::Submenu) {
      g_object_unref(bar);
      return std::unexpected("the menu bar holds submenus only");
    }
    if (auto ok = append_submenu(bar, submenu, state); !ok) {
      g_object_unref(bar);
      return ok;
    }
  }
  // The bar is drawn by a widget of the window's own: GTK's application menu bar does not appear
  // on a window that was shown before the menu was set, and the window exists before setup runs.
  if (state->actions.place) state->actions.place(G_MENU_MODEL(bar));
  g_object_unref(bar);
  return {};
}

}  // namespace velumora_shell
