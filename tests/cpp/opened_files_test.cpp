#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "lib/opened_files.hpp"
#include "lib/run_event.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::OpenedEvent;
using velumora_test::answer_json;
using velumora_test::Bytes;
using velumora_test::Json;
using velumora_test::TempDir;
using velumora_test::TestApp;

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// A folder of candidates, with the canonical form of each that survives.
class Candidates {
 public:
  Candidates() : root_(fs::canonical(dir_.path())) {
    for (const char* name : {"a.pdf", "B.PDF", "c.Epub", "d.CBZ", "notes.txt", "x.pdf.txt", "pdf", ".pdf", "e.cbz"})
      touch(root_ / name);
    fs::create_directory(root_ / "folder.pdf");
    fs::create_directory(root_ / "sub");
    fs::create_symlink(root_ / "a.pdf", root_ / "shortcut.pdf");
    fs::create_symlink(root_ / "a.pdf", root_ / "shortcut.lnk");
    fs::create_symlink(root_ / "folder.pdf", root_ / "folder-link.pdf");
    fs::create_symlink(root_ / "gone.pdf", root_ / "dangling.pdf");
    touch(root_ / "\xFF.pdf");
  }
  const fs::path& root() const { return root_; }
  std::string operator/(std::string_view name) const { return (root_ / name).string(); }

 private:
  TempDir dir_;
  fs::path root_;
};

TEST(OpenableDocument, KeepsExistingDocumentsInCanonicalForm) {
  Candidates c;
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {c / "a.pdf", c / "a.pdf"},
      {c / "B.PDF", c / "B.PDF"},
      {c / "c.Epub", c / "c.Epub"},
      {c / "d.CBZ", c / "d.CBZ"},
      {c / "e.cbz", c / "e.cbz"},
      {c / ".pdf", c / ".pdf"},
      {c / "sub/../a.pdf", c / "a.pdf"},
      {c / "sub/./../B.PDF", c / "B.PDF"},
      {c / "shortcut.pdf", c / "a.pdf"},  // the link's target
      {c / "notes.txt", std::nullopt},
      {c / "x.pdf.txt", std::nullopt},
      {c / "pdf", std::nullopt},
      {c / "shortcut.lnk", std::nullopt},  // the suffix is read on the name as given
      {c / "folder.pdf", std::nullopt},
      {c / "folder-link.pdf", std::nullopt},
      {c / "dangling.pdf", std::nullopt},
      {c / "missing.pdf", std::nullopt},
      {c / "a.pdf/inner.pdf", std::nullopt},
      {c / "\xFF.pdf", std::nullopt},  // taken with U+FFFD, which names no file
      {(c / "a.pdf") + std::string("\0.pdf", 5), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(velumora_lib::openable_document(path), expected) << path;
}

TEST(OpenableDocument, RelativePathsBecomeAbsolute) {
  Candidates c;
  auto previous = fs::current_path();
  fs::current_path(c.root());
  auto found = velumora_lib::openable_document("sub/../a.pdf");
  fs::current_path(previous);
  EXPECT_EQ(found, c / "a.pdf");
}

TEST(OpenedFiles, QueuedUntilThePageTakesThemInArrivalOrder) {
  Candidates c;
  auto app = TestApp::create();
  velumora_lib::on_run_event(*app, OpenedEvent{{c / "a.pdf", c / "notes.txt", c / "B.PDF"}});
  velumora_lib::on_run_event(*app, OpenedEvent{{c / "shortcut.pdf"}});
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(app->bring_forward_count(), 2);

  EXPECT_EQ(answer_json(app->call("take_opened_files", Json::object())), (Json{c / "a.pdf", c / "B.PDF", c / "a.pdf"}));
  EXPECT_EQ(app->call("take_opened_files", Bytes{1, 2}).text, "[]");  // reads no argument: any body will do
  EXPECT_TRUE(app->events().empty());
}

TEST(OpenedFiles, AfterThePageIsReadyEachRequestIsOneEvent) {
  Candidates c;
  auto app = TestApp::create();
  ASSERT_EQ(app->call("take_opened_files", Json(nullptr)).text, "[]");
  velumora_lib::on_run_event(*app, OpenedEvent{{c / "d.CBZ", c / "c.Epub"}});
  velumora_lib::on_run_event(*app, OpenedEvent{{c / "e.cbz"}});
  auto events = app->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "open-files");
  EXPECT_EQ(events[0].payload, (Json{c / "d.CBZ", c / "c.Epub"}));
  EXPECT_EQ(events[1].payload, Json{c / "e.cbz"});
  EXPECT_EQ(app->bring_forward_count(), 2);
  EXPECT_EQ(app->call("take_opened_files", Json::object()).text, "[]");
}

TEST(OpenedFiles, NothingHappensWhenEveryPathIsDropped) {
  Candidates c;
  for (bool ready : {false, true}) {
    SCOPED_TRACE(ready);
    auto app = TestApp::create();
    if (ready) app->call("take_opened_files", Json::object());
    velumora_lib::on_run_event(*app, OpenedEvent{{c / "notes.txt", c / "folder.pdf"}});
    velumora_lib::on_run_event(*app, OpenedEvent{});
    velumora_lib::open_files(*app, {});
    EXPECT_TRUE(app->events().empty());
    EXPECT_EQ(app->bring_forward_count(), 0);
    EXPECT_EQ(app->call("take_opened_files", Json::object()).text, "[]");
  }
}

TEST(OpenedFiles, OtherRunEventsAreIgnored) {
  auto app = TestApp::create();
  for (const velumora_lib::RunEvent& event :
       {velumora_lib::RunEvent{velumora_lib::ReadyEvent{}}, velumora_lib::RunEvent{velumora_lib::ExitEvent{}}})
    velumora_lib::on_run_event(*app, event);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(app->bring_forward_count(), 0);
}

TEST(OpenedFiles, CommandLineDocumentsAreQueuedInOrder) {
  Candidates c;
  auto app = TestApp::create();
  velumora_lib::queue_command_line_documents(*app, {c / "e.cbz", "--flag", c / "notes.txt", c / "a.pdf", "", c / "e.cbz"});
  EXPECT_EQ(app->bring_forward_count(), 1);
  EXPECT_TRUE(app->events().empty());
  EXPECT_EQ(answer_json(app->call("take_opened_files", Json::object())), (Json{c / "e.cbz", c / "a.pdf", c / "e.cbz"}));

  auto none = TestApp::create();
  velumora_lib::queue_command_line_documents(*none, {"--automation", c / "folder.pdf"});
  velumora_lib::queue_command_line_documents(*none, {});
  EXPECT_EQ(none->bring_forward_count(), 0);
  EXPECT_EQ(none->call("take_opened_files", Json::object()).text, "[]");
}

TEST(OpenedFiles, NextOpenableArgAdvancesPastWhatItSkips) {
  Candidates c;
  const std::vector<std::string> args = {"x", c / "a.pdf", "y", "z"};
  std::span<const std::string> rest(args);
  EXPECT_EQ(velumora_lib::next_openable_arg(rest), c / "a.pdf");
  EXPECT_EQ(rest.size(), 2u);
  EXPECT_EQ(velumora_lib::next_openable_arg(rest), std::nullopt);
  EXPECT_TRUE(rest.empty());
}

// The two locks are taken one after the other: while one is held elsewhere, the other stays free.
TEST(OpenedFiles, NeverHoldsBothLocks) {
  Candidates c;
  auto app = TestApp::create();
  auto& state = velumora_lib::opened_files_state(*app);
  for (int round = 0; round < 2; ++round) {
    std::atomic<bool> done = false;
    std::unique_lock pending(state.pending_mutex);
    std::thread worker([&] {
      if (round == 0) velumora_lib::open_files(*app, {c / "a.pdf"});
      else app->call("take_opened_files", Json::object());
      done = true;
    });
    // Give the worker time to reach the pending lock; the ready lock must be free by then.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(done);
    bool ready_free = state.ready_mutex.try_lock();
    if (ready_free) state.ready_mutex.unlock();
    EXPECT_TRUE(ready_free) << "round " << round;
    pending.unlock();
    worker.join();
    EXPECT_TRUE(done);
  }
}

}  // namespace
