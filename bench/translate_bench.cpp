// Translation and its tokenizer, each beside a peer measured in the same run.
//
// Batches: sentences per second for batches of 8 on the synthetic merged decoder of the tests
// (the "copy" decoder: every source token is decoded once, through the key/value cache), with
// run_translation (tokenizing, encoder, greedy decoder loop, decoding); the peer is
// bench/translate-peer.mjs, the same greedy loop in JavaScript with onnxruntime-node over the same
// files and texts ("ratio" = ours / peer; goal: at least 2). The peer needs
// `scripts/setup.sh --bench` (bench/peers).
//
// Tokenizer: bytes per second of encoding a corpus line by line with our tokenizer.json reader,
// and of `spm_encode` on the same lines with the sentencepiece model that the document was
// exported from (one process over the whole file, model load included; "ratio" = ours / spm).
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "models/inference.hpp"
#include "support/test_app.hpp"
#include "translate/translate_inference.hpp"
#include "translate/translate_models.hpp"
// The benchmark binaries link only the test application; the reference helpers are compiled in.
#include "support/spm_reference.cpp"

namespace {

namespace fs = std::filesystem;
namespace tr = velumora_lib::translate;
using Clock = std::chrono::steady_clock;
using velumora_lib::Json;

const fs::path kSourceDir = fs::path(__FILE__).parent_path().parent_path();
const fs::path kFixtures = kSourceDir / "tests/fixtures/translation";
const fs::path kTinyModels = fs::path(VELUMORA_BINARY_DIR) / "tests/tiny-models";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void copy_to(const fs::path& from, const fs::path& to) {
  fs::create_directories(to.parent_path());
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Eight sentences of 20 to 27 words from the copy model's vocabulary.
std::vector<std::string> batch_texts() {
  std::mt19937 random(7);
  const char* words[] = {"a", "b", "c", "x", "y"};
  std::vector<std::string> texts;
  for (int i = 0; i < 8; ++i) {
    std::string text;
    for (int w = 0; w < 20 + i; ++w) text += std::string(w ? " " : "") + words[random() % 5];
    texts.push_back(text);
  }
  return texts;
}

void BM_TranslateBatchOfEight(benchmark::State& state) {
  auto app = velumora_test::TestApp::create();
  const fs::path model_dir = app->data_path / "Models" / "Translation" / "opus-mt-bench";
  copy_to(kTinyModels / "translation_encoder.onnx", model_dir / "onnx/encoder_model_quantized.onnx");
  copy_to(kTinyModels / "translation_decoder_copy.onnx", model_dir / "onnx/decoder_model_merged_quantized.onnx");
  copy_to(kFixtures / "tokenizer.json", model_dir / "tokenizer.json");
  copy_to(kFixtures / "config.json", model_dir / "config.json");
  if (auto loaded = tr::ensure_translator(*app, "opus-mt-bench"); !loaded) {
    state.SkipWithError(loaded.error().c_str());
    return;
  }
  auto& registry = app->managed_state<tr::TranslateState>();
  const std::vector<std::string> texts = batch_texts();

  std::size_t sentences = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto translated = tr::run_translation(registry, "opus-mt-bench", texts, std::nullopt);
    if (!translated) {
      state.SkipWithError(translated.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(translated->data());
    sentences += translated->size();
  }
  const double ours = static_cast<double>(sentences) / std::chrono::duration<double>(Clock::now() - start).count();
  state.SetItemsProcessed(static_cast<std::int64_t>(sentences));

  // The peer, on the same files and texts, with the same intra-op threads.
  const fs::path texts_file = app->data_path / "texts.json";
  std::ofstream(texts_file) << Json(texts).dump();
  const fs::path output = app->data_path / "peer.json";
  const int threads = velumora_lib::intra_op_threads_for(velumora_lib::available_logical_cpus());
  if (velumora_test::run_program({VELUMORA_NODE, (kSourceDir / "bench/translate-peer.mjs").string(), model_dir.string(),
                                  texts_file.string(), "3", std::to_string(threads)},
                                 "/dev/null", output) != 0) {
    state.SkipWithError("the onnxruntime-node peer failed (scripts/setup.sh --bench installs it)");
    return;
  }
  const Json peer = Json::parse(read_text(output), nullptr, false);
  if (!peer.is_object() || !peer.contains("sentences_per_second")) {
    state.SkipWithError("the peer printed no result");
    return;
  }
  const double theirs = peer["sentences_per_second"].get<double>();
  state.counters["sentences_per_s"] = ours;
  state.counters["peer_sentences_per_s"] = theirs;
  state.counters["ratio"] = ours / theirs;
  state.counters["peer_first_matches"] = peer["first"] == tr::run_translation(registry, "opus-mt-bench", texts, std::nullopt)->front();
}
BENCHMARK(BM_TranslateBatchOfEight)->MinTime(3.0)->Unit(benchmark::kMillisecond);

// Lines of the test corpora (without tags or special tokens, which sentencepiece does not know),
// repeated to about 4 MB.
std::vector<std::string> encode_corpus() {
  std::vector<std::string> base;
  for (const char* name : {"tokenizer_corpus.txt", "spm_training.txt"}) {
    std::istringstream in(read_text(kFixtures / name));
    for (std::string line; std::getline(in, line);)
      if (line.find(">>") == std::string::npos && line.find("</s>") == std::string::npos) base.push_back(line);
  }
  std::vector<std::string> lines;
  std::size_t bytes = 0;
  while (bytes < 4'000'000)
    for (const std::string& line : base) {
      lines.push_back(line);
      bytes += line.size() + 1;
    }
  return lines;
}

void BM_TokenizerEncode(benchmark::State& state) {
  velumora_test::TempDir dir;
  const fs::path prefix = dir.path() / "spm";
  if (!velumora_test::train_reference_model(kFixtures / "spm_training.txt", prefix, 400)) {
    state.SkipWithError("spm_train failed (Debian package sentencepiece)");
    return;
  }
  Json document = velumora_test::opus_mt_document(prefix.string() + ".vocab.txt");
  (void)tr::remove_empty_precompiled_normalizers(document);
  auto tokenizer = tr::Tokenizer::from_json(document);
  if (!tokenizer) {
    state.SkipWithError(tokenizer.error().c_str());
    return;
  }
  const std::vector<std::string> lines = encode_corpus();
  std::size_t corpus_bytes = 0;
  {
    std::ofstream out(dir.path() / "corpus.txt");
    for (const std::string& line : lines) {
      out << line << '\n';
      corpus_bytes += line.size() + 1;
    }
  }

  const auto start = Clock::now();
  for (auto _ : state) {
    for (const std::string& line : lines) benchmark::DoNotOptimize(tokenizer->encode(line));
  }
  const double ours =
      static_cast<double>(corpus_bytes * state.iterations()) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(corpus_bytes * state.iterations()));

  double spm_seconds = 0;
  const int spm_runs = 3;
  for (int i = 0; i < spm_runs; ++i) {
    const auto began = Clock::now();
    if (velumora_test::run_program({"spm_encode", "--model=" + prefix.string() + ".model", "--output_format=id"},
                                   dir.path() / "corpus.txt", "/dev/null") != 0) {
      state.SkipWithError("spm_encode failed");
      return;
    }
    spm_seconds += std::chrono::duration<double>(Clock::now() - began).count();
  }
  const double spm = static_cast<double>(corpus_bytes * spm_runs) / spm_seconds / 1e6;
  state.counters["MB_per_s"] = ours;
  state.counters["spm_MB_per_s"] = spm;
  state.counters["ratio"] = ours / spm;
  state.counters["corpus_MB"] = corpus_bytes / 1e6;
}
BENCHMARK(BM_TokenizerEncode)->MinTime(2.0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
