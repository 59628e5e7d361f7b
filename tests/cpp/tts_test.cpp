// Piper voices: the configuration rules, the model inputs, the registry, and the five commands
// through the dispatcher, with synthetic voices served by a loopback server. The echo voices
// answer Concat(float(input), scales, float(input_lengths)[, float(sid)]), so their samples show
// exactly what was sent; the marker voice answers a constant, which shows when a voice was
// loaded again from its file.
#include <gtest/gtest.h>

#include <barrier>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "models/model_activity.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/process_io.hpp"
#include "support/test_app.hpp"
#include "tts/piper.hpp"
#include "tts/piper_state.hpp"
#include "tts/voice_config.hpp"
#include "tts/voice_files.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::Answer;
using velumora_lib::Bytes;
using velumora_lib::Json;
using velumora_lib::tts::PhonemeIdMap;
using velumora_lib::tts::PiperState;
using velumora_test::EnvGuard;
using velumora_test::HttpReply;
using velumora_test::HttpServer;
using velumora_test::TestApp;

// Reads a generated model; a missing file records a failure and yields an empty string.
std::string tiny_model(const std::string& name) {
  std::ifstream in(fs::path(VELUMORA_TINY_MODELS_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << "missing generated model " << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The span views the string's memory and is not a copy, so the string must outlive its use. A
// temporary made from a literal lives to the end of the full expression, which covers one call.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::vector<float> samples_of(const Answer& answer) {
  EXPECT_EQ(answer.kind, Answer::Kind::Raw) << answer.text;
  // Samples travel as 4-byte floats, so the byte count must be a multiple of 4.
  EXPECT_EQ(answer.bytes.size() % 4, 0u);
  std::vector<float> samples(answer.bytes.size() / 4);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    // The bytes are assembled least significant first, so the result does not depend on the host's
    // byte order.
    for (int b = 0; b < 4; ++b) bits |= static_cast<std::uint32_t>(answer.bytes[i * 4 + b]) << (8 * b);
    samples[i] = std::bit_cast<float>(bits);
  }
  return samples;
}

std::vector<float> floats(std::initializer_list<double> values) {
  std::vector<float> out;
  // Doubles are rounded to float, so 0.667 compares equal to the float the voice stores.
  for (double v : values) out.push_back(static_cast<float>(v));
  return out;
}

// "^", "_" and "$" are the start, pad and end markers that phoneme_ids inserts; "a" and "b" map to
// 14 and 15.
const Json kMap = Json::parse(R"({"^": [1], "_": [0], "$": [2], "a": [14], "b": [15]})");

Json voice_config(Json extra = Json::object()) {
  Json config = {{"phoneme_id_map", kMap}};
  // update replaces whole top-level values, so an "inference" object in extra replaces any earlier
  // one; the map stays unless extra sets phoneme_id_map.
  config.update(extra);
  return config;
}

// ---- configuration ---------------------------------------------------------------------------

TEST(VoiceConfig, DefaultsAndOddValues) {
  using velumora_lib::tts::parse_voice_config;
  struct Case {
    const char* extra;
    float noise, length, noise_w;
    std::uint32_t rate;
    const char* espeak;
    bool multi;
  };
  // Defaults: noise 0.667, length 1, noise_w 0.8, rate 22050, voice "en-us", one speaker. A rate
  // of 4294967297 is 2^32 + 1, whose low 32 bits give 1. 1e300 becomes infinity as a float.
  // Multi-speaker needs an integer count above 1: 4 and 2^64 - 1 count, while 1, 2.0, -2 and "4"
  // do not.
  const Case cases[] = {
      {"{}", 0.667f, 1.0f, 0.8f, 22050, "en-us", false},
      {R"({"inference": {"noise_scale": 1, "length_scale": 1.25, "noise_w": 0}, "audio": {"sample_rate": 16000},
           "espeak": {"voice": "de"}, "num_speakers": 4})",
       1.0f, 1.25f, 0.0f, 16000, "de", true},
      // low 32 bits of a large rate; a huge noise number still converts to a float
      {R"({"audio": {"sample_rate": 4294967297}, "inference": {"noise_scale": 1e300}})",
       std::numeric_limits<float>::infinity(), 1.0f, 0.8f, 1, "en-us", false},
      // members of the wrong type count as absent
      {R"({"audio": {"sample_rate": -1}, "inference": {"noise_scale": "1", "length_scale": null}, "espeak": {"voice": 3},
           "num_speakers": "4"})",
       0.667f, 1.0f, 0.8f, 22050, "en-us", false},
      {R"({"audio": {"sample_rate": 22050.5}, "num_speakers": 2.0})", 0.667f, 1.0f, 0.8f, 22050, "en-us", false},
      {R"({"audio": {"sample_rate": 1e30}, "num_speakers": -2})", 0.667f, 1.0f, 0.8f, 22050, "en-us", false},
      // parents that are not objects
      {R"({"audio": 16000, "inference": [0.1, 0.2], "espeak": "de"})", 0.667f, 1.0f, 0.8f, 22050, "en-us", false},
      {R"({"num_speakers": 1})", 0.667f, 1.0f, 0.8f, 22050, "en-us", false},
      {R"({"num_speakers": 18446744073709551615})", 0.667f, 1.0f, 0.8f, 22050, "en-us", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra);
    // Each case goes through text, so parse_voice_config reads bytes as it would from a file.
    const std::string text = voice_config(Json::parse(c.extra)).dump();
    auto parsed = parse_voice_config(bytes_of(text));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->settings.noise_scale, c.noise);
    EXPECT_EQ(parsed->settings.length_scale, c.length);
    EXPECT_EQ(parsed->settings.noise_w, c.noise_w);
    EXPECT_EQ(parsed->info.sample_rate, c.rate);
    EXPECT_EQ(parsed->info.espeak_voice, c.espeak);
    EXPECT_EQ(parsed->settings.multi_speaker, c.multi);
  }
}

TEST(VoiceConfig, ErrorsAreTheReadersTextOrTheMissingMap) {
  using velumora_lib::tts::parse_voice_config;
  // An absent map, a map that is not an object, a document that is not an object, or a map nested
  // in another member all give the same error.
  for (const char* text : {"{}", R"({"phoneme_id_map": []})", R"({"phoneme_id_map": "a"})", "[]",
                           R"({"inference": {"phoneme_id_map": {}}})"}) {
    auto parsed = parse_voice_config(bytes_of(text));
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error(), "voice: missing phoneme map") << text;
  }
  // Malformed JSON gives the reader's own message, and trailing text after a valid object is
  // malformed too.
  for (const char* text : {"", "{", "not json", "{\"phoneme_id_map\": {}} trailing"}) {
    auto parsed = parse_voice_config(bytes_of(text));
    ASSERT_FALSE(parsed) << text;
    EXPECT_TRUE(parsed.error().starts_with("parse error at line 1")) << parsed.error();
  }
}

TEST(VoiceConfig, PhonemeMapKeepsSingleCharacterKeysAndSigned64BitIntegers) {
  // Keys must be one code point, so "" and "ab" are dropped. Only values that fit int64 are kept:
  // 2.5, "x", null, 3.0 and 2^63 are dropped. A value that is not an array keeps its key with no
  // ids.
  const std::string text = R"({"phoneme_id_map": {
      "": [90], "ab": [91], "a": [1, 2.5, "x", null, 9223372036854775807, 9223372036854775808,
                                  -9223372036854775808, 3.0, 3],
      "ə": [5, 6], "👍": [7], "\u0009": [8], "z": 4, "q": {}}})";
  auto parsed = velumora_lib::tts::parse_voice_config(bytes_of(text));
  ASSERT_TRUE(parsed) << parsed.error();
  const PhonemeIdMap expected = {
      {U'a', {1, 9223372036854775807LL, std::numeric_limits<std::int64_t>::min(), 3}},
      {U'ə', {5, 6}},
      {U'👍', {7}},
      {U'\t', {8}},
      {U'z', {}},
      {U'q', {}},
  };
  EXPECT_EQ(parsed->settings.phoneme_id_map, expected);
}

TEST(PhonemeIds, PadsKnownCharactersAndSkipsTheRest) {
  using velumora_lib::tts::phoneme_ids;
  using Ids = std::vector<std::int64_t>;
  // Without "^", "_" or "$", those steps are skipped. With them, "^" goes first, then a pad, then
  // each known character's ids followed by a pad, then "$": "ab" gives 1, 0, 14, 0, 15, 0, 2.
  // Characters missing from the map add nothing, not even a pad.
  const PhonemeIdMap full = {{U'^', {1}}, {U'_', {0}}, {U'$', {2}}, {U'a', {14}}, {U'b', {15}}};
  struct Case {
    const char* what;
    PhonemeIdMap map;
    const char* phonemes;
    Ids ids;
  };
  const Case cases[] = {
      {"the worked example", full, "ab", {1, 0, 14, 0, 15, 0, 2}},
      {"no ^, _ or $: known ids only", {{U'a', {14}}, {U'b', {15}}}, "ab", {14, 15}},
      {"nothing known", full, "xyz", {1, 0, 2}},
      {"empty text", full, "", {1, 0, 2}},
      {"unknown characters add no pad", full, "axb", {1, 0, 14, 0, 15, 0, 2}},
      {"several ids, several bytes", {{U'_', {0, 0}}, {U'ə', {5, 6}}}, "əə", {0, 0, 5, 6, 0, 0, 5, 6, 0, 0}},
      {"a key without ids still pads", {{U'_', {0}}, {U'a', {}}}, "a", {0, 0}},
      {"nothing at all", {}, "ab", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(phoneme_ids(c.map, c.phonemes), c.ids) << c.what;
}

TEST(VoicePath, FiveSafeSegments) {
  using velumora_lib::tts::check_voice_path;
  // A path needs exactly five non-empty segments, none starting with a dot and none holding a
  // space, backslash or non-ASCII byte. Dots inside a segment and underscores pass.
  for (const char* good : {"en/en_US/amy/low/en_US-amy-low", "a/b/c/d/e", "de/de_DE/x.y/medium/e_1"})
    EXPECT_TRUE(check_voice_path(good)) << good;
  for (const char* bad : {"", "a/b/c/d", "a/b/c/d/e/f", "a/b/../d/e", "a/b/.x/d/e", "a/b//d/e", "a/b/c/d/", "/a/b/c/d",
                          "a/b/c/d/e/", "a/b/c d/d/e", "a\\b/c/d/e/f", "a/b/c/d/é"}) {
    // Every refusal carries the same text.
    auto checked = check_voice_path(bad);
    ASSERT_FALSE(checked) << bad;
    EXPECT_EQ(checked.error(), "invalid voice") << bad;
  }
}

TEST(VoiceFiles, PathsAndAddresses) {
  using namespace velumora_lib::tts;
  const fs::path dir = "/data/Models/Piper";
  const std::string path = "en/en_US/amy/low/en_US-amy-low";
  // The model is the path plus ".onnx" and the configuration plus ".onnx.json", both under the
  // voice folder.
  EXPECT_EQ(voice_file_path(dir, path, VoicePart::Model), "/data/Models/Piper/en/en_US/amy/low/en_US-amy-low.onnx");
  EXPECT_EQ(voice_file_path(dir, path, VoicePart::Config), "/data/Models/Piper/en/en_US/amy/low/en_US-amy-low.onnx.json");
  EXPECT_EQ(voice_file_address("https://hub/v/", path, VoicePart::Model), "https://hub/v/en/en_US/amy/low/en_US-amy-low.onnx");
  EXPECT_EQ(voice_file_address("https://hub/v/", path, VoicePart::Config),
            "https://hub/v/en/en_US/amy/low/en_US-amy-low.onnx.json");
  // Samples drop the last segment and live under "Samples", so every voice in one directory shares
  // speaker files.
  EXPECT_EQ(voice_sample_path(dir, path, 3), "/data/Models/Piper/Samples/en/en_US/amy/low/speaker_3.mp3");
  // Remote samples sit in a "samples" folder next to the voice files.
  EXPECT_EQ(voice_sample_address("https://hub/v/", path, 0), "https://hub/v/en/en_US/amy/low/samples/speaker_0.mp3");
}

TEST(Samples, LittleEndianFourBytesEach) {
  const float samples[] = {1.0f, -2.5f};
  // Each float becomes four bytes, least significant first; an empty list gives no bytes.
  EXPECT_EQ(velumora_lib::tts::samples_to_le_bytes(samples), (Bytes{0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x20, 0xC0}));
  EXPECT_TRUE(velumora_lib::tts::samples_to_le_bytes({}).empty());
}

TEST(PiperRegistry, ListOperationsKeepOrderAndDropByPath) {
  using namespace velumora_lib::tts;
  // Real sessions are needed because PiperVoice holds one; the marker model is only a small valid
  // model.
  auto env = velumora_lib::init_inference_environment();
  ASSERT_TRUE(env) << env.error();
  const std::string model = tiny_model("piper_marker.onnx");
  auto voice = [&](const char* path) {
    auto session = velumora_lib::load_inference_session(*env, bytes_of(model));
    EXPECT_TRUE(session) << session.error();
    return PiperVoice{path, std::move(*session), {}};
  };
  auto paths = [](const std::vector<PiperVoice>& voices) {
    std::vector<std::string> out;
    for (const auto& v : voices) out.push_back(v.path);
    return out;
  };
  std::vector<PiperVoice> voices;
  insert_voice_front(voices, voice("a"));
  insert_voice_front(voices, voice("b"));
  // Inserting does not check for duplicates, so "a" appears twice.
  insert_voice_front(voices, voice("a"));
  insert_voice_front(voices, voice("c"));
  EXPECT_EQ(paths(voices), (std::vector<std::string>{"c", "a", "b", "a"}));
  // find_voice returns the first match and compares paths case-sensitively.
  EXPECT_EQ(find_voice(voices, "a"), &voices[1]);
  EXPECT_EQ(find_voice(voices, "A"), nullptr);
  // Every entry with the path is removed, both "a" entries here.
  remove_voice_by_path(voices, "a");
  EXPECT_EQ(paths(voices), (std::vector<std::string>{"c", "b"}));
  insert_voice_front(voices, voice("d"));
  // Truncation keeps the front entries, the newest.
  truncate_voice_cache(voices, 2);
  EXPECT_EQ(paths(voices), (std::vector<std::string>{"d", "c"}));
}

TEST(PiperSynthesis, AVoiceThatIsNotLoadedIsNotSpoken) {
  PiperState state;
  // An empty state has no voice, so synthesis refuses it and leaves no activity open.
  auto bytes = velumora_lib::tts::synthesize_phonemes(state, "a/b/c/d/e", "ab", 1.0f, std::nullopt);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error(), "voice not loaded");
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

// ---- the commands ------------------------------------------------------------------------------

constexpr const char* kVoiceA = "en/en_US/amy/low/en_US-amy-low";
// These paths pass check_voice_path; A and B share the "en" directory only.
constexpr const char* kVoiceB = "en/en_GB/alan/medium/en_GB-alan-medium";
constexpr const char* kVoiceC = "de/de_DE/thorsten/high/de_DE-thorsten-high";

class PiperCommands : public ::testing::Test {
 protected:
  // server must come before base, whose initializer reads server.url.
  HttpServer server;
  EnvGuard proxies = velumora_test::no_proxies();
  EnvGuard base{{"VELUMORA_PIPER_VOICE_BASE_URL", server.url("/voices/").c_str()}};
  std::shared_ptr<TestApp> app = TestApp::create();

  // Every test must end with each model activity closed.
  void TearDown() override { EXPECT_EQ(velumora_lib::open_model_activities(), 0u); }

  void serve(const std::string& path, const std::string& model_file, const Json& config = voice_config()) {
    server.route("/voices/" + path + ".onnx", HttpReply::with_body(tiny_model(model_file)));
    // Both files of a voice are served for one path.
    server.route("/voices/" + path + ".onnx.json", HttpReply::with_body(config.dump()));
  }

  fs::path voice_dir() const { return app->data_path / "Models" / "Piper"; }
  fs::path model_path(const std::string& path) const { return voice_dir() / (path + ".onnx"); }
  fs::path config_path(const std::string& path) const { return voice_dir() / (path + ".onnx.json"); }

  // load and speak go through the command dispatcher, as a caller would.
  Answer load(const std::string& path) { return app->call("piper_load", Json{{"path", path}}); }
  Answer speak(const std::string& path, const std::string& phonemes = "ab", double speed = 1.0,
               const Json& speaker = nullptr) {
    return app->call("piper_speak", Json{{"path", path}, {"phonemes", phonemes}, {"speed", speed}, {"speaker", speaker}});
  }

  // The registry's paths under its mutex, front first.
  std::vector<std::string> loaded() const {
    auto& state = app->managed_state<PiperState>();
    std::lock_guard lock(state.mutex);
    std::vector<std::string> paths;
    for (const auto& voice : state.voices) paths.push_back(voice.path);
    return paths;
  }
  std::vector<std::string> requests_for(const std::string& path) const {
    std::vector<std::string> seen;
    for (const auto& target : server.requests())
      if (target.starts_with("/voices/" + path + ".")) seen.push_back(target.substr(8 + path.size()));
    return seen;
  }
  void write_file(const fs::path& file, const std::string& bytes) const {
    // No folders are created here, so the file's directory must already exist.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  }
};

TEST_F(PiperCommands, LoadDownloadsModelThenConfigurationAndAnswersRateAndVoice) {
  serve(kVoiceA, "piper_echo.onnx", voice_config({{"audio", {{"sample_rate", 16000}}}, {"espeak", {{"voice", "en-gb-x-rp"}}}}));
  // The answer takes the rate and espeak voice from the configuration.
  Answer first = load(kVoiceA);
  ASSERT_EQ(first.kind, Answer::Kind::Json) << first.text;
  EXPECT_EQ(first.text, R"({"sampleRate":16000,"espeakVoice":"en-gb-x-rp"})");
  // The model is requested before its configuration.
  EXPECT_EQ(requests_for(kVoiceA), (std::vector<std::string>{".onnx", ".onnx.json"}));
  EXPECT_EQ(loaded(), std::vector<std::string>{kVoiceA});
  EXPECT_TRUE(fs::is_regular_file(model_path(kVoiceA)));
  EXPECT_TRUE(fs::is_regular_file(config_path(kVoiceA)));
  std::vector<std::string> progress;
  for (const auto& event : app->events())
    if (event.name == "model-progress") progress.push_back(event.payload["file"].get<std::string>());
  // Progress events name each file by its last path segment.
  EXPECT_EQ(progress, (std::vector<std::string>{"en_US-amy-low.onnx", "en_US-amy-low.onnx.json"}));

  // Loaded and stored: no network; the answer follows the configuration file as it is now.
  write_file(config_path(kVoiceA), voice_config({{"audio", {{"sample_rate", 8000}}}}).dump());
  // The voice stays loaded, yet the answer follows the rewritten file: load reads the
  // configuration again and downloads nothing.
  EXPECT_EQ(load(kVoiceA).text, R"({"sampleRate":8000,"espeakVoice":"en-us"})");
  EXPECT_EQ(requests_for(kVoiceA).size(), 2u);
}

TEST_F(PiperCommands, SpeakSendsTheIdsLengthAndScales) {
  serve(kVoiceA, "piper_echo.onnx",
        voice_config({{"inference", {{"noise_scale", 0.5}, {"length_scale", 1.5}, {"noise_w", 0.25}}}}));
  Answer answer = speak(kVoiceA, "ab", 1.0);
  // ids, then the scales, then the length
  EXPECT_EQ(samples_of(answer), floats({1, 0, 14, 0, 15, 0, 2, 0.5, 1.5, 0.25, 7}));
  // 1.0f as it travels: 00 00 80 3F
  ASSERT_GE(answer.bytes.size(), 4u);
  EXPECT_EQ(Bytes(answer.bytes.begin(), answer.bytes.begin() + 4), (Bytes{0x00, 0x00, 0x80, 0x3F}));

  // Unknown characters add nothing, so only "^", pad and "$" remain, a length of 3.
  EXPECT_EQ(samples_of(speak(kVoiceA, "zz")), floats({1, 0, 2, 0.5, 1.5, 0.25, 3}));
  EXPECT_EQ(loaded(), std::vector<std::string>{kVoiceA});

  // A map that knows nothing sends no ids at all.
  serve(kVoiceB, "piper_echo.onnx", Json{{"phoneme_id_map", Json::object()}});
  // An empty map gives no ids, the default scales and a length of 0.
  EXPECT_EQ(samples_of(speak(kVoiceB, "ab")), floats({0.667, 1, 0.8, 0}));
}

TEST_F(PiperCommands, SpeedIsClampedToHalfAndDouble) {
  serve(kVoiceA, "piper_echo.onnx", voice_config({{"inference", {{"length_scale", 1.5}}}}));
  struct Case {
    double speed;
    float length_scale;
  };
  // The length scale is the configured 1.5 divided by the speed clamped to [0.5, 2]: 0.1 becomes
  // 0.5, giving 3; 1.25 gives 1.2; 5 becomes 2, giving 0.75.
  for (const Case& c : {Case{0.1, 3.0f}, Case{0.5, 3.0f}, Case{1.0, 1.5f}, Case{1.25, 1.2f}, Case{5.0, 0.75f}}) {
    auto samples = samples_of(speak(kVoiceA, "", c.speed));
    ASSERT_EQ(samples.size(), 7u) << c.speed;  // ^ _ $, three scales, length
    // With three ids, index 4 is the second scale, the length scale.
    EXPECT_FLOAT_EQ(samples[4], c.length_scale) << c.speed;
  }
}

TEST_F(PiperCommands, SpeakerIdReachesOnlyMultiSpeakerVoices) {
  // The optional-sid model holds sid as an overridable initializer whose default is 7.
  serve(kVoiceA, "piper_echo_optional_sid.onnx", voice_config({{"num_speakers", 1}}));
  serve(kVoiceB, "piper_echo_sid.onnx", voice_config({{"num_speakers", 2}}));
  serve(kVoiceC, "piper_echo_optional_sid.onnx", voice_config({{"num_speakers", 3}}));
  struct Case {
    const char* path;
    Json speaker;
    float sid;
  };
  // A single-speaker voice sends no sid, even when a speaker is given. A multi-speaker voice sends
  // the speaker, or 0 when it is null.
  const Case cases[] = {
      {kVoiceA, 3, 7},        // single speaker: nothing sent, the model's own default
      {kVoiceA, nullptr, 7},
      {kVoiceB, nullptr, 0},  // multi-speaker: 0 when null
      {kVoiceB, 3, 3},
      {kVoiceC, 3, 3},        // sent over the initializer
      {kVoiceC, nullptr, 0},
  };
  for (const auto& c : cases) {
    // The echo voices put the sid last, so the final sample is the speaker that was sent.
    auto samples = samples_of(speak(c.path, "a", 1.0, c.speaker));
    ASSERT_FALSE(samples.empty()) << c.path;
    EXPECT_EQ(samples.back(), c.sid) << c.path << " speaker " << c.speaker;
  }
  // An absent speaker is the same as null.
  auto absent = app->call("piper_speak", Json{{"path", kVoiceB}, {"phonemes", "a"}, {"speed", 1}});
  EXPECT_EQ(samples_of(absent).back(), 0.0f);
}

TEST_F(PiperCommands, ModelErrorsAreAnswered) {
  // Multi-speaker by its configuration, but the model has no sid: the library refuses the input.
  serve(kVoiceA, "piper_echo.onnx", voice_config({{"num_speakers", 2}}));
  Answer refused = speak(kVoiceA);
  ASSERT_TRUE(refused.is_error());
  EXPECT_NE(refused.text.find("sid"), std::string::npos) << refused.text;

  serve(kVoiceB, "piper_int64_output.onnx");
  Answer wrong_type = speak(kVoiceB);
  ASSERT_TRUE(wrong_type.is_error());
  // The first output must hold 32-bit floats; an int64 output is refused with this text.
  EXPECT_EQ(wrong_type.text, "voice: the model's first output holds int64 values, not 32-bit float samples");
  // Both voices stay loaded: the failures were the runs'.
  EXPECT_EQ(loaded(), (std::vector<std::string>{kVoiceB, kVoiceA}));
}

TEST_F(PiperCommands, LoadFailuresStoreNoVoice) {
  struct Case {
    const char* what;
    std::string model;
    std::string config;
    const char* text;  // the answer starts with it
    bool model_kept;   // a file that is no model is removed, so that the next use fetches it again
    bool config_kept;  // the same for a configuration that is not JSON
  };
  // A model file that does not load is removed. A configuration that is valid JSON but lacks the
  // map is kept, and one that is not JSON is removed.
  const Case cases[] = {
      {"not a model", "junk", voice_config().dump(), "Failed to load model", false, true},
      {"no phoneme map", tiny_model("piper_echo.onnx"), R"({"audio": {"sample_rate": 1}})", "voice: missing phoneme map", true, true},
      {"configuration not JSON", tiny_model("piper_echo.onnx"), "{oops", "parse error at line 1", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ignored;
    // Each case starts without the voice folder, so both commands download again.
    fs::remove_all(voice_dir(), ignored);
    server.route(std::string("/voices/") + kVoiceA + ".onnx", HttpReply::with_body(c.model));
    server.route(std::string("/voices/") + kVoiceA + ".onnx.json", HttpReply::with_body(c.config));
    // load and speak must fail the same way, and speak must not store the voice either.
    for (Answer answer : {load(kVoiceA), speak(kVoiceA)}) {
      ASSERT_TRUE(answer.is_error());
      EXPECT_NE(answer.text.find(c.text), std::string::npos) << answer.text;
    }
    EXPECT_TRUE(loaded().empty());
    EXPECT_EQ(fs::is_regular_file(model_path(kVoiceA)), c.model_kept);
    EXPECT_EQ(fs::is_regular_file(config_path(kVoiceA)), c.config_kept);
  }
}

TEST_F(PiperCommands, DownloadFailuresLeaveNothingBehind) {
  Answer missing = load(kVoiceA);  // the server knows no voice: 404
  // With nothing served, the model request fails, and the voice folder is never created.
  EXPECT_EQ(missing.text, "http 404");
  EXPECT_TRUE(missing.is_error());
  EXPECT_FALSE(fs::exists(voice_dir()));
  // The model is there, its configuration is not: the model stays, nothing is loaded.
  server.route(std::string("/voices/") + kVoiceA + ".onnx", HttpReply::with_body(tiny_model("piper_echo.onnx")));
  EXPECT_EQ(speak(kVoiceA).text, "http 404");
  EXPECT_TRUE(fs::is_regular_file(model_path(kVoiceA)));
  // The model is kept while the missing configuration leaves nothing loaded.
  EXPECT_FALSE(fs::exists(config_path(kVoiceA)));
  EXPECT_TRUE(loaded().empty());
}

TEST_F(PiperCommands, InvalidPathsTouchNeitherNetworkNorDisk) {
  serve(kVoiceA, "piper_echo.onnx");
  for (const std::string bad : {"en/en_US/amy/low", "en/en_US/amy/low/x/y", "en/../amy/low/x", "en/.x/amy/low/x",
                                "en//amy/low/x", ""}) {
    SCOPED_TRACE(bad);
    // Each command checks the path before using the network or the disk.
    for (Answer answer : {load(bad), speak(bad), app->call("piper_sample", Json{{"path", bad}}),
                          app->call("piper_delete", Json{{"path", bad}})}) {
      EXPECT_TRUE(answer.is_error());
      EXPECT_EQ(answer.text, "invalid voice");
    }
  }
  // piper_installed answers false for bad paths instead of an error.
  EXPECT_EQ(velumora_test::answer_json(app->call("piper_installed", Json{{"paths", {"a/b/c/d", "", "a/b/../d/e"}}})),
            Json({false, false, false}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(fs::exists(voice_dir()));
}

TEST_F(PiperCommands, AtMostTwoVoicesInLoadOrderAndUseDoesNotReorder) {
  serve(kVoiceA, "piper_echo.onnx");
  serve(kVoiceB, "piper_echo.onnx");
  serve(kVoiceC, "piper_echo.onnx");
  for (const char* path : {kVoiceA, kVoiceB, kVoiceC}) ASSERT_FALSE(load(path).is_error()) << path;
  // Only two voices are kept, so loading C drops A.
  EXPECT_EQ(loaded(), (std::vector<std::string>{kVoiceC, kVoiceB}));
  ASSERT_FALSE(speak(kVoiceB).is_error());
  // Speaking B leaves the order as it was.
  EXPECT_EQ(loaded(), (std::vector<std::string>{kVoiceC, kVoiceB}));

  // Swapped files only show in a voice that is loaded again.
  const std::string marker = tiny_model("piper_marker.onnx");
  write_file(model_path(kVoiceA), marker);
  write_file(model_path(kVoiceB), marker);
  // B is still loaded, so it echoes: "a" gives 1, 0, 14, 0, 2, the default scales and a length of
  // 5.
  EXPECT_EQ(samples_of(speak(kVoiceB, "a")), floats({1, 0, 14, 0, 2, 0.667, 1, 0.8, 5}));
  // A is no longer loaded, so it is read from disk and answers the marker's constant.
  EXPECT_EQ(samples_of(speak(kVoiceA, "a")), floats({0.25, 0.25, 0.25, 0.25}));
  // Loading A puts it in front and drops B, the older of the two.
  EXPECT_EQ(loaded(), (std::vector<std::string>{kVoiceA, kVoiceC}));
  // A's configuration is still on disk, so nothing is downloaded.
  EXPECT_EQ(requests_for(kVoiceA).size(), 2u);  // nothing downloaded again
}

TEST_F(PiperCommands, ALoadedVoiceIsNotReadFromDiskAgainButAMissingFileIsFetched) {
  serve(kVoiceA, "piper_echo.onnx");
  const auto echo = samples_of(speak(kVoiceA));
  // A large file in place of the model is neither read nor loaded while the voice is loaded.
  fs::resize_file(model_path(kVoiceA), 64 << 20);
  const auto before = velumora_test::bytes_read_by_process();
  ASSERT_TRUE(before);
  EXPECT_EQ(samples_of(speak(kVoiceA)), echo);
  EXPECT_FALSE(load(kVoiceA).is_error());
  // Reading under 1 MiB shows that neither speak nor load read the enlarged model.
  EXPECT_LT(*velumora_test::bytes_read_by_process() - *before, 1u << 20);
  EXPECT_EQ(requests_for(kVoiceA), (std::vector<std::string>{".onnx", ".onnx.json"}));
  // A model file that is gone is downloaded again, before the configuration is read.
  fs::remove(model_path(kVoiceA));
  fs::remove(config_path(kVoiceA));
  EXPECT_EQ(samples_of(speak(kVoiceA)), echo);
  // The files are fetched again, model first, although the voice was loaded.
  EXPECT_EQ(requests_for(kVoiceA), (std::vector<std::string>{".onnx", ".onnx.json", ".onnx", ".onnx.json"}));
  EXPECT_TRUE(fs::is_regular_file(model_path(kVoiceA)));
}

TEST_F(PiperCommands, SimultaneousLoadsOfOneVoiceStoreItOnce) {
  serve(kVoiceA, "piper_echo.onnx");
  constexpr int kCalls = 4;
  // The barrier releases the four loads together, so they overlap.
  std::barrier start(kCalls);
  std::vector<Answer> answers(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i)
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      answers[i] = load(kVoiceA);
    });
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer.text, R"({"sampleRate":22050,"espeakVoice":"en-us"})");
  // The overlapping loads all answer, and the registry holds one entry.
  EXPECT_EQ(loaded(), std::vector<std::string>{kVoiceA});
}

TEST_F(PiperCommands, DataFolderErrorsAreAnswered) {
  app->data_path_error = "cannot determine the data folder";
  // A data-folder error answers every command with that text before any request.
  for (Answer answer : {load(kVoiceA), speak(kVoiceA), app->call("piper_sample", Json{{"path", kVoiceA}}),
                        app->call("piper_installed", Json{{"paths", Json::array()}}),
                        app->call("piper_delete", Json{{"path", kVoiceA}})})
    EXPECT_EQ(answer.text, "cannot determine the data folder");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PiperCommands, ArgumentsAreReadByTheShellsRules) {
  struct Case {
    const char* command;
    Json body;
    const char* text;
  };
  // The speaker of piper_speak is read as a signed 64-bit integer, and that of piper_sample as an
  // unsigned 32-bit one, so 1.5 and -1 are refused with different texts.
  const Case cases[] = {
      {"piper_load", Json::object(), "invalid args `path` for command `piper_load`: command piper_load missing required key path"},
      {"piper_speak", Json{{"path", kVoiceA}, {"phonemes", "a"}},
       "invalid args `speed` for command `piper_speak`: command piper_speak missing required key speed"},
      {"piper_speak", Json{{"path", kVoiceA}, {"phonemes", "a"}, {"speed", 1}, {"speaker", 1.5}},
       "invalid args `speaker` for command `piper_speak`: invalid type: floating point `1.5`, expected i64"},
      {"piper_sample", Json{{"path", kVoiceA}, {"speaker", -1}},
       "invalid args `speaker` for command `piper_sample`: invalid value: integer `-1`, expected u32"},
      {"piper_installed", Json{{"paths", kVoiceA}},
       "invalid args `paths` for command `piper_installed`: invalid type: string \"en/en_US/amy/low/en_US-amy-low\", "
       "expected a sequence"},
      {"piper_delete", Json{{"path", 5}}, "invalid args `path` for command `piper_delete`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : cases) EXPECT_EQ(app->call(c.command, c.body).text, c.text) << c.command;
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(PiperCommands, InstalledLooksOnlyForTheModelFile) {
  const std::string with_model = "en/en_US/amy/low/a";
  const std::string folder = "en/en_US/amy/low/b";
  const std::string config_only = "en/en_US/amy/low/c";
  // A folder named like the model file must not count as installed.
  fs::create_directories(voice_dir() / "en/en_US/amy/low" / "b.onnx");
  write_file(voice_dir() / "en/en_US/amy/low/a.onnx", "model");
  write_file(voice_dir() / "en/en_US/amy/low/c.onnx.json", "{}");
  auto installed = [&](Json paths) { return velumora_test::answer_json(app->call("piper_installed", Json{{"paths", paths}})); };
  // Only a regular "<path>.onnx" counts. A folder, a configuration alone, an invalid path or a
  // voice never downloaded all give false.
  EXPECT_EQ(installed({with_model, folder, config_only, "a", "", kVoiceB}), Json({true, false, false, false, false, false}));
  // An empty list gives an empty answer.
  EXPECT_EQ(installed(Json::array()), Json::array());
}

TEST_F(PiperCommands, SampleIsDownloadedOnceAndSharedByItsDirectory) {
  const std::string mp3 = std::string("ID3\x04\x00\x00", 6) + std::string(100, '\xff');
  server.route("/voices/en/en_US/amy/low/samples/speaker_0.mp3", HttpReply::with_body(mp3));
  server.route("/voices/en/en_US/amy/low/samples/speaker_3.mp3", HttpReply::with_body("three"));
  const std::string sibling = "en/en_US/amy/low/other-voice";
  const fs::path samples = voice_dir() / "Samples/en/en_US/amy/low";

  // No speaker key, a null speaker and speaker 0 all mean speaker 0. The sibling voice in the same
  // directory shares that sample.
  for (Json body : {Json{{"path", kVoiceA}}, Json{{"path", kVoiceA}, {"speaker", nullptr}}, Json{{"path", kVoiceA}, {"speaker", 0}},
                    Json{{"path", sibling}}}) {
    Answer answer = app->call("piper_sample", body);
    ASSERT_EQ(answer.kind, Answer::Kind::Raw) << answer.text;
    EXPECT_EQ(std::string(answer.bytes.begin(), answer.bytes.end()), mp3);
  }
  Answer three = app->call("piper_sample", Json{{"path", sibling}, {"speaker", 3}});
  EXPECT_EQ(std::string(three.bytes.begin(), three.bytes.end()), "three");
  // Each sample is downloaded once; later calls read the stored file.
  EXPECT_EQ(server.requests(), (std::vector<std::string>{"/voices/en/en_US/amy/low/samples/speaker_0.mp3",
                                                         "/voices/en/en_US/amy/low/samples/speaker_3.mp3"}));
  EXPECT_TRUE(fs::is_regular_file(samples / "speaker_0.mp3"));
  EXPECT_TRUE(fs::is_regular_file(samples / "speaker_3.mp3"));
  int progress = 0;
  for (const auto& event : app->events()) progress += event.name == "model-progress";
  // One progress event for each download.
  EXPECT_EQ(progress, 2);

  Answer missing = app->call("piper_sample", Json{{"path", kVoiceB}, {"speaker", 1}});
  EXPECT_TRUE(missing.is_error());
  EXPECT_EQ(missing.text, "http 404");
  // A failed sample download leaves no folder for its directory.
  EXPECT_FALSE(fs::exists(voice_dir() / "Samples/en/en_GB"));
}

TEST_F(PiperCommands, DeleteUnloadsRemovesBothFilesAndKeepsSamples) {
  serve(kVoiceA, "piper_echo.onnx");
  serve(kVoiceB, "piper_echo.onnx");
  server.route("/voices/en/en_US/amy/low/samples/speaker_0.mp3", HttpReply::with_body("mp3"));
  // A is loaded through speak and B through load, so the delete must pick A out of two.
  ASSERT_FALSE(speak(kVoiceA).is_error());
  ASSERT_FALSE(load(kVoiceB).is_error());
  ASSERT_FALSE(app->call("piper_sample", Json{{"path", kVoiceA}}).is_error());

  Answer deleted = app->call("piper_delete", Json{{"path", kVoiceA}});
  EXPECT_EQ(deleted.kind, Answer::Kind::Json);
  // The delete answers JSON null.
  EXPECT_EQ(deleted.text, "null");
  EXPECT_EQ(loaded(), std::vector<std::string>{kVoiceB});
  EXPECT_FALSE(fs::exists(model_path(kVoiceA)));
  EXPECT_FALSE(fs::exists(config_path(kVoiceA)));
  // Deleting a voice keeps the samples of its directory.
  EXPECT_TRUE(fs::is_regular_file(voice_dir() / "Samples/en/en_US/amy/low/speaker_0.mp3"));
  EXPECT_EQ(velumora_test::answer_json(app->call("piper_installed", Json{{"paths", {kVoiceA, kVoiceB}}})), Json({false, true}));

  // The next speak downloads both files again.
  EXPECT_FALSE(speak(kVoiceA).is_error());
  // Both files are downloaded again after the delete.
  EXPECT_EQ(requests_for(kVoiceA), (std::vector<std::string>{".onnx", ".onnx.json", ".onnx", ".onnx.json"}));

  // A voice that was never downloaded is deleted all the same.
  EXPECT_EQ(app->call("piper_delete", Json{{"path", kVoiceC}}).text, "null");
}

}  // namespace
