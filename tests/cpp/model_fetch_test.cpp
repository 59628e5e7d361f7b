/*
 * Tests fetch_model_file, which downloads a model file over HTTP to a destination path, reports
 * progress to the app as "model-progress" events and stores the body through a temporary file.
 * Each fixture test starts with a TestApp that records the events it emits, a local HttpServer
 * whose routes return scripted replies, a fresh temporary folder, and the proxy variables cleared.
 * The cases cover the progress rule of ProgressSteps, answering from a stored file, failure texts
 * and cleanup, the size limit, redirects, a link at the temporary name, simultaneous downloads,
 * proxy variables and the hub address settings.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs_util.hpp"
#include "models/hub_settings.hpp"
#include "models/model_fetch.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velumora_lib::Bytes;
using velumora_lib::fetch_model_file;
using velumora_lib::Json;
using velumora_test::EnvGuard;
using velumora_test::HttpReply;
using velumora_test::HttpServer;
using velumora_test::no_proxies;
using velumora_test::TempDir;
using velumora_test::TestApp;
using Framing = HttpReply::Framing;
using velumora_test::no_proxies;

constexpr std::size_t KiB = 1024;

std::string pattern(std::size_t size) {
  std::string text(size, '\0');
  // Fills the buffer with a deterministic run of letters. i * 7 alone would repeat every 26 bytes;
  // the i / 251 term shifts that cycle once every 251 bytes. For example, i = 0 gives 'a', i = 1
  // gives 'h', and i = 4 gives (28 % 26) = 2, which is 'c'.
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Returns nullopt when the file cannot be opened, so comparing the result with the expected text
  // fails when the file is missing.
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ModelFetch : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = TestApp::create();
  HttpServer server;
  TempDir dir;
  // Clears the proxy variables for the whole test, so requests go straight to the server unless a
  // test sets them again.
  EnvGuard env = no_proxies();

  // The destination lies four folders below the temporary folder, so a download has to create
  // them. This is also why a failure must leave even "Models" absent.
  fs::path folder() const { return dir.path() / "Models" / "Piper" / "en" / "en_US"; }
  fs::path destination() const { return folder() / "voice.onnx"; }

  // Events accumulate for the whole test, so callers note the count before a call and look only at
  // what follows it.
  std::vector<Json> progress() const {
    std::vector<Json> payloads;
    for (const auto& event : app->events())
      if (event.name == "model-progress") payloads.push_back(event.payload);
    return payloads;
  }
  std::vector<std::uint64_t> loaded_steps() const {
    std::vector<std::uint64_t> steps;
    for (const auto& p : progress()) steps.push_back(p["loaded"].get<std::uint64_t>());
    return steps;
  }
  // Nothing of a failed download may remain: no file, no temporary file, no new folder.
  void expect_nothing_on_disk() const {
    EXPECT_FALSE(fs::exists(destination()));
    EXPECT_FALSE(fs::exists(velumora_lib::temporary_path_for(destination())));
    EXPECT_FALSE(fs::exists(dir.path() / "Models"));
  }
};

TEST(ModelFetchProgress, EventsFollowTheStrictHalfMebibyteRule) {
  struct Case {
    const char* what;
    std::uint64_t total;
    std::vector<std::uint64_t> chunks;
    std::vector<std::uint64_t> events;
  };
  const std::vector<std::uint64_t> chunks_64k(32, 64 * KiB);
  // Expected events follow one rule: report when loaded exceeds the last report by strictly more
  // than 512 KiB, or when an announced total is reached. With 64 KiB chunks, eight chunks make
  // exactly 512 KiB and do not report. The ninth gives 589824, and 1179648 and 1769472 follow 576
  // KiB apart each. The last 320 KiB reports 2097152 only when that total was announced.
  const Case cases[] = {
      {"exactly 512 KiB announced, one chunk", 524288, {524288}, {524288}},
      {"exactly 512 KiB unannounced, one chunk", 0, {524288}, {}},
      {"2 MiB announced in 64 KiB chunks", 2 * 1024 * KiB, chunks_64k, {589824, 1179648, 1769472, 2097152}},
      {"2 MiB unannounced: no event marks the end", 0, chunks_64k, {589824, 1179648, 1769472}},
      {"small announced file: one event when complete", 100, {40, 60}, {100}},
      {"one byte past 512 KiB", 0, {524288, 1}, {524289}},
      {"a huge chunk reports once", 0, {5 * 1024 * KiB}, {5 * 1024 * KiB}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A total of 0 means no length was announced, so no completion event is due.
    velumora_lib::ProgressSteps steps(c.total);
    std::vector<std::uint64_t> events;
    std::uint64_t loaded = 0;
    for (auto chunk : c.chunks) {
      loaded += chunk;
      if (steps.due(loaded)) events.push_back(loaded);
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST(ModelFetchProgress, FileIsTheTextAfterTheLastSlash) {
  // The file name is the text after the last slash. It is empty when the address ends in a slash,
  // and it is the whole string when there is no slash.
  EXPECT_EQ(velumora_lib::model_file_name("https://hub.example/a/b/model.onnx"), "model.onnx");
  EXPECT_EQ(velumora_lib::model_file_name("https://hub.example/a/b/"), "");
  EXPECT_EQ(velumora_lib::model_file_name("model.onnx"), "model.onnx");
}

TEST_F(ModelFetch, DownloadsStoresAndReportsProgress) {
  struct Case {
    const char* what;
    HttpReply reply;
    std::vector<std::uint64_t> events;
    std::uint64_t total;
  };
  const std::string half = pattern(512 * KiB);
  // piece sets how much the server writes at a time; 0 keeps the helper's default.
  auto reply = [](std::string body, Framing framing, std::size_t piece = 0) {
    HttpReply r = HttpReply::with_body(std::move(body));
    r.framing = framing;
    r.piece = piece;
    return r;
  };
  // The 100 KiB body never crosses 512 KiB, and the length is unannounced, so the trailers case
  // must yield no event.
  HttpReply with_trailers = reply(pattern(100 * KiB), Framing::Chunked, 16 * KiB);
  with_trailers.trailers = {{"X-Checksum", "none"}};
  const Case cases[] = {
      {"512 KiB announced in one write", reply(half, Framing::Length), {524288}, 524288},
      {"512 KiB unannounced (chunked)", reply(half, Framing::Chunked, 64 * KiB), {}, 0},
      {"512 KiB unannounced (until close)", reply(half, Framing::UntilClose, 64 * KiB), {}, 0},
      {"chunked with trailers", with_trailers, {}, 0},
      {"empty body", reply("", Framing::Length), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case downloads to its own folder, because a stored destination would be answered
    // without any request.
    TempDir case_dir;
    const fs::path target = case_dir.path() / "Models" / "voice.onnx";
    server.route("/voice.onnx", c.reply);
    // Events from earlier cases stay recorded, so only those after this index belong to this case.
    const std::size_t events_before = progress().size();

    auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), target);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(as_text(*bytes), c.reply.body);
    EXPECT_EQ(read_text(target), c.reply.body);
    EXPECT_FALSE(fs::exists(velumora_lib::temporary_path_for(target)));

    auto events = progress();
    std::vector<std::uint64_t> loaded;
    for (std::size_t i = events_before; i < events.size(); ++i) {
      loaded.push_back(events[i]["loaded"].get<std::uint64_t>());
      // total is 0 whenever the length was not announced.
      EXPECT_EQ(events[i]["total"], c.total);
    }
    EXPECT_EQ(loaded, c.events);
  }
  // The payload's members, in order.
  ASSERT_FALSE(progress().empty());
  // The first event of the whole test comes from the first case, and the dump fixes the member
  // order: file, loaded, total.
  EXPECT_EQ(progress().front().dump(), R"({"file":"voice.onnx","loaded":524288,"total":524288})");
}

TEST_F(ModelFetch, TwoMebibytesInSmallChunksReportEveryStepAndTheEnd) {
  HttpReply reply = HttpReply::with_body(pattern(2 * 1024 * KiB));
  reply.piece = 64 * KiB;
  // The pauses make the server deliver the body in many small pieces instead of one large burst.
  reply.pause = 2ms;
  server.route("/big.onnx", reply);

  auto bytes = fetch_model_file(*app, server.url("/big.onnx"), destination());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), 2 * 1024 * KiB);
  // How the client splits the stream into chunks is its own affair, so the exact figures are
  // checked on the rule above; here: steps of more than 512 KiB, then the end.
  auto steps = loaded_steps();
  ASSERT_FALSE(steps.empty());
  // Steps more than 512 KiB apart fit at most three times into 2 MiB before the end, so there are
  // four events at most.
  EXPECT_LE(steps.size(), 4u);
  EXPECT_EQ(steps.back(), 2 * 1024 * KiB);
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    EXPECT_GT(steps[i] - last, 512 * KiB);
    last = steps[i];
  }
  for (const auto& p : progress()) EXPECT_EQ(p["file"], "big.onnx");
}

TEST_F(ModelFetch, AddressEndingInSlashReportsAnEmptyFileName) {
  server.route("/models/", HttpReply::with_body(pattern(600 * KiB)));
  auto bytes = fetch_model_file(*app, server.url("/models/"), destination());
  ASSERT_TRUE(bytes) << bytes.error();
  // The expected two events are the step past 512 KiB in the 600 KiB body and the completion.
  ASSERT_EQ(progress().size(), 2u);
  EXPECT_EQ(progress()[0]["file"], "");
}

TEST_F(ModelFetch, StoredDestinationIsAnsweredWithoutNetworkOrEvent) {
  server.route("/voice.onnx", HttpReply::with_body("from the hub"));
  fs::create_directories(folder());
  // An empty stored file counts as stored too, and its empty content is the answer.
  for (const std::string stored : {"", "stored bytes"}) {
    SCOPED_TRACE(stored);
    std::ofstream(destination(), std::ios::binary | std::ios::trunc) << stored;
    auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination());
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(as_text(*bytes), stored);
  }
  // The route was set but never requested, so the stored file alone produced both answers.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(progress().empty());
}

TEST_F(ModelFetch, SecondCallAnswersFromTheStoredFile) {
  server.route("/voice.onnx", HttpReply::with_body("first version"));
  ASSERT_TRUE(fetch_model_file(*app, server.url("/voice.onnx"), destination()));
  // The reply is replaced only after the first download has stored "first version".
  server.route("/voice.onnx", HttpReply::with_body("second version"));
  auto again = fetch_model_file(*app, server.url("/voice.onnx"), destination());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(as_text(*again), "first version");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ModelFetch, FailuresAnswerTheirTextAndLeaveNothingOnDisk) {
  struct Case {
    const char* what;
    std::string path;       // route on the server (empty: none)
    HttpReply reply;
    std::string address;    // empty: the server's address of `path`
    std::string expected;   // exact text, or the prefix when it ends in ": "
  };
  // Closes the connection after 100 KiB of the 300 KiB body, whether the length was announced or
  // the body is chunked.
  auto cut = [](Framing framing) {
    HttpReply r = HttpReply::with_body(pattern(300 * KiB));
    r.framing = framing;
    r.piece = 32 * KiB;
    r.cut_after = 100 * KiB;
    return r;
  };
  HttpReply server_error = HttpReply::with_status(500);
  server_error.body = "<html>oops</html>";
  HttpReply silent;
  // The headers would arrive after 5 s, well past the 400 ms limit that the loop below passes in.
  silent.header_delay = 5s;
  HttpReply slow = HttpReply::with_body(pattern(600 * KiB));
  slow.piece = 8 * KiB;
  // 75 pieces of 8 KiB with 100 ms pauses take about 7.5 s, so the limit trips while the body is
  // being read.
  slow.pause = 100ms;
  // The server is destroyed when the lambda returns, so a connection to its port is refused.
  const std::string closed_port = [] {
    HttpServer gone;
    std::string url = gone.url("/voice.onnx");
    return url;  // the server is gone once this returns
  }();
  const Case cases[] = {
      {"404", "/voice.onnx", HttpReply::with_status(404), "", "http 404"},
      {"500 with a body", "/voice.onnx", server_error, "", "http 500"},
      {"redirect status without a location", "/voice.onnx", HttpReply::with_status(302), "", "http 302"},
      {"body cut short (announced length)", "/voice.onnx", cut(Framing::Length), "", "network: "},
      {"body cut short (chunked)", "/voice.onnx", cut(Framing::Chunked), "", "network: "},
      {"time limit before the response", "/voice.onnx", silent, "", "network: "},
      {"time limit while reading the body", "/voice.onnx", slow, "", "network: "},
      {"connection refused", "", {}, closed_port, "network: "},
      {"TLS to a plain server", "/voice.onnx", HttpReply::with_body("x"), "https://127.0.0.1:{port}/voice.onnx", "network: "},
      {"address that cannot be parsed", "", {}, "not an address", "network: "},
      {"plain http off this machine",
       "", {}, "http://192.0.2.1/voice.onnx",
       "network: plain http is only accepted for loopback addresses, not for 192.0.2.1"},
      {"other protocols", "", {}, "file:///etc/hostname", "network: unsupported protocol \"file\""},
      {"redirect to a local file", "/voice.onnx", HttpReply::redirect("file:///etc/hostname"), "", "network: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.path.empty()) server.route(c.path, c.reply);
    std::string address = c.address.empty() ? server.url(c.path) : c.address;
    // Replaces {port} with this server's port, so the https request reaches a server that only
    // speaks plain http.
    if (auto at = address.find("{port}"); at != std::string::npos) address.replace(at, 6, std::to_string(server.port()));
    const std::size_t events_before = progress().size();

    // total is a time limit for the whole call, short enough for the silent and slow cases to fail
    // fast.
    auto bytes = fetch_model_file(*app, address, destination(), {.total = 400ms});
    ASSERT_FALSE(bytes);
    // An expected text ending in ": " is only a prefix, and the client's own description must
    // follow it.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(bytes.error().starts_with(c.expected)) << bytes.error();
      EXPECT_GT(bytes.error().size(), c.expected.size()) << "the client's description is missing";
    } else {
      EXPECT_EQ(bytes.error(), c.expected);
    }
    expect_nothing_on_disk();
    // A failure by HTTP status must come before any progress event.
    if (c.expected.starts_with("http ")) {
      EXPECT_EQ(progress().size(), events_before);
    }
  }
}

// A hub that keeps sending must not fill the memory or the disk: the body is stopped at the limit,
// or at once when its announced length is above it.
TEST_F(ModelFetch, ABodyPastTheSizeLimitIsStoppedAndLeavesNothingOnDisk) {
  constexpr std::uint64_t kLimit = 1024 * KiB;
  const std::string past = "network: the file goes on past 1048576 bytes, the most a model file may have";
  const std::string announced = "network: the file announces 3145728 bytes, more than the 1048576 bytes a model file may have";
  auto reply = [](Framing framing, std::chrono::milliseconds pause = 0ms) {
    HttpReply r = HttpReply::with_body(pattern(3 * 1024 * KiB));
    r.framing = framing;
    r.piece = 64 * KiB;
    r.pause = pause;
    return r;
  };
  // Announced past the default limit: the body, sent slowly, would take minutes.
  HttpReply endless = HttpReply::with_body(pattern(64 * KiB));
  // The header claims 4600000000 bytes although only 64 KiB follow, slowly. The claim alone must
  // stop the download.
  endless.headers = {{"Content-Length", "4600000000"}};
  endless.framing = Framing::UntilClose;
  endless.piece = 1 * KiB;
  endless.pause = 2s;
  struct Case {
    const char* what;
    HttpReply reply;
    std::uint64_t limit;
    std::string expected;
  };
  const Case cases[] = {
      {"chunked, no length", reply(Framing::Chunked), kLimit, past},
      {"no length, until the connection closes", reply(Framing::UntilClose), kLimit, past},
      // The whole body would take about 10 s; the announced length stops it before any of it.
      {"announced above the limit", reply(Framing::Length, 200ms), kLimit, announced},
      {"announced above the default limit", endless, velumora_lib::kModelFileSizeLimit,
       "network: the file announces 4600000000 bytes, more than the 2147483648 bytes a model file may have"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server.route("/voice.onnx", c.reply);
    const std::size_t events_before = progress().size();
    // size overrides the byte limit for this call.
    auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination(), {.size = c.limit});
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), c.expected);
    expect_nothing_on_disk();
    // Bodies stopped only after 1 MiB has arrived may already have reported a step past 512 KiB.
    // Announced lengths are refused before any event.
    if (c.expected != past) {
      EXPECT_EQ(progress().size(), events_before);
    }
  }
  // At the limit exactly is still a file.
  server.route("/voice.onnx", HttpReply::with_body(pattern(kLimit)));
  auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination(), {.size = kLimit});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(bytes->size(), kLimit);
}

// The body goes to the temporary file while it arrives; the answer is read back from it.
TEST_F(ModelFetch, TheBodyIsWrittenToTheTemporaryFileAsItArrives) {
  const std::string body = pattern(2 * 1024 * KiB);
  HttpReply halves = HttpReply::with_body(body);
  halves.framing = Framing::Chunked;
  halves.piece = 1024 * KiB;
  halves.pause = 300ms;  // between the two halves
  server.route("/voice.onnx", halves);
  const fs::path temporary = velumora_lib::temporary_path_for(destination());
  std::atomic<bool> done = false;
  std::vector<std::uintmax_t> sizes;  // what the temporary file held, each time it changed
  // Polls the temporary file every 2 ms and records its size only when it changes. An error, for
  // example while the file does not exist yet, records nothing.
  std::thread watcher([&] {
    while (!done) {
      std::error_code error;
      const auto size = fs::file_size(temporary, error);
      if (!error && (sizes.empty() || sizes.back() != size)) sizes.push_back(size);
      std::this_thread::sleep_for(2ms);
    }
  });
  auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination());
  // sizes is read only after the join, so the watcher is its only user while it runs.
  done = true;
  watcher.join();
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(as_text(*bytes), body);
  EXPECT_EQ(read_text(destination()), body);
  EXPECT_FALSE(fs::exists(temporary));
  // The first half waited on disk for the second.
  EXPECT_NE(std::find(sizes.begin(), sizes.end(), 1024 * KiB), sizes.end()) << "seen: " << testing::PrintToString(sizes);
  // The recorded sizes must never shrink, which means the file only grows while the download runs.
  EXPECT_TRUE(std::is_sorted(sizes.begin(), sizes.end()));
}

TEST_F(ModelFetch, RedirectsAreFollowedUpToTen) {
  const std::string body = pattern(10 * KiB);
  server.route("/voice.onnx", HttpReply::with_body(body));
  for (int redirects : {10, 11}) {
    SCOPED_TRACE(redirects);
    // Each chain gets its own path prefix, so the routes of the 10-hop chain and the 11-hop chain
    // do not collide.
    const std::string prefix = "/chain" + std::to_string(redirects) + "/";
    for (int i = 1; i <= redirects; ++i) {
      std::string next = i == redirects ? "/voice.onnx" : prefix + std::to_string(i + 1);
      // Relative and absolute locations, the usual redirect statuses, and the short page that
      // hubs send along with a redirect (it must not be mistaken for the file or its status).
      if (i % 2 == 0) next = server.url(next);
      // statuses[i % 5] cycles through the statuses, so hop 1 gets 302 and hop 5 gets 301. Every
      // third hop also carries a body.
      const int statuses[] = {301, 302, 303, 307, 308};
      HttpReply hop = HttpReply::redirect(next, statuses[i % 5]);
      if (i % 3 == 0) hop.body = "Found. Redirecting to " + next;
      server.route(prefix + std::to_string(i), hop);
    }
    auto bytes = fetch_model_file(*app, server.url(prefix + "1"), destination());
    if (redirects == 10) {
      ASSERT_TRUE(bytes) << bytes.error();
      EXPECT_EQ(as_text(*bytes), body);
      // Removes the stored file so that the 11-hop run goes to the network rather than answering
      // from disk.
      fs::remove_all(dir.path() / "Models");
    } else {
      ASSERT_FALSE(bytes);
      EXPECT_TRUE(bytes.error().starts_with("network: ")) << bytes.error();
      expect_nothing_on_disk();
    }
  }
}

TEST_F(ModelFetch, StoreFailuresAnswerTheIoErrorAndLeaveNoTemporaryFile) {
  server.route("/voice.onnx", HttpReply::with_body("model bytes"));
  {
    SCOPED_TRACE("an ancestor of the destination is a file");
    fs::create_directories(dir.path() / "Models");
    // A file named Piper blocks the folder that the destination needs.
    std::ofstream(dir.path() / "Models" / "Piper") << "not a folder";
    auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination());
    ASSERT_FALSE(bytes);
    // Either of these two OS error codes is accepted.
    EXPECT_TRUE(bytes.error().ends_with("(os error 20)") || bytes.error().ends_with("(os error 17)")) << bytes.error();
    fs::remove_all(dir.path() / "Models");
  }
  {
    SCOPED_TRACE("the destination is a folder (unreadable, and cannot be replaced)");
    fs::create_directories(destination());
    auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination());
    ASSERT_FALSE(bytes);
    // The exact text is the I/O error's message with its code, without the "network: " prefix.
    EXPECT_EQ(bytes.error(), "Is a directory (os error 21)");
    EXPECT_TRUE(fs::is_directory(destination()));
    EXPECT_FALSE(fs::exists(velumora_lib::temporary_path_for(destination())));
  }
}

// A link planted where the downloaded file is stored first is not written through.
TEST_F(ModelFetch, APlantedLinkAtTheTemporaryNameIsNotFollowed) {
  server.route("/voice.onnx", HttpReply::with_body("model bytes"));
  TempDir outside;
  fs::create_directories(folder());
  // The link points at a file that does not exist outside the folder. Writing through the link
  // would create that file.
  fs::create_symlink(outside.path() / "victim", velumora_lib::temporary_path_for(destination()));
  auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), destination());
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(read_text(destination()), "model bytes");
  EXPECT_FALSE(fs::is_symlink(destination()));
  EXPECT_FALSE(fs::exists(outside.path() / "victim"));
  // Only the destination remains in the folder, so the link is gone as well.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(ModelFetch, SimultaneousDownloadsOfOneDestinationBothStoreWholeFiles) {
  // Same destination twice, and two destinations that share their temporary file.
  const std::string model = pattern(3 * 1024 * KiB);
  // Dropping three characters keeps the config from being a prefix of the model, so a download
  // that mixed the two files would not match.
  const std::string config = pattern(700 * KiB).substr(3);
  HttpReply model_reply = HttpReply::with_body(model);
  model_reply.piece = 256 * KiB;
  server.route("/voice.onnx", model_reply);
  server.route("/voice.json", HttpReply::with_body(config));
  struct Job {
    std::string path;
    fs::path target;
    const std::string* expected;
    std::expected<Bytes, std::string> result;
  };
  // The vector is complete before any thread starts, so each job and its expected pointer stay in
  // place while the threads write results.
  std::vector<Job> jobs = {{"/voice.onnx", destination(), &model, {}},
                           {"/voice.onnx", destination(), &model, {}},
                           {"/voice.json", folder() / "voice.json", &config, {}},
                           {"/voice.json", folder() / "voice.json", &config, {}}};
  std::vector<std::thread> threads;
  for (auto& job : jobs)
    threads.emplace_back([&] { job.result = fetch_model_file(*app, server.url(job.path), job.target); });
  for (auto& t : threads) t.join();
  for (const auto& job : jobs) {
    ASSERT_TRUE(job.result) << job.result.error();
    // Compared as a boolean, so a failure does not print strings several megabytes long.
    EXPECT_TRUE(as_text(*job.result) == *job.expected);
    EXPECT_TRUE(read_text(job.target) == *job.expected);
  }
  EXPECT_FALSE(fs::exists(velumora_lib::temporary_path_for(destination())));
}

TEST_F(ModelFetch, ProxiesComeFromUpperAndLowerCaseVariables) {
  // The origin answers "direct"; the proxy (a second server) answers "proxied" and sees the
  // absolute-form target. The address is plain http on loopback, so the http variables apply.
  HttpServer proxy;
  server.route("/voice.onnx", HttpReply::with_body("direct"));
  proxy.route("/voice.onnx", HttpReply::with_body("proxied"));
  // The proxy's base address, without a path, as the variables expect.
  const std::string proxy_url = proxy.url("");
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> env;
    const char* expected;
  };
  const Case cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy_url.c_str()}}, "proxied"},
      {"http_proxy", {{"http_proxy", proxy_url.c_str()}}, "proxied"},
      {"ALL_PROXY", {{"ALL_PROXY", proxy_url.c_str()}}, "proxied"},
      {"all_proxy", {{"all_proxy", proxy_url.c_str()}}, "proxied"},
      {"HTTPS_PROXY is for https only", {{"HTTPS_PROXY", proxy_url.c_str()}}, "direct"},
      {"NO_PROXY", {{"HTTP_PROXY", proxy_url.c_str()}, {"NO_PROXY", "127.0.0.1"}}, "direct"},
      {"no_proxy", {{"ALL_PROXY", proxy_url.c_str()}, {"no_proxy", "127.0.0.1"}}, "direct"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears every proxy variable first, then sets only this case's own, so no earlier setting
    // leaks in.
    EnvGuard clean = no_proxies();
    EnvGuard set(c.env);
    TempDir case_dir;
    // A fresh folder per case, so that no stored file answers in place of the network.
    auto bytes = fetch_model_file(*app, server.url("/voice.onnx"), case_dir.path() / "voice.onnx");
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(as_text(*bytes), c.expected);
  }
  ASSERT_FALSE(proxy.requests().empty());
  // The proxy received the full origin address as the request target.
  EXPECT_EQ(proxy.requests().front(), server.url("/voice.onnx"));
}

TEST_F(ModelFetch, PlainHttpRedirectsMayNotLeaveThisMachine) {
  // Through a proxy the client never resolves the outside host itself, so the refusal must come
  // from the address: the proxy would happily serve it.
  HttpServer proxy;
  proxy.route("/start.onnx", HttpReply::redirect("http://models.example/voice.onnx"));
  proxy.route("/voice.onnx", HttpReply::with_body("from outside"));
  // Sends the plain-http request for server's address through the proxy, which answers /start.onnx
  // with the redirect.
  EnvGuard via_proxy{{"HTTP_PROXY", proxy.url("").c_str()}};
  auto bytes = fetch_model_file(*app, server.url("/start.onnx"), destination());
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "network: plain http is only accepted for loopback addresses, not for models.example");
  // The redirect is refused before it is requested, so the proxy saw only the first request.
  EXPECT_EQ(proxy.requests().size(), 1u);
  expect_nothing_on_disk();
}

TEST(HubSettings, DefaultsArePublicHttpsFoldersAndTheEnvironmentOverridesThem) {
  const velumora_lib::hub::HubSetting* settings[] = {
      &velumora_lib::hub::kPiperVoiceBaseUrl, &velumora_lib::hub::kTranslationModelBaseUrl,
      &velumora_lib::hub::kMangaDetectorBaseUrl, &velumora_lib::hub::kMangaRecognizerBaseUrl,
      &velumora_lib::hub::kMangaVocabBaseUrl};
  for (const auto* setting : settings) {
    SCOPED_TRACE(setting->variable);
    const std::string name(setting->variable);
    // Every setting's variable follows one naming scheme, and its default is an https folder
    // address ending in a slash.
    EXPECT_TRUE(name.starts_with("VELUMORA_") && name.ends_with("_BASE_URL"));
    EXPECT_TRUE(setting->default_value.starts_with("https://"));
    EXPECT_TRUE(setting->default_value.ends_with("/"));
    {
      EnvGuard unset{{name.c_str(), nullptr}};
      // With the variable unset, and with it set but empty, the default applies.
      EXPECT_EQ(velumora_lib::hub::setting_value(*setting), setting->default_value);
    }
    {
      EnvGuard empty{{name.c_str(), ""}};
      EXPECT_EQ(velumora_lib::hub::setting_value(*setting), setting->default_value);
    }
    EnvGuard local{{name.c_str(), "http://127.0.0.1:8080/hub/"}};
    // A non-empty value replaces the default as it is, even plain http on loopback.
    EXPECT_EQ(velumora_lib::hub::setting_value(*setting), "http://127.0.0.1:8080/hub/");
  }
  EXPECT_TRUE(velumora_lib::hub::kPiperVoiceBaseUrl.default_value.ends_with("piper-voices/resolve/main/"));
}

}  // namespace
