// The translation model registry, its commands and batched translation, on synthetic Opus-MT-shaped
// models (tests/fixtures/make_tiny_models.py): the "copy" decoder answers each source id x as
// x + 6 ("a b c" -> "A B C") and then eos, and only does so when the cache is fed back as the
// merged decoder expects.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "lib/fs_util.hpp"
#include "models/model_activity.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"
#include "translate/translate_inference.hpp"
#include "translate/translate_models.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = velumora_lib::translate;
using velumora_lib::Answer;
using velumora_lib::Bytes;
using velumora_lib::Json;
using velumora_test::answer_json;
using velumora_test::EnvGuard;
using velumora_test::HttpReply;
using velumora_test::HttpServer;
using velumora_test::TestApp;

// Reads the whole file as bytes; a missing file records a test failure but still returns an empty
// string, so the caller runs on and fails at its own check.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

const fs::path kFixtures = fs::path(VELUMORA_SOURCE_DIR) / "tests/fixtures/translation";
const fs::path kModels = fs::path(VELUMORA_TINY_MODELS_DIR);

// A generated model, or a fixture file named "translation/..." standing in for a damaged one.
std::string tiny(const std::string& name) {
  // "translation/" is 12 characters, so substr(12) leaves the fixture's own file name, e.g.
  // "translation/config.json" reads fixtures/translation/config.json.
  if (name.starts_with("translation/")) return read_text(kFixtures / name.substr(12));
  return read_text(kModels / name);
}
std::string default_config() { return read_text(kFixtures / "config.json"); }
std::string default_tokenizer() { return read_text(kFixtures / "tokenizer.json"); }

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

void write_file(const fs::path& path, const std::string& contents) {
  // Parent folders are created first, so nested targets such as
  // "onnx/encoder_model_quantized.onnx" can be written into a fresh model folder.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

// The defaults make a working model: the copy decoder with the fixture configuration and
// tokenizer. Tests change one field through designated initializers and keep the rest.
struct ModelFiles {
  std::string decoder = "translation_decoder_copy.onnx";
  std::string config = default_config();
  std::string tokenizer = default_tokenizer();
};

class Translate : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = TestApp::create();

  fs::path model_dir(const std::string& model) const { return app->data_path / "Models" / "Translation" / model; }

  // The four files in the model folder, so that a first use loads them without any download.
  void install(const std::string& model, const ModelFiles& files = {}) const {
    // The encoder is always the generated one; only the decoder, tokenizer and configuration vary
    // between tests.
    const fs::path dir = model_dir(model);
    write_file(dir / "onnx/encoder_model_quantized.onnx", tiny("translation_encoder.onnx"));
    write_file(dir / "onnx/decoder_model_merged_quantized.onnx", tiny(files.decoder));
    write_file(dir / "tokenizer.json", files.tokenizer);
    write_file(dir / "config.json", files.config);
  }

  // A null prefix leaves the "prefix" key out altogether. Any other JSON value is passed as it is,
  // so a non-string prefix reaches the command's argument check.
  Answer translate(const std::string& model, const std::vector<std::string>& texts, const Json& prefix = nullptr) const {
    Json args = {{"model", model}, {"texts", texts}};
    if (!prefix.is_null()) args["prefix"] = prefix;
    return app->call("translate_texts", args);
  }

  // Copies the registry's names under its mutex, front to back, so the order the tests compare is
  // the registry's own order.
  std::vector<std::string> loaded() const {
    auto& state = app->managed_state<tr::TranslateState>();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> names;
    for (const auto& t : state.translators) names.push_back(t->model_name);
    return names;
  }

  Answer load(const std::string& model) const { return app->call("translate_load", Json{{"model", model}}); }
};

// On an error answer, the failure carries the answer's text and an empty list comes back, so the
// caller's comparison fails instead of get() throwing.
std::vector<std::string> strings(const Answer& answer) {
  EXPECT_FALSE(answer.is_error()) << answer.text;
  if (answer.is_error()) return {};
  return answer_json(answer).get<std::vector<std::string>>();
}

// "A A A" -> 3
std::size_t words(const std::string& text) {
  // Counts single spaces plus one: "A A A" has 2 spaces, so 3. The decoders' outputs join tokens
  // with one space, which makes this the token count.
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ')) + 1;
}

std::string repeated(const std::string& word, std::size_t count) {
  std::string text;
  // The first word gets no separator: repeated("a", 3) is "a a a", with no leading or trailing
  // space.
  for (std::size_t i = 0; i < count; ++i) text += (i ? " " : "") + word;
  return text;
}

// ---- model ids, configuration and the tokenizer edit ----------------------------------------------

TEST(TranslateModelId, FollowsThePrefixAndSafeNameRule) {
  // "opus-mt-" is 8 bytes, so 8 + 119 = 127 passes and 8 + 120 = 128 fails. The prefix is matched
  // case by case, and a slash, "..", a space or a non-ASCII byte all fail.
  const struct {
    std::string id;
    bool valid;
  } cases[] = {
      {"opus-mt-", true},
      {"opus-mt-ja-en", true},
      {"opus-mt-en-ROMANCE", true},
      {"opus-mt-tc-big_en.x", true},
      {"opus-mt-" + std::string(119, 'a'), true},  // 127 bytes
      {"opus-mt-" + std::string(120, 'a'), false},  // 128 bytes
      {"opus-mt", false},
      {"Opus-mt-ja-en", false},
      {"opus-MT-ja-en", false},
      {"opus-mt-ja/en", false},
      {"opus-mt-../x", false},
      {"opus-mt-ja en", false},
      {"opus-mt-\xC3\xA4", false},
      {"", false},
      {"x-opus-mt-ja", false},
  };
  for (const auto& c : cases) {
    auto result = tr::validate_model(c.id);
    EXPECT_EQ(result.has_value(), c.valid) << c.id;
    // Every rejected id gets the same error text, whatever rule it broke.
    if (!result) {
      EXPECT_EQ(result.error(), "invalid model") << c.id;
    }
  }
}

TEST(TranslateConfig, ReadsIntegersAndFallsBackToDefaults) {
  // Only JSON integers that fit the field count: 6.0, "16" and null fall back, a negative value is
  // kept for the signed ids but not for the unsigned sizes, and 2^63 is too large for a signed id.
  // A missing decoder_start_token_id takes pad_token_id, and a document that is not an object
  // gives every default.
  const struct {
    const char* json;
    std::int64_t pad, start, eos;
    std::uint64_t layers, heads, d_model;
  } cases[] = {
      {"{}", 0, 0, 0, 6, 8, 512},
      {R"({"pad_token_id": 5})", 5, 5, 0, 6, 8, 512},
      {R"({"pad_token_id": 5, "decoder_start_token_id": 7, "eos_token_id": 2})", 5, 7, 2, 6, 8, 512},
      {R"({"decoder_layers": 6.0, "decoder_attention_heads": "16", "d_model": null})", 0, 0, 0, 6, 8, 512},
      {R"({"decoder_layers": -1, "pad_token_id": -3})", -3, -3, 0, 6, 8, 512},
      {R"({"pad_token_id": 9223372036854775808, "eos_token_id": 9223372036854775807})", 0, 0, 9223372036854775807, 6, 8, 512},
      {R"({"d_model": 18446744073709551615, "decoder_layers": 2, "decoder_attention_heads": 0})", 0, 0, 0, 2, 0,
       18446744073709551615u},
      {R"({"d_model": 18446744073709551616})", 0, 0, 0, 6, 8, 512},
      {"[1, 2]", 0, 0, 0, 6, 8, 512},
      {"7", 0, 0, 0, 6, 8, 512},
  };
  for (const auto& c : cases) {
    // Each document is parsed first, so the reader only ever sees JSON values, never text.
    const tr::TranslatorConfig config = tr::read_translator_config(Json::parse(c.json));
    EXPECT_EQ(config.pad_token_id, c.pad) << c.json;
    EXPECT_EQ(config.decoder_start_token_id, c.start) << c.json;
    EXPECT_EQ(config.eos_token_id, c.eos) << c.json;
    EXPECT_EQ(config.decoder_layers, c.layers) << c.json;
    EXPECT_EQ(config.decoder_attention_heads, c.heads) << c.json;
    EXPECT_EQ(config.d_model, c.d_model) << c.json;
  }
}

TEST(TranslateTokenizerEdit, RemovesOnlyPrecompiledNormalizersWithoutACharacterMap) {
  // Only a normalizer typed exactly "Precompiled" whose precompiled_charsmap is null or absent is
  // removed: at the top it becomes null, and inside a Sequence array its entry is dropped while
  // every other entry, non-objects included, stays. A Sequence whose normalizers is not an array
  // is left alone.
  const struct {
    const char* before;
    const char* after;
  } cases[] = {
      {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": null}, "x": 1})", R"({"normalizer": null, "x": 1})"},
      {R"({"normalizer": {"type": "Precompiled"}})", R"({"normalizer": null})"},
      {R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAAA"}})",
       R"({"normalizer": {"type": "Precompiled", "precompiled_charsmap": "AAAA"}})"},
      {R"({"normalizer": {"type": "precompiled", "precompiled_charsmap": null}})",
       R"({"normalizer": {"type": "precompiled", "precompiled_charsmap": null}})"},
      {R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Precompiled", "precompiled_charsmap": null},
          {"type": "Replace"}, {"type": "Precompiled"}, 5]}})",
       R"({"normalizer": {"type": "Sequence", "normalizers": [{"type": "NFC"}, {"type": "Replace"}, 5]}})"},
      {R"({"normalizer": {"type": "Sequence", "normalizers": {"type": "Precompiled"}}})",
       R"({"normalizer": {"type": "Sequence", "normalizers": {"type": "Precompiled"}}})"},
      {R"({"normalizer": null})", R"({"normalizer": null})"},
      {R"({"model": {}})", R"({"model": {}})"},
      {R"({"normalizer": "Precompiled"})", R"({"normalizer": "Precompiled"})"},
  };
  for (const auto& c : cases) {
    Json document = Json::parse(c.before);
    // Any object document returns true, even when nothing was removed.
    ASSERT_TRUE(tr::remove_empty_precompiled_normalizers(document)) << c.before;
    EXPECT_EQ(document, Json::parse(c.after)) << c.before;
  }
  // A document that is not an object is refused with false.
  Json not_an_object = Json::array();
  EXPECT_FALSE(tr::remove_empty_precompiled_normalizers(not_an_object));
}

// ---- pieces of the translation job ----------------------------------------------------------------

TEST(TranslateChoice, TakesTheFirstLargestValueAndNeverThePad) {
  // Cases for the greedy pick: the highest value wins, the first of equal values wins, and the pad
  // id is never taken. NaN is never chosen while a number exists. When nothing beats negative
  // infinity, the answer is id 0, and an empty list also gives 0. A pad of -1 matches no index.
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    std::vector<float> logits;
    std::int64_t pad;
    std::int64_t chosen;
  } cases[] = {
      {{0.1f, 0.9f, 0.3f}, 99, 1},
      {{0.5f, 0.9f, 0.9f}, 99, 1},   // a tie goes to the lower id
      {{0.5f, 0.9f, 2.0f}, 2, 1},    // the pad holds the largest value
      {{3.0f, 0.9f, 0.2f}, 0, 1},
      {{nan, 0.2f, nan}, 99, 1},
      {{nan, nan, nan}, 99, 0},
      {{-inf, -inf}, 99, 0},
      {{-inf, -inf, -5.0f}, 99, 2},
      {{5.0f, -inf}, 0, 0},          // only the pad beats negative infinity
      {{}, 0, 0},
      {{-1.0f, inf, inf}, -1, 1},
  };
  // The logits are printed on failure, because the cases carry no names.
  for (const auto& c : cases) EXPECT_EQ(tr::choose_token(c.logits, c.pad), c.chosen) << ::testing::PrintToString(c.logits);
}

TEST(TranslatePrepare, JoinsThePrefixWithOneSpaceAndSortsStablyByBytes) {
  // No prefix leaves the text unchanged. An empty prefix still adds the joining space, and an
  // empty text after a prefix leaves a trailing space.
  EXPECT_EQ(tr::prepare_text("hello", std::nullopt), "hello");
  EXPECT_EQ(tr::prepare_text("hello", std::string(">>pt<<")), ">>pt<< hello");
  EXPECT_EQ(tr::prepare_text("hello", std::string()), " hello");
  EXPECT_EQ(tr::prepare_text("", std::string("p")), "p ");

  // Byte lengths are 30, 5, 30, 0 and 2 (the "ä" is two bytes), so the order is 3, 4, 1, then the
  // two 30-byte texts in input order, 0 before 2.
  const std::vector<std::string> texts = {std::string(30, 'x'), "five.", std::string(30, 'y'), "", "\xC3\xA4"};
  EXPECT_EQ(tr::length_order(texts), (std::vector<std::size_t>{3, 4, 1, 0, 2}));

  // The limit is min(2 × L, 390) + 10: L = 1 gives 12, L = 195 gives 400, and L = 256 is capped at
  // 390 + 10 = 400.
  EXPECT_EQ(tr::max_decode_steps(1), 12u);
  EXPECT_EQ(tr::max_decode_steps(195), 400u);
  EXPECT_EQ(tr::max_decode_steps(256), 400u);
}

// ---- translate_texts -------------------------------------------------------------------------------

TEST_F(Translate, CopiesEachTextThroughTheCacheInInputOrder) {
  install("opus-mt-test");
  // An empty text comes back empty; outputs are in input order.
  EXPECT_EQ(strings(translate("opus-mt-test", {"a b c", "b", ""})), (std::vector<std::string>{"A B C", "B", ""}));
  // The call must close every model activity it opened, even though it succeeded.
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

TEST_F(Translate, EmptyListStillLoadsTheModel) {
  install("opus-mt-test");
  // No texts give an empty array, but the model is still loaded into the registry.
  EXPECT_EQ(answer_json(translate("opus-mt-test", {})), Json::array());
  EXPECT_EQ(loaded(), (std::vector<std::string>{"opus-mt-test"}));
}

TEST_F(Translate, PrefixIsJoinedWithOneSpace) {
  install("opus-mt-test");
  // The prefix "x" is tokenized like the text, so the copy decoder turns it into "X" before each
  // text.
  EXPECT_EQ(strings(translate("opus-mt-test", {"a", "c b"}, "x")), (std::vector<std::string>{"X A", "X C B"}));
  // The target tag of a multi-target model stays one token: ">>up<< a" is 3 ids with the end
  // token, which a decoder that never ends shows as min(2 × 3, 390) + 10 steps.
  install("opus-mt-long", {.decoder = "translation_decoder_never_eos.onnx"});
  EXPECT_EQ(words(strings(translate("opus-mt-long", {"a"}, ">>up<<")).at(0)), 16u);
}

TEST_F(Translate, NineTextsMakeTwoBatchesOfSortedLengths) {
  // Two models are used: the copy decoder checks the order of the results, and the never-ending
  // decoder shows each batch's step limit through its output length.
  install("opus-mt-copy");
  install("opus-mt-long", {.decoder = "translation_decoder_never_eos.onnx"});
  // Index 2 is the longest; unsorted, it would share the first batch with seven others.
  const std::vector<std::string> texts = {"a", "b", "a b c a b", "c", "a", "b b", "c", "x", "a"};
  // Results come back in input order although the batches run in length order.
  EXPECT_EQ(strings(translate("opus-mt-copy", texts)),
            (std::vector<std::string>{"A", "B", "A B C A B", "C", "A", "B B", "C", "X", "A"}));

  // A decoder that never ends runs min(2L, 390) + 10 steps: L is 3 ("b b" and eos) for the eight
  // shortest, and 6 for the longest.
  const auto answers = strings(translate("opus-mt-long", texts));
  ASSERT_EQ(answers.size(), 9u);
  // "a b c a b" is 5 ids plus eos, so L = 6 and min(12, 390) + 10 = 22. The other eight share a
  // batch whose longest row is "b b" with eos, L = 3, so 16 each.
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(words(answers[i]), i == 2 ? 22u : 16u) << i;
}

TEST_F(Translate, SourceRowsAreCutTo256Tokens) {
  install("opus-mt-copy");
  install("opus-mt-long", {.decoder = "translation_decoder_never_eos.onnx"});
  // The copy output has 256 words, so the cut keeps the first 256 "a" ids.
  const std::string text = repeated("a", 299);  // 300 ids with the end token
  EXPECT_EQ(strings(translate("opus-mt-copy", {text})), (std::vector<std::string>{repeated("A", 256)}));
  // "b" shares its batch with the cut row, so L = 256 and min(512, 390) + 10 = 400 steps, not the
  // 12 it would take alone.
  EXPECT_EQ(words(strings(translate("opus-mt-long", {text, "b"})).at(1)), 400u);
}

TEST_F(Translate, GreedyChoiceSkipsThePadAndBreaksTiesLow) {
  install("opus-mt-tie", {.decoder = "translation_decoder_tie.onnx"});
  // The output equals the copy decoder's, so the pad and tie rules hold inside the batched job.
  EXPECT_EQ(strings(translate("opus-mt-tie", {"a b c", "b"})), (std::vector<std::string>{"A B C", "B"}));
}

TEST_F(Translate, AllNaNLogitsChooseIdZero) {
  install("opus-mt-nan", {.decoder = "translation_decoder_nan.onnx"});
  // The fixture configuration gives eos as id 0, so choosing id 0 ends every row at the first step
  // and leaves empty texts.
  EXPECT_EQ(strings(translate("opus-mt-nan", {"a b", ""})), (std::vector<std::string>{"", ""}));
}

TEST_F(Translate, MalformedDecoderOutputsFailTheWholeCallAndFreeTheRegistry) {
  // Each case breaks one check. The output logits can be missing, a scalar or rank 2. Three layers
  // need a past_key_values.2 input that the decoder lacks. The head count can disagree with the
  // cache inputs, or the head size can: d_model / heads, 1099511627776 / 2 = 549755813888 against
  // the decoder's 4.
  const struct {
    std::string decoder;
    std::string config;
    std::string error;
  } cases[] = {
      {"translation_decoder_scalar.onnx", default_config(), "bad logits"},
      {"translation_decoder_rank2.onnx", default_config(), "logits have 2 dimensions instead of 3"},
      {"translation_decoder_no_logits.onnx", default_config(), "the decoder has no output logits"},
      {"translation_decoder_copy.onnx",
       R"({"pad_token_id": 15, "eos_token_id": 0, "decoder_layers": 3, "decoder_attention_heads": 2, "d_model": 8})",
       "the decoder has no input past_key_values.2.decoder.key (layer 2 of 3)"},
      // The model's cache inputs have 2 heads of 4.
      {"translation_decoder_copy.onnx",
       R"({"pad_token_id": 15, "eos_token_id": 0, "decoder_layers": 2, "decoder_attention_heads": 4, "d_model": 8})",
       "config.json gives 4 attention heads, but the decoder's past_key_values.0.decoder.key has 2"},
      {"translation_decoder_copy.onnx",
       R"({"pad_token_id": 15, "eos_token_id": 0, "decoder_layers": 2, "decoder_attention_heads": 2, "d_model": 1099511627776})",
       "config.json gives a head size of 549755813888, but the decoder's past_key_values.0.decoder.key has 4"},
  };
  // A second, working model shows that a failed translation leaves the registry usable.
  install("opus-mt-good");
  for (const auto& c : cases) {
    // Installing again overwrites all four files, so each case starts from its own decoder and
    // configuration.
    install("opus-mt-bad", {.decoder = c.decoder, .config = c.config});
    const Answer answer = translate("opus-mt-bad", {"a", "b c"});
    ASSERT_TRUE(answer.is_error()) << c.decoder;
    EXPECT_NE(answer.text.find(c.error), std::string::npos) << answer.text;
    // Activities are closed on the error path too.
    EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
    // The lock is free: the main-thread delete and another model's translation go on.
    EXPECT_EQ(app->call("translate_delete", Json{{"model", "opus-mt-bad"}}).text, "null");
    EXPECT_EQ(strings(translate("opus-mt-good", {"c"})), (std::vector<std::string>{"C"}));
  }
}

TEST_F(Translate, ModelEvictedBetweenEnsureAndJobIsNotLoaded) {
  for (const char* model : {"opus-mt-a", "opus-mt-b", "opus-mt-c", "opus-mt-d"}) install(model);
  // Loading b, c and d pushes a out of the three-slot registry. run_translation then refuses a
  // instead of loading it again.
  ASSERT_TRUE(tr::ensure_translator(*app, "opus-mt-a"));
  for (const char* model : {"opus-mt-b", "opus-mt-c", "opus-mt-d"}) ASSERT_EQ(load(model).text, "null");
  auto& state = app->managed_state<tr::TranslateState>();
  const std::vector<std::string> texts = {"a"};
  auto result = tr::run_translation(state, "opus-mt-a", texts, std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "model not loaded");
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

TEST_F(Translate, CommandArgumentsAreChecked) {
  // A missing key is answered with the command's argument-error text before any model check.
  EXPECT_EQ(app->call("translate_texts", Json{{"model", "opus-mt-x"}}).text,
            "invalid args `texts` for command `translate_texts`: command translate_texts missing required key texts");
  EXPECT_EQ(translate("opus-mt-x", {"a"}, 5).text,
            "invalid args `prefix` for command `translate_texts`: invalid type: integer `5`, expected a string");
  // Arguments that parse still face the model id rule, which is case-sensitive.
  EXPECT_EQ(translate("Opus-mt-x", {"a"}).text, "invalid model");
}

// ---- the registry ----------------------------------------------------------------------------------

TEST_F(Translate, RegistryKeepsThreeModelsInLoadOrder) {
  for (const char* model : {"opus-mt-a", "opus-mt-b", "opus-mt-c", "opus-mt-d"}) install(model);
  for (const char* model : {"opus-mt-a", "opus-mt-b", "opus-mt-c"}) ASSERT_EQ(load(model).text, "null");
  // The newest load sits at the front.
  EXPECT_EQ(loaded(), (std::vector<std::string>{"opus-mt-c", "opus-mt-b", "opus-mt-a"}));
  // Using the oldest does not save it.
  EXPECT_EQ(strings(translate("opus-mt-a", {"a"})), (std::vector<std::string>{"A"}));
  ASSERT_EQ(load("opus-mt-d").text, "null");
  // Loading a fourth model drops the one at the back, which is a, even though a was just used.
  EXPECT_EQ(loaded(), (std::vector<std::string>{"opus-mt-d", "opus-mt-c", "opus-mt-b"}));
  // Loading a model that is there again leaves one entry, at the front.
  auto& state = app->managed_state<tr::TranslateState>();
  const std::string dir = model_dir("opus-mt-b").string();
  // The files are passed as bytes, in the order encoder, decoder, tokenizer, configuration.
  tr::TranslationModelFiles files{bytes_of(read_text(dir + "/onnx/encoder_model_quantized.onnx")),
                                  bytes_of(read_text(dir + "/onnx/decoder_model_merged_quantized.onnx")),
                                  bytes_of(read_text(dir + "/tokenizer.json")), bytes_of(read_text(dir + "/config.json"))};
  ASSERT_TRUE(tr::load_translator(state, "opus-mt-b", files));
  // The existing b entry is removed and b goes to the front, so the registry still holds three.
  EXPECT_EQ(loaded(), (std::vector<std::string>{"opus-mt-b", "opus-mt-d", "opus-mt-c"}));
}

TEST_F(Translate, LoadReadsTheConfigurationNumbers) {
  install("opus-mt-test");
  ASSERT_EQ(load("opus-mt-test").text, "null");
  auto& state = app->managed_state<tr::TranslateState>();
  std::lock_guard lock(state.mutex);
  const tr::Translator& t = *state.translators.front();
  // decoder_start_token_id is absent from the fixture or equal to the pad, and both read as 15;
  // head_dim is the per-head size that the cache inputs must match.
  EXPECT_EQ(t.pad_token_id, 15);
  EXPECT_EQ(t.decoder_start_token_id, 15);
  EXPECT_EQ(t.eos_token_id, 0);
  EXPECT_EQ(t.decoder_layers, 2u);
  EXPECT_EQ(t.decoder_attention_heads, 2u);
  EXPECT_EQ(t.head_dim, 4u);
}

TEST_F(Translate, FailedLoadsInsertNothing) {
  Json other_normalizer = Json::parse(default_tokenizer());
  // Only the normalizer is changed, to a type the loader does not support.
  other_normalizer["normalizer"] = {{"type", "NFKC"}};
  // A file that does not parse is removed, so that the next use fetches it again; one that parses
  // but is not supported stays, since a fresh copy would be the same.
  const struct {
    ModelFiles files;
    std::string error;
    const char* removed;  // the file taken away, or null
  } cases[] = {
      {{.config = "not json"}, "config.json: parse error at line 1", "config.json"},
      {{.tokenizer = "{"}, "tokenizer.json: parse error at line 1", "tokenizer.json"},
      {{.tokenizer = "[]"}, "tokenizer.json: the document is not a JSON object", nullptr},
      {{.tokenizer = other_normalizer.dump()}, "unsupported tokenizer normalizer type \"NFKC\"", nullptr},
      {{.config = R"({"decoder_attention_heads": 0})"}, "config.json: decoder_attention_heads is 0", nullptr},
      {{.decoder = "translation/config.json"}, "protobuf parsing failed", "onnx/decoder_model_merged_quantized.onnx"},
  };
  // Each case installs over the previous broken files, then checks the error text, the empty
  // registry, the closed activities and which files remain.
  for (const auto& c : cases) {
    install("opus-mt-broken", c.files);
    const Answer answer = load("opus-mt-broken");
    ASSERT_TRUE(answer.is_error()) << c.error;
    EXPECT_NE(answer.text.find(c.error), std::string::npos) << answer.text;
    EXPECT_TRUE(loaded().empty());
    EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
    // Every file must exist except the one named in removed; with removed null, all four stay.
    for (std::string_view file : tr::kTranslationModelFiles)
      EXPECT_EQ(fs::exists(model_dir("opus-mt-broken") / file), c.removed == nullptr || file != c.removed) << c.error << ": " << file;
  }
}

TEST_F(Translate, InstalledChecksTheFourFilesOnly) {
  // Before any install both ids answer false, and an invalid id is answered false rather than as
  // an error.
  EXPECT_EQ(answer_json(app->call("translate_installed", Json{{"models", {"opus-mt-ja-en", "bad"}}})), Json::parse("[false,false]"));
  install("opus-mt-ja-en");
  install("opus-mt-de-en");
  // de-en lacks a file; fr-en has a folder where config.json should be, so writing the file fails
  // and the folder stays.
  fs::remove(model_dir("opus-mt-de-en") / "config.json");
  fs::create_directories(model_dir("opus-mt-fr-en") / "config.json");  // a folder, not a file
  install("opus-mt-fr-en");
  // Only ja-en has all four files as regular files. An invalid id is false, and checking loads
  // nothing.
  EXPECT_EQ(answer_json(app->call("translate_installed",
                                  Json{{"models", {"opus-mt-ja-en", "opus-mt-de-en", "opus-mt-fr-en", "opus-mt-ja/en"}}})),
            Json::parse("[true,false,false,false]"));
  EXPECT_TRUE(loaded().empty());
}

TEST_F(Translate, DeleteUnloadsAndRemovesWithoutFollowingLinks) {
  // Deleting a model that was never installed succeeds; an invalid id is refused.
  EXPECT_EQ(app->call("translate_delete", Json{{"model", "opus-mt-never"}}).text, "null");
  EXPECT_EQ(app->call("translate_delete", Json{{"model", "opus-mt/.."}}).text, "invalid model");

  install("opus-mt-test");
  const fs::path outside = app->data_path.parent_path() / "outside";
  write_file(outside / "keep.txt", "keep");
  // A link inside the model folder points outside the data folder.
  fs::create_directory_symlink(outside, model_dir("opus-mt-test") / "linked");
  ASSERT_EQ(strings(translate("opus-mt-test", {"a"})), (std::vector<std::string>{"A"}));

  EXPECT_EQ(app->call("translate_delete", Json{{"model", "opus-mt-test"}}).text, "null");
  EXPECT_TRUE(loaded().empty());
  // symlink_status also catches a link left in the folder's place, so the folder itself must be
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(model_dir("opus-mt-test"))));
  // The file behind the link survives, so the delete removed the link and did not follow it.
  EXPECT_EQ(read_text(outside / "keep.txt"), "keep");
  // The next use downloads again (from a hub that has nothing).
  HttpServer empty_hub;
  EnvGuard env = velumora_test::no_proxies();
  // The base URL variable points the next download at the empty server.
  EnvGuard base{{"VELUMORA_TRANSLATION_MODEL_BASE_URL", empty_hub.url("/hub/").c_str()}};
  EXPECT_EQ(translate("opus-mt-test", {"a"}).text, "http 404");
  // One request: the 404 for the first file stops the download.
  EXPECT_EQ(empty_hub.requests().size(), 1u);
}

// ---- downloads -------------------------------------------------------------------------------------

class TranslateDownload : public Translate {
 protected:
  HttpServer server;
  EnvGuard env = velumora_test::no_proxies();
  // server is declared before base, so it exists when base's initializer reads server.url.
  EnvGuard base{{"VELUMORA_TRANSLATION_MODEL_BASE_URL", server.url("/hub/").c_str()}};

  static std::string path_of(const std::string& model, std::string_view file) { return "/hub/" + model + "/resolve/main/" + std::string(file); }

  void serve(const std::string& model) {
    // Working contents for all four files, the same that install writes.
    server.route(path_of(model, "onnx/encoder_model_quantized.onnx"), HttpReply::with_body(tiny("translation_encoder.onnx")));
    server.route(path_of(model, "onnx/decoder_model_merged_quantized.onnx"), HttpReply::with_body(tiny("translation_decoder_copy.onnx")));
    server.route(path_of(model, "tokenizer.json"), HttpReply::with_body(default_tokenizer()));
    server.route(path_of(model, "config.json"), HttpReply::with_body(default_config()));
  }
};

TEST_F(TranslateDownload, FetchesTheFourFilesInOrderAndRemovesTheOldDecoder) {
  serve("opus-mt-ja-en");
  // A decoder file in an older layout name is placed beforehand.
  write_file(model_dir("opus-mt-ja-en") / "onnx/decoder_model_quantized.onnx", "old layout");
  EXPECT_EQ(app->call("translate_download", Json{{"model", "opus-mt-ja-en"}}).text, "null");
  std::vector<std::string> expected;
  for (std::string_view file : tr::kTranslationModelFiles) expected.push_back(path_of("opus-mt-ja-en", file));
  // One request for each file, in the order of kTranslationModelFiles.
  EXPECT_EQ(server.requests(), expected);
  EXPECT_FALSE(fs::exists(model_dir("opus-mt-ja-en") / "onnx/decoder_model_quantized.onnx"));
  EXPECT_EQ(answer_json(app->call("translate_installed", Json{{"models", {"opus-mt-ja-en"}}})), Json::parse("[true]"));
  // Downloading stores the files but loads nothing.
  EXPECT_TRUE(loaded().empty());

  // Installed but not loaded: the first use loads from the disk without any request.
  EXPECT_EQ(strings(translate("opus-mt-ja-en", {"b a"})), (std::vector<std::string>{"B A"}));
  EXPECT_EQ(server.requests().size(), 4u);
}

TEST_F(TranslateDownload, AFailedFileKeepsTheFilesBeforeIt) {
  serve("opus-mt-ja-en");
  // The third file of the four fails.
  server.route(path_of("opus-mt-ja-en", "tokenizer.json"), HttpReply::with_status(404));
  write_file(model_dir("opus-mt-ja-en") / "onnx/decoder_model_quantized.onnx", "old layout");
  EXPECT_EQ(app->call("translate_download", Json{{"model", "opus-mt-ja-en"}}).text, "http 404");
  // The download stops at the failed file, so the fourth is never requested.
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(fs::exists(model_dir("opus-mt-ja-en") / "onnx/encoder_model_quantized.onnx"));
  EXPECT_TRUE(fs::exists(model_dir("opus-mt-ja-en") / "onnx/decoder_model_merged_quantized.onnx"));
  EXPECT_FALSE(fs::exists(model_dir("opus-mt-ja-en") / "tokenizer.json"));
  // The older-layout decoder is still there after a failed download, while the successful download
  // above removed it.
  EXPECT_TRUE(fs::exists(model_dir("opus-mt-ja-en") / "onnx/decoder_model_quantized.onnx"));
  EXPECT_EQ(answer_json(app->call("translate_installed", Json{{"models", {"opus-mt-ja-en"}}})), Json::parse("[false]"));

  // A first use fails the same way and loads nothing.
  EXPECT_EQ(translate("opus-mt-ja-en", {"a"}).text, "http 404");
  // The failed download also means no model is loaded.
  EXPECT_TRUE(loaded().empty());
}

TEST_F(TranslateDownload, MissingFilesAloneAreFetched) {
  install("opus-mt-ja-en");
  // Three files stay; only config.json is missing.
  fs::remove(model_dir("opus-mt-ja-en") / "config.json");
  serve("opus-mt-ja-en");
  EXPECT_EQ(app->call("translate_download", Json{{"model", "opus-mt-ja-en"}}).text, "null");
  // Files already present are not fetched again.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{path_of("opus-mt-ja-en", "config.json")}));

  // A model that is neither installed nor loaded is downloaded by its first use.
  serve("opus-mt-de-en");
  EXPECT_EQ(strings(translate("opus-mt-de-en", {"c"})), (std::vector<std::string>{"C"}));
  // One request from the earlier download plus four for de-en.
  EXPECT_EQ(server.requests().size(), 5u);
  bool progress = false;
  // Progress events name each file; config.json's event shows the first use downloaded it.
  for (const auto& event : app->events()) progress = progress || (event.name == "model-progress" && event.payload["file"] == "config.json");
  EXPECT_TRUE(progress);
}

}  // namespace
