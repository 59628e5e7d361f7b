// The desktop web-view shell on GTK 3 + WebKitGTK: the builder of the application and the
// application's run loop. The objects behind it: application.cpp (life cycle), main_window (the
// window and its web view), scheme_handler (the page's origin: assets and command channel),
// services, menu_bar, drops and page_scripts.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/state_registry.hpp"
#include "lib/app_handle.hpp"
#include "lib/command.hpp"
#include "lib/run_event.hpp"
#include "shell/context.hpp"

namespace velumora_shell {

using SetupHook = std::function<std::expected<void, std::string>(const velumora_lib::AppHandle&)>;
using InvokeHandler = std::function<bool(velumora_lib::CommandCall&&)>;
using RunEventHandler = std::function<void(const velumora_lib::AppHandle&, const velumora_lib::RunEvent&)>;

struct ShellOptions {
  bool automation = false;             // let WebKitWebDriver drive the window
  std::vector<std::string> arguments;  // process arguments for GApplication (program path first)
};

class Shell;

class Builder {
 public:
  explicit Builder(std::string invoke_key);
  ~Builder();
  Builder(Builder&&) noexcept;

  Builder& add_dialog_service();
  Builder& add_opener_service();

  template <class T>
  Builder& manage(std::shared_ptr<T> state) {
    states_->manage(std::move(state));
    return *this;
  }

  // `setup_once` is consumed when the event loop is ready.
  Builder& setup(SetupHook setup_once);
  Builder& invoke_handler(InvokeHandler handler);

  std::expected<std::shared_ptr<Shell>, std::string> build(AppContext context, ShellOptions options);

 private:
  std::string key_;
  bool dialogs_ = false;
  bool opener_ = false;
  std::unique_ptr<velumora_base::StateRegistry> states_;
  SetupHook setup_;
  InvokeHandler invoke_;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Runs the event loop; returns the exit status when the application quits.
  virtual int run(RunEventHandler on_event) = 0;
};

}  // namespace velumora_shell
