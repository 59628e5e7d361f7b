// Text detection on a manga page: the detector's probability map turned into boxes, boxes joined
// into text blocks with their lines in reading order, and long horizontal lines cut into pieces
// that recognition reads one by one.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manga/gray_image.hpp"
#include "manga/manga_state.hpp"

namespace velumora_lib::manga {

// [x0, y0, x1, y1] in page pixels.
struct DetectedBox {
  float x0 = 0;
  float y0 = 0;
  float x1 = 0;
  float y1 = 0;
};

using LineRect = std::array<float, 4>;  // x, y, w, h
using Piece = std::array<float, 5>;     // x, y, w, h, pad (always 0: cropped without margin)

struct TextBlock {
  float x = 0;  // bounding box: left, top, width, height
  float y = 0;
  float w = 0;
  float h = 0;
  bool vertical = false;
  float char_size = 0;
  std::vector<LineRect> lines;             // in reading order
  std::vector<std::vector<Piece>> pieces;  // one list per line, or empty when the block is not cut
};

// The detector's working size: both sides multiples of 32, the longer one about 1536 pixels, a
// small page at most doubled.
struct WorkingSize {
  std::size_t width = 0;
  std::size_t height = 0;
};
WorkingSize working_size(std::size_t page_width, std::size_t page_height);

// The detector's input "x" [1, 3, H', W']: the page resampled to the working size, as three
// normalised planes in the model's order.
std::vector<float> detector_input(const GrayImage& image, WorkingSize size);

// The probability that each working-map pixel is text, in raster order.
struct ProbabilityMap {
  std::size_t width = 0;
  std::size_t height = 0;
  std::span<const float> values;  // width * height
};

// 8-connected regions above 0.3, grown from an explicit stack; regions thinner than 3 map pixels
// or with a mean below 0.6 are dropped; the rest grown by the unclip distance and scaled to the
// page. In the order their seeds were found.
std::vector<DetectedBox> boxes_from_map(ProbabilityMap map, std::size_t page_width, std::size_t page_height);

// Whether two boxes belong to one block (the rule is symmetric in a and b).
bool boxes_join(const DetectedBox& a, const DetectedBox& b);
// The boxes grouped by joining every pair (union-find); groups in the order of their first box,
// boxes within a group in list order.
std::vector<std::vector<std::size_t>> group_boxes(std::span<const DetectedBox> boxes);

// The block of one group, or nothing when it is too small to be text.
std::optional<TextBlock> next_text_block(std::span<const DetectedBox> boxes, std::span<const std::size_t> group);

// Reading order: blocks whose tops are close (under twice the larger character size) go right to
// left, others top to bottom. The rule is not transitive, so the procedure is part of the result:
// insertion, at every length (a library sort may misbehave on a rule that is no strict weak order).
void sort_blocks_reading_order(std::vector<TextBlock>& blocks);

// The pieces of one line, cut at the columns with the least ink about every 8 line heights.
std::vector<Piece> line_pieces(const GrayImage& image, const LineRect& line);
// Horizontal blocks of more than 5 lines or with a line wider than 14 line heights get pieces.
void cut_block_pieces(const GrayImage& image, TextBlock& block);

// Everything after the detector run: boxes, blocks, reading order and pieces.
std::vector<TextBlock> blocks_from_map(const GrayImage& image, ProbabilityMap map);

// The detection job, on the blocking pool inside a model activity; holds the state's lock for its
// whole run. "models not loaded" without an engine; the library's text when the run fails.
std::expected<std::vector<TextBlock>, std::string> manga_find_blocks(MangaState& state, const GrayImage& image);

// The compact JSON answer of manga_detect.
std::string write_blocks_json(std::span<const TextBlock> blocks);

}  // namespace velumora_lib::manga
