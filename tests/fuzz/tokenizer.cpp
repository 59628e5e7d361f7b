// A translation model's tokenizer.json (downloaded from the model hub) and the page's texts it
// encodes. The input is a text to encode with the test fixture's tokenizer, or a tokenizer
// document, a NUL byte and the text. A document is loaded or refused with a message, never by an
// exception; every id that encode gives has a token (or is one a template adds as written) and the
// ids decode; ids read from the input decode or are refused with a message.
#include <exception>
#include <fstream>
#include <iterator>
#include <set>

#include "base/text.hpp"
#include "support/fuzz_support.hpp"
#include "translate/tokenizer.hpp"
#include "translate/translate_models.hpp"

namespace {

using velumora_fuzz::expect;
using velumora_lib::translate::Tokenizer;
using Json = nlohmann::json;

const Json& fixture_document() {
  static const Json document = [] {
    std::ifstream in(VELUMORA_SOURCE_DIR "/tests/fixtures/translation/tokenizer.json", std::ios::binary);
    Json parsed = Json::parse(std::string{std::istreambuf_iterator<char>(in), {}});
    (void)velumora_lib::translate::remove_empty_precompiled_normalizers(parsed);
    return parsed;
  }();
  return document;
}

const Tokenizer& fixture() {
  static const Tokenizer tokenizer = [] {
    auto made = Tokenizer::from_json(fixture_document());
    if (!made) velumora_fuzz::finding("the fixture tokenizer does not load", made.error());
    return std::move(*made);
  }();
  return tokenizer;
}

// The ids a template adds as they are written in it: like the reference library, the tokenizer
// takes them as given, whether or not they name a token (the model is the judge of its ids).
std::set<std::uint32_t> template_ids(const Json& document) {
  std::set<std::uint32_t> ids;
  const Json* tokens = nullptr;
  if (document.is_object() && document.contains("post_processor") && document["post_processor"].is_object() &&
      document["post_processor"].contains("special_tokens"))
    tokens = &document["post_processor"]["special_tokens"];
  if (tokens == nullptr || !tokens->is_object()) return ids;
  for (const auto& [name, token] : tokens->items())
    if (token.is_object() && token.contains("ids") && token["ids"].is_array())
      for (const Json& id : token["ids"])
        if (id.is_number_unsigned() && id.get<std::uint64_t>() <= UINT32_MAX) ids.insert(id.get<std::uint32_t>());
  return ids;
}

void exercise(const Tokenizer& tokenizer, const std::set<std::uint32_t>& added_as_given, std::string_view raw) {
  const std::string text = velumora_base::utf8_lossy(raw);  // the page's texts arrive as JSON strings
  auto ids = tokenizer.encode(text);
  if (!ids) return;
  bool all_named = true;
  for (std::uint32_t id : *ids) {
    const bool named = tokenizer.id_to_token(id) != nullptr;
    expect(named || added_as_given.contains(id), "encode gave an id without a token");
    all_named = all_named && named;
  }
  auto decoded = tokenizer.decode(*ids);
  expect(decoded.has_value() || !all_named, "the ids of encode do not decode", decoded ? "" : decoded.error());
  if (decoded) expect(velumora_fuzz::is_utf8(*decoded), "decode gave invalid UTF-8");
  // Ids as a model's output may hold them: two bytes each.
  std::vector<std::uint32_t> any;
  for (std::size_t i = 0; i + 1 < raw.size() && any.size() < 64; i += 2)
    any.push_back(static_cast<unsigned char>(raw[i]) | static_cast<unsigned char>(raw[i + 1]) << 8);
  if (auto back = tokenizer.decode(any)) expect(velumora_fuzz::is_utf8(*back), "decode gave invalid UTF-8");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = velumora_fuzz::split(velumora_fuzz::as_text(data, size), '\0', 2);
  try {
    if (pieces.size() == 1) {
      static const std::set<std::uint32_t> fixture_ids = template_ids(fixture_document());
      exercise(fixture(), fixture_ids, pieces[0]);
      return 0;
    }
    // As the load reads it: parsed, "Precompiled" normalizers without a map taken out, then built.
    Json document = Json::parse(pieces[0].begin(), pieces[0].end(), nullptr, false);
    if (document.is_discarded() || !velumora_lib::translate::remove_empty_precompiled_normalizers(document)) return 0;
    auto tokenizer = Tokenizer::from_json(document);
    if (!tokenizer) {
      expect(!tokenizer.error().empty() && velumora_fuzz::is_utf8(tokenizer.error()), "a refusal without a readable message");
      return 0;
    }
    exercise(*tokenizer, template_ids(document), pieces[1]);
  } catch (const std::exception& e) {
    velumora_fuzz::finding("the tokenizer threw", e.what());
  }
  return 0;
}
