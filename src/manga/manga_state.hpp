// The loaded manga text engine: the detector, the recognizer's two halves and its vocabulary.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/inference.hpp"

namespace velumora_lib::manga {

// What a detection or recognition job answers when it finds no engine.
inline constexpr std::string_view kModelsNotLoadedText = "models not loaded";

struct MangaEngine {
  InferenceSession detector;
  InferenceSession encoder;
  InferenceSession decoder;
  std::vector<std::string> vocab;  // the text of token id i is vocab[i]
};

// Registered empty at start-up. Detection and recognition jobs hold the lock for their whole run,
// so they run one at a time and an engine is never replaced under a running job.
struct MangaState {
  std::mutex mutex;
  std::optional<MangaEngine> engine;  // guarded by `mutex`; once present, never absent again
};

}  // namespace velumora_lib::manga
