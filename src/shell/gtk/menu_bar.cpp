#include "shell/gtk/menu_bar.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "base/text.hpp"
#include "shell/gtk/owned.hpp"

namespace velumora_shell {

namespace {

using velumora_base::ascii_lower;
using velumora_lib::MenuEntry;
using velumora_lib::StandardItem;

void each_window(const MenuActions& actions, void (*act)(GtkWindow*)) {
  for (GList* w = gtk_application_get_windows(actions.app); w; w = w->next) act(GTK_WINDOW(w->data));
}

void on_window(const MenuActions& actions, void (*act)(GtkWindow*)) {
  if (GtkWindow* window = actions.window ? actions.window() : nullptr) act(window);
}

void editing(const MenuActions& actions, const char* command) {
  if (WebKitWebView* view = actions.view ? actions.view() : nullptr) webkit_web_view_execute_editing_command(view, command);
}

struct Standard {
  StandardItem item;
  const char* action;  // name of the application action
  const char* title;   // default title
  const char* accel;   // GTK accelerator the shell binds, or nullptr
  bool enabled;
  // Shown only: the web view answers these keys itself, and binding them here would take them
  // from the page's own key handlers.
  const char* native_accel;
  void (*run)(const MenuActions& actions);  // nullptr for a disabled item
};

constexpr Standard kStandards[] = {
    {StandardItem::About, "std-about", "About", nullptr, true, nullptr,
     [](const MenuActions& a) { if (a.about) a.about(); }},
    {StandardItem::Hide, "std-hide", "Hide Velumora", nullptr, true, nullptr,
     [](const MenuActions& a) { each_window(a, gtk_window_iconify); }},
    // Hiding other programs' windows is the window manager's business: shown, but disabled.
    {StandardItem::HideOthers, "std-hide-others", "Hide Others", nullptr, false, nullptr, nullptr},
    {StandardItem::ShowAll, "std-show-all", "Show All", nullptr, true, nullptr,
     [](const MenuActions& a) {
       each_window(a, [](GtkWindow* w) {
         gtk_window_deiconify(w);
         gtk_widget_show(GTK_WIDGET(w));
       });
     }},
    {StandardItem::Quit, "std-quit", "Quit Velumora", "<Primary>q", true, nullptr,
     [](const MenuActions& a) { if (a.quit) a.quit(); }},
    {StandardItem::CloseWindow, "std-close", "Close Window", "<Primary>w", true, nullptr,
     [](const MenuActions& a) { on_window(a, gtk_window_close); }},
    {StandardItem::Undo, "std-undo", "Undo", nullptr, true, "<Primary>z",
     [](const MenuActions& a) { editing(a, WEBKIT_EDITING_COMMAND_UNDO); }},
    {StandardItem::Redo, "std-redo", "Redo", nullptr, true, "<Primary><Shift>z",
     [](const MenuActions& a) { editing(a, WEBKIT_EDITING_COMMAND_REDO); }},
    {StandardItem::Cut, "std-cut", "Cut", nullptr, true, "<Primary>x",
     [](const MenuActions& a) { editing(a, WEBKIT_EDITING_COMMAND_CUT); }},
    {StandardItem::Copy, "std-copy", "Copy", nullptr, true, "<Primary>c",
     [](const MenuActions& a) { editing(a, WEBKIT_EDITING_COMMAND_COPY); }},
    {StandardItem::Paste, "std-paste", "Paste", nullptr, true, "<Primary>v",
     [](const MenuActions& a) { editing(a, WEBKIT_EDITING_COMMAND_PASTE); }},
    {StandardItem::SelectAll, "std-select-all", "Select All", nullptr, true, "<Primary>a",
     [](const MenuActions& a) { editing(a, WEBKIT_EDITING_COMMAND_SELECT_ALL); }},
    {StandardItem::Minimize, "std-minimize", "Minimize", nullptr, true, nullptr,
     [](const MenuActions& a) { on_window(a, gtk_window_iconify); }},
    {StandardItem::Maximize, "std-maximize", "Zoom", nullptr, true, nullptr,
     [](const MenuActions& a) {
       on_window(a, [](GtkWindow* w) {
         if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
         else gtk_window_maximize(w);
       });
     }},
};

constexpr Standard kUnknownStandard{StandardItem::About, "std-unknown", "", nullptr, false, nullptr, nullptr};

const Standard& standard_of(StandardItem item) {
  const auto* found = std::ranges::find(kStandards, item, &Standard::item);
  return found == std::end(kStandards) ? kUnknownStandard : *found;
}

void on_standard(GSimpleAction* action, GVariant*, gpointer data) {
  const std::string_view name = g_action_get_name(G_ACTION(action));
  const auto* standard = std::ranges::find_if(kStandards, [&](const Standard& s) { return name == s.action; });
  if (standard != std::end(kStandards) && standard->run) standard->run(*static_cast<const MenuActions*>(data));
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
  if (key.size() == 1 && g_ascii_isalnum(key[0])) return std::string(1, ascii_lower(key[0]));
  if (key.size() >= 2 && (key[0] == 'F' || key[0] == 'f') && g_ascii_isdigit(key[1])) return "F" + key.substr(1);
  return {};
}

void bind_accelerator(GtkApplication* app, const std::string& detailed_action, const char* accel) {
  const char* accels[] = {accel, nullptr};
  gtk_application_set_accels_for_action(app, detailed_action.c_str(), accels);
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
    const std::string m = ascii_lower(parts[i]);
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

std::expected<void, std::string> AppMenuBar::install(const velumora_lib::MenuBar& menu) {
  GActionMap* actions = G_ACTION_MAP(actions_.app);
  if (!g_action_map_lookup_action(actions, "menu-custom")) {
    GObjectPtr<GSimpleAction> custom(g_simple_action_new("menu-custom", G_VARIANT_TYPE_UINT32));
    g_signal_connect(custom.get(), "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                       auto* self = static_cast<AppMenuBar*>(data);
                       auto index = g_variant_get_uint32(parameter);
                       if (index < self->custom_ids_.size() && self->actions_.custom) {
                         std::string id = self->custom_ids_[index];
                         self->actions_.custom(id);
                       }
                     }), this);
    g_action_map_add_action(actions, G_ACTION(custom.get()));
  }
  GObjectPtr<GMenu> bar(g_menu_new());
  for (const auto& submenu : menu) {
    if (submenu.kind != MenuEntry::Kind::Submenu) return std::unexpected("the menu bar holds submenus only");
    if (auto ok = append_submenu(bar.get(), submenu); !ok) return ok;
  }
  // The bar is drawn by a widget of the window's own: GTK's application menu bar does not appear
  // on a window that was shown before the menu was set, and the window exists before setup runs.
  if (actions_.place) actions_.place(G_MENU_MODEL(bar.get()));
  return {};
}

std::expected<void, std::string> AppMenuBar::append_submenu(GMenu* parent, const MenuEntry& submenu) {
  GObjectPtr<GMenu> sub(g_menu_new());
  auto ok = fill(sub.get(), submenu.items);
  if (ok) g_menu_append_submenu(parent, submenu.title.c_str(), G_MENU_MODEL(sub.get()));
  return ok;
}

std::expected<void, std::string> AppMenuBar::fill(GMenu* menu, const std::vector<MenuEntry>& entries) {
  GObjectPtr<GMenu> section(g_menu_new());
  auto flush = [&] {
    if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
      g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
    section.reset(g_menu_new());
  };
  for (const auto& entry : entries) {
    switch (entry.kind) {
      case MenuEntry::Kind::Separator:
        flush();
        break;
      case MenuEntry::Kind::Custom:
        if (entry.id.empty()) return std::unexpected(fmt::format("menu item \"{}\" has no id", entry.title));
        add_custom_item(section.get(), entry);
        break;
      case MenuEntry::Kind::Standard:
        add_standard_item(section.get(), entry);
        break;
      case MenuEntry::Kind::Submenu:
        if (auto ok = append_submenu(section.get(), entry); !ok) return ok;
        break;
    }
  }
  flush();
  return {};
}

void AppMenuBar::add_custom_item(GMenu* section, const MenuEntry& entry) {
  auto index = static_cast<guint32>(custom_ids_.size());
  custom_ids_.push_back(entry.id);
  GObjectPtr<GMenuItem> item(g_menu_item_new(entry.title.c_str(), nullptr));
  g_menu_item_set_action_and_target_value(item.get(), "app.menu-custom", g_variant_new_uint32(index));
  if (std::string accel = gtk_accelerator(entry.accelerator); !accel.empty()) {
    g_menu_item_set_attribute(item.get(), "accel", "s", accel.c_str());
    // The detailed name carries the target in GVariant text form: "app.menu-custom(uint32 3)".
    bind_accelerator(actions_.app, fmt::format("app.menu-custom(uint32 {})", index), accel.c_str());
  }
  g_menu_append_item(section, item.get());
}

void AppMenuBar::add_standard_item(GMenu* section, const MenuEntry& entry) {
  const Standard& standard = standard_of(entry.standard);
  const std::string title = entry.title.empty() ? standard.title : entry.title;
  const std::string detailed = fmt::format("app.{}", standard.action);
  GObjectPtr<GMenuItem> item(g_menu_item_new(title.c_str(), detailed.c_str()));
  if (standard.native_accel) g_menu_item_set_attribute(item.get(), "accel", "s", standard.native_accel);
  if (standard.accel) {
    g_menu_item_set_attribute(item.get(), "accel", "s", standard.accel);
    bind_accelerator(actions_.app, detailed, standard.accel);
  }
  GActionMap* actions = G_ACTION_MAP(actions_.app);
  if (!g_action_map_lookup_action(actions, standard.action)) {
    GObjectPtr<GSimpleAction> action(g_simple_action_new(standard.action, nullptr));
    g_simple_action_set_enabled(action.get(), standard.enabled);
    g_signal_connect(action.get(), "activate", G_CALLBACK(on_standard), &actions_);
    g_action_map_add_action(actions, G_ACTION(action.get()));
  }
  g_menu_append_item(section, item.get());
}

}  // namespace velumora_shell
