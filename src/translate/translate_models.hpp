// The translation model registry: model ids, the model folder and its four files, making sure a
// model is loaded, the load job, and the commands that install, load and remove models.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "translate/translate_state.hpp"

namespace velumora_lib {
class AppHandle;
}

namespace velumora_lib::translate {

inline constexpr std::string_view kInvalidModel = "invalid model";

// The files of a model, under the same relative paths as in the model's repository; this is the
// order of every download and of the installed check.
inline constexpr std::array<std::string_view, 4> kTranslationModelFiles = {
    "onnx/encoder_model_quantized.onnx",
    "onnx/decoder_model_merged_quantized.onnx",
    "tokenizer.json",
    "config.json",
};
// The largest tokenizer.json a load reads: a vocabulary at the tokenizer's bound of a million
// pieces takes about 25 MB; Opus-MT's take one to three.
inline constexpr std::uint64_t kMaxTokenizerFileSize = std::uint64_t{64} << 20;

// A separate decoder that an older layout kept beside the merged one; no model file.
inline constexpr std::string_view kLegacyDecoderFile = "onnx/decoder_model_quantized.onnx";

// The id when it begins with "opus-mt-" and is a safe name, else "invalid model".
std::expected<std::string_view, std::string> validate_model(std::string_view model);

// The data folder joined with "Models", "Translation" and the id (which must be valid).
std::expected<std::filesystem::path, std::string> translation_model_dir(const AppHandle& app, std::string_view model);

// Base, model id, "/resolve/main/" and the relative path, with nothing between.
std::string translation_file_address(std::string_view base, std::string_view model, std::string_view relative_path);

// The six numbers a load reads from config.json; members that are absent or not integers of the
// right kind take their defaults. `heads` of 0 is the caller's error.
struct TranslatorConfig {
  std::int64_t pad_token_id = 0;
  std::int64_t decoder_start_token_id = 0;
  std::int64_t eos_token_id = 0;
  std::uint64_t decoder_layers = 6;
  std::uint64_t decoder_attention_heads = 8;
  std::uint64_t d_model = 512;
};
TranslatorConfig read_translator_config(const nlohmann::json& config);

// Takes "Precompiled" normalizers without a character map out of a tokenizer document: the
// normalizer itself, or such entries of a normalizer sequence. Nothing else changes. Fails when
// the root is not an object.
std::expected<void, std::string> remove_empty_precompiled_normalizers(nlohmann::json& document);

// The bytes of the four model files, in table order.
struct TranslationModelFiles {
  Bytes encoder;
  Bytes decoder;
  Bytes tokenizer;
  Bytes config;
};

// The load job (on a blocking thread): builds the sessions, the tokenizer and the numbers, then
// inserts the model at the front of the registry, replacing an entry of the same name and
// dropping the oldest beyond MAX_LOADED_TRANSLATORS. A failure inserts nothing.
std::expected<void, std::string> load_translator(TranslateState& state, std::string model, const TranslationModelFiles& files);

// After success a translator of this name was in the registry when it was looked up, or has just
// been loaded (its missing files downloaded first). Runs in a command task.
std::expected<void, std::string> ensure_translator(const AppHandle& app, std::string_view model);

Answer cmd_translate_load(const CommandCall& call);
Answer cmd_translate_download(const CommandCall& call);
Answer cmd_translate_installed(const CommandCall& call);
Answer cmd_translate_delete(const CommandCall& call);

}  // namespace velumora_lib::translate
