// Files dragged over the web view: reported to the page as events instead of being navigated to.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_shell {

using EmitFn = std::function<void(std::string_view event, const velumora_lib::Json& payload)>;

// "velumora://drag-enter" with the paths, "velumora://drag-over" while the drag moves,
// "velumora://drop" with the paths, and "velumora://drag-leave".
void connect_drops(WebKitWebView* view, EmitFn emit);

}  // namespace velumora_shell
