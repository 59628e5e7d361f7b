// The manga commands' requests: the grey page (raw body, "x-width", "x-height") and the frames to
// read ("x-frames"). The input is the width, the height and the frames, one per line, then the
// pixels. A page is read exactly when its size matches its bytes; the frames are read or refused
// with a message; every resampling of the page (the detector's input, each frame's crop for the
// recognizer) reads only inside it (the address sanitizer watches) and gives finite values in range.
#include <cmath>

#include "lib/raw_call.hpp"
#include "manga/gray_image.hpp"
#include "manga/text_detection.hpp"
#include "manga/text_recognition.hpp"
#include "support/fuzz_support.hpp"

namespace {

using velumora_fuzz::expect;
using velumora_lib::Bytes;
using velumora_lib::CommandCall;
namespace manga = velumora_lib::manga;

void check_values(const std::vector<float>& values, float low, float high, const char* what) {
  for (float v : values) expect(std::isfinite(v) && v >= low && v <= high, what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = velumora_fuzz::split(velumora_fuzz::as_text(data, size), '\n', 4);
  if (pieces.size() < 4) return 0;
  velumora_lib::Headers headers;
  headers.add("x-width", std::string(pieces[0]));
  headers.add("x-height", std::string(pieces[1]));
  headers.add("x-frames", std::string(pieces[2]));
  const CommandCall call{"manga_read", Bytes(pieces[3].begin(), pieces[3].end()), headers, nullptr, {}};

  auto image = manga::read_gray_image(call);
  auto width = velumora_lib::header_usize(call, "x-width");
  auto height = velumora_lib::header_usize(call, "x-height");
  unsigned __int128 pixels = width && height ? static_cast<unsigned __int128>(*width) * *height : 0;
  const bool fits = width && height && *width > 0 && *height > 0 && pixels == pieces[3].size();
  expect(image.has_value() == fits, "a page read although its size does not match its bytes, or refused although it does");
  if (!image) return 0;
  expect(image->pixels.size() == image->width * image->height, "a page of the wrong size");

  const auto working = manga::working_size(image->width, image->height);
  expect(working.width % 32 == 0 && working.height % 32 == 0 && working.width >= 32 && working.height >= 32 &&
             working.width <= 2 * 1536 + 32 && working.height <= 2 * 1536 + 32,
         "an odd working size");
  check_values(manga::detector_input(*image, working), -2.2f, 2.7f, "a detector input out of range");

  auto header = velumora_lib::header_text(call, "x-frames");
  if (!header) return 0;
  auto frames = manga::parse_read_frames(*header);
  if (!frames) {
    expect(!frames.error().empty(), "frames refused without a message");
    return 0;
  }
  for (const auto& frame : *frames) {
    const auto rect = manga::frame_crop_rect(frame, image->width, image->height);
    expect(std::isfinite(rect.x0) && std::isfinite(rect.y0) && rect.w >= 1 && rect.h >= 1, "an odd crop");
  }
  if (frames->size() > 2) frames->resize(2);  // each frame is a 224 x 224 resampling
  const auto input = manga::encoder_input(*image, *frames);
  expect(input.size() == frames->size() * 3 * manga::kCropSide * manga::kCropSide, "an encoder input of the wrong size");
  check_values(input, -1.0f, 1.0f, "an encoder input out of range");
  return 0;
}
