// The manga engine and the three manga commands through the dispatcher: the model files' table,
// fetch order and reuse, the vocabulary, damaged files, the request readers, and the answers,
// with the tiny manga models served by a loopback server standing in for the hub.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "manga/manga_engine.hpp"
#include "manga/manga_state.hpp"
#include "models/model_activity.hpp"
#include "support/env_guard.hpp"
#include "support/http_server.hpp"
#include "support/manga_fixtures.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::Answer;
using velumora_lib::Bytes;
using velumora_lib::Headers;
using velumora_lib::Json;
using namespace velumora_lib::manga;
using velumora_test::EnvGuard;
using velumora_test::GrayPage;
using velumora_test::HttpReply;
using velumora_test::HttpServer;
using velumora_test::TestApp;

// Unset variables must give the built-in default address for each of the four table entries, in
// table order.
TEST(MangaFiles, TableAndAddresses) {
  EnvGuard defaults{{"VELUMORA_MANGA_DETECTOR_BASE_URL", nullptr},
                    {"VELUMORA_MANGA_RECOGNIZER_BASE_URL", nullptr},
                    {"VELUMORA_MANGA_VOCAB_BASE_URL", nullptr}};
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ch_PP-OCRv4_det_infer.onnx", "https://huggingface.co/SWHL/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_det_infer.onnx"},
      {"manga-ocr-encoder.onnx",
       "https://huggingface.co/l0wgear/manga-ocr-base-ONNX/resolve/main/onnx/encoder_model_quantized.onnx"},
      {"manga-ocr-decoder.onnx",
       "https://huggingface.co/l0wgear/manga-ocr-base-ONNX/resolve/main/onnx/decoder_model_quantized.onnx"},
      {"manga-ocr-vocab.txt", "https://huggingface.co/kha-white/manga-ocr-base/resolve/main/vocab.txt"},
  };
  ASSERT_EQ(kMangaModelFiles.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(kMangaModelFiles[i].local_name, expected[i].first);
    EXPECT_EQ(manga_file_address(kMangaModelFiles[i]), expected[i].second);
  }
  // An override replaces the whole default prefix, and the file's hub path is appended after the
  // trailing slash. Index 2 confirms that the decoder shares the recognizer base with the encoder.
  EnvGuard moved{{"VELUMORA_MANGA_DETECTOR_BASE_URL", "https://a.test/d/"},
                 {"VELUMORA_MANGA_RECOGNIZER_BASE_URL", "https://a.test/r/"},
                 {"VELUMORA_MANGA_VOCAB_BASE_URL", "https://a.test/v/"}};
  EXPECT_EQ(manga_file_address(kMangaModelFiles[0]), "https://a.test/d/RapidOCR/resolve/main/PP-OCRv4/ch_PP-OCRv4_det_infer.onnx");
  EXPECT_EQ(manga_file_address(kMangaModelFiles[2]),
            "https://a.test/r/manga-ocr-base-ONNX/resolve/main/onnx/decoder_model_quantized.onnx");
  EXPECT_EQ(manga_file_address(kMangaModelFiles[3]), "https://a.test/v/manga-ocr-base/resolve/main/vocab.txt");
}

TEST(MangaVocabulary, LinesOfUtf8) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  };
  // A CR is removed only when it comes directly before LF. A final line without a newline is still
  // returned, and empty input gives no lines. The last two cases show that bytes which are not
  // valid UTF-8 come back changed in the line rather than dropped.
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\nb", {"a", "b"}},
      {"a\r", {"a\r"}},  // no line end: the CR stays
      {"a\r\r\n", {"a\r"}},
      {"a\rb\n", {"a\rb"}},
      {"\n", {""}},
      {"\n\n", {"", ""}},
      {"[PAD]\n\xff\xfe\n\xe3\x81\x82\n", {"[PAD]", "\xef\xbf\xbd\xef\xbf\xbd", "\xe3\x81\x82"}},
      {"\xe3\x81\n", {"\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_vocab(velumora_test::as_bytes(c.bytes)), c.lines) << c.bytes;
}

class MangaCommands : public ::testing::Test {
 protected:
  // Declared first because the base-address guards below read its URL. Members are built in
  // declaration order.
  HttpServer server;
  EnvGuard proxies = velumora_test::no_proxies();
  EnvGuard bases{{"VELUMORA_MANGA_DETECTOR_BASE_URL", server.url("/det/").c_str()},
                 {"VELUMORA_MANGA_RECOGNIZER_BASE_URL", server.url("/rec/").c_str()},
                 {"VELUMORA_MANGA_VOCAB_BASE_URL", server.url("/voc/").c_str()}};
  // Created after the proxy and base-address guards are in place, so the app runs with those
  // settings.
  std::shared_ptr<TestApp> app = TestApp::create();
  // The bodies are indexed like kMangaModelFiles: detector, encoder, decoder, vocabulary.
  std::vector<std::string> bodies = {velumora_test::tiny_model_bytes("manga_detector_invert.onnx"),
                                     velumora_test::tiny_model_bytes("manga_encoder_mean.onnx"),
                                     velumora_test::tiny_model_bytes("manga_decoder_markov.onnx"),
                                     velumora_test::tiny_manga_vocab()};

  // Every test must leave no model activity open, whether its commands succeeded or failed.
  void TearDown() override { EXPECT_EQ(velumora_lib::open_model_activities(), 0u); }

  static std::string hub_path(std::size_t i) {
    // The encoder and decoder both sit under the recognizer base, so the second and third entries
    // share one prefix.
    static const char* kBases[] = {"/det/", "/rec/", "/rec/", "/voc/"};
    return kBases[i] + std::string(kMangaModelFiles[i].hub_path);
  }
  void serve(std::size_t i, const std::string& body) { server.route(hub_path(i), HttpReply::with_body(body)); }
  void serve_all() {
    for (std::size_t i = 0; i < bodies.size(); ++i) serve(i, bodies[i]);
  }
  fs::path dir() const { return app->data_path / "Models" / "Manga"; }
  fs::path file(std::size_t i) const { return dir() / kMangaModelFiles[i].local_name; }
  void put(std::size_t i) const {
    fs::create_directories(dir());
    std::ofstream(file(i), std::ios::binary) << bodies[i];
  }
  // Maps each request the server saw back to its table index in arrival order. Repeats are kept,
  // and paths outside the table are skipped.
  std::vector<std::size_t> fetched() const {
    std::vector<std::size_t> out;
    for (const auto& target : server.requests())
      for (std::size_t i = 0; i < kMangaModelFiles.size(); ++i)
        if (target == hub_path(i)) out.push_back(i);
    return out;
  }
  // Reads the engine under the state's mutex, because commands fill it while holding the same
  // lock.
  bool loaded() const {
    auto& state = app->managed_state<MangaState>();
    std::lock_guard lock(state.mutex);
    return state.engine.has_value();
  }

  // Builds the width and height headers every image command needs, plus any extra headers such as
  // x-frames.
  static Headers size_headers(std::size_t w, std::size_t h, std::vector<std::pair<std::string, std::string>> more = {}) {
    Headers headers;
    headers.add("x-width", std::to_string(w));
    headers.add("x-height", std::to_string(h));
    for (auto& [name, value] : more) headers.add(name, value);
    return headers;
  }
  Answer detect(const GrayPage& page) { return app->call("manga_detect", page.pixels, size_headers(page.width, page.height)); }
  Answer read(const GrayPage& page, const std::string& frames) {
    return app->call("manga_read", page.pixels, size_headers(page.width, page.height, {{"x-frames", frames}}));
  }
  Answer installed() { return app->call("manga_installed", Json::object()); }
};

TEST_F(MangaCommands, FirstRequestFetchesTheFilesInTableOrderAndLoadsOnce) {
  serve_all();
  EXPECT_EQ(installed().text, "false");
  GrayPage page(1536, 256);
  // The expected box reaches 15 pixels past the filled rectangle on every side: 100..400 by 50..70
  // becomes x 85, width 330, y 35, height 50.
  page.fill(100, 50, 400, 70, 0);
  const Answer first = detect(page);
  ASSERT_EQ(first.kind, Answer::Kind::Json) << first.text;
  EXPECT_EQ(first.text, R"([{"x":85,"y":35,"w":330,"h":50,"vertical":false,"charSize":50,"lines":[[85,35,330,50]],"pieces":[]}])");
  EXPECT_EQ(fetched(), (std::vector<std::size_t>{0, 1, 2, 3}));
  std::vector<std::string> progress;
  // Progress events name each file by the last segment of its hub path, not by its local name, as
  // the expected list shows.
  for (const auto& event : app->events())
    if (event.name == "model-progress") progress.push_back(event.payload["file"]);
  EXPECT_EQ(progress, (std::vector<std::string>{"ch_PP-OCRv4_det_infer.onnx", "encoder_model_quantized.onnx",
                                                "decoder_model_quantized.onnx", "vocab.txt"}));
  EXPECT_EQ(installed().text, "true");

  // Later requests must reuse this same detector session, so the engine is loaded only once and no
  // file is fetched again.
  const OrtSession* detector = app->managed_state<MangaState>().engine->detector.get();
  EXPECT_EQ(detect(GrayPage(8, 8)).text, "[]");
  EXPECT_EQ(read(GrayPage(8, 8), "[]").text, "[]");
  EXPECT_EQ(fetched().size(), 4u);
  EXPECT_EQ(app->managed_state<MangaState>().engine->detector.get(), detector);
}

TEST_F(MangaCommands, FilesOnDiskLoadWithoutNetworkOrEvents) {
  // All four files are written straight into the models folder, so loading needs neither the
  // server nor progress events.
  for (std::size_t i = 0; i < 4; ++i) put(i);
  EXPECT_EQ(detect(GrayPage(8, 8)).text, "[]");
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(app->events().empty());
  EXPECT_TRUE(loaded());
}

TEST_F(MangaCommands, OnlyTheMissingVocabularyIsDownloaded) {
  // Only the vocabulary is missing, so only its hub path may be requested.
  for (std::size_t i = 0; i < 3; ++i) put(i);
  EXPECT_EQ(installed().text, "false");
  serve_all();
  EXPECT_EQ(read(GrayPage(8, 8), "[]").text, "[]");
  EXPECT_EQ(fetched(), std::vector<std::size_t>{3});
  EXPECT_EQ(installed().text, "true");
}

TEST_F(MangaCommands, InstalledLooksForFourRegularFiles) {
  EXPECT_EQ(installed().text, "false");
  for (std::size_t i = 0; i < 3; ++i) put(i);
  // A directory with the vocabulary's name does not count as installed. A symlink to a regular
  // file does.
  fs::create_directories(file(3));  // a folder by the vocabulary's name
  EXPECT_EQ(installed().text, "false");
  fs::remove(file(3));
  std::ofstream(dir() / "elsewhere.txt") << "x";
  fs::create_symlink(dir() / "elsewhere.txt", file(3));
  EXPECT_EQ(installed().text, "true");
  // The installed command ignores its body, and answering it neither loads the engine nor fetches
  // anything.
  EXPECT_EQ(app->call("manga_installed", Bytes{1, 2, 3}).text, "true");  // any body
  EXPECT_FALSE(loaded());
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MangaCommands, DataFolderErrorsAreAnswered) {
  // Every command answers with the data folder's error text as it stands, before any other work.
  app->data_path_error = "no data folder here";
  for (const Answer& answer : {installed(), detect(GrayPage(2, 2)), read(GrayPage(2, 2), "[]")}) {
    ASSERT_TRUE(answer.is_error());
    EXPECT_EQ(answer.text, "no data folder here");
  }
}

TEST_F(MangaCommands, AModelFileNoSessionCanBeMadeFromIsDeletedAndFetchedAgain) {
  const std::string html = "<!DOCTYPE html><html><body>Sign in to continue</body></html>";
  struct Case {
    std::size_t file;
    std::string body;
  };
  const Case cases[] = {
      {0, html},
      {1, bodies[1].substr(0, bodies[1].size() / 2)},
      {2, html},
      {2, ""},
      {0, velumora_test::tiny_model_bytes("manga_detector_type_error.onnx")},  // not a valid graph
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "file " << c.file << ", " << c.body.size() << " bytes");
    // A fresh app per case starts with an empty data folder and no loaded engine. Routing the
    // damaged body after serve_all overrides the good one for that file only.
    app = TestApp::create();
    serve_all();
    serve(c.file, c.body);
    const Answer failed = detect(GrayPage(8, 8));
    ASSERT_TRUE(failed.is_error());
    EXPECT_FALSE(failed.text.empty());
    // The failure comes from building a session from the bytes, not from fetching them.
    EXPECT_FALSE(failed.text.starts_with("network")) << failed.text;
    EXPECT_FALSE(loaded());
    // Only the file whose session failed is deleted. The other three files stay on disk.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(fs::exists(file(i)), i != c.file) << "file " << i;

    // With the good body served again, the retry must download just the deleted file.
    serve(c.file, bodies[c.file]);
    const std::size_t before = server.requests().size();
    EXPECT_EQ(detect(GrayPage(8, 8)).text, "[]");
    const std::vector<std::string> seen = server.requests();
    EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
              std::vector<std::string>{hub_path(c.file)});
    EXPECT_TRUE(loaded());
  }
}

// Deleting such a file would download it again on every request and fail the same way each time.
TEST_F(MangaCommands, AValidModelNoSessionCanBeBuiltFromHereIsKept) {
  const char* cases[] = {
      "manga_detector_unknown_op.onnx",  // an operator of a domain the runtime does not have
      "manga_detector_no_kernel.onnx",   // an operator without a kernel for its element type
  };
  for (const char* model : cases) {
    SCOPED_TRACE(model);
    app = TestApp::create();
    serve_all();
    serve(0, velumora_test::tiny_model_bytes(model));
    const Answer failed = detect(GrayPage(8, 8));
    ASSERT_TRUE(failed.is_error());
    EXPECT_FALSE(failed.text.empty());
    EXPECT_FALSE(loaded());
    // A model the runtime cannot build here stays on disk, so none of the four files is deleted.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(file(i))) << "file " << i;

    const std::size_t before = server.requests().size();
    // The retry answers with the same error from the kept file and sends no new request.
    const Answer again = detect(GrayPage(8, 8));
    EXPECT_EQ(again.text, failed.text);
    EXPECT_EQ(server.requests().size(), before);
    std::ifstream kept(file(0), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), velumora_test::tiny_model_bytes(model));
  }
}

TEST_F(MangaCommands, TheFirstDownloadFailureEndsTheRequest) {
  // The encoder, at index 1, has no route, so the server answers it with 404.
  serve(0, bodies[0]);
  serve(2, bodies[2]);
  serve(3, bodies[3]);
  const Answer answer = read(GrayPage(8, 8), "[[0,0,4,4]]");
  ASSERT_TRUE(answer.is_error());
  EXPECT_EQ(answer.text, "http 404");
  // Fetching stops at the first failure: the detector is kept, the encoder is not written, and the
  // decoder and vocabulary are never requested.
  EXPECT_EQ(fetched(), (std::vector<std::size_t>{0, 1}));
  EXPECT_TRUE(fs::exists(file(0)));
  EXPECT_FALSE(fs::exists(file(1)));
  EXPECT_FALSE(loaded());
}

TEST_F(MangaCommands, RequestsAreReadBeforeAnythingIsFetched) {
  const Bytes four(4, 255);
  struct Case {
    const char* command;
    velumora_lib::Body body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* error;
  };
  // An image is invalid when its byte count is not width times height, for example 4 bytes against
  // 2 by 3. A frames value with a control byte is answered as if the header were missing. A
  // coordinate of 1e39 does not fit a 32-bit float.
  const Case cases[] = {
      {"manga_detect", Json::object(), {{"x-width", "2"}, {"x-height", "2"}}, "expected binary body"},
      {"manga_detect", four, {{"x-height", "2"}}, "missing header x-width"},
      {"manga_detect", four, {{"x-width", "2"}, {"x-height", "3"}}, "invalid image"},
      {"manga_read", Json::object(), {{"x-width", "2"}, {"x-height", "2"}, {"x-frames", "[]"}}, "expected binary body"},
      {"manga_read", four, {{"x-width", "2"}, {"x-height", "x"}, {"x-frames", "[]"}}, "invalid digit found in string"},
      {"manga_read", Bytes(3, 0), {{"x-width", "2"}, {"x-height", "2"}}, "invalid image"},
      {"manga_read", four, {{"x-width", "2"}, {"x-height", "2"}}, "missing header x-frames"},
      {"manga_read", four, {{"x-width", "2"}, {"x-height", "2"}, {"x-frames", "[[0,0,1,1]]\x01"}}, "missing header x-frames"},
      {"manga_read", four, {{"x-width", "2"}, {"x-height", "2"}, {"x-frames", "[[0,\"a\"]]"}},
       "invalid type: string \"a\", expected f32"},
      {"manga_read", four, {{"x-width", "2"}, {"x-height", "2"}, {"x-frames", "[[1e39, 0, -1e39, 10]]"}},
       "invalid frame 0: its numbers must be finite 32-bit floats"},
  };
  serve_all();
  for (const auto& c : cases) {
    Headers headers;
    for (const auto& [name, value] : c.headers) headers.add(name, value);
    const Answer answer = app->call(c.command, c.body, headers);
    ASSERT_TRUE(answer.is_error()) << c.command << " " << c.error;
    EXPECT_EQ(answer.text, c.error);
  }
  // All the files are served, yet none is requested and nothing is loaded, because every request
  // fails while it is being read.
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(loaded());
}

TEST_F(MangaCommands, ReadAnswersTextAndConfidenceInFrameOrder) {
  serve_all();
  // patches of grey 153 (start token 17: nothing may follow, confidence not a number) and 0 (token 5)
  GrayPage page(80, 40);
  page.fill(0, 0, 40, 40, 153).fill(40, 0, 80, 40, 0);
  // Answers follow frame order, not position. The first frame lies in the dark right half and the
  // second in the grey left half. Frames may have four or five numbers.
  const Answer answer = read(page, "[[45,5,30,30,0],[5,5,30,30,0],[50,10,20,20]]");
  ASSERT_EQ(answer.kind, Answer::Kind::Json) << answer.text;
  EXPECT_EQ(answer.text,
            R"([{"text":"a","confidence":1},{"text":"m","confidence":null},{"text":"a","confidence":1}])");
}

}  // namespace
