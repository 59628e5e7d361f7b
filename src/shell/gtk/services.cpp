#include "shell/gtk/services.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>

#include "shell/gtk/owned.hpp"
#include "shell/url_scope.hpp"

namespace velumora_shell {

namespace {

using velumora_lib::Answer;
using velumora_lib::Json;
using velumora_lib::Resolver;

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

// --- dialogs -------------------------------------------------------------------------------------

struct PendingFileDialog {
  Resolver resolve;
  bool multiple;
  GObjectPtr<GtkFileChooserNative> dialog;  // kept until it has answered
};

void free_file_list(GSList* files) { g_slist_free_full(files, g_object_unref); }
using FileListPtr = std::unique_ptr<GSList, Releaser<free_file_list>>;

void open_dialog(const ServiceContext& context, const Json& args, Resolver resolve) {
  const bool multiple = bool_arg(args, "multiple", false);
  const std::string title = text_arg(args, "title", "Open");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), context.window, GTK_FILE_CHOOSER_ACTION_OPEN,
                                                             "_Open", "_Cancel");
  auto* pending = new PendingFileDialog{std::move(resolve), multiple, GObjectPtr<GtkFileChooserNative>(dialog)};
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  // Start in the home folder rather than the (often empty) recent files.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  if (auto filters = args.find("filters"); filters != args.end() && filters->is_array()) {
    for (const auto& f : *filters) {
      if (!f.is_object()) continue;
      GtkFileFilter* filter = gtk_file_filter_new();  // the chooser sinks its floating reference
      gtk_file_filter_set_name(filter, text_arg(f, "name", "Files").c_str());
      if (auto exts = f.find("extensions"); exts != f.end() && exts->is_array())
        for (const auto& e : *exts)
          if (e.is_string()) gtk_file_filter_add_pattern(filter, any_case_pattern(e.get<std::string>()).c_str());
      gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dialog), filter);
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* native, gint response, gpointer data) {
                     std::unique_ptr<PendingFileDialog> pending(static_cast<PendingFileDialog*>(data));
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       Json paths = Json::array();
                       FileListPtr files(gtk_file_chooser_get_files(GTK_FILE_CHOOSER(native)));
                       for (GSList* it = files.get(); it; it = it->next)
                         if (GCharPtr path{g_file_get_path(G_FILE(it->data))}) paths.push_back(path.get());
                       if (pending->multiple) answer = paths;
                       else if (!paths.empty()) answer = paths[0];
                     }
                     pending->resolve(Answer::json(answer));
                   }), pending);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void message_dialog(const ServiceContext& context, const Json& args, Resolver resolve) {
  const std::string kind = text_arg(args, "kind", "info");
  GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  GtkWidget* dialog = gtk_message_dialog_new(context.window, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", text_arg(args, "message").c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), text_arg(args, "title", "Velumora").c_str());
  if (auto cancel = optional_text_arg(args, "cancelLabel"))
    gtk_dialog_add_button(GTK_DIALOG(dialog), cancel->c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), text_arg(args, "okLabel", "OK").c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  auto* pending = new Resolver(std::move(resolve));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                     std::unique_ptr<Resolver> resolve(static_cast<Resolver*>(data));
                     (*resolve)(Answer::json(response == GTK_RESPONSE_OK));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }), pending);
  gtk_widget_show_all(dialog);
}

// --- opener --------------------------------------------------------------------------------------

// The error's text, or `fallback` when the call gave none.
std::string error_text(GError* raw, const char* fallback) {
  GErrorPtr error(raw);
  return error ? error->message : fallback;
}

void open_url(const ServiceContext& context, const Json& args, Resolver resolve) {
  const std::string url = text_arg(args, "url");
  if (!url_in_scope(url, context.open_url_scope)) return resolve(Answer::error(fmt::format("URL not allowed: {}", url)));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
    return resolve(Answer::error(error_text(error, "failed to open URL")));
  resolve(Answer::null());
}

struct Reveal {
  Resolver resolve;
  std::string parent_uri;
};

// Without a file manager that shows items, the item's folder is opened instead.
void open_parent(std::unique_ptr<Reveal> reveal) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(reveal->parent_uri.c_str(), nullptr, &error))
    reveal->resolve(Answer::null());
  else
    reveal->resolve(Answer::error(error_text(error, "failed to reveal item")));
}

// Asks the desktop's file manager to show the item.
void reveal_item(const ServiceContext&, const Json& args, Resolver resolve) {
  const std::string path = text_arg(args, "path");
  if (path.empty() || !g_path_is_absolute(path.c_str())) return resolve(Answer::error("path must be absolute"));
  GObjectPtr<GFile> file(g_file_new_for_path(path.c_str()));
  GCharPtr uri(g_file_get_uri(file.get()));
  GObjectPtr<GFile> parent(g_file_get_parent(file.get()));
  GCharPtr parent_uri(parent ? g_file_get_uri(parent.get()) : g_strdup(uri.get()));
  auto reveal = std::make_unique<Reveal>(Reveal{std::move(resolve), parent_uri.get()});

  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (bus == nullptr) return open_parent(std::move(reveal));
  const char* uris[] = {uri.get(), nullptr};
  g_dbus_connection_call(bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                         G_DBUS_CALL_FLAGS_NONE, 3000, nullptr,
                         [](GObject* source, GAsyncResult* result, gpointer data) {
                           std::unique_ptr<Reveal> reveal(static_cast<Reveal*>(data));
                           GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
                           if (reply) reveal->resolve(Answer::null());
                           else open_parent(std::move(reveal));
                         },
                         reveal.release());
}

// --- window --------------------------------------------------------------------------------------

void set_title(const ServiceContext& context, const Json& args, Resolver resolve) {
  gtk_window_set_title(context.window, text_arg(args, "title").c_str());
  resolve(Answer::null());
}

// A theme that is no text (null) returns to the preference the window started with; any text but
// "dark" is light.
void set_theme(const ServiceContext& context, const Json& args, Resolver resolve) {
  auto theme = optional_text_arg(args, "theme");
  const bool dark = theme ? *theme == "dark" : context.initial_dark;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_set(settings, "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
  resolve(Answer::null());
}

void toggle_maximize(const ServiceContext& context, const Json&, Resolver resolve) {
  if (gtk_window_is_maximized(context.window)) gtk_window_unmaximize(context.window);
  else gtk_window_maximize(context.window);
  resolve(Answer::null());
}

void capture_keys(const ServiceContext& context, const Json& args, Resolver resolve) {
  set_keys_captured(context.window, bool_arg(args, "capture", false));
  resolve(Answer::null());
}

struct ShellService {
  std::string_view name;
  bool needs_window;  // answers "window not found" once the window is gone
  void (*run)(const ServiceContext& context, const Json& args, Resolver resolve);
};

constexpr ShellService kServices[] = {
    {"plugin:dialog|open", false, open_dialog},
    {kMessageDialog, false, message_dialog},
    {kOpenUrl, false, open_url},
    {"plugin:opener|reveal_item_in_dir", false, reveal_item},
    {"plugin:window|set_title", true, set_title},
    {"plugin:window|set_theme", true, set_theme},
    {"plugin:window|toggle_maximize", true, toggle_maximize},
    {"plugin:window|capture_keys", true, capture_keys},
};

constexpr const char* kKeysCaptured = "velumora-keys-captured";

}  // namespace

bool is_service_call(std::string_view name) { return name.starts_with("plugin:"); }

bool keys_captured(GtkWindow* window) {
  return window != nullptr && g_object_get_data(G_OBJECT(window), kKeysCaptured) != nullptr;
}

void set_keys_captured(GtkWindow* window, bool captured) {
  if (window != nullptr) g_object_set_data(G_OBJECT(window), kKeysCaptured, captured ? GINT_TO_POINTER(1) : nullptr);
}

bool prefer_dark() {
  gboolean dark = FALSE;
  if (GtkSettings* settings = gtk_settings_get_default())
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

void run_service(const ServiceContext& context, std::string_view name, const velumora_lib::Body& body,
                 Resolver resolve) {
  const auto* service = std::ranges::find(kServices, name, &ShellService::name);
  if (service == std::end(kServices)) return resolve(Answer::error(fmt::format("{} not allowed", name)));
  if (service->needs_window && context.window == nullptr) return resolve(Answer::error("window not found"));
  service->run(context, args_of(body), std::move(resolve));
}

}  // namespace velumora_shell
