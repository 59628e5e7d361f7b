// A headless application handle over temporary folders, for driving the dispatcher and every
// command body without a window.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/app_handle.hpp"

namespace velumora_test {

using velumora_lib::Answer;
using velumora_lib::Body;
using velumora_lib::Bytes;
using velumora_lib::Headers;
using velumora_lib::Json;

// A fresh folder under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct EmittedEvent {
  std::string name;
  Json payload;
};

class TestApp : public velumora_lib::AppHandle, public std::enable_shared_from_this<TestApp> {
 public:
  // Registers the shared states, empty, like start-up does.
  static std::shared_ptr<TestApp> create();

  std::filesystem::path data_path;       // the data folder (not created until a command needs it)
  std::filesystem::path documents_root;  // the user's Documents folder
  std::optional<std::string> data_path_error;  // when set, the shell "cannot determine" the folder

  std::expected<std::filesystem::path, std::string> app_data_path() const override;
  std::expected<std::filesystem::path, std::string> documents_path() const override;
  void emit(std::string_view event, const Json& payload) const override;
  velumora_base::StateRegistry& states() const override { return *states_; }
  velumora_base::Runtime& runtime() const override { return *runtime_; }
  void bring_main_forward() const override;
  void disable_native_fullscreen() const override {}
  void tell_reader(const std::string& message) const override;
  std::expected<void, std::string> install_menu(const velumora_lib::MenuBar& menu) const override;
  void set_menu_listener(velumora_lib::MenuListener listener) const override;

  std::vector<EmittedEvent> events() const;
  int bring_forward_count() const;
  std::vector<std::string> told() const;  // what tell_reader was given, in order
  std::optional<velumora_lib::MenuBar> installed_menu() const;
  const velumora_lib::MenuListener& menu_listener() const { return listener_; }

  // Calls a command through the dispatcher and waits for its answer (also for async commands).
  // An unknown name answers the shell's "Command {} not found".
  Answer call(std::string name, Body body, Headers headers = {});

 private:
  TestApp();
  TempDir root_;
  std::unique_ptr<velumora_base::StateRegistry> states_;
  std::unique_ptr<velumora_base::Runtime> runtime_;
  mutable std::mutex mutex_;
  mutable std::vector<EmittedEvent> events_;
  mutable int forward_ = 0;
  mutable std::vector<std::string> told_;
  mutable std::optional<velumora_lib::MenuBar> menu_;
  mutable velumora_lib::MenuListener listener_;
};

// The answer's JSON value (fails the test when the answer is not JSON).
Json answer_json(const Answer& answer);

}  // namespace velumora_test
