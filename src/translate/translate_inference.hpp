// Batched translation: texts sorted by length, translated eight at a time with the model's
// encoder and its merged decoder (greedy decoding with cached keys and values), answered in input
// order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"
#include "translate/translate_state.hpp"

namespace velumora_lib::translate {

inline constexpr std::size_t TRANSLATION_BATCH_SIZE = 8;
inline constexpr std::size_t MAX_SOURCE_TOKENS = 256;

// With a prefix: the prefix, one space and the text; without one, the text.
std::string prepare_text(std::string_view text, const std::optional<std::string>& prefix);

// The indices of the texts, stably sorted by byte length, shortest first.
std::vector<std::size_t> length_order(std::span<const std::string> texts);

// The decoder runs of a batch whose longest source row has `longest_row` ids, at most.
std::size_t max_decode_steps(std::size_t longest_row);

// The greedy choice over one position's logits: the first index holding the largest value,
// never `pad_token_id`; 0 when no other index holds a value above negative infinity.
std::int64_t choose_token(std::span<const float> logits, std::int64_t pad_token_id);

// Translates 1 to TRANSLATION_BATCH_SIZE prepared texts; the answers are in the same order.
std::expected<std::vector<std::string>, std::string> translate_batch(const Translator& translator,
                                                                     std::span<const std::string> texts);

// The translation job (on a blocking thread): holds the registry lock for the whole run, so the
// model cannot be evicted or deleted under it.
std::expected<std::vector<std::string>, std::string> run_translation(TranslateState& state, std::string_view model,
                                                                     std::span<const std::string> texts,
                                                                     const std::optional<std::string>& prefix);

Answer cmd_translate_texts(const CommandCall& call);

}  // namespace velumora_lib::translate
