// Text recognition: the frames header, crops, the greedy choice with its ban, the text clean-up,
// and the whole job on the synthetic recognizer. Its encoder averages the crop, and its Markov
// decoder starts each frame with the token nearest 5 + 20 g / 255 for a crop of grey g, then
// follows the rows of MARKOV_TABLE (tests/fixtures/manga_models.py); the vocabulary spells ids
// 5..25 as "a".."u".
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "manga/text_recognition.hpp"
#include "models/model_activity.hpp"
#include "support/manga_fixtures.hpp"

namespace {

using namespace velumora_lib::manga;
using velumora_test::GrayPage;

const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// ---- frames -------------------------------------------------------------------------------------

TEST(ReadFrames, NumbersPadsAndErrors) {
  struct Case {
    const char* text;
    std::vector<std::vector<float>> frames;  // x, y, w, h, pad
  };
  const Case cases[] = {
      {"[]", {}},
      {"[[1,2,3,4]]", {{1, 2, 3, 4, 0.1f * 4 + 2}}},
      {"[[1,2,3,4,0]]", {{1, 2, 3, 4, 0}}},
      {"[[1,2]]", {{1, 2, 0, 0, 2}}},
      {"[[]]", {{0, 0, 0, 0, 2}}},
      {" [[1.5,2,30,4,7,8,9e99]] ", {{1.5f, 2, 30, 4, 7}}},
      {"[[0,0,10,20],[5,5,5,5,1]]", {{0, 0, 10, 20, 4}, {5, 5, 5, 5, 1}}},
  };
  for (const auto& c : cases) {
    auto frames = parse_read_frames(c.text);
    ASSERT_TRUE(frames) << c.text << ": " << frames.error();
    ASSERT_EQ(frames->size(), c.frames.size()) << c.text;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      const ReadFrame& f = (*frames)[i];
      EXPECT_EQ((std::vector<float>{f.x, f.y, f.w, f.h, f.pad}), c.frames[i]) << c.text;
    }
  }
  struct Failure {
    const char* text;
    const char* error;
  };
  const Failure failures[] = {
      {"[1]", "invalid type: integer `1`, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {"[[1,\"2\"]]", "invalid type: string \"2\", expected f32"},
      {"[[1,null]]", "invalid type: null, expected f32"},
      {"[[1e39, 0, -1e39, 10]]", "invalid frame 0: its numbers must be finite 32-bit floats"},
      {"[[0,0,1,1],[0,0,1,1,1e39]]", "invalid frame 1: its numbers must be finite 32-bit floats"},
  };
  for (const auto& f : failures) {
    auto frames = parse_read_frames(f.text);
    ASSERT_FALSE(frames) << f.text;
    EXPECT_EQ(frames.error(), f.error) << f.text;
  }
  for (const char* text : {"", "[[1]] x", "[[1,]]", "nan"}) {
    auto frames = parse_read_frames(text);
    ASSERT_FALSE(frames) << text;
    EXPECT_TRUE(frames.error().starts_with("parse error at line 1")) << frames.error();
  }
}

TEST(ReadFrames, CropsAreCutAtThePageAndAtLeastOnePixel) {
  struct Case {
    const char* what;
    ReadFrame frame;
    std::vector<float> rect;
  };
  const Case cases[] = {
      {"the default margin", {20, 30, 10, 20, 0.1f * 20 + 2}, {16, 26, 18, 24}},
      {"exactly", {20, 30, 10, 20, 0}, {20, 30, 10, 20}},
      {"beyond the page", {90, -5, 30, 20, 1}, {89, 0, 11, 16}},
      {"zero size without margin", {40, 40, 0, 0, 0}, {40, 40, 1, 1}},
      {"negative size", {40, 40, -10, -10, 0}, {40, 40, 1, 1}},
      {"huge numbers", {3e38f, 3e38f, 3e38f, 3e38f, 0}, {3e38f, 3e38f, 1, 1}},
  };
  for (const auto& c : cases) {
    const PixelRect r = frame_crop_rect(c.frame, 100, 50);
    EXPECT_EQ((std::vector<float>{r.x0, r.y0, r.w, r.h}), c.rect) << c.what;
  }
}

// ---- choosing tokens ----------------------------------------------------------------------------

TEST(Decoding, ThreeTokenRunsAreNotRepeated) {
  struct Case {
    std::vector<std::int64_t> sequence;
    std::vector<std::int64_t> banned;
  };
  const Case cases[] = {
      {{2, 10, 11, 12, 10, 11}, {12}},
      {{2, 10}, {}},
      {{2, 10, 11}, {}},
      {{2, 5, 5, 5}, {5}},
      {{2, 7, 8, 9, 7, 8, 4, 7, 8}, {9, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(banned_next_ids(c.sequence), c.banned);
}

TEST(Decoding, GreedyChoiceWithItsProbability) {
  const float e = std::exp(1.0f);
  struct Case {
    const char* what;
    std::vector<float> scores;
    std::vector<std::int64_t> banned;
    std::int64_t id;
    float probability;
  };
  const Case cases[] = {
      {"the highest", {0, 0, 1, 0, 0}, {}, 2, e / (e + 4)},
      {"id 0 is never chosen", {5, 1, 0, 0}, {}, 1, std::exp(1.0f - 5) / (1 + std::exp(-4.0f) + 2 * std::exp(-5.0f))},
      {"ties go to the lowest id", {-kInf, 2, 2, -kInf}, {}, 1, 0.5f},
      {"the end id by its own score", {-kInf, -kInf, -kInf, 0}, {}, 3, 1},
      {"a banned id is passed over", {-kInf, 3, 1, -kInf}, {1}, 2, std::exp(-2.0f) / (1 + std::exp(-2.0f))},
      // nothing to choose: the end id with score -inf and M = 0
      {"all banned", {-kInf, 0, 0, -kInf}, {1, 2}, 3, 0},
      {"all -inf", {-kInf, -kInf, -kInf, -kInf}, {}, 3, kNaN},
      {"no scores", {}, {}, 3, kNaN},
  };
  for (const auto& c : cases) {
    const TokenChoice choice = choose_next_token(c.scores, c.banned);
    EXPECT_EQ(choice.id, c.id) << c.what;
    if (std::isnan(c.probability)) {
      EXPECT_TRUE(std::isnan(choice.probability)) << c.what;
    } else {
      EXPECT_NEAR(choice.probability, c.probability, 1e-6f) << c.what;
    }
  }
}

// ---- texts --------------------------------------------------------------------------------------

TEST(ReadText, CleanUp) {
  struct Case {
    const char* raw;
    const char* clean;
  };
  const Case cases[] = {
      {".あ", "あ"},
      {"あ.い", "あ・い"},
      {"あ・い", "あ・い"},
      {"あ・・・", "あ..."},
      {"…", "..."},
      {"あ…い", "あ...い"},
      {"..あ", "..あ"},
      {"あ.・.", "あ..."},
      {"。", "。"},
      {"ａ！．", "ａ！．"},  // no width conversion
      {"あ い\tう\u3000え\nお", "あいうえお"},
      {"あ . い", "あ・い"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_read_text(c.raw), c.clean) << c.raw;
  EXPECT_EQ(clean_read_text(std::string("あ\0い", 7)), "あい");
  // A NUL ends a run of dots like any other character, and is not written.
  EXPECT_EQ(clean_read_text(std::string("あ.\0.い", 9)), "あ・・い");
  EXPECT_EQ(strip_whitespace(" a\u00a0b\u2028c "), "abc");
  EXPECT_EQ(repeat_dots(4), "....");
}

TEST(ReadText, TokensUpToTheEndWithoutSpecialsOrPrefixes) {
  const std::vector<std::string> vocab = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]", "あ", "##い", "####う", "##", " ."};
  struct Case {
    std::vector<std::int64_t> sequence;
    const char* text;
  };
  const Case cases[] = {
      {{2, 5, 6, 7, 3, 5}, "あいう"},
      {{2, 0, 1, 2, 4, 5, 10, -1, 8}, "あ"},
      {{2, 9, 5}, "あ"},  // " ." becomes "." at the start: nothing
      {{2, 5, 9, 5}, "あ・あ"},
      {{5, 5}, "あ"},  // the first id is the start, whatever it holds
      {{2}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sequence_text(c.sequence, vocab), c.text);
}

TEST(ReadText, JsonAnswer) {
  const std::vector<ReadResult> results = {{"あ\"\\\n", 0.5f}, {"", kNaN}, {"x", 0.1f}};
  EXPECT_EQ(write_read_results_json(results),
            R"([{"text":"あ\"\\\n","confidence":0.5},{"text":"","confidence":null},{"text":"x","confidence":0.1}])");
  EXPECT_EQ(write_read_results_json({}), "[]");
}

// ---- the recognition job on the synthetic recognizer --------------------------------------------

// A page of uniform 40 x 40 patches side by side, one per start token.
GrayPage patches_page(const std::vector<int>& tokens) {
  GrayPage page(40 * tokens.size(), 40);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    page.fill(40 * i, 0, 40 * i + 40, 40, static_cast<std::uint8_t>(std::lround(12.75 * (tokens[i] - 5))));
  return page;
}

class SyntheticRecognizer : public ::testing::Test {
 protected:
  void load(const char* decoder) {
    state.engine.emplace(velumora_test::tiny_manga_engine("manga_detector_invert.onnx", "manga_encoder_mean.onnx", decoder));
  }
  void TearDown() override { EXPECT_EQ(velumora_lib::open_model_activities(), 0u); }

  MangaState state;
};

TEST_F(SyntheticRecognizer, NineFramesInTwoBatchesInFrameOrder) {
  load("manga_decoder_markov.onnx");
  const std::vector<int> starts = {10, 14, 17, 18, 19, 5, 25, 13, 11};
  const GrayPage page = patches_page(starts);
  std::vector<ReadFrame> frames;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const float left = 40.0f * i;
    // one frame with the default margin (10 + 2 * 3 pixels, inside its patch), the rest exact
    frames.push_back(i == 1 ? ReadFrame{left + 15, 15, 10, 10, 0.1f * 10 + 2} : ReadFrame{left + 5, 5, 30, 30, 0});
  }
  const double e = std::exp(1.0);
  struct Expected {
    const char* text;
    double confidence;
  };
  const Expected expected[] = {
      // 10 11 12 10 11, then 12 is banned: 13 (probability 1/(e+1) instead of e/(e+1)), end
      {"fghfgi", 6.0 / 7},
      // id 0 scores highest but is passed over; 15 and 16 tie and 15 wins with 1/(e+2)
      {"jk", (2 + 1 / (e + 2)) / 3},
      // nothing can follow 17: the end with score -inf over scores that are all -inf
      {"m", std::nan("")},
      // 18, then 1 (not written), then 30 (beyond the vocabulary), end
      {"n", 1},
      // three choices of two equal scores each
      {"oprt", (1 + 0.5 + 0.5 + 0.5 + 1) / 5},
      {"a", 1},
      {"u", 1},
      {"i", 1},
      // in the second batch: 11 12 10 11 12, then 10 is banned and nothing else scores: the end with
      // probability 0
      {"ghfgh", (3 + 2 * e / (e + 1)) / 6},
  };
  auto results = manga_recognize(state, page.image(), frames);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), std::size(expected));
  for (std::size_t i = 0; i < results->size(); ++i) {
    EXPECT_EQ((*results)[i].text, expected[i].text) << "frame " << i;
    if (std::isnan(expected[i].confidence)) {
      EXPECT_TRUE(std::isnan((*results)[i].confidence)) << "frame " << i;
    } else {
      EXPECT_NEAR((*results)[i].confidence, expected[i].confidence, 1e-5) << "frame " << i;
    }
  }
}

TEST_F(SyntheticRecognizer, DecodingStopsAfter120Runs) {
  load("manga_decoder_positional.onnx");
  // logits -|k - (5 + t)| over 128 ids: the next token is always the next id, never the end
  const GrayPage page(50, 50, 128);
  const std::vector<ReadFrame> frames = {{0, 0, 50, 50, 0}, {10, 10, 5, 5, 0}};
  double sum = 0;
  for (int t = 0; t < 120; ++t) {
    double total = 0;
    for (int k = 0; k < 128; ++k) total += std::exp(-std::abs(k - (5 + t)));
    sum += 1 / total;
  }
  auto results = manga_recognize(state, page.image(), frames);
  ASSERT_TRUE(results) << results.error();
  ASSERT_EQ(results->size(), 2u);
  for (const auto& result : *results) {
    EXPECT_EQ(result.text, "abcdefghijklmnopqrstu");  // ids 5..25; 26..124 lie beyond the vocabulary
    EXPECT_NEAR(result.confidence, sum / 120, 1e-5);
  }
}

TEST_F(SyntheticRecognizer, NoFramesNoWork) {
  load("manga_decoder_markov.onnx");
  auto results = manga_recognize(state, GrayPage(4, 4).image(), {});
  ASSERT_TRUE(results) << results.error();
  EXPECT_TRUE(results->empty());
}

TEST_F(SyntheticRecognizer, DecoderOutputsThatCannotBeRead) {
  struct Case {
    const char* decoder;
    std::size_t frames;
    const char* error;
  };
  const Case cases[] = {
      {"manga_decoder_scores.onnx", 1, "decoder: the model has no output named logits"},
      {"manga_decoder_scalar.onnx", 1, "bad logits"},
      {"manga_decoder_short.onnx", 2, "bad logits"},  // 4 values where 2 x 1 x 4 are needed
  };
  for (const auto& c : cases) {
    state.engine.reset();
    load(c.decoder);
    const std::vector<ReadFrame> frames(c.frames, ReadFrame{0, 0, 4, 4, 0});
    auto results = manga_recognize(state, GrayPage(4, 4).image(), frames);
    ASSERT_FALSE(results) << c.decoder;
    EXPECT_EQ(results.error(), c.error);
  }
  MangaState empty;
  auto none = manga_recognize(empty, GrayPage(4, 4).image(), std::vector<ReadFrame>{{0, 0, 1, 1, 0}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "models not loaded");
}

}  // namespace
