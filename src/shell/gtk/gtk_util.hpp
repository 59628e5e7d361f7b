// Small helpers for GLib's main loop.
#pragma once

#include <glib.h>

#include <functional>

namespace velumora_shell {

// Runs `fn` on the main loop's thread: at once when called there, else at the loop's next turn.
inline void run_on_main(std::function<void()> fn) {
  auto* owned = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velumora_shell
