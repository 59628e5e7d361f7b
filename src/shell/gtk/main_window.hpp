// The main window: a GTK window around the web view that shows the page, with the view's
// navigation policy and the window's own menu bar.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/context.hpp"
#include "shell/gtk/drops.hpp"

namespace velumora_shell {

struct WindowSetup {
  GtkApplication* app;
  WebKitWebContext* web_context;     // serves the page's origin
  std::vector<std::string> scripts;  // injected at document start into the top frame of each page
  bool automation;                   // the view may be driven by WebKitWebDriver
  EmitFn emit;                       // delivers the drag-and-drop events to the page
  // The title bar's close button and Close Window; the window stays until it is destroyed.
  std::function<void()> close_requested;
};

class MainWindow {
 public:
  // Creates the window with its page loading; shown and focused as the configuration says.
  MainWindow(const WindowConfig& config, WindowSetup setup);
  ~MainWindow() { destroy(); }
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Null once the window is gone.
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Runs a script in the page; nothing once the window is gone.
  void evaluate(const std::string& script);
  // Lets the page finish what must not be lost (its pending writes) before the window goes, then
  // runs `then` once: when the page is done, or after a short wait if it does not answer (its
  // process is then ended).
  void before_close(std::function<void()> then);
  void present();
  // Unminimises, shows and focuses the window, in that order.
  void bring_forward();
  // The page can no longer take the view into full screen.
  void disable_fullscreen() { fullscreen_allowed_ = false; }
  // Shows the menu bar above the view, in place of the one shown before.
  void place_menu_bar(GMenuModel* model);
  // Ends the page's web process now (the program is quitting, or the page does not answer).
  void end_page();
  void destroy();

  // Shown over the window when the page's process ended and the main page was loaded again.
  static constexpr const char* kPageReloadedText = "The page stopped unexpectedly and was reloaded.";
  static constexpr const char* kPageReloadedDetail = "Your library is as it was last saved.";

 private:
  void create_view(const WindowSetup& setup);
  void create_window(const WindowConfig& config, GtkApplication* app);
  void on_page_ended(WebKitWebProcessTerminationReason reason);
  void tell_page_reloaded();

  std::function<void()> close_requested_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* box_ = nullptr;
  GtkWidget* menu_bar_ = nullptr;
  GtkWidget* notice_ = nullptr;  // the page-reloaded notice while it is shown
  std::string main_uri_;
  std::string product_title_;  // the window's configured title; the page changes the window's own
  bool page_ran_ = false;  // the page finished loading since it was last (re)started
  bool fullscreen_allowed_ = true;
};

}  // namespace velumora_shell
