// The subword tokenizer of the translation models: built from a tokenizer.json document, it
// encodes one text to token ids with the document's special-token template and decodes ids back
// to text, skipping special tokens. It reproduces the reference tokenizer library's results for
// the parts of the format that Opus-MT models use, and refuses everything else by name, so that a
// model we cannot tokenize faithfully fails to load instead of translating the wrong ids.
//
// Supported subset of tokenizer.json:
//   version                ignored
//   truncation, padding    must be null or absent
//   added_tokens           [{id, content, special, normalized, single_word, lstrip, rstrip}];
//                          single_word, lstrip and rstrip must be false. Every occurrence in the
//                          text becomes that one id before anything else looks at the text
//                          (leftmost, then longest match): first the tokens with normalized
//                          false on the raw text, then those with normalized true on what is
//                          left. Target tags such as ">>pt<<" may be such tokens.
//   target tag             a text that begins with ">>", at least one character and "<<", where
//                          that whole tag is a piece of the vocabulary and no added token:
//                          the tag becomes that one id and the rest of the text (after one
//                          space) is encoded as a text of its own, as the multi-target models'
//                          own tokenizer does; published conversions keep the tags as pieces
//   normalizer             null, or a "Sequence" of supported normalizers (an empty one, after
//                          the load's removal of character-map-less "Precompiled" entries)
//   pre_tokenizer          null, "WhitespaceSplit" (splits at Unicode White_Space and drops it),
//                          "Metaspace" (replacement, and either add_prefix_space or
//                          prepend_scheme "always" / "first" / "never" with split), or a
//                          "Sequence" of these
//   model                  "Unigram" {unk_id, vocab: [[piece, score], ...], byte_fallback false}:
//                          Viterbi segmentation over the pieces; a character no piece covers is
//                          an unknown piece scored 10 below the lowest score, and runs of unknown
//                          pieces fuse into one unk_id
//   post_processor         null, or "TemplateProcessing" (its "single" template of "$A" and
//                          special tokens from its special_tokens table)
//   decoder                null (tokens joined with single spaces) or "Metaspace"
// Any other type, or an option outside this list, fails with a message that names it.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velumora_lib::translate {

// The most pieces a vocabulary may have. Opus-MT models have tens of thousands and the largest
// multilingual ones a quarter of a million; building the segmenter over ten million takes half a
// minute and gigabytes.
inline constexpr std::size_t kMaxVocabularySize = 1'000'000;

class Tokenizer {
 public:
  // From the parsed document; the error names the part that is malformed or not supported.
  static std::expected<Tokenizer, std::string> from_json(const nlohmann::json& document);
  static std::expected<Tokenizer, std::string> from_json_text(std::string_view text);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // The ids of the text with the template's special tokens. The text must be valid UTF-8.
  std::expected<std::vector<std::uint32_t>, std::string> encode(std::string_view text) const;
  // The text of the ids with special tokens left out; an id that names no token is an error.
  std::expected<std::string, std::string> decode(std::span<const std::uint32_t> ids) const;

  // The token of an id (added tokens first, then the model's pieces), or null.
  const std::string* id_to_token(std::uint32_t id) const;

  struct Impl;

 private:
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velumora_lib::translate
