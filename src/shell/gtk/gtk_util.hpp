// Small helpers for GLib's main loop.
#pragma once

#include <glib.h>

#include <functional>

namespace velumora_shell {

// Runs `fn` on the main loop's thread: at once when called there, else at the loop's next turn.
// Never on the calling thread otherwise: a worker that finds the loop's context free (before the
// loop runs, or after it ended) would otherwise take it and touch GTK and WebKit itself.
inline void run_on_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* owned = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace velumora_shell
