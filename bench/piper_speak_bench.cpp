// piper_speak: our own work per call beyond the session run.
//
// A synthetic voice (bench/make_bench_voice.py) with Piper's inputs answers 500 samples per id
// (about 5 s of audio for the chunk below, like a real voice) after a known amount of work: 0
// ("light") or 48 ("heavy") products of 256 x 256 matrices. The chunk is an 18-word sentence in
// IPA; the voice is loaded before timing starts, so every call is a call for a loaded voice.
// Per call, in the same run:
//   speak_ms     piper_speak through the dispatcher: task, arguments, the configuration read and
//                parsed, the registry, the ids, the tensors, the run, the sample bytes, the answer
//   run_ms       the voice's session run on its own (the same inputs, straight through the library)
//   overhead_ms  the median of speak - run over the calls: our own work; goal below 1 ms
//   job_ms       the synthesis job alone, called on the benchmark's thread (no task, no hand-off
//                to the blocking pool, no configuration read): the ids, tensors, run and bytes
//   read_KB      bytes read from files per call (the configuration; the model is not read again)
//   peer_ms      the same model and inputs through onnxruntime-node (tensors, run, samples as
//                bytes), with the same thread count; ratio = speak_ms / peer_ms
// The peer needs `scripts/setup.sh --bench` (bench/peers); without it the peer figures are left out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "models/inference.hpp"
#include "models/ort_values.hpp"
#include "support/process_io.hpp"
#include "support/test_app.hpp"
#include "tts/piper.hpp"
#include "tts/piper_state.hpp"
#include "tts/voice_config.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using velumora_bench::median;
using velumora_bench::read_text;
using velumora_bench::run_to_file;
using velumora_lib::Json;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();
constexpr const char* kVoice = "en/en_US/bench/medium/en_US-bench-medium";
constexpr int kSamplesPerId = 500;
constexpr int kIterations = 200;
// "The quick brown fox jumps over the lazy dog while seven tired wizards quietly gather under the
// bridge." as espeak-ng writes it for en-us.
constexpr const char* kChunk =
    "ðə kwˈɪk bɹˈaʊn fˈɑːks dʒˈʌmps ˌoʊvɚ ðə lˈeɪzi dˈɑːɡ wˌaɪl sˈɛvən tˈaɪɚd wˈɪzɚdz kwˈaɪətli ɡˈæðɚɹ "
    "ˌʌndɚ ðə bɹˈɪdʒ.";

// A phoneme map like a real voice's: one id per character of the chunk, and ^ _ $.
Json phoneme_map() {
  Json map = {{"^", {1}}, {"_", {0}}, {"$", {2}}};
  std::string_view text = kChunk;
  std::int64_t next = 3;
  while (!text.empty()) {
    std::size_t length = 1;
    while (length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) ++length;
    const std::string key(text.substr(0, length));
    if (!map.contains(key)) map[key] = {next++};
    text.remove_prefix(length);
  }
  return map;
}

void BM_PiperSpeak(benchmark::State& state) {
  const int matmuls = static_cast<int>(state.range(0));
  auto app = velumora_test::TestApp::create();
  const fs::path voice_dir = app->data_path / "Models" / "Piper";
  const fs::path model_path = voice_dir / (std::string(kVoice) + ".onnx");
  fs::create_directories(model_path.parent_path());
  if (run_to_file({"/usr/bin/python3", (kSourceDir / "bench/make_bench_voice.py").string(), model_path.string(),
                   std::to_string(matmuls), std::to_string(kSamplesPerId)},
                  "/dev/null") != 0) {
    state.SkipWithError("could not make the bench voice (python3-onnx)");
    return;
  }
  const Json config = {{"phoneme_id_map", phoneme_map()}, {"audio", {{"sample_rate", 22050}}}, {"espeak", {{"voice", "en-us"}}}};
  const std::string config_text = config.dump(2);
  std::ofstream(voice_dir / (std::string(kVoice) + ".onnx.json")) << config_text;
  if (auto loaded = app->call("piper_load", Json{{"path", kVoice}}); loaded.is_error()) {
    state.SkipWithError(loaded.text.c_str());
    return;
  }

  // The loaded voice's own session, run on its own under the registry's lock (as a synthesis
  // holds it), so both figures come from one session and one thread pool.
  const std::string model = read_text(model_path);
  auto& registry = app->managed_state<velumora_lib::tts::PiperState>();
  auto parsed = velumora_lib::tts::parse_voice_config(
      std::span(reinterpret_cast<const std::uint8_t*>(config_text.data()), config_text.size()));
  std::vector<std::int64_t> ids = velumora_lib::tts::phoneme_ids(parsed->settings.phoneme_id_map, kChunk);
  std::array<float, 3> scales = velumora_lib::tts::synthesis_scales(parsed->settings, 1.0f);
  auto run_alone = [&] {
    std::array<std::int64_t, 2> shape{1, static_cast<std::int64_t>(ids.size())};
    std::array<std::int64_t, 1> length{static_cast<std::int64_t>(ids.size())};
    const std::array<std::int64_t, 1> one{1}, three{3};
    auto input = velumora_lib::tensor_over(ids, shape);
    auto lengths = velumora_lib::tensor_over(length, one);
    auto scale = velumora_lib::tensor_over(scales, three);
    const std::array<const char*, 3> names{"input", "input_lengths", "scales"};
    const std::array<const OrtValue*, 3> values{input->get(), lengths->get(), scale->get()};
    const std::array<const char*, 1> outputs{"output"};
    std::lock_guard lock(registry.mutex);
    return velumora_lib::run_session(registry.voices.front().session, names, values, outputs);
  };

  const Json speak_body = {{"path", kVoice}, {"phonemes", kChunk}, {"speed", 1.0}, {"speaker", nullptr}};
  for (int i = 0; i < 10; ++i) {
    app->call("piper_speak", speak_body);
    run_alone();
  }
  std::vector<double> speak_ms, run_ms, overhead_ms, job_ms;
  std::size_t answer_bytes = 0;
  std::uint64_t read_bytes = 0;
  bool speak_first = true;
  for (auto _ : state) {
    // The run on its own goes before the call and after it in turn, so that neither figure
    // always follows the other.
    double alone_ms = 0;
    auto time_alone = [&] {
      const auto start = Clock::now();
      auto ran = run_alone();
      alone_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      return ran.has_value();
    };
    if (!speak_first && !time_alone()) return state.SkipWithError("the session run failed");
    const std::uint64_t read_before = velumora_test::bytes_read_by_process().value_or(0);
    const auto start = Clock::now();
    auto answer = app->call("piper_speak", speak_body);
    const double speak_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    read_bytes += velumora_test::bytes_read_by_process().value_or(0) - read_before;
    if (answer.is_error()) return state.SkipWithError(answer.text.c_str());
    if (speak_first && !time_alone()) return state.SkipWithError("the session run failed");
    speak_first = !speak_first;
    const auto job_start = Clock::now();
    auto job = velumora_lib::tts::synthesize_phonemes(registry, kVoice, kChunk, 1.0f, std::nullopt);
    job_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - job_start).count());
    if (!job) return state.SkipWithError(job.error().c_str());
    answer_bytes = answer.bytes.size();
    speak_ms.push_back(speak_seconds * 1e3);
    run_ms.push_back(alone_ms);
    overhead_ms.push_back(speak_seconds * 1e3 - alone_ms);
    state.SetIterationTime(speak_seconds);
  }
  const double speak = median(speak_ms);
  state.counters["speak_ms"] = speak;
  state.counters["run_ms"] = median(run_ms);
  state.counters["overhead_ms"] = median(overhead_ms);
  state.counters["job_ms"] = median(job_ms);
  state.counters["read_KB"] = static_cast<double>(read_bytes) / static_cast<double>(state.iterations()) / 1e3;
  state.counters["model_KB"] = static_cast<double>(model.size()) / 1e3;
  state.counters["samples"] = static_cast<double>(answer_bytes / 4);
  state.counters["ids"] = static_cast<double>(ids.size());

  // The peer, on the same model and inputs.
  const fs::path peer = kSourceDir / "bench/peers/node_modules/onnxruntime-node";
  if (!fs::exists(peer)) return;
  const fs::path inputs = app->data_path / "peer-inputs.json";
  const fs::path result = app->data_path / "peer-result.json";
  std::ofstream(inputs) << Json{{"ids", ids},
                                {"scales", scales},
                                {"threads", velumora_lib::intra_op_threads_for(velumora_lib::available_logical_cpus())},
                                {"iterations", kIterations}}
                               .dump();
  if (run_to_file({VELUMORA_NODE, (kSourceDir / "bench/piper_speak_peer.mjs").string(), model_path.string(), inputs.string()},
                  result) != 0)
    return;
  const Json measured = Json::parse(read_text(result), nullptr, false);
  if (!measured.is_object() || !measured.contains("median_ms") || measured["samples"] != answer_bytes / 4) {
    state.SetLabel("the peer failed or answered other samples");
    return;
  }
  const double peer_ms = measured["median_ms"].get<double>();
  state.counters["peer_ms"] = peer_ms;
  state.counters["ratio"] = speak / peer_ms;
}
BENCHMARK(BM_PiperSpeak)
    ->ArgName("matmuls")
    ->Arg(0)
    ->Arg(48)
    ->Iterations(kIterations)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
