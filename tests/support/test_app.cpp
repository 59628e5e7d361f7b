/*
 * Implements the headless AppHandle for tests: one temporary root folder holds the data and
 * Documents paths, with a fresh state registry and runtime. Whatever a command sends to the shell
 * (events, reader messages, menus, requests to come forward) is stored under one mutex, and each
 * getter returns a copy. create must be used, because call passes shared_from_this into the
 * command call.
 */
#include "support/test_app.hpp"

#include <unistd.h>

#include <cstdlib>
#include <future>
#include <random>

#include "commands/commands.hpp"
#include "lib/opened_files.hpp"
#include "manga/manga_state.hpp"
#include "translate/translate_state.hpp"
#include "tts/piper_state.hpp"

namespace velumora_test {

namespace fs = std::filesystem;

// mkdtemp fills in the XXXXXX in place and creates the folder; without a folder no test can run,
// so failure aborts.
TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "velumora-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

// The error_code overload keeps the destructor from throwing, even when a test already removed the
// folder.
TempDir::~TempDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

TestApp::TestApp()
    : states_(std::make_unique<velumora_base::StateRegistry>()),
      runtime_(std::make_unique<velumora_base::Runtime>(2, 8)) {
  // root_ is declared before the other members, so its folder exists when these paths are built
  // under it; neither folder is created here.
  data_path = root_.path() / "data" / "app.velumora.desktop";
  documents_root = root_.path() / "Documents";
}

std::shared_ptr<TestApp> TestApp::create() {
  // The constructor is private, so the object is built with new inside a shared_ptr, which
  // shared_from_this needs.
  auto app = std::shared_ptr<TestApp>(new TestApp());
  app->states_->manage(std::make_shared<velumora_lib::OpenedFiles>());
  app->states_->manage(std::make_shared<velumora_lib::tts::PiperState>());
  app->states_->manage(std::make_shared<velumora_lib::translate::TranslateState>());
  app->states_->manage(std::make_shared<velumora_lib::manga::MangaState>());
  return app;
}

std::expected<fs::path, std::string> TestApp::app_data_path() const {
  // Only data_path_error makes this fail; documents_path always succeeds.
  if (data_path_error) return std::unexpected(*data_path_error);
  return data_path;
}

std::expected<fs::path, std::string> TestApp::documents_path() const { return documents_root; }

void TestApp::emit(std::string_view event, const Json& payload) const {
  std::lock_guard lock(mutex_);
  events_.push_back({std::string(event), payload});
}

void TestApp::bring_main_forward() const {
  std::lock_guard lock(mutex_);
  ++forward_;
}

std::expected<void, std::string> TestApp::install_menu(const velumora_lib::MenuBar& menu) const {
  std::lock_guard lock(mutex_);
  menu_ = menu;
  return {};
}

void TestApp::set_menu_listener(velumora_lib::MenuListener listener) const { listener_ = std::move(listener); }

std::vector<EmittedEvent> TestApp::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

void TestApp::tell_reader(const std::string& message) const {
  std::lock_guard lock(mutex_);
  told_.push_back(message);
}

std::vector<std::string> TestApp::told() const {
  std::lock_guard lock(mutex_);
  return told_;
}

int TestApp::bring_forward_count() const {
  std::lock_guard lock(mutex_);
  return forward_;
}

std::optional<velumora_lib::MenuBar> TestApp::installed_menu() const {
  std::lock_guard lock(mutex_);
  return menu_;
}

Answer TestApp::call(std::string name, Body body, Headers headers) {
  // The promise sits in a shared_ptr so the reply callback stays valid wherever the dispatcher
  // keeps it; future.get then waits whether the reply comes at once or later from another thread.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  velumora_lib::CommandCall call{name, std::move(body), std::move(headers), shared_from_this(),
                                 [promise](Answer answer) { promise->set_value(std::move(answer)); }};
  // When no command matches, nothing would ever set the promise, so this returns without waiting.
  if (!velumora_lib::dispatch_command(std::move(call))) return Answer::error("Command " + name + " not found");
  return future.get();
}

Json answer_json(const Answer& answer) {
  // A non-JSON answer becomes a JSON string holding its text, so a comparison fails and shows that
  // text instead of throwing.
  if (answer.kind != Answer::Kind::Json) return Json("<not a JSON answer: " + answer.text + ">");
  return Json::parse(answer.text);
}

}  // namespace velumora_test
