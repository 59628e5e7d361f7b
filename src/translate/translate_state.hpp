// The registry of loaded translation models.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models/inference.hpp"
#include "translate/tokenizer.hpp"

namespace velumora_lib::translate {

inline constexpr std::size_t MAX_LOADED_TRANSLATORS = 3;

// One loaded Opus-MT model; it owns its sessions and its tokenizer until it leaves the registry.
struct Translator {
  std::string model_name;  // the model id it was loaded under, compared byte for byte
  InferenceSession encoder_session;
  InferenceSession decoder_session;  // the merged decoder, with its use-cache switch
  Tokenizer tokenizer;
  std::int64_t decoder_start_token_id = 0;
  std::int64_t eos_token_id = 0;
  std::int64_t pad_token_id = 0;  // pads the source rows; never chosen as an output
  std::uint64_t decoder_layers = 0;
  std::uint64_t decoder_attention_heads = 0;
  std::uint64_t head_dim = 0;
};

struct TranslateState {
  std::mutex mutex;
  // Most recently loaded first, at most MAX_LOADED_TRANSLATORS, one per model name. The order is
  // load order: using a model does not move it.
  std::vector<std::unique_ptr<Translator>> translators;
};

}  // namespace velumora_lib::translate
