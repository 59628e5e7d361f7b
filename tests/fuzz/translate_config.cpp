// A translation model's config.json (downloaded from the model hub): the six numbers a load
// reads. Each is the member when it is an integer of the right kind (signed 64-bit for the token
// ids, unsigned for the sizes), else its default; the start token defaults to the padding token.
#include <limits>
#include <optional>

#include "support/fuzz_support.hpp"
#include "translate/translate_models.hpp"

namespace {

using velumora_fuzz::expect;
using Json = nlohmann::json;

std::optional<std::int64_t> as_signed(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const Json& v = object[key];
  if (v.is_number_unsigned())
    return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::optional<std::int64_t>(v.get<std::int64_t>())
               : std::nullopt;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::optional<std::uint64_t> as_unsigned(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return std::nullopt;
  const Json& v = object[key];
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return v.get<std::uint64_t>();
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = velumora_fuzz::as_text(data, size);
  const Json config = Json::parse(text.begin(), text.end(), nullptr, false);
  if (config.is_discarded()) return 0;
  const auto read = velumora_lib::translate::read_translator_config(config);
  const std::int64_t pad = as_signed(config, "pad_token_id").value_or(0);
  expect(read.pad_token_id == pad, "pad_token_id");
  expect(read.decoder_start_token_id == as_signed(config, "decoder_start_token_id").value_or(pad), "decoder_start_token_id");
  expect(read.eos_token_id == as_signed(config, "eos_token_id").value_or(0), "eos_token_id");
  expect(read.decoder_layers == as_unsigned(config, "decoder_layers").value_or(6), "decoder_layers");
  expect(read.decoder_attention_heads == as_unsigned(config, "decoder_attention_heads").value_or(8), "decoder_attention_heads");
  expect(read.d_model == as_unsigned(config, "d_model").value_or(512), "d_model");
  return 0;
}
