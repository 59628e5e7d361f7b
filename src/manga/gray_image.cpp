/*
 * Builds a grey image from a raw call, checked against its width and height headers, and resamples
 * a rectangle of it to a fixed size as floats in 0..1. crop_resize_gray picks a supersampling
 * factor of 1 to 4 from how much the rectangle shrinks, and precomputes sample taps per axis with
 * axis_taps. It then averages k×k bilinear samples for each output pixel. float_to_index keeps
 * float-to-integer conversions defined for NaN and out-of-range values.
 */
#include "manga/gray_image.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lib/raw_call.hpp"

namespace velumora_lib::manga {

std::expected<GrayImage, std::string> read_gray_image(const CommandCall& call) {
  auto body = raw_body(call);
  if (!body) return std::unexpected(std::move(body.error()));
  auto width = header_usize(call, "x-width");
  if (!width) return std::unexpected(std::move(width.error()));
  auto height = header_usize(call, "x-height");
  if (!height) return std::unexpected(std::move(height.error()));
  std::uint64_t count = 0;
  // Zero sizes and products that overflow are refused. For example, a 640×480 image needs exactly
  // 307200 body bytes.
  if (*width == 0 || *height == 0 || __builtin_mul_overflow(*width, *height, &count) || count != body->size())
    return std::unexpected(std::string(kInvalidImageText));
  return GrayImage{static_cast<std::size_t>(*width), static_cast<std::size_t>(*height), *body};
}

std::int64_t float_to_index(float value) {
  constexpr float kTwoTo63 = 9223372036854775808.0f;
  if (std::isnan(value)) return 0;
  // Converting a float outside the int64 range is undefined behaviour, so such values clamp here.
  // -2^63 itself fits and falls through.
  if (value >= kTwoTo63) return std::numeric_limits<std::int64_t>::max();
  if (value < -kTwoTo63) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

std::size_t supersampling_factor(PixelRect rect, std::size_t out_w, std::size_t out_h) {
  const float ratio = std::max(rect.w / static_cast<float>(out_w), rect.h / static_cast<float>(out_h));
  // A 300-pixel width going to 100 gives ratio 3 and k = 3. A 1000 to 100 shrink gives 10, which
  // is capped at 4. Enlarging gives ceil(0.5) = 1. A zero or NaN ratio gives k ≤ 0, which becomes
  // 1.
  const std::int64_t k = std::min<std::int64_t>(float_to_index(std::ceil(ratio)), 4);
  return k <= 0 ? 1 : static_cast<std::size_t>(k);
}

namespace {

// Where one sample falls along one axis: the two neighbouring pixels and the weight of the second.
struct Tap {
  std::size_t i0 = 0;
  std::size_t i1 = 0;
  float f = 0;
};

// The k samples of every output position along an axis of `limit` pixels. They depend only on
// the position and the sub-sample, so each is computed once instead of once per output pixel.
std::vector<Tap> axis_taps(float origin, float extent, std::size_t out, std::size_t k, std::size_t limit) {
  std::vector<Tap> taps(out * k);
  const float kf = static_cast<float>(k);
  const float outf = static_cast<float>(out);
  const float last = static_cast<float>(limit - 1);
  const auto last_index = static_cast<std::int64_t>(limit - 1);
  for (std::size_t o = 0; o < out; ++o) {
    for (std::size_t s = 0; s < k; ++s) {
      // Sub-samples sit at the centres of k equal parts of each output cell. With origin 0, extent
      // 300, out 100, k 3 and o = 0, the positions are 0, 1 and 2, the centres of the first three
      // pixels.
      float p = origin + extent * ((static_cast<float>(s) + 0.5f) / kf + static_cast<float>(o)) / outf - 0.5f;
      if (!(p >= 0)) p = 0;  // NaN too
      if (p > last) p = last;
      // `last` may round above the last index on pages wider than 2^24 pixels.
      const std::int64_t i0 = std::clamp<std::int64_t>(float_to_index(std::floor(p)), 0, last_index);
      Tap& tap = taps[o * k + s];
      tap.i0 = static_cast<std::size_t>(i0);
      // At the last index both neighbours are the same pixel, so the edge is sampled without
      // reading past it.
      tap.i1 = static_cast<std::size_t>(std::min(i0 + 1, last_index));
      tap.f = p - static_cast<float>(i0);
    }
  }
  return taps;
}

}  // namespace

// The image must have at least one row and column, as read_gray_image ensures, and `out` must hold
// out_w * out_h floats in row order.
void crop_resize_gray(const GrayImage& image, PixelRect rect, std::size_t out_w, std::size_t out_h, std::span<float> out) {
  const std::size_t k = supersampling_factor(rect, out_w, out_h);
  const std::vector<Tap> rows = axis_taps(rect.y0, rect.h, out_h, k, image.height);
  const std::vector<Tap> cols = axis_taps(rect.x0, rect.w, out_w, k, image.width);
  const std::uint8_t* px = image.pixels.data();
  const std::size_t stride = image.width;
  const float count = static_cast<float>(k * k);
  for (std::size_t r = 0; r < out_h; ++r) {
    float* line = out.data() + r * out_w;
    for (std::size_t c = 0; c < out_w; ++c) {
      float sum = 0;
      for (std::size_t i = 0; i < k; ++i) {
        const Tap& ty = rows[r * k + i];
        const std::uint8_t* top = px + ty.i0 * stride;
        const std::uint8_t* bottom = px + ty.i1 * stride;
        for (std::size_t j = 0; j < k; ++j) {
          const Tap& tx = cols[c * k + j];
          const float upper = (1 - tx.f) * static_cast<float>(top[tx.i0]) + tx.f * static_cast<float>(top[tx.i1]);
          const float lower = (1 - tx.f) * static_cast<float>(bottom[tx.i0]) + tx.f * static_cast<float>(bottom[tx.i1]);
          // Division by 255 maps bytes to 0..1; the sum is averaged over the k*k samples below.
          sum += ((1 - ty.f) * upper + ty.f * lower) / 255.0f;
        }
      }
      line[c] = sum / count;
    }
  }
}

// Allocates the output buffer and fills it through the span overload.
std::vector<float> crop_resize_gray(const GrayImage& image, PixelRect rect, std::size_t out_w, std::size_t out_h) {
  std::vector<float> out(out_w * out_h);
  crop_resize_gray(image, rect, out_w, out_h, out);
  return out;
}

}  // namespace velumora_lib::manga
