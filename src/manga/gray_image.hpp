// The grey page that the manga commands receive, the request reader for it, and the resampling
// that both detection and recognition use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"

namespace velumora_lib::manga {

inline constexpr std::string_view kInvalidImageText = "invalid image";

// One 8-bit grey value per pixel, row by row from the top left: pixel (x, y) is byte
// y * width + x. Width and height are at least 1 and `pixels` holds exactly width * height bytes.
// The bytes are a view into the request, which outlives every job that reads them.
struct GrayImage {
  std::size_t width = 0;
  std::size_t height = 0;
  std::span<const std::uint8_t> pixels;

  std::uint8_t at(std::size_t x, std::size_t y) const { return pixels[y * width + x]; }
};

// The raw body with the headers "x-width" and "x-height": "expected binary body", the header
// readers' errors, or "invalid image" for a zero size or a body whose length is not
// width * height (a product that overflows counts as different).
std::expected<GrayImage, std::string> read_gray_image(const CommandCall& call);

// Every float-to-integer conversion of the manga code goes through here: C++ leaves converting
// NaN or an out-of-range float undefined. NaN gives 0; values beyond the range give its ends;
// everything else is truncated toward zero.
std::int64_t float_to_index(float value);

// A rectangle of the page in pixels: left, top, width, height.
struct PixelRect {
  float x0 = 0;
  float y0 = 0;
  float w = 0;
  float h = 0;
};

// The rectangle resampled to out_w x out_h values in 0..1, row-major, into `out` (which holds
// out_w * out_h values): each output pixel is the mean of k x k bilinear samples, with
// k = ceil(max(w / out_w, h / out_h)) limited to 1..4. Samples outside the page take the nearest
// edge pixel, so any rectangle (NaN included) only ever reads inside the page.
void crop_resize_gray(const GrayImage& image, PixelRect rect, std::size_t out_w, std::size_t out_h, std::span<float> out);
std::vector<float> crop_resize_gray(const GrayImage& image, PixelRect rect, std::size_t out_w, std::size_t out_h);

// The supersampling factor k of a resampling.
std::size_t supersampling_factor(PixelRect rect, std::size_t out_w, std::size_t out_h);

}  // namespace velumora_lib::manga
