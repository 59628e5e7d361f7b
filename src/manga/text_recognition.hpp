// Text recognition inside frames of a manga page: each frame cropped and read by the recognizer's
// encoder, then written token by token by its decoder (greedy, with repeated three-token runs
// banned), and the tokens turned into text with a confidence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "manga/gray_image.hpp"
#include "manga/manga_state.hpp"

namespace velumora_lib::manga {

// x, y, w, h in page pixels and the padding added on every side before cropping; a frame sent
// without a fifth number gets the default 0.1 * max(w, h) + 2.
struct ReadFrame {
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
  float pad = 0;
};

struct ReadResult {
  std::string text;
  float confidence = 0;
};

inline constexpr std::size_t kReadBatchSize = 8;
inline constexpr std::size_t kMaxDecoderRuns = 120;
inline constexpr std::int64_t kStartId = 2;
inline constexpr std::int64_t kEndId = 3;
inline constexpr std::int64_t kFirstTextId = 5;
inline constexpr std::size_t kCropSide = 224;
inline constexpr std::string_view kBadLogitsText = "bad logits";

// The header "x-frames": a JSON array of arrays of numbers (missing numbers among the first four
// read as 0, numbers after the fifth are ignored). The JSON reader's text when it is not; a frame
// whose numbers do not fit a 32-bit float, or are not finite, is refused rather than cropped.
std::expected<std::vector<ReadFrame>, std::string> parse_read_frames(std::string_view text);

// The frame's crop, cut at the page's edges and at least 1 x 1 pixel.
PixelRect frame_crop_rect(const ReadFrame& frame, std::size_t page_width, std::size_t page_height);

// The encoder's input "pixel_values" [n, 3, 224, 224]: each frame's crop resampled, as three
// identical planes of (v - 0.5) * 2, in frame order.
std::vector<float> encoder_input(const GrayImage& image, std::span<const ReadFrame> frames);

// The ids banned as the next token: those that would repeat a three-token run of the sequence.
std::vector<std::int64_t> banned_next_ids(std::span<const std::int64_t> sequence);

struct TokenChoice {
  std::int64_t id = kEndId;
  float probability = 0;
};
// The greedy choice among one position's scores: the highest-scoring id from 1 up that is not
// banned (the lowest on a tie), else the end id; with its softmax probability.
TokenChoice choose_next_token(std::span<const float> scores, std::span<const std::int64_t> banned);

// The text of a decoded sequence (start id first): vocabulary strings up to the end id, ids below
// 5 and beyond the vocabulary skipped, "##" prefixes removed; then cleaned.
std::string sequence_text(std::span<const std::int64_t> sequence, std::span<const std::string> vocab);
// White space removed, "…" written as "...", runs of '.' and '・' settled (one becomes ・, or
// nothing at the start; more become as many '.'), NUL dropped.
std::string clean_read_text(std::string_view text);
std::string strip_whitespace(std::string_view text);
std::string repeat_dots(std::size_t count);

// The recognition job, on the blocking pool inside a model activity; holds the state's lock for
// its whole run. Results in frame order.
std::expected<std::vector<ReadResult>, std::string> manga_recognize(MangaState& state, const GrayImage& image,
                                                                   std::span<const ReadFrame> frames);

// The compact JSON answer of manga_read.
std::string write_read_results_json(std::span<const ReadResult> results);

}  // namespace velumora_lib::manga
