// The shell's own services the page calls by "plugin:<service>|<operation>": dialogs, opener,
// window calls; and the drag-and-drop events of the web view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"

namespace velumora_shell {

struct ServiceContext {
  GtkWindow* window;
  const std::vector<std::string>& open_url_scope;
  bool initial_dark;
};

void run_service(const ServiceContext& context, const std::string& name, const velumora_lib::Body& body,
                 velumora_lib::Resolver resolve);

bool prefer_dark();

using EmitFn = std::function<void(std::string_view event, const velumora_lib::Json& payload)>;
void connect_drops(WebKitWebView* view, EmitFn emit);

}  // namespace velumora_shell
