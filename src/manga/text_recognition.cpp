#include "manga/text_recognition.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "base/text.hpp"
#include "lib/args.hpp"
#include "lib/json_text.hpp"
#include "manga/json_numbers.hpp"
#include "manga/model_runs.hpp"
#include "models/model_activity.hpp"
#include "models/ort_values.hpp"

namespace velumora_lib::manga {

std::expected<std::vector<ReadFrame>, std::string> parse_read_frames(std::string_view text) {
  auto read = read_json(text);
  if (!read) return std::unexpected(std::move(read.error()));
  const Json& parsed = *read;
  if (!parsed.is_array())
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", describe_json_value(parsed)));
  std::vector<ReadFrame> frames;
  frames.reserve(parsed.size());
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto numbers = from_json_value<std::vector<float>>(parsed[i]);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    // A number beyond the float range has become infinite: it would reach the crop's arithmetic
    // and its conversions to pixel indices.
    const std::size_t used = std::min<std::size_t>(numbers->size(), 5);
    for (std::size_t k = 0; k < used; ++k)
      if (!std::isfinite((*numbers)[k]))
        return std::unexpected(fmt::format("invalid frame {}: its numbers must be finite 32-bit floats", i));
    auto number = [&](std::size_t k) { return k < numbers->size() ? (*numbers)[k] : 0.0f; };
    ReadFrame frame{number(0), number(1), number(2), number(3), 0};
    frame.pad = numbers->size() >= 5 ? number(4) : 0.1f * std::max(frame.w, frame.h) + 2;
    frames.push_back(frame);
  }
  return frames;
}

PixelRect frame_crop_rect(const ReadFrame& frame, std::size_t page_width, std::size_t page_height) {
  const float x0 = std::max(frame.x - frame.pad, 0.0f);
  const float y0 = std::max(frame.y - frame.pad, 0.0f);
  const float x1 = std::min(frame.x + frame.w + frame.pad, static_cast<float>(page_width));
  const float y1 = std::min(frame.y + frame.h + frame.pad, static_cast<float>(page_height));
  return {x0, y0, std::max(x1 - x0, 1.0f), std::max(y1 - y0, 1.0f)};
}

std::vector<std::int64_t> banned_next_ids(std::span<const std::int64_t> sequence) {
  std::vector<std::int64_t> banned;
  const std::size_t n = sequence.size();
  if (n < 3) return banned;
  for (std::size_t i = 0; i + 2 < n; ++i)
    if (sequence[i] == sequence[n - 2] && sequence[i + 1] == sequence[n - 1]) banned.push_back(sequence[i + 2]);
  return banned;
}

TokenChoice choose_next_token(std::span<const float> scores, std::span<const std::int64_t> banned) {
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  TokenChoice choice;
  float chosen = kNone;
  for (std::size_t k = 1; k < scores.size(); ++k) {
    const auto id = static_cast<std::int64_t>(k);
    if (scores[k] > chosen && std::find(banned.begin(), banned.end(), id) == banned.end()) {
      choice.id = id;
      chosen = scores[k];
    }
  }
  float largest = 0;
  if (chosen != kNone) {
    largest = kNone;
    for (float score : scores) largest = std::max(largest, score);
  }
  float total = 0;
  for (float score : scores) total += std::exp(score - largest);
  choice.probability = std::exp(chosen - largest) / total;
  return choice;
}

std::string strip_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  velumora_base::for_each_code_point(text, [&out](char32_t c, std::string_view bytes) {
    if (!velumora_base::is_white_space(c)) out.append(bytes);
  });
  return out;
}

std::string repeat_dots(std::size_t count) { return std::string(count, '.'); }

std::string clean_read_text(std::string_view text) {
  constexpr std::string_view kEllipsis = "\u2026";
  constexpr std::string_view kMiddleDot = "\u30fb";
  std::string spaced = strip_whitespace(text);
  std::string expanded;
  expanded.reserve(spaced.size());
  for (std::string_view rest = spaced; !rest.empty();) {
    if (rest.starts_with(kEllipsis)) {
      expanded += "...";
      rest.remove_prefix(kEllipsis.size());
    } else {
      expanded += rest.front();
      rest.remove_prefix(1);
    }
  }

  std::string out;
  out.reserve(expanded.size());
  std::size_t run = 0;
  auto end_run = [&] {
    if (run == 1 && !out.empty()) out += kMiddleDot;
    if (run >= 2) out += repeat_dots(run);
    run = 0;
  };
  velumora_base::for_each_code_point(expanded, [&](char32_t c, std::string_view bytes) {
    if (c == U'.' || c == U'\u30fb') {
      ++run;
    } else {
      end_run();
      if (c != U'\0') out.append(bytes);
    }
  });
  end_run();
  return out;
}

std::string sequence_text(std::span<const std::int64_t> sequence, std::span<const std::string> vocab) {
  std::string text;
  for (std::size_t i = 1; i < sequence.size(); ++i) {
    const std::int64_t id = sequence[i];
    if (id == kEndId) break;
    if (id < kFirstTextId || static_cast<std::uint64_t>(id) >= vocab.size()) continue;
    std::string_view piece = vocab[static_cast<std::size_t>(id)];
    while (piece.starts_with("##")) piece.remove_prefix(2);
    text += piece;
  }
  return clean_read_text(text);
}

std::vector<float> encoder_input(const GrayImage& image, std::span<const ReadFrame> frames) {
  constexpr std::size_t kCropValues = kCropSide * kCropSide;
  std::vector<float> pixels(frames.size() * 3 * kCropValues);
  for (std::size_t f = 0; f < frames.size(); ++f) {
    const std::span<float> first(pixels.data() + f * 3 * kCropValues, kCropValues);
    crop_resize_gray(image, frame_crop_rect(frames[f], image.width, image.height), kCropSide, kCropSide, first);
    for (float& v : first) v = (v - 0.5f) * 2;
    std::copy(first.begin(), first.end(), first.end());
    std::copy(first.begin(), first.end(), first.end() + kCropValues);
  }
  return pixels;
}

namespace {

// Sequences of one batch, all of the same length.
std::vector<std::vector<std::int64_t>> repeat_id_rows(std::size_t rows, const std::vector<std::int64_t>& ids) {
  return std::vector<std::vector<std::int64_t>>(rows, ids);
}

// The sequences row after row: the data of the "input_ids" tensor.
void next_flat_id(const std::vector<std::vector<std::int64_t>>& rows, std::vector<std::int64_t>& flat) {
  flat.clear();
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
}

struct FrameDecoding {
  std::vector<float> probabilities;
  bool finished = false;
};

std::expected<std::vector<ReadResult>, std::string> read_batch(const MangaEngine& engine, const GrayImage& image,
                                                               std::span<const ReadFrame> frames) {
  const std::size_t n = frames.size();
  std::vector<float> pixels = encoder_input(image, frames);
  const std::array<std::int64_t, 4> shape{static_cast<std::int64_t>(n), 3, kCropSide, kCropSide};
  auto encoded = run_first_float_output(engine.encoder, "pixel_values", pixels, shape, "encoder");
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  const OrtValuePtr& states = encoded->value;

  const InferenceSession& decoder = engine.decoder;
  const auto& outputs = decoder.outputs();
  if (std::none_of(outputs.begin(), outputs.end(), [](const TensorPort& port) { return port.name == "logits"; }))
    return std::unexpected(std::string("decoder: the model has no output named logits"));

  std::vector<std::vector<std::int64_t>> sequences = repeat_id_rows(n, {kStartId});
  std::vector<FrameDecoding> decoding(n);
  std::vector<std::int64_t> flat;
  const std::array<const char*, 2> input_names{"input_ids", "encoder_hidden_states"};
  const std::array<const char*, 1> output_names{"logits"};
  for (std::size_t run = 0; run < kMaxDecoderRuns; ++run) {
    const std::size_t length = sequences.front().size();
    next_flat_id(sequences, flat);
    const std::array<std::int64_t, 2> ids_shape{static_cast<std::int64_t>(n), static_cast<std::int64_t>(length)};
    auto ids = tensor_over(flat, ids_shape);
    if (!ids) return std::unexpected(std::move(ids.error()));
    const std::array<const OrtValue*, 2> inputs{ids->get(), states.get()};
    auto logits = run_session(decoder, input_names, inputs, output_names);
    if (!logits) return std::unexpected(std::move(logits.error()));
    auto data = read_floats(logits->front().get(), FloatOutputWording{.subject = "decoder: logits", .holds = "hold"});
    if (!data) return std::unexpected(std::move(data.error()));
    if (data->shape.empty() || data->shape.back() < 0) return std::unexpected(std::string(kBadLogitsText));
    const auto vocab_scores = static_cast<std::size_t>(data->shape.back());
    std::size_t needed = 0;
    if (__builtin_mul_overflow(n * length, vocab_scores, &needed) || data->count < needed)
      return std::unexpected(std::string(kBadLogitsText));
    const float* values = data->data;

    bool all_finished = true;
    for (std::size_t r = 0; r < n; ++r) {
      FrameDecoding& frame = decoding[r];
      if (frame.finished) {
        sequences[r].push_back(0);
        continue;
      }
      const std::span<const float> scores(values + ((r + 1) * length - 1) * vocab_scores, vocab_scores);
      const TokenChoice choice = choose_next_token(scores, banned_next_ids(sequences[r]));
      frame.probabilities.push_back(choice.probability);
      sequences[r].push_back(choice.id);
      frame.finished = choice.id == kEndId;
      all_finished = all_finished && frame.finished;
    }
    if (all_finished) break;
  }

  std::vector<ReadResult> results;
  results.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    const auto& probabilities = decoding[r].probabilities;
    float sum = 0;
    for (float p : probabilities) sum += p;
    const float confidence = probabilities.empty() ? 0.0f : sum / static_cast<float>(probabilities.size());
    results.push_back({sequence_text(sequences[r], engine.vocab), confidence});
  }
  return results;
}

}  // namespace

std::expected<std::vector<ReadResult>, std::string> manga_recognize(MangaState& state, const GrayImage& image,
                                                                   std::span<const ReadFrame> frames) {
  // Declared before the lock, so the lock is released before the activity ends.
  ModelActivity activity = begin_model_activity();
  std::lock_guard lock(state.mutex);
  if (!state.engine) return std::unexpected(std::string(kModelsNotLoadedText));
  std::vector<ReadResult> results;
  results.reserve(frames.size());
  for (std::size_t start = 0; start < frames.size(); start += kReadBatchSize) {
    const std::size_t count = std::min(kReadBatchSize, frames.size() - start);
    auto batch = read_batch(*state.engine, image, frames.subspan(start, count));
    if (!batch) return std::unexpected(std::move(batch.error()));
    for (auto& result : *batch) results.push_back(std::move(result));
  }
  return results;
}

std::string write_read_results_json(std::span<const ReadResult> results) {
  std::string out = "[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"text\":";
    out += velumora_base::json_string_text(results[i].text);
    out += ",\"confidence\":";
    append_json_f32(out, results[i].confidence);
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace velumora_lib::manga
