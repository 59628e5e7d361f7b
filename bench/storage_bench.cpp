// Storage and file commands through the dispatcher, each beside the same work done directly, in
// the same iteration: "ratio" is dispatcher time over direct time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <random>

#include "lib/fs_util.hpp"
#include "lib/storage.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velumora_test::Json;
using velumora_test::TestApp;

// A library history of about 1 MB, shaped like the page's.
std::string history_text() {
  Json entries = Json::array();
  // A fixed seed (7) makes the random pages, and so the text, the same in every run.
  std::mt19937 random(7);
  // The size is checked only when i is a multiple of 100, so the whole array is serialized once
  // per hundred entries rather than each time; the loop ends at the first hundred-entry mark where
  // the text has reached 1,000,000 bytes, so the result holds a multiple of 100 entries and is at
  // least 1 MB.
  for (int i = 0; i % 100 != 0 || entries.dump().size() < 1'000'000; ++i) {
    Json highlights = Json::array();
    for (int h = 0; h < 3; ++h)
      highlights.push_back({{"page", random() % 400}, {"text", "a passage worth keeping, \"quoted\" and caf\xC3\xA9"}});
    entries.push_back({{"id", "entry-" + std::to_string(i)},
                       {"path", "/home/reader/Documents/Books/Some Long Title " + std::to_string(i) + ".pdf"},
                       {"title", "Some Long Title " + std::to_string(i)},
                       {"page", random() % 400},
                       {"openedAt", 1'700'000'000'000 + i},
                       {"highlights", highlights}});
  }
  return entries.dump();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Counters from the totals: direct_ms is the mean direct time per iteration, ratio the two totals
// divided, e.g. 30 ms of commands over 10 ms direct gives 3; bytes processed count `bytes` per
// iteration.
void report(benchmark::State& state, double command_seconds, double direct_seconds, std::size_t bytes) {
  state.counters["direct_ms"] = benchmark::Counter(direct_seconds * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(command_seconds / direct_seconds);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

void BM_StoreWriteThenRead1MB(benchmark::State& state) {
  auto app = TestApp::create();
  const std::string text = history_text();
  const Json write_args = {{"name", "history.json"}, {"contents", text}};
  const Json read_args = {{"name", "history.json"}};
  const fs::path direct_target = app->data_path.parent_path() / "direct-history.json";
  // The data directory is made before the loop, outside any timed part.
  fs::create_directories(app->data_path);
  double command_seconds = 0, direct_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto written = app->call("store_write", write_args);
    auto read = app->call("store_read", read_args);
    double elapsed = seconds_since(start);
    command_seconds += elapsed;
    // With UseManualTime the reported time per iteration is only this command part; the direct
    // part is timed separately into direct_seconds.
    state.SetIterationTime(elapsed);
    // Only the read length is checked: an answer at least as long as the text passes.
    if (written.is_error() || read.text.size() < text.size()) state.SkipWithError("store command failed");
    benchmark::DoNotOptimize(read.text.data());

    start = Clock::now();
    if (!velumora_lib::write_atomic(direct_target, text)) state.SkipWithError("direct write failed");
    auto bytes = velumora_lib::read_whole_file(direct_target);
    benchmark::DoNotOptimize(bytes->data());
    direct_seconds += seconds_since(start);
  }
  // Each iteration moves the text twice, one write and one read.
  report(state, command_seconds, direct_seconds, text.size() * 2);
}
BENCHMARK(BM_StoreWriteThenRead1MB)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReadFile50MB(benchmark::State& state) {
  auto app = TestApp::create();
  velumora_test::TempDir dir;
  const fs::path path = dir.path() / "large.pdf";
  const std::size_t size = 50u * 1024 * 1024;
  {
    // One 1 MiB chunk of random bytes from seed 11, written 50 times, makes the 50 MiB file once,
    // before any timing.
    std::string chunk(1 << 20, '\0');
    std::mt19937 random(11);
    for (auto& c : chunk) c = static_cast<char>(random());
    std::ofstream out(path, std::ios::binary);
    for (std::size_t written = 0; written < size; written += chunk.size()) out.write(chunk.data(), chunk.size());
  }
  const Json args = {{"path", path.string()}};
  double command_seconds = 0, direct_seconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto answer = app->call("read_file", args);
    double elapsed = seconds_since(start);
    command_seconds += elapsed;
    state.SetIterationTime(elapsed);
    // Anything but the whole file, to the byte, marks the run failed.
    if (answer.bytes.size() != size) state.SkipWithError("read_file failed");
    benchmark::DoNotOptimize(answer.bytes.data());

    // The plain standard-library way to read a whole file.
    start = Clock::now();
    std::ifstream in(path, std::ios::binary);
    // The buffer is allocated inside the timed part, so the direct figure includes it.
    std::vector<char> bytes(size);
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    benchmark::DoNotOptimize(bytes.data());
    direct_seconds += seconds_since(start);
  }
  report(state, command_seconds, direct_seconds, size);
}
BENCHMARK(BM_ReadFile50MB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
