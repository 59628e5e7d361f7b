// Text detection: the request reader, resampling, working size, the detector's input, and the way
// from a probability map to blocks, lines and pieces. The synthetic detector answers P = 1 - v,
// so on a page whose long side is 1536 pixels (map = page, one sample per pixel) a black bar is an
// exact rectangle of certain text, and every number below follows from the bar's pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "manga/json_numbers.hpp"
#include "manga/text_detection.hpp"
#include "models/model_activity.hpp"
#include "support/manga_fixtures.hpp"
#include "support/test_app.hpp"

namespace {

using velumora_lib::Answer;
using velumora_lib::Bytes;
using velumora_lib::CommandCall;
using velumora_lib::Headers;
using namespace velumora_lib::manga;
using velumora_test::GrayPage;

// Absolute tolerance for derived float geometry, such as d = 7.7419 computed in single precision.
// It is wide enough for rounding differences and far narrower than any one-pixel difference the
// tests look for.
constexpr float kTolerance = 1e-3f;

// A size mismatch stops only this helper, because gtest's ASSERT returns from the function it is
// in. The caller goes on, but a count difference is never reported as many value mismatches.
void expect_numbers(const std::vector<float>& actual, const std::vector<float>& expected, const char* what) {
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(actual[i], expected[i], kTolerance) << what << " #" << i;
}

// Puts a block's geometry in the order the expected vectors use: x, y, w, h, charSize.
std::vector<float> numbers_of(const TextBlock& block) { return {block.x, block.y, block.w, block.h, block.char_size}; }

// Concatenates every line's numbers in order, four per line as the expected vectors show, so a
// whole block's lines compare in one call.
std::vector<float> flat(const std::vector<LineRect>& lines) {
  std::vector<float> out;
  for (const auto& line : lines) out.insert(out.end(), line.begin(), line.end());
  return out;
}

// Same flattening for pieces, five numbers each; the tests expect the last one to be 0.
std::vector<float> flat(const std::vector<Piece>& pieces) {
  std::vector<float> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// ---- the request --------------------------------------------------------------------------------

CommandCall gray_call(velumora_lib::Body body, std::vector<std::pair<std::string, std::string>> headers) {
  // Builds the call that read_gray_image reads. The tests at 60 and 90 show that header names
  // match regardless of case.
  CommandCall call;
  call.name = "manga_detect";
  call.body = std::move(body);
  call.headers = Headers(std::move(headers));
  return call;
}

// Each case breaks one thing, so the error text shows which check runs first: body kind, then
// width presence, then height presence, then integer parsing, and only then the size check against
// the body.
TEST(GrayRequest, ChecksInOrderWithTheReadersTexts) {
  const Bytes six(6, 0);
  struct Case {
    const char* what;
    velumora_lib::Body body;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* error;
  };
  // A JSON body fails even with valid headers, and a call missing both headers reports the width.
  // An overflowing width fails at parsing, before any product is formed.
  const Case cases[] = {
      {"JSON body", velumora_lib::Json::object(), {{"x-width", "2"}, {"x-height", "3"}}, "expected binary body"},
      {"no width", six, {{"x-height", "3"}}, "missing header x-width"},
      {"width before height", six, {}, "missing header x-width"},
      {"no height", six, {{"x-width", "2"}}, "missing header x-height"},
      {"byte outside the visible range", six, {{"x-width", "2\x7f"}, {"x-height", "3"}}, "missing header x-width"},
      {"empty", six, {{"x-width", ""}, {"x-height", "3"}}, "cannot parse integer from empty string"},
      {"sign", six, {{"x-width", "-2"}, {"x-height", "3"}}, "invalid digit found in string"},
      {"too large", six, {{"x-width", "18446744073709551616"}, {"x-height", "3"}}, "number too large to fit in target type"},
      {"zero width", Bytes{}, {{"x-width", "0"}, {"x-height", "3"}}, "invalid image"},
      {"zero height", Bytes{}, {{"x-width", "2"}, {"x-height", "0"}}, "invalid image"},
      {"short body", Bytes(5, 0), {{"x-width", "2"}, {"x-height", "3"}}, "invalid image"},
      {"long body", Bytes(7, 0), {{"x-width", "2"}, {"x-height", "3"}}, "invalid image"},
      // 2^32 * 2^32 wraps to 0 and 2^63 * 2 to 0: an overflowing product is never the body's length
      {"wrapping product", Bytes{}, {{"x-width", "4294967296"}, {"x-height", "4294967296"}}, "invalid image"},
      {"wrapping product, odd", Bytes{}, {{"x-width", "9223372036854775808"}, {"x-height", "2"}}, "invalid image"},
  };
  // read_gray_image returns an expected-like value: false with error() on failure, a gray image on
  // success.
  for (const auto& c : cases) {
    auto image = read_gray_image(gray_call(c.body, c.headers));
    ASSERT_FALSE(image) << c.what;
    EXPECT_EQ(image.error(), c.error) << c.what;
  }
  // A capitalised header name and a leading plus sign are both accepted; 2 × 3 = 6 matches the
  // six-byte body.
  auto image = read_gray_image(gray_call(six, {{"X-Width", "+2"}, {"x-height", "3"}}));
  ASSERT_TRUE(image) << image.error();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 3u);
  EXPECT_EQ(image->pixels.size(), 6u);
}

// ---- resampling ---------------------------------------------------------------------------------

TEST(FloatToIndex, SaturatesAndTruncates) {
  // float_to_index gives 0 for NaN, saturates at the int64 limits instead of overflowing, and
  // otherwise truncates toward zero.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(float_to_index(nan), 0);
  EXPECT_EQ(float_to_index(inf), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(float_to_index(1e30f), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(float_to_index(-inf), std::numeric_limits<std::int64_t>::min());
  // Truncation, not flooring: -2.9 gives -2, not -3.
  EXPECT_EQ(float_to_index(2.9f), 2);
  EXPECT_EQ(float_to_index(-2.9f), -2);
}

// Each output pixel averages k × k bilinear samples scaled to 0..1 (51 → 0.2). Sample positions
// are clamped to the page, so reads never leave it.
TEST(CropResize, BilinearSamplesAveragedOverKByK) {
  struct Case {
    const char* what;
    GrayPage page;
    PixelRect rect;
    std::size_t out_w, out_h;
    std::vector<float> expected;
  };
  // With k = 2 the checker's four samples are 0, 1, 1, 0, and their mean is 0.5.
  GrayPage checker(2, 2);
  checker.pixels = {0, 255, 255, 0};
  GrayPage ramp(2, 1);
  ramp.pixels = {0, 255};
  GrayPage steps(4, 1);
  steps.pixels = {0, 51, 102, 255};
  GrayPage dot(1, 1, 51);
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Expectations are row-major, out_w × out_h values per case.
  const Case cases[] = {
      {"same size: the pixels", steps, {0, 0, 4, 1}, 4, 1, {0, 0.2f, 0.4f, 1}},
      // k = 2: the four samples fall on the four pixel centres
      {"halved", checker, {0, 0, 2, 2}, 1, 1, {0.5f}},
      // k = 1: samples at -0.25 (clamped), 0.25, 0.75 and 1.25 (clamped)
      {"doubled", ramp, {0, 0, 2, 1}, 4, 1, {0, 0.25f, 0.75f, 1}},
      {"a crop", steps, {1, 0, 2, 1}, 2, 1, {0.2f, 0.4f}},
      {"outside the page: the nearest edge", steps, {10, -5, 2, 1}, 2, 1, {1, 1}},
      {"a rectangle that is not a number reads inside the page", steps, {nan, nan, nan, nan}, 2, 1, {0, 0}},
      {"one pixel", dot, {0, 0, 1, 1}, 3, 2, {0.2f, 0.2f, 0.2f, 0.2f, 0.2f, 0.2f}},
  };
  for (const auto& c : cases) {
    const std::vector<float> out = crop_resize_gray(c.page.image(), c.rect, c.out_w, c.out_h);
    ASSERT_EQ(out.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << c.what << " #" << i;
  }
}

TEST(CropResize, SupersamplingFactorIsOneToFour) {
  struct Case {
    PixelRect rect;
    std::size_t out_w, out_h, k;
  };
  const Case cases[] = {
      {{0, 0, 3000, 4000}, 1152, 1536, 3}, {{0, 0, 1200, 1600}, 1152, 1536, 2}, {{0, 0, 1, 1}, 32, 32, 1},
      {{0, 0, 10000, 10}, 32, 32, 4},      {{0, 0, -5, -5}, 32, 32, 1},         {{0, 0, 224, 224}, 224, 224, 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supersampling_factor(c.rect, c.out_w, c.out_h), c.k) << c.rect.w << " x " << c.rect.h;
}

TEST(WorkingSize, LongSideAbout1536AtMostDoubledMultiplesOf32) {
  struct Case {
    std::size_t w, h, map_w, map_h;
  };
  // Scaled sides round to the nearest multiple of 32 and never fall below 32. 700 × 500 doubles to
  // 1400 × 1000, giving 1408 × 992; 24 doubles to 48, which lies halfway and goes up to 64.
  const Case cases[] = {
      {1, 1, 32, 32},          {24, 24, 64, 64},       {3000, 4000, 1152, 1536}, {1200, 1600, 1152, 1536},
      {1536, 100, 1536, 96},   {100000, 3, 1536, 32},  {700, 500, 1408, 992},    {16, 1000, 32, 1536},
  };
  for (const auto& c : cases) {
    const WorkingSize size = working_size(c.w, c.h);
    EXPECT_EQ(size.width, c.map_w) << c.w << " x " << c.h;
    EXPECT_EQ(size.height, c.map_h) << c.w << " x " << c.h;
  }
}

// 16 × 8 doubles to 32 × 16, and 16 is raised to 32, so each plane holds 1024 values and the
// planes follow one another.
TEST(DetectorInput, ThreePlanesInTheModelsOrder) {
  const GrayPage page(16, 8, 51);  // v = 0.2 everywhere; working map 32 x 32
  const std::vector<float> input = detector_input(page.image(), working_size(16, 8));
  ASSERT_EQ(input.size(), 3u * 32 * 32);
  // Every plane takes the same grey value v with its own offset and divisor: plane 0 uses 0.406 /
  // 0.225 and plane 2 uses 0.485 / 0.229.
  const float expected[3] = {(0.2f - 0.406f) / 0.225f, (0.2f - 0.456f) / 0.224f, (0.2f - 0.485f) / 0.229f};
  for (std::size_t plane = 0; plane < 3; ++plane)
    for (std::size_t i : {std::size_t{0}, std::size_t{1023}})
      EXPECT_NEAR(input[plane * 1024 + i], expected[plane], 1e-5f) << "plane " << plane;
}

// ---- boxes, joining, blocks, order ------------------------------------------------------------

TEST(Regions, SmallOrFaintRegionsAreDroppedAndBoxesUnclipped) {
  // A map of 12 x 10 with the page at twice its size.
  std::vector<float> map(12 * 10, 0.0f);
  // Fills the half-open rectangle [x0, x1) × [y0, y1) of the row-major 12-wide map.
  auto set = [&](std::size_t x0, std::size_t y0, std::size_t x1, std::size_t y1, float p) {
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) map[y * 12 + x] = p;
  };
  set(3, 2, 7, 5, 0.9f);    // 4 x 3: kept
  map[3 * 12 + 2] = 0.31f;  // above the threshold: part of it
  map[3 * 12 + 7] = 0.3f;   // not above: not part of it
  set(9, 1, 12, 3, 1.0f);   // 3 x 2: too thin
  set(0, 7, 4, 10, 0.59f);  // mean 0.59: too faint
  set(7, 7, 10, 10, 0.31f);
  // The map is 12 × 10 and the page 24 × 20, so boxes come back in page pixels. The kept region
  // [2, 7) × [2, 5) grows by d = 1.5 to [0.5, 0.5, 8.5, 6.5] and doubles to [1, 1, 17, 13].
  const auto boxes = boxes_from_map({12, 10, map}, 24, 20);
  // Only one region survives: the 3 × 2 block is too thin, and the regions whose means are 0.59
  // and 0.31 are too faint.
  ASSERT_EQ(boxes.size(), 1u);
  // columns 2..6, rows 2..4: d = 5 * 3 * 1.6 / (2 * 8) = 1.5, then scaled by 2
  expect_numbers({boxes[0].x0, boxes[0].y0, boxes[0].x1, boxes[0].y1}, {1, 1, 17, 13}, "box");
}

TEST(Regions, EightConnectedAndClippedToThePage) {
  std::vector<float> map(6 * 6, 0.0f);
  // Neighbouring pixels of the diagonal touch only at corners, so they join only under
  // eight-connectivity.
  for (std::size_t i = 0; i < 6; ++i) map[i * 6 + i] = 1.0f;  // a diagonal is one region
  // Map and page are the same size here, so the unclipped box would extend past 0 and 6 and is
  // held at the page's edges.
  const auto boxes = boxes_from_map({6, 6, map}, 6, 6);
  ASSERT_EQ(boxes.size(), 1u);
  expect_numbers({boxes[0].x0, boxes[0].y0, boxes[0].x1, boxes[0].y1}, {0, 0, 6, 6}, "box");
}

// With thickness 10 the gap limit is 0.8 × 10 = 8: 108 joins and 108.01 does not. Thicknesses 10
// and 18 (ratio 1.8) still join, and 18.1 does not.
TEST(Joining, ThicknessAndGapRules) {
  struct Case {
    const char* what;
    DetectedBox a, b;
    bool joined;
  };
  const Case cases[] = {
      {"side by side, gap 0.8 x thickness", {0, 0, 100, 10}, {108, 0, 208, 10}, true},
      {"side by side, gap just over", {0, 0, 100, 10}, {108.01f, 0, 208, 10}, false},
      {"stacked, gap 0.8 x thickness", {0, 0, 100, 10}, {0, 18, 100, 28}, true},
      {"side by side but offset across by more than 0.3", {0, 0, 100, 10}, {105, 13.01f, 205, 23.01f}, false},
      {"thickness ratio over 1.8", {0, 0, 100, 10}, {100, 0, 200, 18.1f}, false},
      {"thickness ratio 1.8", {0, 0, 100, 10}, {100, 0, 200, 18}, true},
      {"a small mark near a thick line", {0, 0, 100, 20}, {104, 0, 110, 6}, true},
      {"a small mark too far", {0, 0, 100, 20}, {108.1f, 0, 114, 6}, false},
  };
  // Both argument orders are checked, so boxes_join must not depend on which box comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(boxes_join(c.a, c.b), c.joined) << c.what;
    EXPECT_EQ(boxes_join(c.b, c.a), c.joined) << c.what << " (swapped)";
  }
}

TEST(Joining, GroupsInOrderOfTheirFirstBox) {
  const std::vector<DetectedBox> boxes = {
      {0, 0, 100, 10}, {500, 0, 600, 10}, {0, 15, 100, 25}, {500, 15, 600, 25}, {0, 30, 100, 40}, {900, 0, 910, 100},
  };
  // Joining is transitive: 0 and 4 never touch, but both join 2. Groups are listed by their lowest
  // index, each with its indices ascending, and the far tall box 5 stands alone.
  const auto groups = group_boxes(boxes);
  EXPECT_EQ(groups, (std::vector<std::vector<std::size_t>>{{0, 2, 4}, {1, 3}, {5}}));
}

TEST(Blocks, OrientationLinesAndDrops) {
  struct Case {
    const char* what;
    std::vector<DetectedBox> boxes;
    bool kept;
    bool vertical;
    std::vector<float> numbers;  // x, y, w, h, charSize
    std::vector<float> lines;
  };
  // In the cases, charSize equals the line thickness, and the block is the bounding box of its
  // lines. Lines run right to left when vertical and top down when horizontal. Groups are dropped
  // when charSize is under 6 or the area is under 1.2 × charSize².
  const Case cases[] = {
      {"two vertical lines, right to left", {{0, 0, 20, 100}, {30, 0, 50, 90}}, true, true, {0, 0, 50, 100, 20},
       {30, 0, 20, 90, 0, 0, 20, 100}},
      {"two horizontal lines, top down", {{0, 30, 100, 50}, {0, 0, 90, 20}}, true, false, {0, 0, 100, 50, 20},
       {0, 0, 90, 20, 0, 30, 100, 50 - 30}},
      {"thin boxes do not vote", {{0, 0, 100, 20}, {0, 30, 5, 130}}, true, false, {0, 0, 100, 130, 20},
       {0, 0, 100, 20, 0, 30, 5, 100}},
      {"a tie in a square block is horizontal", {{20, 20, 40, 40}, {0, 0, 20, 20}}, true, false, {0, 0, 40, 40, 20},
       {0, 0, 20, 20, 20, 20, 20, 20}},
      {"one square box is too small: its area is charSize squared", {{0, 0, 20, 20}}, false, false, {}, {}},
      {"a tie in a tall block is vertical", {{0, 0, 20, 20}, {0, 22, 20, 40}}, true, true, {0, 0, 20, 40, 20},
       {0, 0, 20, 20, 0, 22, 20, 18}},
      {"character size just under 6", {{0, 0, 100, 5.99f}}, false, false, {}, {}},
      {"character size 6", {{0, 0, 100, 6}}, true, false, {0, 0, 100, 6, 6}, {0, 0, 100, 6}},
      // 10.5 x 10.5 = 110.25 is under 1.2 x 10 x 10; 11 x 11 is not
      {"area under 1.2 x charSize squared", {{0, 0, 10, 10}, {9, 9, 10.5f, 10.5f}}, false, false, {}, {}},
      {"area of 1.2 x charSize squared", {{0, 0, 10, 10}, {9, 9, 11, 11}}, true, false, {0, 0, 11, 11, 10},
       {0, 0, 10, 10, 9, 9, 2, 2}},
  };
  for (const auto& c : cases) {
    // Every box index in order, so each case is one group.
    std::vector<std::size_t> group(c.boxes.size());
    for (std::size_t i = 0; i < group.size(); ++i) group[i] = i;
    auto block = next_text_block(c.boxes, group);
    ASSERT_EQ(block.has_value(), c.kept) << c.what;
    if (!block) continue;
    EXPECT_EQ(block->vertical, c.vertical) << c.what;
    expect_numbers(numbers_of(*block), c.numbers, c.what);
    expect_numbers(flat(block->lines), c.lines, c.what);
    // next_text_block leaves pieces empty; the Pieces tests fill them with cut_block_pieces.
    EXPECT_TRUE(block->pieces.empty()) << c.what;
  }
}

// Reading order looks only at a block's top and right edge, so this builds blocks from just those,
// with height fixed at 10.
TextBlock block_at(float y, float right, float char_size, float width = 10) {
  TextBlock block;
  block.x = right - width;
  block.y = y;
  block.w = width;
  block.h = 10;
  block.char_size = char_size;
  return block;
}

// Records (top, right edge) pairs so that two orders compare as plain vectors.
std::vector<float> tops_and_rights(const std::vector<TextBlock>& blocks) {
  std::vector<float> out;
  for (const auto& b : blocks) {
    out.push_back(b.y);
    out.push_back(b.x + b.w);
  }
  return out;
}

// Tops 0 and 9 differ by 9, under 2 × 5, so the block reaching to 200 goes first. The block at 40
// is too far below to be ordered by its right edge, 300.
TEST(ReadingOrder, CloseTopsRightToLeftOtherwiseTopDown) {
  // Tops within 2 x 5 of each other: the block reaching further right first, even when lower.
  std::vector<TextBlock> blocks = {block_at(0, 100, 5), block_at(9, 200, 5), block_at(40, 300, 5)};
  sort_blocks_reading_order(blocks);
  EXPECT_EQ(tops_and_rights(blocks), (std::vector<float>{9, 200, 0, 100, 40, 300}));
}

TEST(ReadingOrder, InsertionDecidesWhereTheRuleIsNotTransitive) {
  // A before B (close, further right), B before C (close, further right), C before A (far, higher).
  const TextBlock a = block_at(16, 100, 5), b = block_at(8, 90, 5), c = block_at(0, 80, 5);
  struct Case {
    std::vector<TextBlock> input;
    std::vector<float> expected;
  };
  // Every expected order fits a stable insertion. Each block, taken in input order, moves earlier
  // only past blocks it should precede and stops at the first one that should precede it. For
  // example, b, a, c gives [b], then a passes b, then c stays behind b.
  const Case cases[] = {
      {{a, b, c}, tops_and_rights({a, b, c})},
      {{c, a, b}, tops_and_rights({c, a, b})},
      {{b, a, c}, tops_and_rights({a, b, c})},
      {{c, b, a}, tops_and_rights({b, c, a})},
  };
  for (auto input : cases) {
    sort_blocks_reading_order(input.input);
    EXPECT_EQ(tops_and_rights(input.input), input.expected);
  }
}

// With 27 blocks, the test checks that a longer input is ordered by the same insertion as the
// short cases, not by some other sort.
TEST(ReadingOrder, LongListsUseTheSameInsertion) {
  // 24 blocks in one row, given left to right, and the three-cycle behind them.
  std::vector<TextBlock> blocks;
  for (int i = 0; i < 24; ++i) blocks.push_back(block_at(0, 100.0f + 20 * i, 5));
  const TextBlock a = block_at(16, 50, 5), b = block_at(8, 40, 5), c = block_at(0, 30, 5);
  blocks.push_back(c);
  blocks.push_back(b);
  blocks.push_back(a);
  sort_blocks_reading_order(blocks);
  std::vector<float> expected;
  // The row comes out right to left, from the block reaching 560 down to the one reaching 100.
  for (int i = 23; i >= 0; --i) expected.insert(expected.end(), {0, 100.0f + 20 * i});
  // c stays at the row's end; b passes c but not the row; a does not pass c, which is far above it.
  expected.insert(expected.end(), {8, 40, 0, 30, 16, 50});
  EXPECT_EQ(tops_and_rights(blocks), expected);
}

// ---- pieces -------------------------------------------------------------------------------------

TEST(Pieces, LinesUpToTenHeightsWideStayWhole) {
  GrayPage page(200, 40);
  page.fill(10, 10, 110, 20, 0);
  // The line is 100 wide, exactly ten heights, so it stays whole and grows by the margin 4 on each
  // side: [10 - 4, 10 - 4, 100 + 8, 10 + 8].
  const auto pieces = line_pieces(page.image(), {10, 10, 100, 10});
  // margin 0.2 * 10 + 2 = 4
  expect_numbers(flat(pieces), {6, 6, 108, 18, 0}, "one piece");
  // a line touching the page's edges is cut at them
  expect_numbers(flat(line_pieces(page.image(), {190, 30, 30, 10})), {186, 26, 14, 14, 0}, "at the edges");
}

// Rows 10..19 of a line [0, 10, 300, 10], ink on rows 12..15: the paper stays the most frequent
// grey. Step 80, reach 6, margin 4.
GrayPage inked_line_page() {
  // Ink covers columns 0..299 on rows 12..15, four rows out of the line's ten, so each column's
  // ink count is equal until columns are whitened.
  GrayPage page(400, 40);
  page.fill(0, 12, 300, 16, 0);
  return page;
}

// Each aim counts from the previous chosen cut, not from the previous aim: 84 + 80 = 164 and 160 +
// 80 = 240.
TEST(Pieces, CutNearEveryEightHeightsAtTheColumnWithLeastInk) {
  GrayPage page = inked_line_page();
  page.fill(84, 12, 85, 16, 255).fill(160, 12, 161, 16, 255);  // within reach of the aims 80 and 164
  const auto pieces = line_pieces(page.image(), {0, 10, 300, 10});
  std::vector<float> cuts;
  // Collects each piece's left edge plus the last piece's right edge, so neighbouring pieces are
  // also checked to share their cut.
  for (const auto& piece : pieces) cuts.push_back(piece[0]);
  cuts.push_back(pieces.back()[0] + pieces.back()[2]);
  // the first cut x - N = -4 is held at the page's edge; 84 and 160 have no ink; at 240 every
  // column has the same ink and the aim wins; the last cut is x + lw + N
  expect_numbers(cuts, {0, 84, 160, 240, 304}, "cuts");
  for (const auto& piece : pieces) {
    EXPECT_NEAR(piece[1], 6, kTolerance);
    EXPECT_NEAR(piece[3], 18, kTolerance);
    EXPECT_EQ(piece[4], 0);
  }
}

// 76 and 84 tie at distance 4 from 80, and the lower column wins. The next aim is 76 + 80 = 156,
// where 157 at distance 1 beats 154 at distance 2.
TEST(Pieces, EqualInkGoesToTheColumnNearestTheAimThenTheLowerOne) {
  GrayPage page = inked_line_page();
  page.fill(76, 12, 77, 16, 255).fill(84, 12, 85, 16, 255);    // both 4 from the aim 80
  page.fill(154, 12, 155, 16, 255).fill(157, 12, 158, 16, 255);  // 2 and 1 from the next aim, 156
  const auto pieces = line_pieces(page.image(), {0, 10, 300, 10});
  ASSERT_GE(pieces.size(), 3u);
  EXPECT_NEAR(pieces[1][0], 76, kTolerance);
  EXPECT_NEAR(pieces[2][0], 157, kTolerance);
}

TEST(Pieces, EveryCutAdvancesOnLinesUnderAnEighthOfAPixel) {
  // step = trunc(8 * 0.1) = 0 would cut at the same column for ever.
  GrayPage page(50, 1);
  const auto pieces = line_pieces(page.image(), {0, 0, 40, 0.1f});
  ASSERT_EQ(pieces.size(), 40u);
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) {
    EXPECT_NEAR(pieces[i][0], static_cast<float>(i), kTolerance);
    EXPECT_NEAR(pieces[i][2], 1, kTolerance);
  }
}

// cut_block_pieces gives pieces only to horizontal blocks. It needs at least six lines, or a line
// wider than 14 of its heights, and then gives one piece list per line.
TEST(Pieces, OnlyHorizontalBlocksWithManyOrLongLines) {
  GrayPage page(300, 200);
  auto block_of = [](std::size_t count, float width, bool vertical) {
    TextBlock block;
    block.vertical = vertical;
    for (std::size_t i = 0; i < count; ++i) block.lines.push_back({10, 10 + 20.0f * i, width, 10});
    return block;
  };
  // Five lines, each only ten heights wide: no pieces.
  TextBlock five = block_of(5, 100, false);
  cut_block_pieces(page.image(), five);
  EXPECT_TRUE(five.pieces.empty());
  // Six lines qualify, but each line is ten heights wide, so each list holds a single whole piece.
  TextBlock six = block_of(6, 100, false);
  cut_block_pieces(page.image(), six);
  ASSERT_EQ(six.pieces.size(), 6u);
  for (const auto& pieces : six.pieces) EXPECT_EQ(pieces.size(), 1u);
  // 141 > 14 × 10, so the single line qualifies; 140 does not.
  TextBlock one_long = block_of(1, 141, false);  // wider than 14 line heights
  cut_block_pieces(page.image(), one_long);
  EXPECT_EQ(one_long.pieces.size(), 1u);
  TextBlock fourteen = block_of(1, 140, false);
  cut_block_pieces(page.image(), fourteen);
  EXPECT_TRUE(fourteen.pieces.empty());
  TextBlock vertical = block_of(6, 100, true);
  cut_block_pieces(page.image(), vertical);
  EXPECT_TRUE(vertical.pieces.empty());
}

// ---- JSON -------------------------------------------------------------------------------------

TEST(JsonNumbers, ShortestFloat32FormOrNull) {
  struct Case {
    float value;
    const char* text;
  };
  // Text is the shortest decimal that reads back to the same float32, with exponents written as
  // e-07 or e+20; non-finite values become null.
  const Case cases[] = {
      {0.1f, "0.1"},
      {1e-7f, "1e-07"},
      {3.0f, "3"},
      {-0.0f, "-0"},
      {1.5f, "1.5"},
      {1e20f, "1e+20"},
      {16777216.0f, "16777216"},
      {1.0f / 3, "0.33333334"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
      {std::numeric_limits<float>::infinity(), "null"},
      {-std::numeric_limits<float>::infinity(), "null"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_entry_f32(c.value), c.text);
    // The round trip is checked only for finite values, since "null" does not parse back.
    if (std::isfinite(c.value)) {
      EXPECT_EQ(std::strtof(c.text, nullptr), c.value) << c.text;
    }
  }
}

TEST(JsonBlocks, CompactMembersInOrder) {
  TextBlock plain;
  plain.x = 1;
  plain.y = 2.5f;
  plain.w = 0.1f;
  plain.h = 4;
  plain.vertical = true;
  plain.char_size = 6;
  plain.lines = {{1, 2.5f, 0.1f, 4}};
  // The second block differs in orientation and has pieces, including an infinite height, to show
  // null inside nested arrays.
  TextBlock cut = plain;
  cut.vertical = false;
  cut.lines = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  cut.pieces = {{{1, 2, 3, 4, 0}, {4, 2, 1, 4, 0}}, {{5, 6, 7, std::numeric_limits<float>::infinity(), 0}}};
  // Members are written without spaces in the fixed order x, y, w, h, vertical, charSize, lines,
  // pieces, and pieces is [] when a block has none.
  EXPECT_EQ(write_blocks_json({}), "[]");
  EXPECT_EQ(write_blocks_json(std::vector<TextBlock>{plain, cut}),
            R"([{"x":1,"y":2.5,"w":0.1,"h":4,"vertical":true,"charSize":6,"lines":[[1,2.5,0.1,4]],"pieces":[]},)"
            R"({"x":1,"y":2.5,"w":0.1,"h":4,"vertical":false,"charSize":6,"lines":[[1,2,3,4],[5,6,7,8]],)"
            R"("pieces":[[[1,2,3,4,0],[4,2,1,4,0]],[[5,6,7,null,0]]]}])");
}

// ---- the detection job on the synthetic detector -------------------------------------------------

class SyntheticDetector : public ::testing::Test {
 protected:
  // Each test gets a fresh engine whose detector answers P = 1 - v. The encoder and decoder are
  // loaded as well but are not used by detection.
  void SetUp() override {
    state.engine.emplace(velumora_test::tiny_manga_engine("manga_detector_invert.onnx", "manga_encoder_mean.onnx",
                                                          "manga_decoder_markov.onnx"));
  }
  // Whatever a test does, no model activity may stay open after it.
  void TearDown() override { EXPECT_EQ(velumora_lib::open_model_activities(), 0u); }

  // A failed job is recorded and turns into an empty list, so the caller's size ASSERT fails
  // cleanly instead of reading a missing value.
  std::vector<TextBlock> detect(const GrayPage& page) {
    auto blocks = manga_find_blocks(state, page.image());
    EXPECT_TRUE(blocks) << blocks.error();
    return blocks ? *blocks : std::vector<TextBlock>{};
  }

  MangaState state;
};

TEST_F(SyntheticDetector, ABlackBarIsOneBlock) {
  // 1536 x 256: the working map is the page. The bar: 300 x 20 pixels at (100, 50), so the unclip
  // distance is 300 * 20 * 1.6 / (2 * 320) = 15.
  GrayPage page(1536, 256);
  page.fill(100, 50, 400, 70, 0);
  const auto blocks = detect(page);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_FALSE(blocks[0].vertical);
  // The box [100 - 15, 50 - 15, 400 + 15, 70 + 15] gives x 85, y 35, w 330, h 50, and charSize is
  // the thickness 50. There are no pieces, since 330 < 14 × 50 and there is only one line.
  expect_numbers(numbers_of(blocks[0]), {85, 35, 330, 50, 50}, "block");
  expect_numbers(flat(blocks[0].lines), {85, 35, 330, 50}, "lines");
  EXPECT_TRUE(blocks[0].pieces.empty());
}

TEST_F(SyntheticDetector, JoiningAndOrderOfTwoBars) {
  // Bars of 300 x 10: d = 7.7419, boxes 25.484 thick; joined up to a box gap of 0.8 x 25.484.
  const float d = 300 * 10 * 1.6f / (2 * 310);
  struct Case {
    const char* what;
    std::size_t second_x, second_y;  // the second bar's corner; the first is at (100, 100)
    std::vector<std::vector<float>> blocks;  // x, y, w, h, charSize of each block in order
    std::vector<std::size_t> lines;
  };
  const float t = 10 + 2 * d;
  // Box gaps are the bar gap less 2d: 30 - 15.48 = 14.5 is within 0.8 × 25.48 = 20.4, and 44.5 is
  // not. Equal tops put the right block first, while tops 70 apart, over 2 × 25.48, put the upper
  // one first.
  const Case cases[] = {
      {"side by side, 30 apart: one block", 430, 100, {{100 - d, 100 - d, 630 + 2 * d, t, t}}, {2}},
      {"side by side, 60 apart: two blocks, the right one first", 460, 100,
       {{460 - d, 100 - d, 300 + 2 * d, t, t}, {100 - d, 100 - d, 300 + 2 * d, t, t}}, {1, 1}},
      {"stacked, 30 apart: one block of two lines", 100, 140, {{100 - d, 100 - d, 300 + 2 * d, 50 + 2 * d, t}}, {2}},
      {"stacked, 60 apart: two blocks, the upper one first", 100, 170,
       {{100 - d, 100 - d, 300 + 2 * d, t, t}, {100 - d, 170 - d, 300 + 2 * d, t, t}}, {1, 1}},
  };
  for (const auto& c : cases) {
    GrayPage page(1536, 256);
    page.fill(100, 100, 400, 110, 0).fill(c.second_x, c.second_y, c.second_x + 300, c.second_y + 10, 0);
    const auto blocks = detect(page);
    ASSERT_EQ(blocks.size(), c.blocks.size()) << c.what;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      expect_numbers(numbers_of(blocks[i]), c.blocks[i], c.what);
      EXPECT_EQ(blocks[i].lines.size(), c.lines[i]) << c.what;
      EXPECT_FALSE(blocks[i].vertical) << c.what;
    }
  }
}

TEST_F(SyntheticDetector, VerticalBarsReadRightToLeft) {
  GrayPage page(256, 1536);
  page.fill(100, 100, 110, 400, 0).fill(140, 100, 150, 300, 0);
  const auto blocks = detect(page);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_TRUE(blocks[0].vertical);
  ASSERT_EQ(blocks[0].lines.size(), 2u);
  // Lines of a vertical block run right to left, so the first line starts further right.
  EXPECT_GT(blocks[0].lines[0][0], blocks[0].lines[1][0]);
}

TEST_F(SyntheticDetector, ThinOrLightBarsAndBlankPagesGiveNothing) {
  struct Case {
    const char* what;
    std::size_t height;
    std::uint8_t grey;
  };
  // grey 105: P = 1 - 105/255 = 0.588, above the region threshold but below the mean needed
  const Case cases[] = {{"2 pixels high", 2, 0}, {"grey 105", 20, 105}, {"blank", 0, 0}};
  // A fill of height 0 draws nothing, which makes the "blank" case an all-white page.
  for (const auto& c : cases) {
    GrayPage page(1536, 256);
    page.fill(100, 50, 400, 50 + c.height, c.grey);
    EXPECT_TRUE(detect(page).empty()) << c.what;
  }
  // A blank page still succeeds and writes an empty JSON array.
  EXPECT_EQ(write_blocks_json(detect(GrayPage(1536, 256))), "[]");
}

TEST_F(SyntheticDetector, ALongBarIsCutAndAWhitenedColumnMovesTheCut) {
  // 1200 x 10 at (100, 150): d = 7.9339, the line is [92.066, 142.066, 1215.868, 25.868]; margin
  // N = 7.1736; columns 92..1308; step trunc(206.94) = 206, reach 15; the paper is white.
  const float d = 1200 * 10 * 1.6f / (2 * 1210);
  const float lh = 10 + 2 * d;
  const float margin = 0.2f * lh + 2;
  const float x = 100 - d, lw = 1200 + 2 * d;
  struct Case {
    const char* what;
    bool whitened;
    std::vector<float> cuts;
  };
  const Case cases[] = {
      {"solid: every cut at its aim", false, {x - margin, 298, 504, 710, 916, 1122, x + lw + margin}},
      // Column 305 keeps only its top pixel: one unit of ink, the least within reach of 298.
      {"a whitened column 7 past the aim", true, {x - margin, 305, 511, 717, 923, 1129, x + lw + margin}},
  };
  // Aims step 206 from each chosen cut: 92 + 206 = 298, then 504, 710, 916 and 1122. Whitening
  // column 305 pulls the first cut there, and every later aim shifts by 7.
  for (const auto& c : cases) {
    GrayPage page(1536, 256);
    page.fill(100, 150, 1300, 160, 0);
    if (c.whitened) page.fill(305, 151, 306, 160, 255);
    const auto blocks = detect(page);
    ASSERT_EQ(blocks.size(), 1u) << c.what;
    // The bar is one line whose width, 1215.9, is over 14 × 25.87, so the block gets exactly one
    // piece list.
    expect_numbers(flat(blocks[0].lines), {x, 150 - d, lw, lh}, c.what);
    ASSERT_EQ(blocks[0].pieces.size(), 1u) << c.what;
    const auto& pieces = blocks[0].pieces[0];
    ASSERT_EQ(pieces.size(), c.cuts.size() - 1) << c.what;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_NEAR(pieces[i][0], c.cuts[i], kTolerance) << c.what << " piece " << i;
      EXPECT_NEAR(pieces[i][0] + pieces[i][2], c.cuts[i + 1], kTolerance) << c.what << " piece " << i;
      EXPECT_NEAR(pieces[i][1], 150 - d - margin, kTolerance) << c.what;
      EXPECT_NEAR(pieces[i][3], lh + 2 * margin, kTolerance) << c.what;
    }
  }
}

// A 64 × 64 page doubles to a 128 × 128 map. The detector output is checked for type and length
// before use, and the error texts name each problem.
TEST(DetectionJob, WithoutAnEngineOrWithAWrongDetector) {
  const GrayPage page(64, 64);
  MangaState empty;
  auto none = manga_find_blocks(empty, page.image());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "models not loaded");
  struct Case {
    const char* detector;
    const char* error;
  };
  const Case cases[] = {
      {"manga_detector_int64.onnx", "detector: the first output holds int64 values, not 32-bit floats"},
      {"manga_detector_short.onnx", "detector: the first output holds 1 values, fewer than the 128 x 128 map"},
  };
  for (const auto& c : cases) {
    MangaState state;
    state.engine.emplace(velumora_test::tiny_manga_engine(c.detector, "manga_encoder_mean.onnx", "manga_decoder_markov.onnx"));
    auto blocks = manga_find_blocks(state, page.image());
    ASSERT_FALSE(blocks) << c.detector;
    EXPECT_EQ(blocks.error(), c.error);
  }
  // Failed detector runs also leave no model activity open.
  EXPECT_EQ(velumora_lib::open_model_activities(), 0u);
}

}  // namespace
