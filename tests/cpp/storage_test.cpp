#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "lib/fs_util.hpp"
#include "lib/raw_call.hpp"
#include "lib/storage.hpp"
#include "lib/unique_fd.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::Answer;
using velumora_lib::CommandCall;
using velumora_test::answer_json;
using velumora_test::Bytes;
using velumora_test::Headers;
using velumora_test::Json;
using velumora_test::TempDir;
using velumora_test::TestApp;

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

Headers header(std::string name, std::string value) {
  Headers headers;
  headers.add(std::move(name), std::move(value));
  return headers;
}

std::string error_of(const Answer& answer) { return answer.is_error() ? answer.text : "<no error: " + answer.text + ">"; }

// ---- stored documents ---------------------------------------------------------------------------

TEST(Store, ReadsNullBeforeAWriteThenTheTextUnchangedWithNoTemporaryLeft) {
  auto app = TestApp::create();
  EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", "history.json"}})), Json(nullptr));
  const std::string text = "[{\"title\":\"Caf\xC3\xA9 \\\"quoted\\\"\",\"n\":1}]\n\t\x01\r\b\f\x1F\x7F\\ \xF0\x9F\x93\x96";
  EXPECT_EQ(app->call("store_write", Json{{"name", "history.json"}, {"contents", text}}).text, "null");
  EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", "history.json"}})), Json(text));
  EXPECT_EQ(read_text(app->data_path / "history.json"), text);
  EXPECT_EQ(entries(app->data_path), (std::set<std::string>{"Covers", "history.json"}));

  EXPECT_EQ(app->call("store_write", Json{{"name", "history.json"}, {"contents", ""}}).text, "null");
  EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", "history.json"}})), Json(""));
}

TEST(Store, UnsafeNamesAreRefusedByEveryNamedCommandAndWriteNothing) {
  const std::string too_long(128, 'a');
  for (std::string name : {std::string("a/b"), std::string(".hidden"), std::string(""), too_long, std::string(".."),
                           std::string("a b"), std::string("caf\xC3\xA9"), std::string("a\\b"), std::string("x\0y", 3)}) {
    SCOPED_TRACE(name);
    auto app = TestApp::create();
    const std::string expected = "invalid name: " + name;
    EXPECT_EQ(error_of(app->call("store_write", Json{{"name", name}, {"contents", "x"}})), expected);
    EXPECT_EQ(error_of(app->call("store_read", Json{{"name", name}})), expected);
    EXPECT_EQ(error_of(app->call("store_delete", Json{{"name", name}})), expected);
    EXPECT_EQ(error_of(app->call("cover_read", Json{{"id", name}})), expected);
    const bool visible = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
    EXPECT_EQ(error_of(app->call("cover_write", Bytes{1}, header("x-id", name))),
              visible ? expected : "missing header x-id");
    EXPECT_EQ(entries(app->data_path), std::set<std::string>{"Covers"});
    EXPECT_TRUE(fs::is_empty(app->data_path / "Covers"));
  }
  auto app = TestApp::create();
  const std::string longest(127, 'z');
  EXPECT_EQ(app->call("store_write", Json{{"name", longest}, {"contents", "ok"}}).text, "null");
  EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", longest}})), Json("ok"));
  EXPECT_EQ(app->call("store_write", Json{{"name", "A-z_0.9"}, {"contents", "ok"}}).text, "null");
}

TEST(Store, DataFolderFailureComesBeforeTheNameCheck) {
  auto app = TestApp::create();
  app->data_path_error = "no application data folder";
  EXPECT_EQ(error_of(app->call("store_read", Json{{"name", "../x"}})), "no application data folder");
  EXPECT_EQ(error_of(app->call("cover_delete", Json{{"ids", {"../x"}}})), "no application data folder");
  EXPECT_EQ(error_of(app->call("cover_write", Json::object(), header("x-id", "../x"))), "no application data folder");

  // "Covers" cannot be made when the data folder is a file.
  auto blocked = TestApp::create();
  fs::create_directories(blocked->data_path.parent_path());
  write_file(blocked->data_path, "not a folder");
  EXPECT_EQ(error_of(blocked->call("store_write", Json{{"name", "../x"}, {"contents", ""}})),
            "Not a directory (os error 20)");
}

TEST(Store, ReadFailuresAnswerTheirText) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_read", Json{{"name", "history.json"}}).text, "null");  // makes the folder
  write_file(app->data_path / "bad.json", "ok \xC3\x28 no");
  fs::create_directory(app->data_path / "folder.json");
  EXPECT_EQ(error_of(app->call("store_read", Json{{"name", "bad.json"}})), "stream did not contain valid UTF-8");
  EXPECT_EQ(error_of(app->call("store_read", Json{{"name", "folder.json"}})), "Is a directory (os error 21)");
}

// What cannot be read (bytes that are no UTF-8, a folder) goes aside whole under the new name,
// and the document's own name is free for a fresh one.
TEST(Store, KeepAsideMovesWhatStandsThereWholeAndFreesTheName) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_read", Json{{"name", "history.json"}}).text, "null");  // makes the folder
  const std::string bytes = "[{\"name\": \"caf\xE9\"}]";  // Latin-1, not UTF-8
  write_file(app->data_path / "history.json", bytes);
  fs::create_directory(app->data_path / "collections.json");
  write_file(app->data_path / "collections.json" / "inside", "kept");
  for (auto [name, kept_as] : {std::pair{"history.json", "history.damaged-20261216T131500Z.json"},
                               std::pair{"collections.json", "collections.damaged-20261216T131500Z.json"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(app->call("store_keep_aside", Json{{"name", name}, {"keptAs", kept_as}}).text, "null");
    EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", name}})), Json(nullptr));
    EXPECT_EQ(app->call("store_write", Json{{"name", name}, {"contents", "[]"}}).text, "null");
  }
  EXPECT_EQ(read_text(app->data_path / "history.damaged-20261216T131500Z.json"), bytes);
  EXPECT_EQ(read_text(app->data_path / "collections.damaged-20261216T131500Z.json" / "inside"), "kept");
}

TEST(Store, KeepAsideNeverReplacesAndNeverMovesTheDataFolderItself) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_write", Json{{"name", "a.json"}, {"contents", "A"}}).text, "null");
  ASSERT_EQ(app->call("store_write", Json{{"name", "b.json"}, {"contents", "B"}}).text, "null");
  const std::pair<Json, std::string> refused[] = {
      {Json{{"name", "a.json"}, {"keptAs", "b.json"}}, "File exists (os error 17)"},
      {Json{{"name", "a.json"}, {"keptAs", "a.json"}}, "File exists (os error 17)"},
      {Json{{"name", "absent.json"}, {"keptAs", "c.json"}}, "No such file or directory (os error 2)"},
      {Json{{"name", "a.json"}, {"keptAs", "../a.json"}}, "invalid name: ../a.json"},
      {Json{{"name", "../a.json"}, {"keptAs", "c.json"}}, "invalid name: ../a.json"},
      {Json{{"name", "Covers"}, {"keptAs", "c.json"}}, "invalid name: Covers"},
      {Json{{"name", "a.json"}, {"keptAs", "Models"}}, "invalid name: Models"},
      {Json{{"name", "WebKit"}, {"keptAs", "c.json"}}, "invalid name: WebKit"},
      {Json{{"name", "a.json"}}, "invalid args `keptAs` for command `store_keep_aside`: command store_keep_aside missing required key keptAs"},
  };
  for (const auto& [args, text] : refused) EXPECT_EQ(error_of(app->call("store_keep_aside", args)), text) << args.dump();
  EXPECT_EQ(read_text(app->data_path / "a.json"), "A");
  EXPECT_EQ(read_text(app->data_path / "b.json"), "B");
  EXPECT_EQ(entries(app->data_path), (std::set<std::string>{"Covers", "a.json", "b.json"}));
}

TEST(Store, DeleteRemovesTheFileAndAnAbsentFileIsNoError) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_write", Json{{"name", "collections.json"}, {"contents", "[]"}}).text, "null");
  EXPECT_EQ(app->call("store_delete", Json{{"name", "collections.json"}}).text, "null");
  EXPECT_FALSE(fs::exists(app->data_path / "collections.json"));
  EXPECT_EQ(app->call("store_delete", Json{{"name", "collections.json"}}).text, "null");
  fs::create_directory(app->data_path / "dir.json");
  EXPECT_EQ(error_of(app->call("store_delete", Json{{"name", "dir.json"}})), "Is a directory (os error 21)");
}

TEST(Store, ArgumentFailuresTouchNoDisk) {
  auto app = TestApp::create();
  EXPECT_EQ(error_of(app->call("store_write", Json{{"name", "history.json"}})),
            "invalid args `contents` for command `store_write`: command store_write missing required key contents");
  EXPECT_EQ(error_of(app->call("store_write", Json{{"name", "history.json"}, {"contents", 5}})),
            "invalid args `contents` for command `store_write`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(app->call("store_read", Bytes{1})),
            "invalid args `name` for command `store_read`: command store_read expected a value for key name but "
            "the IPC call used a bytes payload");
  EXPECT_FALSE(fs::exists(app->data_path));
}

// A failed atomic write leaves the target as it was, and no temporary file of its own behind.
TEST(Store, FailedAtomicWriteLeavesTheTargetUntouched) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_write", Json{{"name", "history.json"}, {"contents", "old"}}).text, "null");
  const fs::path blocked = velumora_lib::temporary_path_for(app->data_path / "history.json");
  fs::create_directory(blocked);  // the temporary file cannot be made
  EXPECT_EQ(error_of(app->call("store_write", Json{{"name", "history.json"}, {"contents", "new"}})),
            "Is a directory (os error 21)");
  EXPECT_EQ(read_text(app->data_path / "history.json"), "old");
  EXPECT_TRUE(fs::is_directory(blocked));  // not ours: left alone
  fs::remove(blocked);

  // The rename cannot replace a folder: "Covers" itself, or a folder with something inside.
  fs::create_directories(app->data_path / "shelf.json" / "inside");
  for (const char* name : {"shelf.json", "Covers"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_of(app->call("store_write", Json{{"name", name}, {"contents", "new"}})),
              "Is a directory (os error 21)");
  }
  EXPECT_TRUE(fs::is_directory(app->data_path / "shelf.json" / "inside"));
  EXPECT_EQ(entries(app->data_path), (std::set<std::string>{"Covers", "history.json", "shelf.json"}));
  for (const char* leftover : {"shelf.tmp", "Covers.tmp"})
    EXPECT_EQ(app->call("store_read", Json{{"name", leftover}}).text, "null") << leftover;
}

// No document can be another's temporary file: writing one never replaces or deletes another.
TEST(Store, WritingADocumentLeavesEveryOtherDocumentAsItWas) {
  const std::pair<const char*, const char*> cases[] = {
      {"notes.tmp", "notes.json"}, {"x.tmp", "x"}, {"a.b.tmp", "a.b.c"}, {"v.onnx.tmp", "v.onnx.json"}};
  for (auto [kept, written] : cases) {
    SCOPED_TRACE(written);
    auto app = TestApp::create();
    ASSERT_EQ(app->call("store_write", Json{{"name", kept}, {"contents", "my notes"}}).text, "null");
    ASSERT_EQ(app->call("store_write", Json{{"name", written}, {"contents", "[]"}}).text, "null");
    EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", kept}})), Json("my notes"));
    EXPECT_EQ(answer_json(app->call("store_read", Json{{"name", written}})), Json("[]"));
  }
}

// A link planted where the temporary file goes is never written through: the store lands in the
// data folder and nothing appears or changes where the link points.
TEST(Store, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  for (bool target_exists : {false, true}) {
    SCOPED_TRACE(target_exists ? "link to an existing file" : "dangling link");
    auto app = TestApp::create();
    TempDir outside;
    const fs::path victim = outside.path() / "victim";
    if (target_exists) write_file(victim, "precious");
    ASSERT_EQ(app->call("store_read", Json{{"name", "history.json"}}).text, "null");  // makes the folders
    fs::create_symlink(victim, velumora_lib::temporary_path_for(app->data_path / "history.json"));
    fs::create_symlink(victim, velumora_lib::temporary_path_for(app->data_path / "Covers" / "c1.jpg"));

    EXPECT_EQ(app->call("store_write", Json{{"name", "history.json"}, {"contents", "[1]"}}).text, "null");
    EXPECT_EQ(app->call("cover_write", bytes_of("jpeg"), header("x-id", "c1")).text, "null");
    EXPECT_EQ(read_text(app->data_path / "history.json"), "[1]");
    EXPECT_EQ(read_text(app->data_path / "Covers" / "c1.jpg"), "jpeg");
    EXPECT_FALSE(fs::is_symlink(app->data_path / "history.json"));
    EXPECT_EQ(fs::exists(victim), target_exists);
    if (target_exists) {
      EXPECT_EQ(read_text(victim), "precious");
    }
    EXPECT_EQ(entries(app->data_path), (std::set<std::string>{"Covers", "history.json"}));
    EXPECT_EQ(entries(app->data_path / "Covers"), std::set<std::string>{"c1.jpg"});
  }
}

// An interrupted write leaves its temporary file; the next write of that target starts afresh.
TEST(Store, ALeftoverTemporaryFileDoesNotBlockTheNextWrite) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_read", Json{{"name", "history.json"}}).text, "null");
  write_file(velumora_lib::temporary_path_for(app->data_path / "history.json"), "half a docu");
  EXPECT_EQ(app->call("store_write", Json{{"name", "history.json"}, {"contents", "whole"}}).text, "null");
  EXPECT_EQ(read_text(app->data_path / "history.json"), "whole");
  EXPECT_EQ(entries(app->data_path), (std::set<std::string>{"Covers", "history.json"}));
}

// A name that no safe name can take (the leading dot), one per target (the whole name kept).
TEST(TemporaryPath, IsTheWholeNameHiddenWithTmpAdded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/d/history.json", "/d/.history.json.tmp"}, {"/d/a.b.c", "/d/.a.b.c.tmp"}, {"/d/x", "/d/.x.tmp"},
      {"/d/.hidden", "/d/..hidden.tmp"},           {"/d/v.onnx.json", "/d/.v.onnx.json.tmp"},
      {"x.tmp", ".x.tmp.tmp"},
  };
  for (auto [target, tmp] : cases) EXPECT_EQ(velumora_lib::temporary_path_for(target), fs::path(tmp)) << target;
}

// A writer killed at any moment leaves either the previous or the next complete document.
TEST(AtomicWrite, KilledWriterNeverLeavesAHalfWrittenFile) {
  TempDir dir;
  const fs::path target = dir.path() / "history.json";
  // Large enough that a kill often lands in the middle of writing one; cheap to make, so the
  // writer spends its time writing.
  Json entries = Json::array();
  for (int i = 0; i < 4000; ++i)
    entries.push_back({{"id", std::to_string(i)}, {"title", "A fairly long book title, volume " + std::to_string(i)}});
  const std::string body = entries.dump();
  auto document = [&body](int generation) {
    return "{\"generation\":" + std::to_string(generation) + ",\"entries\":" + body + "}";
  };
  ASSERT_TRUE(velumora_lib::write_atomic(target, document(0)));
  // Kills land anywhere within about two writes, however fast this machine writes.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(velumora_lib::write_atomic(target, document(i)));
  const auto one_write = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started) / 5;
  std::mt19937 random(12345);
  std::uniform_int_distribution<long> delay_us(0, 2 * one_write.count() + 1);
  // Enough rounds in a few seconds on an idle machine; a busy one takes longer for the same
  // number of kills, up to a hard limit.
  const auto soon = std::chrono::steady_clock::now() + std::chrono::seconds(8);
  const auto latest = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int kills = 0;
  std::set<int> seen;
  auto go_on = [&] {
    const auto now = std::chrono::steady_clock::now();
    return now < latest && (now < soon || kills < 20);
  };
  for (int round = 1; round <= 200 && go_on(); ++round) {
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      for (int generation = round * 100000;; ++generation) {
        if (!velumora_lib::write_atomic(target, document(generation))) ::_exit(3);
        if (::write(done[1], "w", 1) != 1) ::_exit(4);
      }
    }
    ::close(done[1]);
    // One finished write of this round first, so every round can leave a new generation behind.
    char byte;
    ASSERT_EQ(::read(done[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(done[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    ++kills;
    const std::string text = read_text(target);
    Json parsed = Json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << text.size() << " bytes do not parse";
    ASSERT_EQ(text, document(parsed["generation"].get<int>())) << "round " << round;
    seen.insert(parsed["generation"].get<int>());
  }
  EXPECT_GE(kills, 20);
  EXPECT_GT(seen.size(), 10u) << "the writer hardly ever finished a write: the kills prove little";
}

// ---- files --------------------------------------------------------------------------------------

TEST(Files, ExistIsTrueOnlyForRegularFilesFollowingLinks) {
  auto app = TestApp::create();
  TempDir dir;
  const fs::path file = dir.path() / "book.pdf";
  write_file(file, "%PDF");
  fs::create_directory(dir.path() / "folder.pdf");
  fs::create_symlink(file, dir.path() / "link.pdf");
  fs::create_symlink(dir.path() / "gone.pdf", dir.path() / "dangling.pdf");
  fs::create_directory_symlink(dir.path() / "folder.pdf", dir.path() / "folder-link");
  const std::vector<std::pair<std::string, bool>> cases = {
      {file.string(), true},
      {(dir.path() / "folder.pdf").string(), false},
      {(dir.path() / "missing.pdf").string(), false},
      {(dir.path() / "link.pdf").string(), true},
      {(dir.path() / "dangling.pdf").string(), false},
      {(dir.path() / "folder-link").string(), false},
      {(dir.path() / "book.pdf" / "inside").string(), false},  // cannot be examined
      {file.string() + std::string("\0x", 2), false},
      {"", false},
  };
  Json paths = Json::array();
  Json expected = Json::array();
  for (const auto& [path, exists] : cases) {
    paths.push_back(path);
    expected.push_back(exists);
  }
  Answer answer = app->call("files_exist", Json{{"paths", paths}});
  EXPECT_EQ(answer_json(answer), expected);
  EXPECT_EQ(app->call("files_exist", Json{{"paths", {file.string(), "nope"}}}).text, "[true,false]");
  EXPECT_EQ(app->call("files_exist", Json{{"paths", Json::array()}}).text, "[]");
  EXPECT_EQ(error_of(app->call("files_exist", Json{{"paths", file.string()}})),
            "invalid args `paths` for command `files_exist`: invalid type: string " + Json(file.string()).dump() +
                ", expected a sequence");
}

TEST(Files, ReadFileAnswersTheBytesOrTheFailure) {
  auto app = TestApp::create();
  TempDir dir;
  std::string contents("%PDF-1.7\0\xFF\r\n", 12);
  write_file(dir.path() / "a.pdf", contents);
  write_file(dir.path() / "empty", "");
  Answer answer = app->call("read_file", Json{{"path", (dir.path() / "a.pdf").string()}});
  ASSERT_EQ(answer.kind, Answer::Kind::Raw);
  EXPECT_EQ(answer.bytes, bytes_of(contents));
  EXPECT_EQ(app->call("read_file", Json{{"path", (dir.path() / "empty").string()}}).bytes, Bytes{});

  // Relative to the working folder, like any program argument.
  auto previous = fs::current_path();
  fs::current_path(dir.path());
  answer = app->call("read_file", Json{{"path", "a.pdf"}});
  fs::current_path(previous);
  EXPECT_EQ(answer.bytes, bytes_of(contents));

  const std::pair<std::string, std::string> failures[] = {
      {(dir.path() / "missing.pdf").string(), "No such file or directory (os error 2)"},
      {dir.path().string(), "Is a directory (os error 21)"},
      {(dir.path() / "a.pdf" / "x").string(), "Not a directory (os error 20)"},
      {"", "No such file or directory (os error 2)"},
      // Must not quietly read "a.pdf".
      {(dir.path() / "a.pdf").string() + std::string("\0.txt", 5), "file name contained an unexpected NUL byte"},
  };
  for (const auto& [path, text] : failures) EXPECT_EQ(error_of(app->call("read_file", Json{{"path", path}})), text) << path;

  EXPECT_EQ(error_of(app->call("read_file", Json{{"path", 5}})),
            "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(error_of(app->call("read_file", Bytes{1, 2})),
            "invalid args `path` for command `read_file`: command read_file expected a value for key path but the "
            "IPC call used a bytes payload");
}

TEST(Files, ReadFileOfAFileWithoutASizeReadsToTheEnd) {
  auto app = TestApp::create();
  Answer answer = app->call("read_file", Json{{"path", "/proc/self/status"}});
  ASSERT_EQ(answer.kind, Answer::Kind::Raw);
  EXPECT_NE(std::string(answer.bytes.begin(), answer.bytes.end()).find("Name:"), std::string::npos);
  // ...but not without end: this one holds eight bytes for every page of the address space.
  EXPECT_EQ(error_of(app->call("read_file", Json{{"path", "/proc/self/pagemap"}})),
            "file without a size is larger than 16 MiB");
}

// Special files never reach a read: /dev/zero would fill the memory, and a FIFO without a writer
// would block the main thread in open() for good.
TEST(Files, ReadFileRefusesWhatIsNotARegularFileAtOnce) {
  auto app = TestApp::create();
  ASSERT_EQ(app->call("store_read", Json{{"name", "history.json"}}).text, "null");  // makes the folders
  TempDir dir;
  const fs::path fifos[] = {dir.path() / "pipe", app->data_path / "pipe.json", app->data_path / "Covers" / "c.jpg"};
  for (const auto& fifo : fifos) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << fifo;
  const fs::path socket_path = dir.path() / "socket";
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  fs::create_symlink("/dev/zero", dir.path() / "zero-link");

  // Should a read block on a FIFO after all, a writer that comes and goes lets it finish, so the
  // test fails instead of hanging.
  std::atomic<bool> done{false};
  std::thread unblock([&] {
    while (!done) {
      for (const auto& fifo : fifos)
        if (int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"read_file", Json{{"path", "/dev/zero"}}},
      {"read_file", Json{{"path", "/dev/null"}}},
      {"read_file", Json{{"path", fifos[0].string()}}},
      {"read_file", Json{{"path", socket_path.string()}}},
      {"read_file", Json{{"path", (dir.path() / "zero-link").string()}}},
      {"store_read", Json{{"name", "pipe.json"}}},  // the data folder's readers refuse them the same way
      {"cover_read", Json{{"id", "c"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(app->call(c.command, c.args)), "not a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
  }
  done = true;
  unblock.join();
  ::close(sock);
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Every way out of a whole-file read closes what it opened: a command that fails the same way
// on every call of a long session must not run the program out of descriptors.
TEST(Files, EveryWholeFileReadClosesItsDescriptor) {
  TempDir dir;
  write_file(dir.path() / "a.pdf", "%PDF-1.7");
  const std::pair<fs::path, std::uint64_t> reads[] = {
      {dir.path() / "a.pdf", UINT64_MAX},       // read whole
      {dir.path() / "a.pdf", 4},                // larger than the limit, refused once open
      {"/proc/self/pagemap", UINT64_MAX},       // without a size and past the limit of those
      {"/proc/self/status", UINT64_MAX},        // without a size, read to its end
      {dir.path(), UINT64_MAX},                 // a folder
      {dir.path() / "missing", UINT64_MAX},
  };
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round)
    for (const auto& [path, limit] : reads) (void)velumora_lib::read_regular_file(path, limit);
  EXPECT_EQ(open_descriptors(), before);
}

TEST(UniqueFd, ClosesWhatItHoldsOnceAndHandsItOver) {
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const int first = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  {
    velumora_lib::UniqueFd held(first);
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), first);
    velumora_lib::UniqueFd moved(std::move(held));
    EXPECT_FALSE(held);
    EXPECT_EQ(moved.get(), first);
    EXPECT_TRUE(is_open(first));
  }
  EXPECT_FALSE(is_open(first));

  const int second = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(second, 0);
  velumora_lib::UniqueFd kept(second);
  EXPECT_EQ(kept.release(), second);
  EXPECT_FALSE(kept);
  kept = velumora_lib::UniqueFd();
  EXPECT_TRUE(is_open(second));
  velumora_lib::UniqueFd replaced(second);
  replaced = velumora_lib::UniqueFd(-1);
  EXPECT_FALSE(is_open(second));
  EXPECT_FALSE(velumora_lib::UniqueFd());
}

// ---- covers -------------------------------------------------------------------------------------

TEST(Covers, WriteReadDelete) {
  auto app = TestApp::create();
  const Bytes jpeg = {0xFF, 0xD8, 0x00, 0x10, 0xFF, 0xD9};
  EXPECT_EQ(app->call("cover_write", jpeg, header("X-Id", "entry-1")).text, "null");
  EXPECT_EQ(entries(app->data_path / "Covers"), std::set<std::string>{"entry-1.jpg"});
  Answer read = app->call("cover_read", Json{{"id", "entry-1"}});
  ASSERT_EQ(read.kind, Answer::Kind::Raw);
  EXPECT_EQ(read.bytes, jpeg);
  EXPECT_EQ(error_of(app->call("cover_read", Json{{"id", "entry-2"}})), "No such file or directory (os error 2)");
  EXPECT_EQ(app->call("cover_delete", Json{{"ids", {"entry-1", "entry-2"}}}).text, "null");
  EXPECT_TRUE(fs::is_empty(app->data_path / "Covers"));
}

TEST(Covers, WriteChecksHeaderThenFolderThenIdThenBody) {
  struct Case {
    const char* what;
    velumora_lib::Body body;
    Headers headers;
    std::string expected;
  };
  const Case cases[] = {
      {"no header, raw body", Bytes{1}, {}, "missing header x-id"},
      {"no header, JSON body", Json{{"id", "a"}}, {}, "missing header x-id"},
      {"header with a non-ASCII byte", Bytes{1}, header("x-id", "caf\xC3\xA9"), "missing header x-id"},
      {"header with DEL", Bytes{1}, header("x-id", "a\x7F"), "missing header x-id"},
      {"empty header", Bytes{1}, header("x-id", ""), "invalid name: "},
      {"bad id, JSON body", Json::object(), header("x-id", "../a"), "invalid name: ../a"},
      {"good id, JSON body", Json::object(), header("x-id", "a"), "expected binary body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto app = TestApp::create();
    EXPECT_EQ(error_of(app->call("cover_write", c.body, c.headers)), c.expected);
    if (fs::exists(app->data_path / "Covers")) {
      EXPECT_TRUE(fs::is_empty(app->data_path / "Covers"));
    }
  }
}

TEST(Covers, DeleteStopsAtTheFirstInvalidId) {
  auto app = TestApp::create();
  for (const char* id : {"first", "third"}) ASSERT_EQ(app->call("cover_write", Bytes{1}, header("x-id", id)).text, "null");
  EXPECT_EQ(error_of(app->call("cover_delete", Json{{"ids", {"first", "se/cond", "third"}}})), "invalid name: se/cond");
  EXPECT_EQ(entries(app->data_path / "Covers"), std::set<std::string>{"third.jpg"});
  // Failures to delete are ignored: absent covers, and a folder in the way.
  fs::create_directory(app->data_path / "Covers" / "odd.jpg");
  EXPECT_EQ(app->call("cover_delete", Json{{"ids", {"absent", "odd", "third"}}}).text, "null");
  EXPECT_EQ(entries(app->data_path / "Covers"), std::set<std::string>{"odd.jpg"});
  EXPECT_EQ(app->call("cover_delete", Json{{"ids", Json::array()}}).text, "null");
}

// ---- created books ------------------------------------------------------------------------------

TEST(WriteBook, NamesTheFileFromThePercentEncodedTitle) {
  const std::pair<std::string, std::string> cases[] = {
      {"My%20Book", "My Book.pdf"},
      {"a%2Fb%3Ac%3F", "a-b-c-.pdf"},
      {"a/b:c?", "a-b-c-.pdf"},
      {"%5C%2A%22%3C%3E%7C", "------.pdf"},
      {"...", "Book.pdf"},
      {"%20%20%20", "Book.pdf"},
      {"", "Book.pdf"},
      {"%2e%2E", "Book.pdf"},
      {"%2E%20My%20Book%20%2E", " My Book .pdf"},  // white space is trimmed before the dots
      {"%20.x.%20", "x.pdf"},
      {"100%zz", "100%zz.pdf"},
      {"50%", "50%.pdf"},
      {"%4", "%4.pdf"},
      {"%%41", "%A.pdf"},
      {"%e2%80%a6%C3%A9", "\xE2\x80\xA6\xC3\xA9.pdf"},
      {"%E2%80%83Caf%C3%A9%E3%80%80", "Caf\xC3\xA9.pdf"},  // Unicode white space (em space, ideographic space)
      {"%C2%A0x%C2%A0", "x.pdf"},                              // no-break space
      {"%C2%85x", "-x.pdf"},                                   // NEL is a control character: replaced, not trimmed
      {"a%09b%00c%7Fd%C2%9Fe", "a-b-c-d-e.pdf"},
      {"%FF%FEx", "\xEF\xBF\xBD\xEF\xBF\xBDx.pdf"},
      {"%E2%80x", "\xEF\xBF\xBDx.pdf"},  // one replacement for the truncated sequence
      {"%F0%9F%93%96", "\xF0\x9F\x93\x96.pdf"},
  };
  for (const auto& [title, file] : cases) {
    SCOPED_TRACE(title);
    auto app = TestApp::create();
    Answer answer = app->call("write_book", bytes_of("%PDF-x"), header("x-name", title));
    const fs::path expected = app->documents_root / "Velumora" / file;
    EXPECT_EQ(answer_json(answer), Json(expected.string()));
    EXPECT_EQ(read_text(expected), "%PDF-x");
    EXPECT_EQ(entries(app->documents_root / "Velumora").size(), 1u);
  }
}

TEST(WriteBook, CountsUpPastEveryTakenName) {
  auto app = TestApp::create();
  const fs::path folder = app->documents_root / "Velumora";
  for (const char* file : {"My Book.pdf", "My Book 2.pdf", "My Book 3.pdf"}) {
    Answer answer = app->call("write_book", bytes_of(file), header("x-name", "My%20Book"));
    EXPECT_EQ(answer_json(answer), Json((folder / file).string()));
  }
  for (const char* file : {"My Book.pdf", "My Book 2.pdf", "My Book 3.pdf"}) EXPECT_EQ(read_text(folder / file), file);

  // Any kind of entry takes a name; a dangling link is passed over, never written through.
  fs::create_directory(folder / "Shelf.pdf");
  fs::create_symlink(app->documents_root / "elsewhere.pdf", folder / "Shelf 2.pdf");
  EXPECT_EQ(answer_json(app->call("write_book", Bytes{}, header("x-name", "Shelf"))), Json((folder / "Shelf 3.pdf").string()));
  EXPECT_FALSE(fs::exists(app->documents_root / "elsewhere.pdf"));
  EXPECT_EQ(fs::file_size(folder / "Shelf 3.pdf"), 0u);
}

TEST(WriteBook, Failures) {
  auto app = TestApp::create();
  EXPECT_EQ(error_of(app->call("write_book", Json{{"x-name", "a"}}, header("x-name", "a"))), "expected binary body");
  EXPECT_EQ(error_of(app->call("write_book", Json::object())), "expected binary body");
  EXPECT_EQ(error_of(app->call("write_book", Bytes{1})), "missing header x-name");
  EXPECT_EQ(error_of(app->call("write_book", Bytes{1}, header("x-name", "caf\xC3\xA9"))), "missing header x-name");
  EXPECT_FALSE(fs::exists(app->documents_root));

  auto file_in_the_way = TestApp::create();
  fs::create_directories(file_in_the_way->documents_root);
  write_file(file_in_the_way->documents_root / "Velumora", "");
  EXPECT_EQ(error_of(file_in_the_way->call("write_book", Bytes{1}, header("x-name", "a"))),
            "The book cannot be saved: \u201c" + (file_in_the_way->documents_root / "Velumora").string() +
                "\u201d is a file, not a folder.");

  auto no_documents = TestApp::create();
  fs::create_directories(no_documents->documents_root.parent_path());
  write_file(no_documents->documents_root, "");
  EXPECT_EQ(error_of(no_documents->call("write_book", Bytes{1}, header("x-name", "a"))),
            "The book cannot be saved: \u201c" + (no_documents->documents_root / "Velumora").string() +
                "\u201d cannot be made: Not a directory (os error 20).");
}

// A title longer than a file name may be (120 characters of a script outside ASCII take 360 bytes
// and more) is cut to the file system's 255 bytes, its number included, at a character boundary.
TEST(WriteBook, CutsLongTitlesToTheFileSystemsNameLength) {
  const std::string han = "\xE6\x9C\xAC";         // 本, 3 bytes
  const std::string book = "\xF0\x9F\x93\x96";   // 📖, 4 bytes
  auto times = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  auto encoded = [](const std::string& text) {
    std::string out;
    for (unsigned char c : text) out += fmt::format("%{:02X}", c);
    return out;
  };
  struct Case {
    std::string title;
    std::string first, second;
  };
  const Case cases[] = {
      {std::string(300, 'a'), std::string(251, 'a') + ".pdf", std::string(249, 'a') + " 2.pdf"},
      {times(han, 120), times(han, 83) + ".pdf", times(han, 83) + " 2.pdf"},
      {times(book, 100), times(book, 62) + ".pdf", times(book, 62) + " 2.pdf"},
      {"x" + times(han, 84), "x" + times(han, 83) + ".pdf", "x" + times(han, 82) + " 2.pdf"},
      {std::string(251, 'a'), std::string(251, 'a') + ".pdf", std::string(249, 'a') + " 2.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    auto app = TestApp::create();
    const fs::path folder = app->documents_root / "Velumora";
    for (const std::string* file : {&c.first, &c.second}) {
      EXPECT_LE(file->size(), 255u);
      EXPECT_EQ(answer_json(app->call("write_book", bytes_of("%PDF-x"), header("x-name", encoded(c.title)))),
                Json((folder / *file).string()));
      EXPECT_EQ(read_text(folder / *file), "%PDF-x");
    }
  }
}

TEST(WriteBook, CreatesMissingParentsOfTheDocumentsFolder) {
  auto app = TestApp::create();
  app->documents_root = app->documents_root / "deeper" / "still";
  EXPECT_EQ(answer_json(app->call("write_book", Bytes{1}, header("x-name", "a"))),
            Json((app->documents_root / "Velumora" / "a.pdf").string()));
}

// Runs `body` in a child process and answers what it answered: what a child does to its own
// mounts and limits stays with it.
Json in_child(const std::function<Json()>& body) {
  int out[2];
  if (::pipe(out) != 0) return Json{{"failed", "pipe"}};
  pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string text = body().dump();
    for (std::size_t done = 0; done < text.size();) {
      ssize_t n = ::write(out[1], text.data() + done, text.size() - done);
      if (n <= 0) ::_exit(2);
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Json{{"failed", "child status " + std::to_string(status)}};
  return Json::parse(text, nullptr, false);
}

// Mounts of this (child) process's own, where the system allows it; before any thread exists.
bool own_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// A disk that fills after `size` bytes under `folder`: a tmpfs of that size where mounting is
// allowed, else a file-size limit, which fails writes the same way (the kernel's own error, after
// part of the bytes went to the disk).
std::string make_disk_full_after(const fs::path& folder, std::size_t size, bool can_mount) {
  if (can_mount && ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + std::to_string(size)).c_str()) == 0)
    return "tmpfs";
  ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit{size, size};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  return "file-size limit";
}

std::vector<std::string> entry_list(const fs::path& folder) {
  auto names = entries(folder);
  return {names.begin(), names.end()};
}

// A full disk: the failure is the system's text, nothing of the book stays to keep the disk full,
// and a book that fits is written next.
TEST(WriteBook, AFullDiskLeavesNothingBehind) {
  Json result = in_child([] {
    const bool can_mount = own_mounts();
    auto app = TestApp::create();
    fs::create_directories(app->documents_root);
    const std::string disk = make_disk_full_after(app->documents_root, 256 * 1024, can_mount);
    Answer big = app->call("write_book", Bytes(1024 * 1024, 'x'), header("x-name", "Photos%20Dec%2016%2C%202026"));
    Json out{{"disk", disk}, {"error", error_of(big)}, {"after", entry_list(app->documents_root / "Velumora")}};
    Answer small = app->call("write_book", Bytes(100 * 1024, 'y'), header("x-name", "Photos%20Dec%2016%2C%202026"));
    out["second"] = small.is_error() ? Json(small.text) : answer_json(small);
    out["finally"] = entry_list(app->documents_root / "Velumora");
    out["size"] = fs::file_size(app->documents_root / "Velumora" / "Photos Dec 16, 2026.pdf");
    return out;
  });
  ASSERT_FALSE(result.contains("failed")) << result.dump();
  SCOPED_TRACE(result["disk"].get<std::string>());
  const std::string expected = result["disk"] == "tmpfs" ? "No space left on device (os error 28)" : "File too large (os error 27)";
  EXPECT_EQ(result["error"], expected);
  EXPECT_EQ(result["after"], Json::array());
  EXPECT_TRUE(result["second"].get<std::string>().ends_with("/Velumora/Photos Dec 16, 2026.pdf")) << result["second"];
  EXPECT_EQ(result["finally"], Json::array({"Photos Dec 16, 2026.pdf"}));
  EXPECT_EQ(result["size"], 100 * 1024);
}

// A writer killed in the middle of a book leaves no book of that name, whole or cut short; what it
// left is removed by the next book written.
TEST(WriteBook, AKilledWriterLeavesNoBookAndTheNextWriteClearsWhatItLeft) {
  const Bytes body(128 * 1024 * 1024, '%');
  int killed_while_writing = 0;
  for (int round = 1; round <= 10 && killed_while_writing < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto app = TestApp::create();
    const fs::path folder = app->documents_root / "Velumora";
    fs::create_directories(folder);
    int done[2];
    ASSERT_EQ(::pipe(done), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(done[0]);
      Answer answer = app->call("write_book", Bytes(body), header("x-name", "Big"));
      ::_exit(answer.is_error() ? 3 : ::write(done[1], "w", 1) == 1 ? 0 : 4);
    }
    ::close(done[1]);
    // As soon as anything stands in the folder, the writer is writing.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (entries(folder).empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(std::chrono::microseconds(200));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::fcntl(done[0], F_SETFL, O_NONBLOCK);
    char byte;
    const bool finished = ::read(done[0], &byte, 1) == 1;
    ::close(done[0]);
    for (const auto& name : entries(folder)) {
      if (!name.ends_with(".pdf")) continue;
      EXPECT_EQ(fs::file_size(folder / name), body.size()) << name << " is a book cut short";
    }
    if (finished) continue;  // the kill came too late to show anything
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;
    ++killed_while_writing;
    EXPECT_FALSE(fs::exists(folder / "Big.pdf"));
    EXPECT_EQ(answer_json(app->call("write_book", bytes_of("%PDF-x"), header("x-name", "Big"))), Json((folder / "Big.pdf").string()));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"Big.pdf"}));
  }
  EXPECT_GE(killed_while_writing, 1) << "every writer finished before the kill: the test proves nothing";
}

// Only what a dead writer left is cleared: a temporary file still held by its writer stays, and
// so does everything else in the folder.
TEST(WriteBook, ClearsOnlyTemporaryFilesThatNoWriterHolds) {
  auto app = TestApp::create();
  const fs::path folder = app->documents_root / "Velumora";
  fs::create_directories(folder / ".velumora-folder.part");
  for (const char* name : {".velumora-held.part", ".velumora-left.part", "Notes.part", ".velumora-x.pdf", "Book.pdf"})
    write_file(folder / name, "bytes");
  int held = ::open((folder / ".velumora-held.part").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  EXPECT_EQ(answer_json(app->call("write_book", Bytes{1}, header("x-name", "Book"))), Json((folder / "Book 2.pdf").string()));
  EXPECT_EQ(entries(folder), (std::set<std::string>{".velumora-folder.part", ".velumora-held.part", "Notes.part",
                                                     ".velumora-x.pdf", "Book.pdf", "Book 2.pdf"}));
  ::close(held);
  EXPECT_EQ(answer_json(app->call("write_book", Bytes{1}, header("x-name", "Book"))), Json((folder / "Book 3.pdf").string()));
  EXPECT_FALSE(fs::exists(folder / ".velumora-held.part"));
}

// ---- raw-call readers ---------------------------------------------------------------------------

CommandCall raw_call(velumora_lib::Body body, Headers headers) {
  return CommandCall{"manga_detect", std::move(body), std::move(headers), nullptr, {}};
}

TEST(RawCall, HeaderUsizeParsesLikeTheIntegerParser) {
  const std::pair<std::string, std::string> cases[] = {
      {"0", "0"},
      {"00012", "12"},
      {"+7", "7"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "number too large to fit in target type"},
      {"99999999999999999999x", "number too large to fit in target type"},
      {"1x99999999999999999999", "invalid digit found in string"},
      {"", "cannot parse integer from empty string"},
      {"+", "invalid digit found in string"},
      {"-1", "invalid digit found in string"},
      {"-0", "invalid digit found in string"},
      {"++1", "invalid digit found in string"},
      {" 1", "invalid digit found in string"},
      {"1 ", "invalid digit found in string"},
      {"0x10", "invalid digit found in string"},
      {"1.0", "invalid digit found in string"},
  };
  for (const auto& [text, expected] : cases) {
    auto value = velumora_lib::header_usize(raw_call(Bytes{}, header("x-width", text)), "x-width");
    EXPECT_EQ(value ? std::to_string(*value) : value.error(), expected) << '"' << text << '"';
  }
  EXPECT_EQ(velumora_lib::header_usize(raw_call(Bytes{}, {}), "x-width").error(), "missing header x-width");
  EXPECT_EQ(velumora_lib::header_usize(raw_call(Bytes{}, header("x-width", "\xD9\xA1")), "x-width").error(),
            "missing header x-width");
}

TEST(RawCall, HeaderTextAcceptsTabAndVisibleAsciiOnly) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},      {"a b\tc", true},  {"~!%20", true},  {"a\nb", false},
      {"a\rb", false}, {"\x1F", false},   {"\x7F", false},  {"caf\xC3\xA9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& [value, accepted] : cases) {
    auto text = velumora_lib::header_text(raw_call(Bytes{}, header("X-Frames", value)), "x-frames");
    EXPECT_EQ(text.has_value(), accepted) << value;
    EXPECT_EQ(text ? *text : text.error(), accepted ? value : "missing header x-frames");
  }
}

TEST(RawCall, RawBodyIsTheBytesUnchanged) {
  const CommandCall call = raw_call(Bytes{0, 255, 7}, {});  // the body is a view into the call
  auto body = velumora_lib::raw_body(call);
  ASSERT_TRUE(body);
  EXPECT_EQ(Bytes(body->begin(), body->end()), (Bytes{0, 255, 7}));
  EXPECT_EQ(velumora_lib::raw_body(raw_call(Json::array(), {})).error(), "expected binary body");
}

// ---- helpers ------------------------------------------------------------------------------------

// A line of the log is one line of the page's: line breaks and terminal escapes arrive escaped.
TEST(DebugLog, WritesOneLineToStandardError) {
  auto app = TestApp::create();
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"hello \xC3\xA9 \xF0\x9F\x93\x96", "hello \xC3\xA9 \xF0\x9F\x93\x96"},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"\x1B[2J\x1B]0;title\x07red", "\\u{1b}[2J\\u{1b}]0;title\\u{7}red"},
      {"tab\tDEL\x7F C1 \xC2\x9B" "31m NEL \xC2\x85", "tab\\tDEL\\u{7f} C1 \\u{9b}31m NEL \\u{85}"},
      {std::string("nul\0end", 7), "nul\\0end"},
      {"C:\\path\\n", "C:\\\\path\\\\n"},  // the escape character itself, so the line reads back unambiguously
  };
  for (const auto& [message, line] : cases) {
    SCOPED_TRACE(message);
    testing::internal::CaptureStderr();
    Answer answer = app->call("debug_log", Json{{"message", message}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[webview] " + line + "\n");
    EXPECT_EQ(answer.text, "null");
  }
}

}  // namespace
