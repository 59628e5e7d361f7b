#include "shell/gtk/services.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>

#include "shell/url_scope.hpp"

namespace velumora_shell {

namespace {

using velumora_lib::Answer;
using velumora_lib::Json;

const Json& args_of(const velumora_lib::Body& body) {
  static const Json empty = Json::object();
  if (const Json* json = std::get_if<Json>(&body); json && json->is_object()) return *json;
  return empty;
}

std::string text_arg(const Json& args, const char* key, std::string fallback = {}) {
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : fallback;
}

// Any other type (null, a string) reads as the fallback; nlohmann's value() would throw out of
// the main loop instead.
bool bool_arg(const Json& args, const char* key, bool fallback) {
  auto found = args.find(key);
  return found != args.end() && found->is_boolean() ? found->get<bool>() : fallback;
}

std::optional<std::string> optional_text_arg(const Json& args, const char* key) {
  auto found = args.find(key);
  if (found == args.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// A glob that matches the extension in either case ("pdf" -> "*.[pP][dD][fF]"): the GTK file
// filter compares names case-sensitively.
std::string any_case_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    if (g_ascii_isalpha(c)) {
      pattern += '[';
      pattern += g_ascii_tolower(c);
      pattern += g_ascii_toupper(c);
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '*' || c == '?') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

struct PendingDialog {
  velumora_lib::Resolver resolve;
  bool multiple = false;
};

void open_dialog(const ServiceContext& context, const Json& args, velumora_lib::Resolver resolve) {
  const bool multiple = bool_arg(args, "multiple", false);
  const std::string title = text_arg(args, "title", "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), context.window, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                             "_Open", "_Cancel");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Start in the home folder rather than the (often empty) recent files.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, text_arg(f, "name", "Files").c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
        for (const auto& e : *exts)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  auto* pending = new PendingDialog{std::move(resolve), multiple};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       Json paths = Json::array();
                       GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native));
                       for (GSList* it = files; it; it = it->next) {
                         if (char* path = g_file_get_path(G_FILE(it->data))) {
                           paths.push_back(path);
                           g_free(path);
                         }
                       }
                       g_slist_free_full(files, g_object_unref);
                       if (pending->multiple) answer = paths;
                       else if (!paths.empty()) answer = paths[0];
                     }
                     pending->resolve(Answer::json(answer));
                     g_object_unref(native);
                   }), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_dialog(const ServiceContext& context, const Json& args, velumora_lib::Resolver resolve) {
  const std::string kind = text_arg(args, "kind", "info");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(context.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", text_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", "Velumora").c_str());
  if (auto cancel = optional_text_arg(args, "cancelLabel"))
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new PendingDialog{std::move(resolve)};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<PendingDialog> pending(static_cast<PendingDialog*>(data));
                     pending->resolve(Answer::json(response == GTK_RESPONSE_OK));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }), pending);
  gtk_widget_show_all(dialog);
}

Answer open_url(const ServiceContext& context, const Json& args) {
  const std::string url = text_arg(args, "url");
  if (!url_in_scope(url, context.open_url_scope)) return Answer::error(fmt::format("URL not allowed: {}", url));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "failed to open URL";
    g_clear_error(&error);
    return Answer::error(text);
  }
  return Answer::null();
}

// Asks the desktop's file manager to show the item; without one, opens the item's folder.
void reveal_item(const Json& args, velumora_lib::Resolver resolve) {
  const std::string path = text_arg(args, "path");
  if (path.empty() || !g_path_is_absolute(path.c_str())) {
    resolve(Answer::error("path must be absolute"));
    return;
  }
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GFile* parent = g_file_get_parent(file);
  char* parent_uri = parent ? g_file_get_uri(parent) : g_strdup(uri);
  if (parent) g_object_unref(parent);
  g_object_unref(file);

  struct Reveal {
    velumora_lib::Resolver resolve;
    std::string parent_uri;
  };
  auto* reveal = new Reveal{std::move(resolve), parent_uri};
  g_free(parent_uri);

  auto fallback = [](Reveal* r) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(r->parent_uri.c_str(), nullptr, &error)) {
      r->resolve(Answer::null());
    } else {
      r->resolve(Answer::error(error ? error->message : "failed to reveal item"));
      g_clear_error(&error);
    }
    delete r;
  };

  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) {
    g_free(uri);
    fallback(reveal);
    return;
  }
  const char* uris[] = {uri, nullptr};
  struct Call {
    Reveal* reveal;
    void (*fallback)(Reveal*);
  };
  auto* call = new Call{reveal, +fallback};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<Call> call(static_cast<Call*>(data));
                           GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                           if (reply) {
                             g_variant_unref(reply);
                             call->reveal->resolve(Answer::null());
                             delete call->reveal;
                           } else {
                             call->fallback(call->reveal);
                           }
                         },
                         call);
  g_object_unref(bus);
  g_free(uri);
}

void set_prefer_dark(bool dark) {
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

}  // namespace

bool prefer_dark() {
  gboolean dark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

void run_service(const ServiceContext& context, const std::string& name, const velumora_lib::Body& body,
                 velumora_lib::Resolver resolve) {
  const Json& args = args_of(body);
  if (name == "plugin:dialog|open") return open_dialog(context, args, std::move(resolve));
  if (name == "plugin:dialog|message") return message_dialog(context, args, std::move(resolve));
  if (name == "plugin:opener|open_url") return resolve(open_url(context, args));
  if (name == "plugin:opener|reveal_item_in_dir") return reveal_item(args, std::move(resolve));
  if (context.window == nullptr) return resolve(Answer::error("window not found"));
  if (name == "plugin:window|set_title") {
    gtk_window_set_title(context.window, text_arg(args, "title").c_str());
    return resolve(Answer::null());
  }
  if (name == "plugin:window|set_theme") {
    auto theme = optional_text_arg(args, "theme");
    set_prefer_dark(theme ? *theme == "dark" : context.initial_dark);
    return resolve(Answer::null());
  }
  if (name == "plugin:window|toggle_maximize") {
    if (gtk_window_is_maximized(context.window)) gtk_window_unmaximize(context.window);
    else gtk_window_maximize(context.window);
    return resolve(Answer::null());
  }
  resolve(Answer::error(fmt::format("{} not allowed", name)));
}

// --- drag and drop ------------------------------------------------------------------------------

namespace {

struct DropState {
  EmitFn emit;
  bool entered = false;    // "over" with paths sent for this drag
  bool dropping = false;   // data asked for a drop
  guint leave_source = 0;  // deferred "leave"
};

Json uri_list_paths(GtkSelectionData* data) {
  Json paths = Json::array();
  if (data == nullptr) return paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris == nullptr) return paths;
  for (gchar** u = uris; *u; ++u) {
    if (char* path = g_filename_from_uri(*u, nullptr, nullptr)) {
      paths.push_back(path);
      g_free(path);
    }
  }
  g_strfreev(uris);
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
  g_object_set_data_full(G_OBJECT(view), "velumora-drops", state, [](gpointer p) {
    auto* s = static_cast<DropState*>(p);
    cancel_pending_leave(s);  // the deferred leave must not run on a freed state
    delete s;
  });

  g_signal_connect(view, "drag-motion",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data) -> gboolean {
                     auto* s = static_cast<DropState*>(data);
                     cancel_pending_leave(s);
                     if (!s->entered) {
                       s->entered = true;
                       gtk_drag_get_data(widget, context, uri_list_target(), time);
                     } else {
                       s->emit("velumora://drag-over", Json::object());
                     }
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
                     if (s->dropping) {
                       s->dropping = false;
                       s->entered = false;
                       s->emit("velumora://drop", Json{{"paths", paths}});
                       gtk_drag_finish(context, TRUE, FALSE, time);
                     } else {
                       s->emit("velumora://drag-enter", Json{{"paths", paths}});
                     }
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                   }), state);
}

}  // namespace velumora_shell
