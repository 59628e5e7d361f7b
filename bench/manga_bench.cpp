// Manga text detection and recognition: our own work beside the model runs.
//
// BM_MangaDetect: a 1200 x 1600 page of text-like strokes (nine vertical columns of 28-pixel
// characters and six horizontal lines) through the real PP-OCRv4 detector (scripts/setup.sh
// --bench fetches it). Per run, in the same process:
//   total_ms   the detection job (resampling, planes, run, post-processing), as manga_detect runs it
//   prep_ms    the resampling to the 1152 x 1536 working map and the three planes
//   model_ms   the detector's session run alone on the same input
//   post_ms    boxes, joining, blocks, order and pieces from the map; post_share = post / total
//   peer_ms    onnxruntime-node running the same model on the same input with the same thread
//              count, its runs alternating with ours; ratio = total / peer (goal: at most 1.1)
// BM_MangaReadBatch: one batch of eight frames through the synthetic recognizer whose decoder
// never ends (120 decoder runs):
//   batch_ms     the recognition job
//   runs_ms      the encoder run and the 120 decoder runs alone, on the same inputs
//   overhead_ms  batch - runs: crops, ids, choices, probabilities and texts; step_us = the part
//                of it per decoder run after the crops (crop_ms)
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#define VELUMORA_TINY_MODELS_DIR VELUMORA_BINARY_DIR "/tests/tiny-models"

#include "bench_support.hpp"
#include "manga/text_detection.hpp"
#include "manga/text_recognition.hpp"
#include "models/ort_values.hpp"
#include "support/manga_fixtures.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velumora_lib::manga;
using velumora_bench::median;
using velumora_lib::Json;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();
const fs::path kDetector = kSourceDir / "third_party/ocr-models/ch_PP-OCRv4_det_infer.onnx";

double ms_since(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

// Characters of three to five strokes, 3 pixels thick, in 28-pixel cells.
velumora_test::GrayPage text_like_page() {
  velumora_test::GrayPage page(1200, 1600);
  std::mt19937 random(7);
  auto character = [&](std::size_t x, std::size_t y) {
    const int strokes = 3 + static_cast<int>(random() % 3);
    for (int s = 0; s < strokes; ++s) {
      const std::size_t at = 2 + random() % 20;
      const std::size_t from = 2 + random() % 8;
      const std::size_t to = 16 + random() % 8;
      if (random() % 2 == 0) page.fill(x + from, y + at, x + to, y + at + 3, 0);
      else page.fill(x + at, y + from, x + at + 3, y + to, 0);
    }
  };
  for (std::size_t column = 0; column < 9; ++column)  // vertical text, right to left
    for (std::size_t row = 0; row < 24; ++row) character(1100 - 40 * column, 80 + 30 * row);
  for (std::size_t line = 0; line < 6; ++line)  // horizontal text below
    for (std::size_t c = 0; c < 36; ++c) character(60 + 30 * c, 1000 + 60 * line);
  return page;
}

MangaEngine engine_with_detector(const fs::path& detector, const char* decoder) {
  MangaEngine tiny = velumora_test::tiny_manga_engine("manga_detector_invert.onnx", "manga_encoder_mean.onnx", decoder);
  if (detector.empty()) return tiny;
  auto environment = velumora_lib::init_inference_environment();
  const std::string bytes = velumora_bench::read_text(detector);
  auto session = velumora_lib::load_inference_session(*environment, velumora_test::as_bytes(bytes));
  if (!session) throw std::runtime_error(session.error());
  return MangaEngine{std::move(*session), std::move(tiny.encoder), std::move(tiny.decoder), std::move(tiny.vocab)};
}

void BM_MangaDetect(benchmark::State& state) {
  if (!fs::exists(kDetector)) return state.SkipWithError("the real detector is missing: run scripts/setup.sh --bench");
  MangaState manga;
  manga.engine.emplace(engine_with_detector(kDetector, "manga_decoder_markov.onnx"));
  const velumora_test::GrayPage page = text_like_page();
  const GrayImage image = page.image();
  const WorkingSize size = working_size(image.width, image.height);
  std::vector<float> input = detector_input(image, size);
  const std::array<std::int64_t, 4> shape{1, 3, static_cast<std::int64_t>(size.height), static_cast<std::int64_t>(size.width)};
  const auto& detector = manga.engine->detector;
  const std::string output_name = detector.outputs().front().name;
  auto run_alone = [&] {
    auto tensor = velumora_lib::tensor_over(input, shape);
    const std::array<const char*, 1> names{"x"};
    const std::array<const OrtValue*, 1> values{tensor->get()};
    const std::array<const char*, 1> outputs{output_name.c_str()};
    return velumora_lib::run_session(detector, names, values, outputs);
  };

  // The peer, started now so that its runs alternate with ours under the same load.
  velumora_test::TempDir work;
  std::optional<velumora_bench::PeerProcess> peer;
  if (fs::exists(kSourceDir / "bench/peers/node_modules/onnxruntime-node")) {
    const fs::path input_file = work.path() / "input.f32";
    const fs::path params = work.path() / "params.json";
    std::ofstream(input_file, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size() * sizeof(float)));
    std::ofstream(params) << Json{{"shape", shape}, {"threads", detector.intra_op_threads()}}.dump();
    peer.emplace(std::vector<std::string>{VELUMORA_NODE, (kSourceDir / "bench/manga_detect_peer.mjs").string(), kDetector.string(),
                                          input_file.string(), params.string()});
    if (peer->read_line() != "ready") peer.reset();
  }
  auto peer_run = [&]() -> std::optional<Json> {
    if (!peer) return std::nullopt;
    auto line = peer->ask("run");
    if (!line) return std::nullopt;
    Json answer = Json::parse(*line, nullptr, false);
    if (!answer.is_object()) return std::nullopt;
    return answer;
  };

  std::size_t block_count = 0;
  std::vector<double> total_ms, prep_ms, model_ms, post_ms, peer_ms;
  double map_sum = 0;
  bool peer_agrees = peer.has_value();
  for (int i = 0; i < 2; ++i) {
    (void)manga_find_blocks(manga, image);
    (void)peer_run();
  }
  bool ours_first = true;
  for (auto _ : state) {
    std::optional<Json> theirs;
    if (!ours_first) theirs = peer_run();
    auto start = Clock::now();
    auto blocks = manga_find_blocks(manga, image);
    const double total = ms_since(start);
    if (!blocks) return state.SkipWithError(blocks.error().c_str());
    if (ours_first) theirs = peer_run();
    ours_first = !ours_first;
    block_count = blocks->size();

    start = Clock::now();
    std::vector<float> prepared = detector_input(image, size);
    prep_ms.push_back(ms_since(start));
    benchmark::DoNotOptimize(prepared.data());

    start = Clock::now();
    auto ran = run_alone();
    model_ms.push_back(ms_since(start));
    if (!ran) return state.SkipWithError(ran.error().c_str());
    auto data = velumora_lib::read_floats(ran->front().get(), output_name);
    if (!data) return state.SkipWithError(data.error().c_str());
    const std::span<const float> map(data->data, size.width * size.height);
    map_sum = 0;
    for (float p : map) map_sum += p;

    start = Clock::now();
    auto again = blocks_from_map(image, {size.width, size.height, map});
    post_ms.push_back(ms_since(start));
    benchmark::DoNotOptimize(again.data());
    total_ms.push_back(total);
    state.SetIterationTime(total / 1e3);

    if (theirs) {
      peer_ms.push_back(theirs->value("ms", 0.0));
      peer_agrees = peer_agrees && theirs->value("count", 0u) == map.size() &&
                    std::abs(theirs->value("sum", 0.0) - map_sum) <= 1e-3 * std::max(1.0, std::abs(map_sum));
    } else {
      peer_agrees = false;
    }
  }
  const double total = median(total_ms);
  state.counters["total_ms"] = total;
  state.counters["prep_ms"] = median(prep_ms);
  state.counters["model_ms"] = median(model_ms);
  state.counters["post_ms"] = median(post_ms);
  state.counters["post_share"] = median(post_ms) / total;
  state.counters["blocks"] = static_cast<double>(block_count);
  state.counters["threads"] = detector.intra_op_threads();
  if (!peer) return state.SetLabel("no peer: run scripts/setup.sh --bench");
  if (!peer_agrees) return state.SetLabel("the peer failed or answered another map");
  state.counters["peer_ms"] = median(peer_ms);
  state.counters["ratio"] = total / median(peer_ms);
}
BENCHMARK(BM_MangaDetect)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MangaReadBatch(benchmark::State& state) {
  MangaState manga;
  manga.engine.emplace(engine_with_detector({}, "manga_decoder_positional.onnx"));
  const velumora_test::GrayPage page = text_like_page();
  const GrayImage image = page.image();
  std::vector<ReadFrame> frames;
  for (std::size_t i = 0; i < kReadBatchSize; ++i)  // the columns, whole, with the default margin
    frames.push_back({1100.0f - 40 * static_cast<float>(i), 80, 28, 720, 0.1f * 720 + 2});

  // The inputs of the runs alone: the crops as the job makes them, and the sequences it feeds.
  const std::size_t n = frames.size();
  auto crop_all = [&] { return encoder_input(image, frames); };
  std::vector<float> pixels = crop_all();
  const auto& engine = *manga.engine;
  auto runs_alone = [&]() -> bool {
    const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(n), 3, kCropSide, kCropSide};
    auto tensor = velumora_lib::tensor_over(pixels, shape);
    const std::array<const char*, 1> in_names{"pixel_values"};
    const std::array<const OrtValue*, 1> in_values{tensor->get()};
    const std::array<const char*, 1> out_names{engine.encoder.outputs().front().name.c_str()};
    auto states = velumora_lib::run_session(engine.encoder, in_names, in_values, out_names);
    if (!states) return false;
    std::vector<std::int64_t> ids;
    for (std::size_t length = 1; length <= kMaxDecoderRuns; ++length) {
      ids.clear();
      for (std::size_t r = 0; r < n; ++r) {
        ids.push_back(kStartId);
        for (std::size_t t = 1; t < length; ++t) ids.push_back(static_cast<std::int64_t>(4 + t));
      }
      const std::array<std::int64_t, 2> ids_shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(length)};
      auto ids_tensor = velumora_lib::tensor_over(ids, ids_shape);
      const std::array<const char*, 2> names{"input_ids", "encoder_hidden_states"};
      const std::array<const OrtValue*, 2> values{ids_tensor->get(), states->front().get()};
      const std::array<const char*, 1> logits{"logits"};
      if (!velumora_lib::run_session(engine.decoder, names, values, logits)) return false;
    }
    return true;
  };

  std::vector<double> batch_ms, runs_ms, crop_ms;
  for (int i = 0; i < 2; ++i) (void)manga_recognize(manga, image, frames);
  for (auto _ : state) {
    auto start = Clock::now();
    auto results = manga_recognize(manga, image, frames);
    const double batch = ms_since(start);
    if (!results || results->size() != n) return state.SkipWithError("the recognition failed");
    start = Clock::now();
    if (!runs_alone()) return state.SkipWithError("the runs alone failed");
    runs_ms.push_back(ms_since(start));
    start = Clock::now();
    std::vector<float> cropped = crop_all();
    crop_ms.push_back(ms_since(start));
    benchmark::DoNotOptimize(cropped.data());
    batch_ms.push_back(batch);
    state.SetIterationTime(batch / 1e3);
  }
  const double batch = median(batch_ms), runs = median(runs_ms), crop = median(crop_ms);
  state.counters["batch_ms"] = batch;
  state.counters["runs_ms"] = runs;
  state.counters["overhead_ms"] = batch - runs;
  state.counters["crop_ms"] = crop;
  state.counters["step_us"] = (batch - runs - crop) * 1e3 / kMaxDecoderRuns;
}
BENCHMARK(BM_MangaReadBatch)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
