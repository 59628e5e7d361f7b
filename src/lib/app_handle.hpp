// What lib and the folders that build on it (models, tts, translate, manga) need from the desktop
// shell. None of them includes GTK: the shell implements this interface, and tests implement it
// headless over temporary folders.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "lib/menu_model.hpp"
#include "base/runtime.hpp"
#include "base/state_registry.hpp"

namespace velumora_lib {

using MenuListener = std::function<void(const AppHandle&, const std::string& id)>;

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The per-user application-data folder joined with the bundle identifier (not created here).
  virtual std::expected<std::filesystem::path, std::string> app_data_path() const = 0;
  // The user's Documents folder.
  virtual std::expected<std::filesystem::path, std::string> documents_path() const = 0;

  // Sends an event to every page listener of `event`. Safe from any thread.
  virtual void emit(std::string_view event, const Json& payload) const = 0;

  virtual velumora_base::StateRegistry& states() const = 0;
  virtual velumora_base::Runtime& runtime() const = 0;

  // Window "main": unminimise, show, focus, in that order. Main thread only.
  virtual void bring_main_forward() const = 0;
  // Window "main" must not enter a separate full-screen space. Main thread only; does nothing
  // when the window is missing.
  virtual void disable_native_fullscreen() const = 0;
  // Tells the reader something the back end found that stops no more than part of the program (a
  // document that cannot be opened, a folder that is not usable), in a message box over window
  // "main" that does not wait for an answer. Main thread only.
  virtual void tell_reader(const std::string& message) const = 0;
  // Installs the menu bar and the listener of its custom items. Main thread only.
  virtual std::expected<void, std::string> install_menu(const MenuBar& menu) const = 0;
  virtual void set_menu_listener(MenuListener listener) const = 0;

  template <class T>
  T& managed_state() const {
    return states().state<T>();
  }
};

}  // namespace velumora_lib
