// The shell's own services, which the page calls by "plugin:<service>|<operation>": dialogs,
// opener and window calls.
#pragma once

#include <gtk/gtk.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"

namespace velumora_shell {

// The operations that the shell's own page scripts call.
inline constexpr std::string_view kMessageDialog = "plugin:dialog|message";
inline constexpr std::string_view kOpenUrl = "plugin:opener|open_url";

struct ServiceContext {
  GtkWindow* window;  // null once the window is gone
  const std::vector<std::string>& open_url_scope;
  bool initial_dark;  // the theme preference before the page set one
};

// A call named "plugin:..." is the services', never the dispatcher's.
bool is_service_call(std::string_view name);

// Runs the named operation with the call's arguments (a body that is not a JSON object carries
// none). The window may call exactly the operations of the service table; any other name answers
// "{} not allowed".
void run_service(const ServiceContext& context, std::string_view name, const velumora_lib::Body& body,
                 velumora_lib::Resolver resolve);

// GTK's dark-theme preference as it stands.
bool prefer_dark();

// While the page records a keyboard shortcut it asks for every key (plugin:window|capture_keys):
// the window's menu accelerators must not act on the combination being chosen. A page that
// loads anew has asked for nothing.
bool keys_captured(GtkWindow* window);
void set_keys_captured(GtkWindow* window, bool captured);

}  // namespace velumora_shell
