/*
 * Reports file drags over a WebKit view to the page as events, through one DropState that the view
 * owns and all four signal handlers share. The first motion asks for the URI list, and its arrival
 * sends the enter event with the paths. Later motions send "over". A drop asks for the data again
 * and sends the paths as "drop". A leave is deferred to an idle turn so that a drop right after it
 * can cancel it.
 */
#include "shell/gtk/drops.hpp"

#include "shell/gtk/owned.hpp"

namespace velumora_shell {

namespace {

using velumora_lib::Json;

// Lives as long as the view's object data; a drop resets both flags.
struct DropState {
  EmitFn emit;
  bool entered = false;    // "over" with paths sent for this drag
  bool dropping = false;   // data asked for a drop
  guint leave_source = 0;  // deferred "leave"
};

Json uri_list_paths(GtkSelectionData* data) {
  Json paths = Json::array();
  if (data == nullptr) return paths;
  GStrvPtr uris(gtk_selection_data_get_uris(data));
  if (uris == nullptr) return paths;
  // URIs that do not convert to a local filename are skipped, so the array can be shorter than the
  // list or empty.
  for (gchar** u = uris.get(); *u; ++u)
    if (GCharPtr path{g_filename_from_uri(*u, nullptr, nullptr)}) paths.push_back(path.get());
  return paths;
}

GdkAtom uri_list_target() { return gdk_atom_intern_static_string("text/uri-list"); }

// The drag came back over the window, or is being dropped: the leave that GTK reported before
// does not count.
void cancel_pending_leave(DropState* s) {
  if (s->leave_source == 0) return;
  g_source_remove(s->leave_source);
  s->leave_source = 0;
}

}  // namespace

void connect_drops(WebKitWebView* view, EmitFn emit) {
  auto* state = new DropState{std::move(emit)};
  // The destroy function frees the state with the view, so the handlers' user data stays valid
  // while the view can emit signals.
  g_object_set_data_full(G_OBJECT(view), "velumora-drops", state, [](gpointer p) {
    auto* s = static_cast<DropState*>(p);
    cancel_pending_leave(s);  // the deferred leave must not run on a freed state
    delete s;
  });

  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
                     auto* s = static_cast<DropState*>(data);
                     cancel_pending_leave(s);
                     // Only the first motion of a drag asks for the data; a motion after a
                     // cancelled leave finds `entered` still set and sends only "over".
                     if (!s->entered) {
                       s->entered = true;
                       gtk_drag_get_data(widget, context, uri_list_target(), time);
                     } else {
                       s->emit("velumora://drag-over", Json::object());
                     }
                     // Offers only a copy, and TRUE marks the view as a drop zone for this drag.
                     gdk_drag_status(context, GDK_ACTION_COPY, time);
                     return TRUE;
                   }), state);
  g_signal_connect(view, "drag-leave", G_CALLBACK(+[](GtkWidget* widget, GdkDragContext*, guint, gpointer data) {
                     // GTK reports a leave right before every drop; it only counts when no drop follows.
                     auto* s = static_cast<DropState*>(data);
                     cancel_pending_leave(s);
                     s->leave_source = g_idle_add(
                         [](gpointer d) -> gboolean {
                           auto* st = static_cast<DropState*>(d);
                           st->leave_source = 0;
                           if (!st->dropping) {
                             st->entered = false;
                             st->emit("velumora://drag-leave", Json::object());
                           }
                           return G_SOURCE_REMOVE;
                         },
                         s);
                     // Stopping emission keeps the view's own handlers from seeing the leave.
                     g_signal_stop_emission_by_name(widget, "drag-leave");
                   }), state);
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
                     auto* s = static_cast<DropState*>(data);
                     cancel_pending_leave(s);
                     s->dropping = true;
                     gtk_drag_get_data(widget, context, uri_list_target(), time);
                     return TRUE;
                   }), state);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection,
                                  guint, guint time, gpointer data) {
                     auto* s = static_cast<DropState*>(data);
                     Json paths = uri_list_paths(selection);
                     // `dropping` tells the drop's data from the data the first motion asked for.
                     if (s->dropping) {
                       s->dropping = false;
                       s->entered = false;
                       s->emit("velumora://drop", Json{{"paths", paths}});
                       // Success is TRUE and delete is FALSE, so the source keeps its files.
                       gtk_drag_finish(context, TRUE, FALSE, time);
                     } else {
                       s->emit("velumora://drag-enter", Json{{"paths", paths}});
                     }
                     // Stopping emission keeps the view's own handler from acting on the received
                     // data.
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }), state);
}

}  // namespace velumora_shell
