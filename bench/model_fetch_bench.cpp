// Model download and session creation.
//
// Download: a 200 MB file from the loopback test server, fetched by fetch_model_file and, in the
// same iteration, by the curl command line tool (`curl -o`) as the peer; "ratio" is fetch time
// over curl time (goal: at most 1.2). The fetch also flushes the stored file to the disk before
// renaming it, which `curl -o` does not, so the figures are split:
//   download_s      fetch start until the event at loaded = total (the body is in memory)
//   fetch_s         the whole fetch (download + store + flush to the disk)
//   fetch_tmpfs_s   the whole fetch with the destination in memory (tmpfs: the flush is free)
//   curl_s          `curl -o`;  curl_sync_s: `curl -o` then `sync FILE` (same durability as the fetch)
// "peak_extra_MB" is the growth of the process's peak resident memory during one fetch (goal:
// about one copy of the file).
//
// Peak memory: the same file without an announced size (chunked), and from a hub that keeps
// sending past the size limit (here 100 MB); "peak_extra_MB" as above (goals: about one copy of
// the file; a few MB past the limit, where nothing is kept).
//
// Sessions: building a session from each tiny test model held in memory.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "lib/app_handle.hpp"
#include "models/inference.hpp"
#include "models/model_fetch.hpp"
#include "support/test_app.hpp"
// The benchmark binaries link only the test application; the server is compiled in here.
#include "support/http_server.cpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = 200'000'000;
const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();

double seconds_between(Clock::time_point start, Clock::time_point end) {
  return std::chrono::duration<double>(end - start).count();
}
double seconds_since(Clock::time_point start) { return seconds_between(start, Clock::now()); }

int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// kB of a "VmHWM:" / "VmRSS:" line of /proc/self/status.
long status_kb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size()));
  return -1;
}

void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// An application handle that only notes when the download's last event (loaded = total) came.
class TimingApp : public velumora_lib::AppHandle {
 public:
  std::expected<fs::path, std::string> app_data_path() const override { return fs::path("/nonexistent"); }
  std::expected<fs::path, std::string> documents_path() const override { return fs::path("/nonexistent"); }
  void emit(std::string_view, const velumora_lib::Json& payload) const override {
    if (payload["loaded"] == payload["total"]) {
      std::lock_guard lock(mutex_);
      complete_ = Clock::now();
    }
  }
  velumora_base::StateRegistry& states() const override { return states_; }
  velumora_base::Runtime& runtime() const override { return runtime_; }
  void bring_main_forward() const override {}
  void tell_reader(const std::string&) const override {}
  void disable_native_fullscreen() const override {}
  std::expected<void, std::string> install_menu(const velumora_lib::MenuBar&) const override { return {}; }
  void set_menu_listener(velumora_lib::MenuListener) const override {}

  std::optional<Clock::time_point> take_complete() {
    std::lock_guard lock(mutex_);
    return std::exchange(complete_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::optional<Clock::time_point> complete_;
  mutable velumora_base::StateRegistry states_;
  mutable velumora_base::Runtime runtime_{1, 1};
};

struct DownloadSetup {
  velumora_test::TempDir dir;
  fs::path memory_dir;
  velumora_test::HttpServer server{std::chrono::seconds(3600)};
  TimingApp app;

  DownloadSetup() {
    std::string pattern = "/dev/shm/velumora-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) memory_dir = pattern;
    std::vector<char> data(kFileSize);
    std::mt19937_64 random(11);
    for (std::size_t i = 0; i + 8 <= data.size(); i += 8) {
      auto word = random();
      std::memcpy(data.data() + i, &word, 8);
    }
    std::ofstream(dir.path() / "model.onnx", std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
    velumora_test::HttpReply reply;
    reply.file = dir.path() / "model.onnx";
    server.route("/model.onnx", reply);
  }
  ~DownloadSetup() {
    std::error_code ignored;
    if (!memory_dir.empty()) fs::remove_all(memory_dir, ignored);
  }
};

void BM_Download200MB(benchmark::State& state) {
  DownloadSetup setup;
  const std::string url = setup.server.url("/model.onnx");
  double fetch_total = 0, download_total = 0, memory_total = 0, curl_total = 0, curl_sync_total = 0;
  long peak_extra_kb = 0;
  for (auto _ : state) {
    const fs::path disk_target = setup.dir.path() / "Models" / "fetched.onnx";
    const fs::path curl_target = setup.dir.path() / "curl.onnx";

    auto start = Clock::now();
    if (run({"curl", "-s", "-S", "--noproxy", "*", "-o", curl_target.string(), url}) != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    const double curl_seconds = seconds_since(start);
    run({"sync", curl_target.string()});
    const double curl_sync_seconds = seconds_since(start);

    const long rss_before = status_kb("VmRSS:");
    reset_peak_memory();
    const auto fetch_start = Clock::now();
    auto bytes = velumora_lib::fetch_model_file(setup.app, url, disk_target);
    const double fetch_seconds = seconds_since(fetch_start);
    const auto complete = setup.app.take_complete();
    if (!bytes || bytes->size() != kFileSize || !complete) {
      state.SkipWithError(bytes ? "short download" : bytes.error().c_str());
      return;
    }
    peak_extra_kb = std::max(peak_extra_kb, status_kb("VmHWM:") - rss_before);
    bytes = {};

    double memory_seconds = 0;
    if (!setup.memory_dir.empty()) {
      const fs::path memory_target = setup.memory_dir / "fetched.onnx";
      start = Clock::now();
      auto again = velumora_lib::fetch_model_file(setup.app, url, memory_target);
      memory_seconds = seconds_since(start);
      fs::remove(memory_target);
    }

    fs::remove(disk_target);
    fs::remove(curl_target);
    state.SetIterationTime(fetch_seconds);
    fetch_total += fetch_seconds;
    download_total += seconds_between(fetch_start, *complete);
    memory_total += memory_seconds;
    curl_total += curl_seconds;
    curl_sync_total += curl_sync_seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["download_s"] = download_total / n;
  state.counters["fetch_s"] = fetch_total / n;
  state.counters["fetch_tmpfs_s"] = memory_total / n;
  state.counters["curl_s"] = curl_total / n;
  state.counters["curl_sync_s"] = curl_sync_total / n;
  state.counters["ratio"] = fetch_total / curl_total;
  state.counters["ratio_durable"] = fetch_total / curl_sync_total;
  state.counters["ratio_tmpfs"] = memory_total / curl_total;
  state.counters["ratio_download"] = download_total / curl_total;
  state.counters["file_MB"] = kFileSize / 1e6;
  state.counters["peak_extra_MB"] = peak_extra_kb * 1024 / 1e6;
  state.SetBytesProcessed(static_cast<int64_t>(kFileSize * state.iterations()));
}
BENCHMARK(BM_Download200MB)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DownloadPeakMemory(benchmark::State& state, std::uint64_t size_limit) {
  DownloadSetup setup;
  velumora_test::HttpReply chunked;
  chunked.file = setup.dir.path() / "model.onnx";
  chunked.framing = velumora_test::HttpReply::Framing::Chunked;
  chunked.piece = 1 << 20;
  setup.server.route("/chunked.onnx", chunked);
  const std::string url = setup.server.url("/chunked.onnx");
  const bool fits = size_limit >= kFileSize;
  long peak_extra_kb = 0;
  for (auto _ : state) {
    const fs::path target = setup.dir.path() / "Models" / "fetched.onnx";
    const long rss_before = status_kb("VmRSS:");
    reset_peak_memory();
    const auto start = Clock::now();
    auto bytes = velumora_lib::fetch_model_file(setup.app, url, target, {.size = size_limit});
    state.SetIterationTime(seconds_since(start));
    peak_extra_kb = std::max(peak_extra_kb, status_kb("VmHWM:") - rss_before);
    if (fits ? !bytes || bytes->size() != kFileSize : bytes.has_value() || !bytes.error().starts_with("network: ")) {
      state.SkipWithError(bytes ? "the download was not stopped at the limit" : bytes.error().c_str());
      return;
    }
    bytes = {};
    std::error_code ignored;
    fs::remove_all(setup.dir.path() / "Models", ignored);
  }
  state.counters["file_MB"] = kFileSize / 1e6;
  state.counters["peak_extra_MB"] = peak_extra_kb * 1024 / 1e6;
}
BENCHMARK_CAPTURE(BM_DownloadPeakMemory, unannounced, velumora_lib::kModelFileSizeLimit)
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DownloadPeakMemory, past_the_limit, 100'000'000)
    ->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

struct TinyModels {
  velumora_test::TempDir dir;
  bool ok = false;
  TinyModels() {
    ok = run({"/usr/bin/python3", (kSourceDir / "tests/fixtures/make_tiny_models.py").string(), dir.path().string(),
              (kSourceDir / "tests/fixtures/tiny_models/core.json").string()}) == 0;
  }
  velumora_lib::Bytes read(const std::string& name) const {
    std::ifstream in(dir.path() / name, std::ios::binary);
    return velumora_lib::Bytes(std::istreambuf_iterator<char>(in), {});
  }
};

const TinyModels& tiny_models() {
  static TinyModels models;
  return models;
}

void BM_SessionCreation(benchmark::State& state, const char* model) {
  if (!tiny_models().ok) {
    state.SkipWithError("could not generate the tiny models");
    return;
  }
  const auto bytes = tiny_models().read(model);
  auto env = velumora_lib::init_inference_environment();
  if (!env) {
    state.SkipWithError(env.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto session = velumora_lib::load_inference_session(*env, bytes);
    if (!session) {
      state.SkipWithError(session.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(session->get());
  }
}
BENCHMARK_CAPTURE(BM_SessionCreation, identity_f32, "identity_f32.onnx")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SessionCreation, mixed_ports, "mixed_ports.onnx")->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Keep the inference library's telemetry and proxies of the shell out of the measurement.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 0);
  for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::unsetenv(name);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
