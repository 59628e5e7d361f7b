// What outside input cannot do to the back end: hub files nested a million levels deep, files
// too large for the page, models that ask for more memory than the machine has, hubs that stall,
// truncated model files, halves of UTF-16 characters in a command, and folders that are files.
// Each case is small and generated here; none is timed.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "lib/fs_util.hpp"
#include "lib/json_text.hpp"
#include "lib/opened_files.hpp"
#include "lib/run_event.hpp"
#include "lib/setup.hpp"
#include "manga/manga_engine.hpp"
#include "manga/manga_state.hpp"
#include "manga/text_recognition.hpp"
#include "models/model_activity.hpp"
#include "models/model_fetch.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/test_app.hpp"
#include "translate/tokenizer.hpp"
#include "translate/translate_models.hpp"
#include "tts/voice_config.hpp"

namespace {

namespace fs = std::filesystem;
namespace tr = velumora_lib::translate;
using velumora_lib::Answer;
using velumora_lib::Json;
using velumora_test::EnvGuard;
using velumora_test::HttpReply;
using velumora_test::HttpServer;
using velumora_test::TempDir;
using velumora_test::TestApp;

// Used as a nesting depth and as a pad length, far past the 100 levels that json_nesting_within
// allows below.
constexpr std::size_t kMillion = 1'000'000;

// One array nested `depth` levels deep: "[[[...]]]".
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// EXPECT rather than ASSERT because the function returns a value. A missing file is reported and
// then read as an empty string.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << path;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates the parent folders first, so fixtures can be placed deep inside model folders that do
// not exist yet.
void write_file(const fs::path& path, const std::string& contents) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << contents;
}

const fs::path kTranslationFixtures = fs::path(VELUMORA_SOURCE_DIR) / "tests/fixtures/translation";
// The model and fixture folders come from compile-time definitions set by the build.
std::string tiny_model(const std::string& name) { return read_text(fs::path(VELUMORA_TINY_MODELS_DIR) / name); }
std::string default_tokenizer() { return read_text(kTranslationFixtures / "tokenizer.json"); }

// The fixture tokenizer with `member` (a JSON pointer) replaced by the JSON text `value`, and
// without the normalizer that only a model's load takes out.
std::string tokenizer_with(const std::string& member, const std::string& value) {
  // A placeholder string is set at the pointer and the document is dumped. The quoted placeholder,
  // 10 characters with its quotes, is then replaced by the raw value text, so a deep value never
  // has to be built as Json here.
  std::string text = default_tokenizer();
  Json document = Json::parse(text);
  document["normalizer"] = nullptr;
  document[Json::json_pointer(member)] = "@@here@@";
  text = document.dump();
  // find takes the first occurrence, which the placeholder is as long as the fixture itself never
  // contains that text.
  text.replace(text.find("\"@@here@@\""), 10, value);
  return text;
}

// ---- a million levels deep -----------------------------------------------------------------------

TEST(HostileNesting, TokenizerEntriesDeepAsAMillionLevelsAreRefusedByName) {
  // Each case puts the deep array in a different part of the tokenizer. The refusal must name the
  // nesting and stay under 300 characters, so the million-byte value is never echoed back.
  const std::string deep = nested(kMillion);
  const struct {
    const char* what;
    std::string document;
  } cases[] = {
      {"added token without content", tokenizer_with("/added_tokens/0", R"({"id": 5, "deep": )" + deep + "}")},
      {"vocabulary entry", tokenizer_with("/model/vocab/3", deep)},
      {"template item", tokenizer_with("/post_processor/single/0", R"({"deep": )" + deep + "}")},
      {"token id", tokenizer_with("/added_tokens/0/id", deep)},
  };
  for (const auto& c : cases) {
    auto built = tr::Tokenizer::from_json_text(c.document);
    ASSERT_FALSE(built) << c.what;
    EXPECT_NE(built.error().find("nests arrays and objects more than"), std::string::npos) << c.what << ": " << built.error();
    EXPECT_LT(built.error().size(), 300u) << c.what;
  }
}

// A message names an entry it refuses by a short excerpt, whatever the entry holds.
TEST(HostileNesting, RefusedEntriesAreQuotedShort) {
  // Fifty levels are within the nesting bound, so this document parses. The entry is refused for
  // lacking content and id, and its message quotes only a short excerpt, despite the
  // 100000-character string.
  Json deep = Json::array();
  for (int i = 0; i < 50; ++i) deep = Json::array({std::move(deep)});
  Json document = Json::parse(default_tokenizer());
  document["normalizer"] = nullptr;
  document["added_tokens"][0] = {{"id", 5}, {"deep", deep}, {"long", std::string(100000, 'x')}};
  auto built = tr::Tokenizer::from_json(document);
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().find("an entry without content or id: {"), std::string::npos) << built.error();
  EXPECT_LT(built.error().size(), 300u) << built.error();
}

// The voice configuration and the manga frame reader both apply the same nesting bound and give
// the same wording.
TEST(HostileNesting, HubFilesAndPageValuesDeepAsAMillionLevelsAreRefused) {
  const std::string deep = nested(kMillion);
  const std::string config = R"({"phoneme_id_map": {"a": [1]}, "deep": )" + deep + "}";
  auto voice = velumora_lib::tts::parse_voice_config(
      std::span(reinterpret_cast<const std::uint8_t*>(config.data()), config.size()));
  ASSERT_FALSE(voice);
  EXPECT_NE(voice.error().find("nests arrays and objects more than"), std::string::npos) << voice.error();

  // Here the deep array is the whole text, not a member of a document.
  auto frames = velumora_lib::manga::parse_read_frames(deep);
  ASSERT_FALSE(frames);
  EXPECT_NE(frames.error().find("nests arrays and objects more than"), std::string::npos) << frames.error();
}

// Every test gets a fresh app. install writes the four files of a translation model under the
// app's Models/Translation folder, with the encoder file and the tokenizer text chosen by the
// test.
class HostileTranslation : public ::testing::Test {
 protected:
  std::shared_ptr<TestApp> app = TestApp::create();
  fs::path folder(const std::string& model) const { return app->data_path / "Models" / "Translation" / model; }

  void install(const std::string& model, const std::string& encoder, const std::string& tokenizer) const {
    write_file(folder(model) / "onnx/encoder_model_quantized.onnx", tiny_model(encoder));
    write_file(folder(model) / "onnx/decoder_model_merged_quantized.onnx", tiny_model("translation_decoder_copy.onnx"));
    write_file(folder(model) / "tokenizer.json", tokenizer);
    write_file(folder(model) / "config.json", read_text(kTranslationFixtures / "config.json"));
  }
};

// Only the file that failed is removed; config.json stays. No model activity is left open after
// the failed load.
TEST_F(HostileTranslation, ADeepTokenizerFailsTheLoadAndIsRemoved) {
  install("opus-mt-deep", "translation_encoder.onnx", tokenizer_with("/added_tokens/0", R"({"id": 5, "x": )" + nested(kMillion) + "}"));
  const Answer answer = app->call("translate_load", Json{{"model", "opus-mt-deep"}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_NE(answer.text.find("tokenizer.json: the document nests"), std::string::npos) << answer.text;
  // So that the next use fetches it again instead of failing the same way for ever.
  EXPECT_FALSE(fs::exists(folder("opus-mt-deep") / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(folder("opus-mt-deep") / "config.json"));
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

TEST_F(HostileTranslation, ATokenizerFileAboveItsBoundIsRefusedBeforeItIsRead) {
  std::string large = default_tokenizer();
  // Spaces are inserted before the final closing bracket until the file is exactly one byte over
  // the bound and still valid JSON. One byte over 64 MiB prints as "64.0 MiB".
  large.insert(large.size() - 1, std::string(tr::kMaxTokenizerFileSize + 1 - large.size(), ' '));
  install("opus-mt-large", "translation_encoder.onnx", large);
  const Answer answer = app->call("translate_load", Json{{"model", "opus-mt-large"}});
  EXPECT_EQ(answer.text, "tokenizer.json: 64.0 MiB, more than the 64 MiB a tokenizer may have");
  // The last character is the closing bracket, so this removes one padding space and brings the
  // file to exactly the bound, which loads and answers "null".
  large.erase(large.size() - 2, 1);
  install("opus-mt-large", "translation_encoder.onnx", large);
  EXPECT_EQ(app->call("translate_load", Json{{"model", "opus-mt-large"}}).text, "null") << "the bound itself is read";
}

// The model asks for 8 GiB on every run; the inference library's arena stops it at its bound.
TEST_F(HostileTranslation, AModelThatAsksForMoreMemoryThanTheBoundFailsWithAMessage) {
  // The failure comes from running the model, not from parsing it, which is why the encoder file
  // below is kept.
  install("opus-mt-greedy", "translation_encoder_8gib.onnx", default_tokenizer());
  const Answer answer = app->call("translate_texts", Json{{"model", "opus-mt-greedy"}, {"texts", {"a b"}}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.text, "the model asks for more memory than the 4 GiB a model may use");
  // A model the program cannot run is no damaged file: it stays.
  EXPECT_TRUE(fs::exists(folder("opus-mt-greedy") / "onnx/encoder_model_quantized.onnx"));
}

// The loop stops once the vocabulary holds kMaxVocabularySize + 1 entries, 1000001, which is
// refused. Dropping one entry leaves exactly the bound, which is accepted.
TEST(HostileTokenizer, AVocabularyPastTheBoundIsRefusedBeforeItIsBuilt) {
  Json document = Json::parse(default_tokenizer());
  document["normalizer"] = nullptr;
  Json& vocab = document["model"]["vocab"];
  while (vocab.size() <= tr::kMaxVocabularySize) vocab.push_back(Json::array({"x", -20.0}));
  auto built = tr::Tokenizer::from_json(document);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "tokenizer model: the vocabulary has 1000001 entries, more than the 1000000 a model may have");
  vocab.erase(vocab.size() - 1);
  EXPECT_TRUE(tr::Tokenizer::from_json(document)) << "the bound itself is accepted";
}

// The loop runs through kMaxVocabLines inclusive, giving one line too many. Only slot 3, the slot
// this message calls the vocabulary, is filled; the other files are empty because the count is
// refused first.
TEST(HostileManga, AVocabularyPastTheBoundIsRefusedBeforeAnythingIsBuilt) {
  velumora_lib::manga::MangaState state;
  std::string lines;
  for (std::size_t i = 0; i <= velumora_lib::manga::kMaxVocabLines; ++i) lines += "a\n";
  std::array<velumora_lib::Bytes, velumora_lib::manga::kMangaFileCount> files;
  files[3].assign(lines.begin(), lines.end());
  auto loaded = velumora_lib::manga::manga_load_engine(state, files);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "manga vocabulary: 1000001 lines, more than the 1000000 a vocabulary may have");
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

// ---- the page's command bodies ---------------------------------------------------------------------

TEST(HostileBody, LoneSurrogateEscapesBecomeReplacementCharacters) {
  const struct {
    const char* text;
    const char* repaired;
  } cases[] = {
      {R"(["a\ud800b"])", R"(["a\ufffdb"])"},                   // a high half alone
      {R"(["\uDC00"])", R"(["\ufffd"])"},                        // a low half alone
      {R"(["\ud83d\ude00"])", R"(["\ud83d\ude00"])"},          // a pair stays
      {R"(["\ud83d\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {R"(["\\ud800"])", R"(["\\ud800"])"},                    // an escaped backslash, then text
      {R"({"\ud800": "\n\u0041"})", R"({"\ufffd": "\n\u0041"})"},
      {R"(["\ud800)", R"(["\ufffd)"},                            // cut short: left to the reader
  };
  for (const auto& c : cases) EXPECT_EQ(velumora_lib::replace_lone_surrogate_escapes(c.text), c.repaired) << c.text;
}

// One half of a character in a page's text must not lose the whole call's arguments.
TEST(HostileBody, ABodyWithALoneSurrogateKeepsItsArguments) {
  // read_command_body repairs the text before parsing it, so the lone half arrives as U+FFFD, the
  // bytes EF BF BD, and the other arguments survive. A body nested too deep, or text that is not
  // JSON, reads as null instead of throwing.
  const Json body = velumora_lib::read_command_body(R"({"model": "opus-mt-en-de", "texts": ["ok", "half \ud800 of it"]})");
  ASSERT_TRUE(body.is_object()) << body.dump();
  EXPECT_EQ(body["model"], "opus-mt-en-de");
  EXPECT_EQ(body["texts"][1], "half \xEF\xBF\xBD of it");
  EXPECT_TRUE(velumora_lib::read_command_body("{\"path\": " + nested(kMillion) + "}").is_null());
  EXPECT_TRUE(velumora_lib::read_command_body("not json").is_null());
}

// The bound is 100 levels: 100 passes and 101 fails. Brackets inside a string, including one after
// an escaped quote, are not counted. Closers with no opener do not fail the check.
TEST(HostileBody, NestingIsCountedOutsideStringsOnly) {
  EXPECT_TRUE(velumora_lib::json_nesting_within(nested(100)));
  EXPECT_FALSE(velumora_lib::json_nesting_within(nested(101)));
  EXPECT_TRUE(velumora_lib::json_nesting_within("[\"" + std::string(500, '[') + "\\\"\"]"));
  EXPECT_TRUE(velumora_lib::json_nesting_within(std::string(500, ']')));
}

// Deep values show five levels and an ellipsis. Small values print compact. A 61-character string
// is cut to 60 characters plus an ellipsis. A 10000-element array stays under 140 bytes.
TEST(HostileBody, ExcerptsAreShortWhateverTheValue) {
  Json deep = Json::array();
  for (int i = 0; i < 1000; ++i) deep = Json::array({std::move(deep)});
  EXPECT_EQ(velumora_lib::json_excerpt(deep), "[[[[[\u2026]]]]]");
  EXPECT_EQ(velumora_lib::json_excerpt(Json::parse(R"([1, "a", {"k": null}])")), R"([1,"a",{"k":null}])");
  EXPECT_EQ(velumora_lib::json_excerpt(std::string(61, 'x')), "\"" + std::string(60, 'x') + "\u2026\"");
  EXPECT_LT(velumora_lib::json_excerpt(Json(std::vector<int>(10000, 7))).size(), 140u);
}

// ---- files too large for the page ----------------------------------------------------------------

TEST(HostileFiles, ReadFileRefusesAFileLargerThanThePageCanHoldBeforeReadingIt) {
  TempDir dir;
  const fs::path sparse = dir.path() / "huge.pdf";
  {
    // ftruncate sets the size without writing any data, so the test stays small while read_file
    // sees 4 GiB.
    int fd = ::open(sparse.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0);  // 4 GiB, no block of it on the disk
    ::close(fd);
  }
  auto app = TestApp::create();
  const Answer answer = app->call("read_file", Json{{"path", sparse.string()}});
  ASSERT_TRUE(answer.is_error());
  // The size in this message uses size_text's wording: an exact 4 GiB prints without a decimal.
  EXPECT_EQ(answer.text, "The file is 4 GiB; files larger than 2 GiB cannot be opened.");
}

// The limit is a maximum that is allowed: a 10-byte file is read with a limit of 10, and refused
// with EFBIG and a message when the limit is 9.
TEST(HostileFiles, TheSizeLimitIsInclusive) {
  TempDir dir;
  write_file(dir.path() / "ten.pdf", "0123456789");
  EXPECT_TRUE(velumora_lib::read_regular_file(dir.path() / "ten.pdf", 10));
  auto refused = velumora_lib::read_regular_file(dir.path() / "ten.pdf", 9);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_number, EFBIG);
  EXPECT_EQ(refused.error().text, "the file is 10 bytes, more than the 9 bytes that can be read");
}

// Below 1024 the size is given in bytes. Exact multiples print with no decimal. Anything else
// prints with one decimal, cut rather than rounded, so 5 GiB−1 reads 4.9 and 2 GiB+1 reads 2.0.
TEST(HostileFiles, SizesReadAsAReaderSaysThem) {
  const struct {
    std::uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"}, {1023, "1023 bytes"}, {1024, "1 KiB"}, {1536, "1.5 KiB"},
      {(std::uint64_t{2} << 30) + 1, "2.0 GiB"}, {std::uint64_t{4} << 30, "4 GiB"}, {(std::uint64_t{5} << 30) - 1, "4.9 GiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(velumora_lib::size_text(c.bytes), c.text) << c.bytes;
}

// ---- what one voice may make the program allocate --------------------------------------------------

TEST(HostileVoice, IdsAreCountedWithoutBuildingThem) {
  // For "aab": 1 for ^, 1000 for the pad, then 1+1000 for each 'a', then 1 for $, giving 3004. 'b'
  // is not in the map and adds nothing.
  velumora_lib::tts::PhonemeIdMap map{{U'^', {1}}, {U'_', std::vector<std::int64_t>(1000, 0)}, {U'$', {2}}, {U'a', {14}}};
  EXPECT_EQ(velumora_lib::tts::phoneme_id_count(map, "aab"), 1u + 1000 + 2 * (1 + 1000) + 1);
  EXPECT_EQ(velumora_lib::tts::phoneme_id_count(map, "aab"), velumora_lib::tts::phoneme_ids(map, "aab").size());
  // With an empty map nothing is counted, not even the start and end markers.
  EXPECT_EQ(velumora_lib::tts::phoneme_id_count({}, "aab"), 0u);
}

// The voice is served by a local server named through the environment, and proxies are cleared so
// requests reach it. With 2000 phonemes the count is 1 + 1000000 + 2000 × 1000001 + 1 =
// 2001002002, checked against the 100000 bound before any id is built.
TEST(HostileVoice, APadOfAMillionIdsIsRefusedBeforeTheIdsAreMade) {
  HttpServer server;
  EnvGuard proxies = velumora_test::no_proxies();
  EnvGuard base{{"VELUMORA_PIPER_VOICE_BASE_URL", server.url("/voices/").c_str()}};
  auto app = TestApp::create();
  const std::string voice = "en/en_US/pad/low/en_US-pad-low";
  Json config = {{"phoneme_id_map", {{"^", {1}}, {"$", {2}}, {"a", {14}}, {"_", std::vector<int>(kMillion, 0)}}}};
  server.route("/voices/" + voice + ".onnx", HttpReply::with_body(tiny_model("piper_echo.onnx")));
  server.route("/voices/" + voice + ".onnx.json", HttpReply::with_body(config.dump()));
  const Answer answer =
      app->call("piper_speak", Json{{"path", voice}, {"phonemes", std::string(2000, 'a')}, {"speed", 1.0}, {"speaker", nullptr}});
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.text, "voice: the phonemes make 2001002002 model ids, more than the 100000 one chunk may have");
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

// ---- downloads -----------------------------------------------------------------------------------

class HostileHub : public ::testing::Test {
 protected:
  HttpServer server{std::chrono::seconds(30)};
  EnvGuard proxies = velumora_test::no_proxies();
  std::shared_ptr<TestApp> app = TestApp::create();
  // The path where fetched voice files are written; each download test checks that nothing is left
  // there after a failure.
  fs::path target() const { return app->data_path / "Models" / "Piper" / "voice.onnx"; }
};

// One byte every half second would take 100 seconds for the whole body. With a one-second stall
// option the fetch fails as "too slow" and leaves no file at the target.
TEST_F(HostileHub, ABodyThatTricklesFailsAtTheStallLimit) {
  HttpReply slow = HttpReply::with_body(std::string(200, 'x'));
  slow.piece = 1;
  slow.pause = std::chrono::milliseconds(500);
  server.route("/voice.onnx", slow);
  auto bytes = velumora_lib::fetch_model_file(*app, server.url("/voice.onnx"), target(), {.stall = std::chrono::seconds(1)});
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("network: ")) << bytes.error();
  EXPECT_NE(bytes.error().find("too slow"), std::string::npos) << bytes.error();
  EXPECT_FALSE(fs::exists(target()));
}

// A listener that never accepts: the system completes the TCP handshake, nobody answers the TLS one.
class SilentListener {
 public:
  SilentListener() {
    // The address is zeroed, so the port is 0 and the kernel picks one; getsockname then reads the
    // port it chose. The backlog of 4 lets the kernel complete connections that are never
    // accepted.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      ADD_FAILURE() << "no listening socket";
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  // The https scheme makes the client start a TLS handshake, which this listener never answers.
  std::string url(std::string_view path) const { return "https://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(HostileHub, AHandshakeNeverAnsweredFailsAtTheConnectLimit) {
  SilentListener silent;
  // The 500 ms connect limit covers the handshake, so the fetch ends with a network error that
  // mentions a timeout.
  auto bytes = velumora_lib::fetch_model_file(*app, silent.url("/voice.onnx"), target(), {.connect = std::chrono::milliseconds(500)});
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("network: ")) << bytes.error();
  EXPECT_NE(bytes.error().find("timeout"), std::string::npos) << bytes.error();
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(HostileHub, ABodyShorterThanItsAnnouncedLengthIsAFailedDownload) {
  // The reply stops after 400 of its 1000 bytes. The fetch must report a network error and leave
  // no target file.
  HttpReply cut = HttpReply::with_body(std::string(1000, 'x'));
  cut.cut_after = 400;
  server.route("/voice.onnx", cut);
  auto bytes = velumora_lib::fetch_model_file(*app, server.url("/voice.onnx"), target());
  ASSERT_FALSE(bytes);
  EXPECT_TRUE(bytes.error().starts_with("network: ")) << bytes.error();
  EXPECT_FALSE(fs::exists(target()));
}

// A hub that announces less than the file sends a truncated model; the load that cannot parse it
// removes it, and the next use fetches it again.
TEST_F(HostileHub, ATruncatedModelFileIsFetchedAgainByTheNextUse) {
  EnvGuard base{{"VELUMORA_TRANSLATION_MODEL_BASE_URL", server.url("/hub/").c_str()}};
  const std::string model = "opus-mt-cut";
  // When a length is announced, the reply is sent until the connection closes, with its own
  // Content-Length header. A client that trusts the header then keeps only that many bytes.
  auto route = [&](std::string_view file, const std::string& body, std::optional<std::size_t> announced = std::nullopt) {
    HttpReply reply = HttpReply::with_body(body);
    if (announced) {
      reply.framing = HttpReply::Framing::UntilClose;
      reply.headers.emplace_back("Content-Length", std::to_string(*announced));
    }
    server.route("/hub/" + model + "/resolve/main/" + std::string(file), reply);
  };
  const std::string config = read_text(kTranslationFixtures / "config.json");
  route("onnx/encoder_model_quantized.onnx", tiny_model("translation_encoder.onnx"));
  route("onnx/decoder_model_merged_quantized.onnx", tiny_model("translation_decoder_copy.onnx"));
  route("tokenizer.json", default_tokenizer());
  // Half of config.json is announced, so the model arrives truncated and its JSON no longer
  // parses.
  route("config.json", config, config.size() / 2);
  const Answer first = app->call("translate_load", Json{{"model", model}});
  ASSERT_TRUE(first.is_error());
  EXPECT_TRUE(first.text.starts_with("config.json: parse error")) << first.text;
  EXPECT_FALSE(fs::exists(app->data_path / "Models" / "Translation" / model / "config.json"));

  // Routing the same path again replaces the earlier reply. The second load fetches the whole
  // config.json again and succeeds.
  route("config.json", config);
  const Answer second = app->call("translate_load", Json{{"model", model}});
  EXPECT_EQ(second.text, "null");
}

// Setup removes the dot-prefixed .tmp files left by interrupted downloads. It keeps finished
// files, and .tmp names without a leading dot.
TEST(HostileStart, DownloadsAQuitInterruptedAreRemovedAtTheNextStart) {
  auto app = TestApp::create();
  const fs::path models = app->data_path / "Models";
  write_file(models / "Translation/opus-mt-x/onnx/.encoder_model_quantized.onnx.tmp", "half");
  write_file(models / "Piper/en/en_US/a/low/.en_US-a-low.onnx.tmp", "half");
  write_file(models / "Piper/en/en_US/a/low/en_US-a-low.onnx", "whole");
  write_file(models / "Manga/notes.tmp", "not ours: no leading dot");
  // A download under way (in this process or another) holds its file and keeps it.
  velumora_lib::StreamedAtomicWrite live(models / "Manga/detector.onnx");
  // This write stays open across setup, so its .detector.onnx.tmp must survive. commit then puts
  // "abc" at the final name.
  ASSERT_TRUE(live.append(std::as_bytes(std::span("abc", 3))));

  ASSERT_TRUE(velumora_lib::setup_app(*app, {}));
  EXPECT_FALSE(fs::exists(models / "Translation/opus-mt-x/onnx/.encoder_model_quantized.onnx.tmp"));
  EXPECT_FALSE(fs::exists(models / "Piper/en/en_US/a/low/.en_US-a-low.onnx.tmp"));
  EXPECT_TRUE(fs::exists(models / "Piper/en/en_US/a/low/en_US-a-low.onnx"));
  EXPECT_TRUE(fs::exists(models / "Manga/notes.tmp"));
  EXPECT_TRUE(fs::exists(models / "Manga/.detector.onnx.tmp"));
  ASSERT_TRUE(live.commit());
  EXPECT_EQ(read_text(models / "Manga/detector.onnx"), "abc");
}

// ---- folders that are files, names that are not text ------------------------------------------------

TEST(HostileStart, ACoversFileTurnsCoversOffAndTheRestWorks) {
  // With Covers as a file, the store commands still work, while both cover commands answer with
  // the same "covers are off" text. Setup tells the reader exactly once.
  auto app = TestApp::create();
  write_file(app->data_path / "Covers", "a file");
  EXPECT_EQ(app->call("store_write", Json{{"name", "history.json"}, {"contents", "[]"}}).text, "null");
  EXPECT_EQ(velumora_test::answer_json(app->call("store_read", Json{{"name", "history.json"}})), "[]");
  const std::string off = "covers are off: \u201c" + (app->data_path / "Covers").string() + "\u201d is a file, not a folder";
  EXPECT_EQ(app->call("cover_read", Json{{"id", "A"}}).text, off);
  EXPECT_EQ(app->call("cover_write", velumora_lib::Bytes{1, 2}, velumora_lib::Headers({{std::string("x-id"), std::string("A")}})).text, off);
  ASSERT_TRUE(velumora_lib::setup_app(*app, {}));
  ASSERT_EQ(app->told().size(), 1u);
  EXPECT_EQ(app->told()[0],
            "Covers are off: \u201c" + (app->data_path / "Covers").string() +
                "\u201d is a file, not a folder. Library entries show no cover until it is moved away and Velumora is started "
                "again.");
}

TEST(HostileStart, ACommandLineNameThatIsNotTextIsNamedToTheReader) {
  TempDir dir;
  // 0xE9 on its own is not valid UTF-8. The notice shows that byte as U+FFFD and says nothing of
  // the second name, which does not exist.
  const std::string latin1 = (dir.path() / "caf\xE9.pdf").string();
  write_file(latin1, "%PDF-1.4\n");
  const std::string missing = (dir.path() / "gon\xE9.pdf").string();
  auto app = TestApp::create();
  EXPECT_EQ(velumora_lib::start_notice(*app, {latin1, missing}),
            "\u201c" "caf\uFFFD.pdf\u201d cannot be opened: its name is not UTF-8 text. Rename the file and open it again.");
  ASSERT_TRUE(velumora_lib::setup_app(*app, {latin1}));
  EXPECT_EQ(app->told().size(), 1u);
  // The same name handed over to the running program (a second launch's command line).
  velumora_lib::on_run_event(*app, velumora_lib::OpenedEvent{{latin1}});
  ASSERT_EQ(app->told().size(), 2u);
  EXPECT_EQ(app->told()[1], app->told()[0]);
}

// A file in the folder's place and a link to a missing target each get their own message naming
// the path, and the link's message also names its target.
TEST(HostileStart, ABooksFolderThatIsAFileOrADanglingLinkIsNamed) {
  auto app = TestApp::create();
  const fs::path folder = app->documents_root / "Velumora";
  fs::create_directories(app->documents_root);
  auto write_book = [&] {
    return app->call("write_book", velumora_lib::Bytes{'%', 'P'}, velumora_lib::Headers({{std::string("x-name"), std::string("Book")}})).text;
  };
  write_file(folder, "a file");
  EXPECT_EQ(write_book(), "The book cannot be saved: \u201c" + folder.string() + "\u201d is a file, not a folder.");
  fs::remove(folder);
  fs::create_symlink(app->documents_root / "gone", folder);
  EXPECT_EQ(write_book(), "The book cannot be saved: \u201c" + folder.string() + "\u201d is a link to \u201c" +
                              (app->documents_root / "gone").string() + "\u201d, which does not exist.");
}

}  // namespace
