/*
 * Turns a grey page into text blocks in reading order and writes them as JSON. The page is
 * resampled to a working size in multiples of 32, normalised into three planes and run through the
 * detector; the first W x H values of its output serve as a probability map. Connected regions of
 * that map become boxes in page pixels. Boxes that lie close like lines of one text are grouped,
 * each group becomes a block with its lines ordered, and the blocks are sorted. Long horizontal
 * lines are then cut into pieces at columns with little ink.
 */
#include "manga/text_detection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <numeric>

#include "manga/json_numbers.hpp"
#include "manga/model_runs.hpp"
#include "models/model_activity.hpp"

namespace velumora_lib::manga {

namespace {

// The longer side's target length before rounding to 32, unless reaching it would scale the page
// up by more than 2.
constexpr float kLongSide = 1536.0f;
// A map value must exceed this to belong to a region; NaN never does.
constexpr float kTextThreshold = 0.3f;
// A region whose mean map value is below this is dropped.
constexpr float kMinMeanProbability = 0.6f;
// In map pixels, on the region's shorter bounding side.
constexpr std::int64_t kMinRegionSide = 3;
// Sets how far each kept region is grown outward; see boxes_from_map.
constexpr float kUnclipRatio = 1.6f;

// Floats in the sorts compare as a total order (-0 before +0), so a sort never meets two values
// that are neither less nor greater without being the same.
std::int32_t total_order_key(float value) {
  // For a negative float the shift gives all ones, so every bit but the sign flips and more
  // negative values get smaller keys; a non-negative float keeps its bits. Example: -0
  // (0x80000000) becomes 0xFFFFFFFF, that is -1, below +0's key of 0.
  const auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}
bool total_less(float a, float b) { return total_order_key(a) < total_order_key(b); }

// Thickness and length of a box in page pixels, whichever axis it runs along.
float short_side(const DetectedBox& box) { return std::min(box.x1 - box.x0, box.y1 - box.y0); }
float long_side(const DetectedBox& box) { return std::max(box.x1 - box.x0, box.y1 - box.y0); }

// Union-find over the box indices; roots are found by path halving.
std::vector<std::size_t> union_find_new(std::size_t count) {
  std::vector<std::size_t> parent(count);
  std::iota(parent.begin(), parent.end(), std::size_t{0});
  return parent;
}

// Each visited node is pointed at its grandparent, which shortens later searches; the answer is
// the node that is its own parent.
std::size_t union_find_root(std::vector<std::size_t>& parent, std::size_t node) {
  while (parent[node] != node) {
    parent[node] = parent[parent[node]];
    node = parent[node];
  }
  return node;
}

}  // namespace

// The scale is s = min(1536 / longer side, 2), and each side is rounded to the nearest multiple of
// 32, at least 32. Example: 1000 x 1500 gives s = 1.024 and 1024 x 1536; 100 x 50 gives s = 2 and
// 192 x 96.
WorkingSize working_size(std::size_t page_width, std::size_t page_height) {
  const float w = static_cast<float>(page_width);
  const float h = static_cast<float>(page_height);
  const float s = std::min(kLongSide / std::max(w, h), 2.0f);
  auto side = [s](float length) {
    // 0.03125 is 1/32; a zero or NaN product still yields one block of 32.
    const std::int64_t blocks = float_to_index(std::round(s * length * 0.03125f));
    return static_cast<std::size_t>(32 * std::max<std::int64_t>(blocks, 1));
  };
  return {side(w), side(h)};
}

// Resamples the whole page to the working size and writes three normalised copies plane after
// plane, each with its own offset and divisor: 3 x width x height floats for a 1 x 3 x H x W
// tensor.
std::vector<float> detector_input(const GrayImage& image, WorkingSize size) {
  const std::size_t n = size.width * size.height;
  std::vector<float> input(3 * n);
  const std::span<float> first(input.data(), n);
  crop_resize_gray(image, {0, 0, static_cast<float>(image.width), static_cast<float>(image.height)}, size.width,
                   size.height, first);
  // The planes in the order the model was trained on; the resampled values sit in the first plane
  // until they are replaced last.
  for (std::size_t i = 0; i < n; ++i) {
    const float v = first[i];
    input[n + i] = (v - 0.456f) / 0.224f;
    input[2 * n + i] = (v - 0.485f) / 0.229f;
    first[i] = (v - 0.406f) / 0.225f;
  }
  return input;
}

// Flood-fills 8-connected runs of above-threshold map values with an explicit stack, tracking each
// region's bounding box and sum. Each kept region becomes one box, scaled to page pixels and
// clamped to the page.
std::vector<DetectedBox> boxes_from_map(ProbabilityMap map, std::size_t page_width, std::size_t page_height) {
  constexpr std::array<std::array<int, 2>, 8> kNeighbours{
      {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}}};
  const std::size_t width = map.width;
  const std::size_t height = map.height;
  const std::span<const float> p = map.values;
  // Page pixels per map pixel, separate for x and y because the working size rounds each side on
  // its own.
  const float sx = static_cast<float>(page_width) / static_cast<float>(width);
  const float sy = static_cast<float>(page_height) / static_cast<float>(height);
  const float page_w = static_cast<float>(page_width);
  const float page_h = static_cast<float>(page_height);

  // A pixel is marked when pushed, so none enters the stack twice.
  std::vector<std::uint8_t> visited(width * height, 0);
  std::vector<std::size_t> stack;
  std::vector<DetectedBox> boxes;
  for (std::size_t seed = 0; seed < width * height; ++seed) {
    if (visited[seed] != 0 || !(p[seed] > kTextThreshold)) continue;
    visited[seed] = 1;
    stack.push_back(seed);
    // Start inverted, so the first pixel sets all four bounds.
    std::size_t min_x = width, max_x = 0, min_y = height, max_y = 0;
    float sum = 0;
    std::size_t count = 0;
    while (!stack.empty()) {
      const std::size_t at = stack.back();
      stack.pop_back();
      const std::size_t x = at % width;
      const std::size_t y = at / width;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
      sum += p[at];
      ++count;
      for (const auto& [dx, dy] : kNeighbours) {
        // Unsigned wrap-around makes a step off the left or top edge land beyond the size.
        const std::size_t nx = x + static_cast<std::size_t>(dx);
        const std::size_t ny = y + static_cast<std::size_t>(dy);
        if (nx >= width || ny >= height) continue;
        const std::size_t next = ny * width + nx;
        if (visited[next] != 0 || !(p[next] > kTextThreshold)) continue;
        visited[next] = 1;
        stack.push_back(next);
      }
    }
    // Bounding size in map pixels, counting both end pixels.
    const auto bw = static_cast<std::int64_t>(max_x - min_x + 1);
    const auto bh = static_cast<std::int64_t>(max_y - min_y + 1);
    if (std::min(bw, bh) < kMinRegionSide) continue;
    // The mean is over the region's own pixels, not its bounding box.
    if (sum / static_cast<float>(count) < kMinMeanProbability) continue;
    const float fw = static_cast<float>(bw);
    const float fh = static_cast<float>(bh);
    // Grows the region on every side by area x 1.6 / perimeter. Example: a 40 x 10 region gets d =
    // 400 x 1.6 / 100 = 6.4 map pixels.
    const float d = fw * fh * kUnclipRatio / (2 * (fw + fh));
    // The + 1 makes the right and bottom edges exclusive before scaling; the clamps keep the box
    // on the page.
    boxes.push_back({std::max(sx * (static_cast<float>(min_x) - d), 0.0f),
                     std::max(sy * (static_cast<float>(min_y) - d), 0.0f),
                     std::min(sx * (static_cast<float>(max_x) + 1 + d), page_w),
                     std::min(sy * (static_cast<float>(max_y) + 1 + d), page_h)});
  }
  return boxes;
}

// gx and gy are zero when the boxes overlap on that axis; big and small are the two thicknesses,
// and shorter is the smaller of the two lengths.
bool boxes_join(const DetectedBox& a, const DetectedBox& b) {
  const float gx = std::max(std::max(a.x0, b.x0) - std::min(a.x1, b.x1), 0.0f);
  const float gy = std::max(std::max(a.y0, b.y0) - std::min(a.y1, b.y1), 0.0f);
  const float big = std::max(short_side(a), short_side(b));
  const float small = std::min(short_side(a), short_side(b));
  const float shorter = std::min(long_side(a), long_side(b));
  // One box shorter in both directions than nine tenths of the other's thickness: a mark or a
  // small character beside a line.
  if (shorter < 0.9f * big) return gx <= 0.4f * big && gy <= 0.4f * big;
  // Two lines of clearly different thickness stay apart.
  if (big > 1.8f * small) return false;
  // Side by side along one axis and nearly touching across the other. Example: thicknesses 20 and
  // 22 with gx = 0 and gy = 5 join, as 5 <= 16 and 0 <= 6.
  return (gx <= 0.8f * small && gy <= 0.3f * small) || (gy <= 0.8f * small && gx <= 0.3f * small);
}

// Tests every pair once and merges their sets, so boxes also join through chains. Groups come out
// in order of their lowest index, each listing its indices in ascending order.
std::vector<std::vector<std::size_t>> group_boxes(std::span<const DetectedBox> boxes) {
  std::vector<std::size_t> parent = union_find_new(boxes.size());
  for (std::size_t a = 0; a < boxes.size(); ++a)
    for (std::size_t b = a + 1; b < boxes.size(); ++b)
      if (boxes_join(boxes[a], boxes[b])) {
        const std::size_t root_a = union_find_root(parent, a);
        // Hangs a's root under b's root; when both share one root, this writes that root to
        // itself.
        parent[root_a] = union_find_root(parent, b);
      }
  constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();
  // A root's group number, kNone until the root is first met.
  std::vector<std::size_t> group_of_root(boxes.size(), kNone);
  std::vector<std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < boxes.size(); ++i) {
    const std::size_t root = union_find_root(parent, i);
    if (group_of_root[root] == kNone) {
      group_of_root[root] = groups.size();
      groups.emplace_back();
    }
    groups[group_of_root[root]].push_back(i);
  }
  return groups;
}

// Builds a block from one group: the bounding box, char_size as the largest member thickness, and
// the orientation from a vote of the thick members.
std::optional<TextBlock> next_text_block(std::span<const DetectedBox> boxes, std::span<const std::size_t> group) {
  if (group.empty()) return std::nullopt;
  std::vector<DetectedBox> members;
  members.reserve(group.size());
  for (std::size_t i : group) members.push_back(boxes[i]);

  DetectedBox bound = members.front();
  float char_size = 0;
  for (const auto& box : members) {
    bound.x0 = std::min(bound.x0, box.x0);
    bound.y0 = std::min(bound.y0, box.y0);
    bound.x1 = std::max(bound.x1, box.x1);
    bound.y1 = std::max(bound.y1, box.y1);
    char_size = std::max(char_size, short_side(box));
  }
  std::size_t tall = 0, wide = 0;
  for (const auto& box : members) {
    const float bw = box.x1 - box.x0;
    const float bh = box.y1 - box.y0;
    // Only boxes at least 0.6 of the character size vote, so marks and small characters do not
    // sway the orientation.
    const bool thick = short_side(box) >= 0.6f * char_size;
    if (thick && bh > 1.3f * bw) ++tall;
    if (bw > 1.3f * bh && thick) ++wide;
  }
  TextBlock block;
  block.x = bound.x0;
  block.y = bound.y0;
  block.w = bound.x1 - bound.x0;
  block.h = bound.y1 - bound.y0;
  block.char_size = char_size;
  // A tie is settled by the block's own shape.
  block.vertical = tall > wide || (tall == wide && block.h > block.w);
  if (block.vertical) {
    // Vertical lines read right to left by right edge, horizontal ones top to bottom; stable_sort
    // keeps group order for equal edges.
    std::stable_sort(members.begin(), members.end(),
                     [](const DetectedBox& a, const DetectedBox& b) { return total_less(b.x1, a.x1); });
  } else {
    std::stable_sort(members.begin(), members.end(),
                     [](const DetectedBox& a, const DetectedBox& b) { return total_less(a.y0, b.y0); });
  }
  for (const auto& box : members) block.lines.push_back({box.x0, box.y0, box.x1 - box.x0, box.y1 - box.y0});
  // Drops a block whose largest thickness is under 6 pixels or whose area is under 1.2 character
  // squares. Example: char_size 10 needs w x h of at least 120.
  if (char_size < 6 || block.w * block.h < 1.2f * (char_size * char_size)) return std::nullopt;
  return block;
}

namespace {

// Blocks whose tops differ by less than twice the larger character size read right edge first;
// otherwise the higher top comes first.
bool comes_before(const TextBlock& a, const TextBlock& b) {
  const float near = 2 * std::max(a.char_size, b.char_size);
  if (total_less(std::fabs(a.y - b.y), near)) return total_less(b.x + b.w, a.x + a.w);
  return total_less(a.y, b.y);
}

}  // namespace

// An insertion sort that moves each block back while it comes before its neighbour. Unlike
// std::sort, it does not need a transitive order, which the near band does not give, and equal
// blocks keep their places.
void sort_blocks_reading_order(std::vector<TextBlock>& blocks) {
  for (std::size_t i = 1; i < blocks.size(); ++i)
    for (std::size_t j = i; j > 0 && comes_before(blocks[j], blocks[j - 1]); --j) std::swap(blocks[j], blocks[j - 1]);
}

// Splits one line into pieces that span its height plus a margin of 0.2 x height + 2 above and
// below. A line at most ten times as long as high stays one piece, widened by the margin. A longer
// line is cut about every 8 heights, at the column with the least ink near that point.
std::vector<Piece> line_pieces(const GrayImage& image, const LineRect& line) {
  const auto [x, y, lw, lh] = line;
  const float page_w = static_cast<float>(image.width);
  const float page_h = static_cast<float>(image.height);
  const float margin = 0.2f * lh + 2;
  const float top = std::max(y - margin, 0.0f);
  const float height = std::min(y + lh + margin, page_h) - top;
  auto piece = [&](float a, float b) {
    const float left = std::max(a, 0.0f);
    // The left edge is clamped to the page, and the width is at least one pixel.
    return Piece{left, top, std::max(std::min(b, page_w) - left, 1.0f), height, 0};
  };

  const auto width_i = static_cast<std::int64_t>(image.width);
  const auto height_i = static_cast<std::int64_t>(image.height);
  const std::int64_t first_col = float_to_index(std::max(x, 0.0f));
  // Columns first_col..last-1 and rows first_row..end_row-1 are the line's pixels inside the page.
  const std::int64_t last = std::min(width_i, float_to_index(std::ceil(x + lw)));
  const std::int64_t first_row = float_to_index(std::max(y, 0.0f));
  const std::int64_t end_row = std::min(height_i, float_to_index(std::ceil(y + lh)));
  // Fewer than three columns or no rows leave nothing to measure.
  if (!(lw > 10 * lh) || last <= first_col + 2 || first_row >= end_row) return {piece(x - margin, x + lw + margin)};

  // The paper's grey: the most frequent of 16 levels over the line (the lighter one on a tie).
  std::array<std::size_t, 16> histogram{};
  for (std::int64_t r = first_row; r < end_row; ++r)
    for (std::int64_t c = first_col; c < last; ++c)
      ++histogram[image.at(static_cast<std::size_t>(c), static_cast<std::size_t>(r)) >> 4];
  std::size_t level = 0;
  for (std::size_t v = 1; v < histogram.size(); ++v)
    if (histogram[v] >= histogram[level]) level = v;
  // The centre of the chosen band. A pixel more than 64 from it counts as ink, whether darker or
  // lighter.
  const int reference = static_cast<int>(level) * 16 + 8;
  // Ink pixels per column of the line.
  std::vector<std::size_t> ink(static_cast<std::size_t>(last - first_col), 0);
  for (std::int64_t r = first_row; r < end_row; ++r)
    for (std::int64_t c = first_col; c < last; ++c)
      if (std::abs(image.at(static_cast<std::size_t>(c), static_cast<std::size_t>(r)) - reference) > 64)
        ++ink[static_cast<std::size_t>(c - first_col)];

  std::vector<float> cuts{x - margin};
  // Example: a line at x 0, 500 wide and 20 high has margin 6, step 160 and reach 12. With no
  // better columns, the cuts are -6, 160, 320 and 506, and the loop stops after 320 because only
  // 180 columns, under 200, remain.
  if (static_cast<float>(last - first_col) > 10 * lh) {
    // At least one column per step: a line under 1/8 pixel high would otherwise cut at the same
    // column for ever.
    const std::int64_t step = std::max<std::int64_t>(float_to_index(8 * lh), 1);
    // How far either side of the aim a cut may move.
    const std::int64_t reach = float_to_index(0.6f * lh);
    std::int64_t from = first_col;
    do {
      const std::int64_t aim = from + step;
      // The window never reaches the previous cut, so cuts strictly increase and the loop ends.
      const std::int64_t lo = std::max(std::max<std::int64_t>(aim - reach, 0), from + 1);
      const std::int64_t hi = std::min(last - 1, aim + reach);
      // An empty window keeps the aim itself.
      std::int64_t cut = aim;
      if (lo <= hi) {
        cut = lo;
        for (std::int64_t c = lo + 1; c <= hi; ++c) {
          const std::size_t here = ink[static_cast<std::size_t>(c - first_col)];
          const std::size_t best = ink[static_cast<std::size_t>(cut - first_col)];
          // Less ink wins, then the column nearer the aim; scanning upwards keeps the lower one.
          if (here < best || (here == best && std::abs(c - aim) < std::abs(cut - aim))) cut = c;
        }
      }
      cuts.push_back(static_cast<float>(cut));
      from = cut;
    } while (from < last && static_cast<float>(last - from) > 10 * lh);
  }
  // The last piece ends one margin right of the line.
  cuts.push_back(x + lw + margin);

  std::vector<Piece> pieces;
  pieces.reserve(cuts.size() - 1);
  // Each piece runs between two consecutive cuts, so neighbouring pieces share an edge.
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back(piece(cuts[i], cuts[i + 1]));
  return pieces;
}

// Only horizontal blocks with more than five lines, or with a line longer than 14 times its
// height, are cut, giving one piece list per line in line order. Other blocks keep their pieces as
// they are.
void cut_block_pieces(const GrayImage& image, TextBlock& block) {
  if (block.vertical) return;
  const bool long_line =
      std::any_of(block.lines.begin(), block.lines.end(), [](const LineRect& line) { return line[2] > 14 * line[3]; });
  if (block.lines.size() <= 5 && !long_line) return;
  block.pieces.clear();
  for (const auto& line : block.lines) block.pieces.push_back(line_pieces(image, line));
}

// The steps after the model run, in order: boxes, groups, blocks, reading order, then pieces.
std::vector<TextBlock> blocks_from_map(const GrayImage& image, ProbabilityMap map) {
  const std::vector<DetectedBox> boxes = boxes_from_map(map, image.width, image.height);
  std::vector<TextBlock> blocks;
  for (const auto& group : group_boxes(boxes))
    if (auto block = next_text_block(boxes, group)) blocks.push_back(std::move(*block));
  sort_blocks_reading_order(blocks);
  for (auto& block : blocks) cut_block_pieces(image, block);
  return blocks;
}

std::expected<std::vector<TextBlock>, std::string> manga_find_blocks(MangaState& state, const GrayImage& image) {
  // Declared before the lock, so the lock is released before the activity ends.
  ModelActivity activity = begin_model_activity();
  std::lock_guard lock(state.mutex);
  // The lock is held for the whole run, so detections run one at a time on an engine that cannot
  // change.
  if (!state.engine) return std::unexpected(std::string(kModelsNotLoadedText));

  const WorkingSize size = working_size(image.width, image.height);
  std::vector<float> input = detector_input(image, size);
  // A batch of one, three planes, then the working height and width.
  const std::array<std::int64_t, 4> shape{1, 3, static_cast<std::int64_t>(size.height),
                                          static_cast<std::int64_t>(size.width)};
  auto output = run_first_float_output(state.engine->detector, "x", input, shape, "detector");
  if (!output) return std::unexpected(std::move(output.error()));
  const std::size_t needed = size.width * size.height;
  if (output->data.count < needed)
    return std::unexpected(fmt::format("detector: the first output holds {} values, fewer than the {} x {} map",
                                       output->data.count, size.width, size.height));
  // Only the first W x H values are read, row by row. The map views the output's elements, which
  // live until this function returns, and blocks_from_map copies what it keeps.
  const ProbabilityMap map{size.width, size.height, std::span<const float>(output->data.data, needed)};
  return blocks_from_map(image, map);
}

namespace {

// A fixed-size array as a JSON array of numbers, with non-finite values written as null.
template <std::size_t N>
void append_numbers(std::string& out, const std::array<float, N>& numbers) {
  out += '[';
  for (std::size_t i = 0; i < N; ++i) {
    if (i > 0) out += ',';
    append_json_f32(out, numbers[i]);
  }
  out += ']';
}

// A JSON array whose elements are appended to out by write, one call per item.
template <class T, class Write>
void append_list(std::string& out, const std::vector<T>& items, Write write) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    write(items[i]);
  }
  out += ']';
}

}  // namespace

// One object per block with x, y, w, h, vertical, charSize, lines as [x, y, w, h] arrays, and
// pieces as one array per line of five-number piece arrays; an empty pieces list is written as [].
std::string write_blocks_json(std::span<const TextBlock> blocks) {
  std::string out = "[";
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const TextBlock& block = blocks[i];
    if (i > 0) out += ',';
    out += "{\"x\":";
    append_json_f32(out, block.x);
    out += ",\"y\":";
    append_json_f32(out, block.y);
    out += ",\"w\":";
    append_json_f32(out, block.w);
    out += ",\"h\":";
    append_json_f32(out, block.h);
    out += block.vertical ? ",\"vertical\":true" : ",\"vertical\":false";
    out += ",\"charSize\":";
    append_json_f32(out, block.char_size);
    out += ",\"lines\":";
    append_list(out, block.lines, [&](const LineRect& line) { append_numbers(out, line); });
    out += ",\"pieces\":";
    append_list(out, block.pieces, [&](const std::vector<Piece>& pieces) {
      append_list(out, pieces, [&](const Piece& piece) { append_numbers(out, piece); });
    });
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace velumora_lib::manga
