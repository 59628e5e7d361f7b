/*
 * Command handlers for manga text detection and recognition, and the model-install check. Each
 * handler first validates its request: the grey image from the body and size headers, plus the
 * frames header for reading. Only then does it call ensure_manga_engine and run the model work on
 * the shared MangaState through the runtime's run_blocking. The result is written as JSON text,
 * and the error of the first failing step becomes the answer.
 */
#include "manga/commands.hpp"

#include "lib/app_handle.hpp"
#include "lib/raw_call.hpp"
#include "manga/manga_engine.hpp"
#include "manga/text_detection.hpp"
#include "manga/text_recognition.hpp"

namespace velumora_lib::manga {

Answer cmd_manga_detect(const CommandCall& call) {
  auto image = read_gray_image(call);
  if (!image) return Answer::error(image.error());
  // This runs only after the input checks, so a malformed request is answered without reaching
  // ensure_manga_engine.
  if (auto ready = ensure_manga_engine(*call.app); !ready) return Answer::error(ready.error());
  auto& state = call.app->managed_state<MangaState>();
  // The lambda captures the managed state and the image by reference.
  auto blocks = call.app->runtime().run_blocking([&] { return manga_find_blocks(state, *image); });
  if (!blocks) return Answer::error(blocks.error());
  return Answer::json_text(write_blocks_json(*blocks));
}

Answer cmd_manga_read(const CommandCall& call) {
  auto image = read_gray_image(call);
  if (!image) return Answer::error(image.error());
  auto header = header_text(call, "x-frames");
  if (!header) return Answer::error(header.error());
  auto frames = parse_read_frames(*header);
  if (!frames) return Answer::error(frames.error());
  if (auto ready = ensure_manga_engine(*call.app); !ready) return Answer::error(ready.error());
  auto& state = call.app->managed_state<MangaState>();
  auto results = call.app->runtime().run_blocking([&] { return manga_recognize(state, *image, *frames); });
  if (!results) return Answer::error(results.error());
  return Answer::json_text(write_read_results_json(*results));
}

Answer cmd_manga_installed(const CommandCall& call) {
  auto installed = manga_files_installed(*call.app);
  if (!installed) return Answer::error(installed.error());
  return Answer::json(Json(*installed));
}

}  // namespace velumora_lib::manga
