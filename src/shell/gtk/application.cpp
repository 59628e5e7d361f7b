// The application's life cycle: the GtkApplication and its signals, the start at the first
// activation, the handle that lib works through, and the builder.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <utility>

#include "base/runtime.hpp"
#include "lib/folder_lock.hpp"
#include "shell/gtk/gtk_util.hpp"
#include "shell/gtk/main_window.hpp"
#include "shell/gtk/menu_bar.hpp"
#include "shell/gtk/owned.hpp"
#include "shell/gtk/page_scripts.hpp"
#include "shell/gtk/scheme_handler.hpp"
#include "shell/gtk/services.hpp"
#include "shell/gtk/shell.hpp"

namespace velumora_shell {

namespace {

using velumora_base::Runtime;
using velumora_base::StateRegistry;
using velumora_lib::Answer;
using velumora_lib::Json;

// A program that was just quit may still be saving: it is given this long to let the lock go.
constexpr std::chrono::milliseconds kDataFolderLockWait{2000};
// The web process's memory limit: past a third of it (about 680 MiB) it releases what no page uses,
// past half of it (a gigabyte) also its caches.
constexpr unsigned kWebMemoryLimitMiB = 2048;
constexpr double kWebReleaseFraction = 0.5;
constexpr double kWebMemoryPollSeconds = 5;
constexpr const char* kAlreadyRunningText = "Velumora is already running with this library.";
constexpr const char* kAlreadyRunningAdvice = "Switch to its window, or quit it before starting Velumora again.";

class Application final : public Shell, public velumora_lib::AppHandle, public std::enable_shared_from_this<Application> {
 public:
  Application(std::string key, std::unique_ptr<StateRegistry> states, SetupHook setup, InvokeHandler invoke,
              bool dialogs, bool opener, AppContext context, ShellOptions options)
      : key_(std::move(key)), states_(std::move(states)), setup_(std::move(setup)), invoke_(std::move(invoke)),
        dialogs_(dialogs), opener_(opener), context_(std::move(context)), options_(std::move(options)),
        scheme_(key_, context_, [this](std::string name, velumora_lib::Body body, velumora_lib::Headers headers,
                                       velumora_lib::Resolver resolve) {
          route(std::move(name), std::move(body), std::move(headers), std::move(resolve));
        }) {}

  int run(RunEventHandler on_event) override {
    on_event_ = std::move(on_event);
    app_.reset(gtk_application_new(context_.bundle.identifier.c_str(), G_APPLICATION_HANDLES_OPEN));
    menu_bar_ = std::make_unique<AppMenuBar>(MenuActions{
        .app = app_.get(),
        .window = [this] { return window_ ? window_->window() : nullptr; },
        .view = [this] { return window_ ? window_->view() : nullptr; },
        .custom = [this](const std::string& id) {
          if (menu_listener_) menu_listener_(*this, id);
        },
        .about = [this] { show_about(); },
        .quit = [this] { on_quit_requested(); },
        .place = [this](GMenuModel* model) {
          if (window_) window_->place_menu_bar(model);
        },
    });
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GtkApplication*, gpointer self) {
                       static_cast<Application*>(self)->on_activate({});
                     }), this);
    g_signal_connect(app_.get(), "open", G_CALLBACK(+[](GApplication*, GFile** files, gint n, const gchar*, gpointer self) {
                       std::vector<std::string> paths;
                       for (gint i = 0; i < n; ++i)
                         if (GCharPtr path{g_file_get_path(files[i])}) paths.emplace_back(path.get());
                       static_cast<Application*>(self)->on_activate(std::move(paths), true);
                     }), this);
    g_signal_connect(app_.get(), "shutdown", G_CALLBACK(+[](GApplication*, gpointer self) {
                       auto* app = static_cast<Application*>(self);
                       // Quit leaves the window standing; its page's process must not outlive us.
                       if (app->window_) app->window_->end_page();
                       if (app->on_event_) app->on_event_(*app, velumora_lib::ExitEvent{});
                     }), this);

    // Without a session bus the application cannot be unique; it then runs on its own.
    GError* raw_error = nullptr;
    if (!g_application_register(G_APPLICATION(app_.get()), nullptr, &raw_error)) {
      GErrorPtr error(raw_error);
      std::fprintf(stderr, "velumora: running without single-instance hand-over (%s)\n", error->message);
      g_application_set_flags(G_APPLICATION(app_.get()),
                              static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_OPEN | G_APPLICATION_NON_UNIQUE));
    }
    std::vector<char*> argv;
    for (auto& a : options_.arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(app_.get()), static_cast<int>(argv.size() - 1), argv.data());
  }

  // --- AppHandle ---------------------------------------------------------------------------------
  std::expected<std::filesystem::path, std::string> app_data_path() const override {
    const char* base = g_get_user_data_dir();
    if (base == nullptr || *base == '\0') return std::unexpected("unknown path");
    return std::filesystem::path(base) / context_.bundle.identifier;
  }

  std::expected<std::filesystem::path, std::string> documents_path() const override {
    if (const char* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS); docs && *docs)
      return std::filesystem::path(docs);
    const char* home = g_get_home_dir();
    if (home == nullptr || *home == '\0') return std::unexpected("unknown path");
    return std::filesystem::path(home) / "Documents";
  }

  void emit(std::string_view event, const Json& payload) const override {
    run_on_main([this, script = event_script(event, payload)] {
      if (window_) window_->evaluate(script);
    });
  }

  StateRegistry& states() const override { return *states_; }

  // Created on first use and kept with the application, which start-up never releases: detached
  // command tasks may still be running on it while the process exits.
  Runtime& runtime() const override {
    std::call_once(runtime_once_, [this] { runtime_ = std::make_unique<Runtime>(); });
    return *runtime_;
  }

  void bring_main_forward() const override {
    if (window_) window_->bring_forward();
  }

  void disable_native_fullscreen() const override {
    if (window_) window_->disable_fullscreen();
  }

  void tell_reader(const std::string& message) const override {
    GtkWindow* parent = window_ ? window_->window() : nullptr;
    GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velumora");
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer) { gtk_widget_destroy(GTK_WIDGET(d)); }),
                     nullptr);
    gtk_widget_show_all(dialog);
  }

  std::expected<void, std::string> install_menu(const velumora_lib::MenuBar& menu) const override {
    return menu_bar_->install(menu);
  }

  void set_menu_listener(velumora_lib::MenuListener listener) const override { menu_listener_ = std::move(listener); }

 private:
  void on_activate(std::vector<std::string> paths, bool from_open = false) {
    if (started_) {
      if (from_open) {
        if (on_event_) on_event_(*this, velumora_lib::OpenedEvent{std::move(paths)});
      } else if (window_) {
        window_->present();
      }
      return;
    }
    // The first activation starts the application; its own document arguments are read by the
    // setup hook from the command line.
    started_ = true;
    hold_data_folder();
    for (const auto& window : context_.windows) {
      if (!window.create_at_start) continue;
      if (auto created = create_window(window); !created) {
        std::fprintf(stderr, "Failed to setup app: %s\n", created.error().c_str());
        std::exit(1);
      }
    }
    if (setup_) {
      auto setup = std::exchange(setup_, nullptr);
      if (auto ok = setup(*this); !ok) {
        std::fprintf(stderr, "Failed to setup app: %s\n", ok.error().c_str());
        std::exit(1);
      }
    }
    if (on_event_) on_event_(*this, velumora_lib::ReadyEvent{});
  }

  // Where the single-instance hand-over is unavailable (no shared session bus) a second program
  // on the same data folder would run beside the first, and each would write its whole documents
  // over the other's changes. The first holds the folder's lock for its life; a second one says
  // so and ends here, before it has written anything. One that merely cannot make the lock (a
  // read-only folder) runs without it.
  void hold_data_folder() {
    auto data = app_data_path();
    if (!data) return;
    auto lock = velumora_lib::lock_folder(*data, kDataFolderLockWait);
    if (lock) {
      data_lock_.emplace(std::move(*lock));
      return;
    }
    if (!lock.error().held_elsewhere) {
      std::fprintf(stderr, "velumora: running without the data folder's lock (%s)\n", lock.error().text.c_str());
      return;
    }
    std::fprintf(stderr, "velumora: %s (%s)\n", kAlreadyRunningText, data->c_str());
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               kAlreadyRunningText);
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kAlreadyRunningAdvice);
    gtk_window_set_title(GTK_WINDOW(dialog), context_.bundle.product_name.c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    std::exit(1);
  }

  std::expected<void, std::string> create_window(const WindowConfig& config) {
    auto web_context = make_web_context(config);
    if (!web_context) return std::unexpected(std::move(web_context.error()));
    web_context_ = std::move(*web_context);
    std::vector<std::string> scripts{bridge_script(key_)};
    if (dialogs_) scripts.push_back(dialog_script());
    if (opener_) scripts.push_back(opener_script());
    window_ = std::make_unique<MainWindow>(
        config, WindowSetup{
                    .app = app_.get(),
                    .web_context = web_context_.get(),
                    .scripts = std::move(scripts),
                    .automation = options_.automation,
                    .emit = [this](std::string_view event, const Json& payload) { emit(event, payload); },
                    .close_requested = [this] { on_close_requested(); },
                });
    initial_dark_ = prefer_dark();
    return {};
  }

  // The page's data (local storage among it) under the data folder, its caches under the user's
  // cache folder; an incognito window keeps nothing.
  std::expected<GObjectPtr<WebKitWebContext>, std::string> make_web_context(const WindowConfig& config) {
    auto data = app_data_path();
    if (!data) return std::unexpected(data.error());
    const std::string webkit_data = (*data / "WebKit").string();
    const std::string webkit_cache =
        (std::filesystem::path(g_get_user_cache_dir()) / context_.bundle.identifier / "WebKit").string();
    GObjectPtr<WebKitWebsiteDataManager> manager(
        config.incognito ? webkit_website_data_manager_new_ephemeral()
                         : webkit_website_data_manager_new("base-data-directory", webkit_data.c_str(),
                                                           "base-cache-directory", webkit_cache.c_str(), nullptr));
    // WebKit lets go of a page's garbage and spent caches only when memory runs short; a reader who
    // has made books keeps hundreds of megabytes of that for the rest of the run. With a limit set,
    // the web process releases what no page uses once it grows past a third of it, and its caches
    // too past half of it (a gigabyte: reading a book stays well below that, making a large one
    // goes past), once each time it crosses; it is never killed for its size.
    std::unique_ptr<WebKitMemoryPressureSettings, decltype(&webkit_memory_pressure_settings_free)> pressure(
        webkit_memory_pressure_settings_new(), &webkit_memory_pressure_settings_free);
    webkit_memory_pressure_settings_set_memory_limit(pressure.get(), kWebMemoryLimitMiB);
    webkit_memory_pressure_settings_set_strict_threshold(pressure.get(), kWebReleaseFraction);
    webkit_memory_pressure_settings_set_kill_threshold(pressure.get(), 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure.get(), kWebMemoryPollSeconds);
    GObjectPtr<WebKitWebContext> web_context(WEBKIT_WEB_CONTEXT(g_object_new(
        WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager.get(), "memory-pressure-settings", pressure.get(), nullptr)));
    scheme_.register_on(web_context.get());
    if (options_.automation) {
      webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
      g_signal_connect(web_context.get(), "automation-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                         static_cast<Application*>(self)->on_automation_started(session);
                       }), this);
    }
    return web_context;
  }

  // The driver finds the program by its package name and version.
  void on_automation_started(WebKitAutomationSession* session) {
    ApplicationInfoPtr info(webkit_application_info_new());
    webkit_application_info_set_name(info.get(), context_.bundle.package_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(context_.bundle.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info.get(), major, minor, micro);
    webkit_automation_session_set_application_info(session, info.get());
    g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer self) -> WebKitWebView* {
                       auto* app = static_cast<Application*>(self);
                       return app->window_ ? app->window_->view() : nullptr;
                     }), this);
  }

  // Every call that carried the key: the shell's services by their "plugin:" names, everything
  // else to the invoke handler.
  void route(std::string name, velumora_lib::Body body, velumora_lib::Headers headers, velumora_lib::Resolver resolve) {
    if (is_service_call(name)) {
      const ServiceContext services{
          .window = window_ ? window_->window() : nullptr,
          .open_url_scope = context_.open_url_scope,
          .initial_dark = initial_dark_,
      };
      run_service(services, name, body, std::move(resolve));
      return;
    }
    velumora_lib::CommandCall call{name, std::move(body), std::move(headers), shared_from_this(), resolve};
    if (!invoke_ || !invoke_(std::move(call))) resolve(Answer::error(fmt::format("Command {} not found", name)));
  }

  // The ways the user ends the program meet here: the title bar's close button and Close Window
  // arrive as the window's close request, Quit as the menu's. Either waits for the page to save
  // what it still holds (unload handlers do not run reliably when the window goes); a second
  // request meanwhile changes nothing.
  void on_close_requested() {
    close_after_page([this] {
      if (window_) window_->destroy();
    });
  }
  void on_quit_requested() {
    close_after_page([this] { g_application_quit(G_APPLICATION(app_.get())); });
  }
  void close_after_page(std::function<void()> then) {
    if (!window_) return then();
    if (closing_) return;
    closing_ = true;
    window_->before_close(std::move(then));
  }

  void show_about() {
    // The program installs no icon of its own; the theme's document icon stands in.
    gtk_show_about_dialog(window_ ? window_->window() : nullptr, "logo-icon-name", "x-office-document", "program-name",
                          context_.bundle.product_name.c_str(), "version", context_.bundle.version.c_str(), "comments",
                          context_.bundle.description.c_str(), "title",
                          fmt::format("About {}", context_.bundle.product_name).c_str(), nullptr);
  }

  std::string key_;
  std::unique_ptr<StateRegistry> states_;
  SetupHook setup_;
  InvokeHandler invoke_;
  bool dialogs_;
  bool opener_;
  AppContext context_;
  ShellOptions options_;
  SchemeHandler scheme_;
  RunEventHandler on_event_;
  mutable velumora_lib::MenuListener menu_listener_;
  mutable std::once_flag runtime_once_;
  mutable std::unique_ptr<Runtime> runtime_;
  // Declared before the application, whose actions call it, so that it is released after it.
  std::unique_ptr<AppMenuBar> menu_bar_;
  GObjectPtr<GtkApplication> app_;
  GObjectPtr<WebKitWebContext> web_context_;
  std::unique_ptr<MainWindow> window_;
  std::optional<velumora_lib::FolderLock> data_lock_;
  bool started_ = false;
  bool initial_dark_ = false;
  bool closing_ = false;
};

}  // namespace

Builder::Builder(std::string invoke_key)
    : key_(std::move(invoke_key)), states_(std::make_unique<velumora_base::StateRegistry>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;

Builder& Builder::add_dialog_service() {
  dialogs_ = true;
  return *this;
}

Builder& Builder::add_opener_service() {
  opener_ = true;
  return *this;
}

Builder& Builder::setup(SetupHook setup_once) {
  setup_ = std::move(setup_once);
  return *this;
}

Builder& Builder::invoke_handler(InvokeHandler handler) {
  invoke_ = std::move(handler);
  return *this;
}

std::expected<std::shared_ptr<Shell>, std::string> Builder::build(AppContext context, ShellOptions options) {
  if (context.assets == nullptr || context.assets->find("/index.html") == nullptr)
    return std::unexpected("the asset table has no /index.html");
  if (context.windows.empty()) return std::unexpected("no window is configured");
  return std::make_shared<Application>(std::move(key_), std::move(states_), std::move(setup_), std::move(invoke_),
                                       dialogs_, opener_, std::move(context), std::move(options));
}

}  // namespace velumora_shell
