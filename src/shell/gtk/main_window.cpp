#include "shell/gtk/main_window.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <utility>

#include "shell/csp.hpp"
#include "shell/gtk/owned.hpp"
#include "shell/gtk/services.hpp"

namespace velumora_shell {

namespace {

// Pages and frames stay on the application's own origin; everything else (a dropped file, a link
// the opener did not take, a new window) is refused rather than navigated to.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string_view target = uri ? uri : "";
  bool own = target.starts_with(std::string(kOrigin) + "/") || target == kOrigin || target == "about:blank" ||
             target == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !own) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The window manager's functions the configuration takes away; 0 when it takes none.
GdkWMFunction withheld_functions(const WindowConfig& config) {
  int withheld = 0;
  if (!config.maximizable) withheld |= GDK_FUNC_MAXIMIZE;
  if (!config.minimizable) withheld |= GDK_FUNC_MINIMIZE;
  // With GDK_FUNC_ALL set, the other bits name the functions to remove.
  return static_cast<GdkWMFunction>(withheld == 0 ? 0 : GDK_FUNC_ALL | withheld);
}

}  // namespace

MainWindow::MainWindow(const WindowConfig& config, WindowSetup setup) : close_requested_(std::move(setup.close_requested)) {
  create_view(setup);
  if (config.drag_drop) connect_drops(view_, std::move(setup.emit));
  create_window(config, setup.app);
  product_title_ = config.title;
  main_uri_ = fmt::format("{}/{}", kOrigin, config.page);
  webkit_web_view_load_uri(view_, main_uri_.c_str());
  if (config.visible) gtk_widget_show_all(GTK_WIDGET(window_));
  if (config.focused) gtk_window_present(window_);
}

void MainWindow::create_view(const WindowSetup& setup) {
  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  const char* allow[] = {"velumora://*/*", nullptr};
  for (const auto& source : setup.scripts) {
    UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
    webkit_user_content_manager_add_script(content.get(), script.get());
  }

  GObjectPtr<WebKitSettings> settings(webkit_settings_new());
  webkit_settings_set_enable_javascript(settings.get(), TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
  GObjectPtr<WebKitWebsitePolicies> policies(
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr));

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", setup.web_context, "user-content-manager",
                                       content.get(), "settings", settings.get(), "website-policies", policies.get(),
                                       "is-controlled-by-automation", setup.automation ? TRUE : FALSE, nullptr));

  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }), nullptr);
  g_signal_connect(view_, "enter-fullscreen", G_CALLBACK(+[](WebKitWebView*, gpointer self) -> gboolean {
                     return static_cast<MainWindow*>(self)->fullscreen_allowed_ ? FALSE : TRUE;
                   }), this);
  // The page's own window.close().
  g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                     static_cast<MainWindow*>(self)->destroy();
                   }), this);
  // Neither the page nor the book page in its frame gets the view's own menu (Back, Reload, Open
  // Frame in New Window: Reload sent an open book back to its first page); a text field keeps its
  // editing menu.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer) -> gboolean {
                     return webkit_hit_test_result_context_is_editable(hit) ? FALSE : TRUE;
                   }), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                     if (event == WEBKIT_LOAD_FINISHED) static_cast<MainWindow*>(self)->page_ran_ = true;
                   }), this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
                     static_cast<MainWindow*>(self)->on_page_ended(reason);
                   }), this);
}

// A page whose process died (a crash, the memory limit, a signal from outside) would leave the
// window blank or frozen until the user quits. The main page starts again, as at start; what the
// library stored is on disk already. A page that dies again before it has even loaded is not
// started a third time: that would only loop.
void MainWindow::on_page_ended(WebKitWebProcessTerminationReason reason) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view_ == nullptr) return;
  std::fprintf(stderr, "velumora: the page's process ended unexpectedly (%s)\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crash");
  if (!page_ran_) return;
  page_ran_ = false;
  webkit_web_view_load_uri(view_, main_uri_.c_str());
  tell_page_reloaded();
}

// One notice on screen at a time, however often the page ends meanwhile.
void MainWindow::tell_page_reloaded() {
  if (notice_ != nullptr || window_ == nullptr) return;
  notice_ = gtk_message_dialog_new(window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", kPageReloadedText);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(notice_), "%s", kPageReloadedDetail);
  gtk_window_set_title(GTK_WINDOW(notice_), product_title_.c_str());
  g_signal_connect(notice_, "response", G_CALLBACK(+[](GtkDialog* dialog, gint, gpointer) {
                     gtk_widget_destroy(GTK_WIDGET(dialog));
                   }), nullptr);
  g_signal_connect(notice_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<MainWindow*>(self)->notice_ = nullptr;
                   }), this);
  gtk_widget_show_all(notice_);
}

void MainWindow::create_window(const WindowConfig& config, GtkApplication* app) {
  GtkWidget* window = gtk_application_window_new(app);
  window_ = GTK_WINDOW(window);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  GdkGeometry hints{};
  hints.min_width = config.min_width;
  hints.min_height = config.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (config.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  gtk_window_set_deletable(window_, config.closable);
  if (GdkWMFunction withheld = withheld_functions(config)) {
    // The window manager learns the functions once the window has its native window.
    g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer functions) {
                       gdk_window_set_functions(gtk_widget_get_window(widget),
                                                static_cast<GdkWMFunction>(GPOINTER_TO_INT(functions)));
                     }), GINT_TO_POINTER(withheld));
  }
  if (config.maximized) gtk_window_maximize(window_);
  if (config.fullscreen) gtk_window_fullscreen(window_);
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_end(GTK_BOX(box_), GTK_WIDGET(view_), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box_);
  // Ahead of the window's own handling, which carries out the menu's accelerators and mnemonics:
  // while the page has asked for every key, the key goes to the web view alone.
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* event, gpointer) -> gboolean {
                     if (!keys_captured(GTK_WINDOW(widget))) return FALSE;
                     gtk_window_propagate_key_event(GTK_WINDOW(widget), event);
                     return TRUE;
                   }), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent load, gpointer self) {
                     if (load == WEBKIT_LOAD_STARTED) set_keys_captured(static_cast<MainWindow*>(self)->window_, false);
                   }), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* main = static_cast<MainWindow*>(self);
                     if (main->close_requested_) main->close_requested_();
                     else main->destroy();
                     return TRUE;
                   }), this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* main = static_cast<MainWindow*>(self);
                     main->window_ = nullptr;
                     main->view_ = nullptr;
                     main->box_ = nullptr;
                     main->menu_bar_ = nullptr;
                   }), this);
}

void MainWindow::evaluate(const std::string& script) {
  if (view_ == nullptr) return;
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

namespace {

// The page's listeners of this event hand the work to wait for to `waitUntil`. Their own wait is
// bounded too, so that a write that never answers cannot keep the window open.
constexpr char kBeforeCloseScript[] = R"js(
const waits = [];
window.dispatchEvent(new CustomEvent('velumora:before-close', { detail: { waitUntil: (work) => waits.push(work) } }));
await Promise.race([Promise.allSettled(waits), new Promise((done) => setTimeout(done, 1500))]);
return true;
)js";
constexpr guint kBeforeCloseLimitMs = 2000;

// Shared by the page's answer and the time limit: whichever comes first closes, the other finds
// nothing left to do; the last one to finish releases it.
struct CloseWait {
  std::function<void()> then;
  std::function<void()> unanswered;  // run first when the time limit comes before the page
  int holders = 2;

  void finish() {
    if (auto run = std::exchange(then, nullptr)) run();
  }
  void release() {
    if (--holders == 0) delete this;
  }
};

}  // namespace

void MainWindow::before_close(std::function<void()> then) {
  if (view_ == nullptr) return then();
  // A page that does not answer in time is busy beyond reach (a runaway script): its process is
  // ended with the window, or it would run on, orphaned, after the program ended. One that
  // answered has saved what it held and closes as usual.
  auto* wait = new CloseWait{std::move(then), [this] { end_page(); }};
  g_timeout_add(kBeforeCloseLimitMs, +[](gpointer data) -> gboolean {
    auto* wait = static_cast<CloseWait*>(data);
    if (wait->then) wait->unanswered();
    wait->finish();
    wait->release();
    return G_SOURCE_REMOVE;
  }, wait);
  webkit_web_view_call_async_javascript_function(
      view_, kBeforeCloseScript, -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        GError* raw_error = nullptr;
        GObjectPtr<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &raw_error));
        GErrorPtr error(raw_error);
        auto* wait = static_cast<CloseWait*>(data);
        wait->finish();
        wait->release();
      },
      wait);
}

void MainWindow::present() {
  if (window_ != nullptr) gtk_window_present(window_);
}

void MainWindow::bring_forward() {
  if (window_ == nullptr) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  gtk_window_present(window_);
}

void MainWindow::place_menu_bar(GMenuModel* model) {
  if (box_ == nullptr) return;
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  menu_bar_ = gtk_menu_bar_new_from_model(model);
  gtk_box_pack_start(GTK_BOX(box_), menu_bar_, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(box_), menu_bar_, 0);
  gtk_widget_show_all(menu_bar_);
}

void MainWindow::end_page() {
  if (view_ != nullptr) webkit_web_view_terminate_web_process(view_);
}

void MainWindow::destroy() {
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
}

}  // namespace velumora_shell
