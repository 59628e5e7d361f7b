// A voice's configuration file (downloaded from the model hub, so outside input) and the phoneme
// ids built from it. The input is the file, then optionally a NUL byte and the phoneme text. The
// reader never throws; what it reads is what the file says, members of the wrong type taking their
// defaults; the id sequence has exactly the length the map and the phonemes give.
#include <cmath>
#include <vector>

#include "base/text.hpp"
#include "lib/args.hpp"
#include "support/fuzz_support.hpp"
#include "tts/voice_config.hpp"

namespace {

using velumora_fuzz::expect;
using velumora_lib::Json;
using velumora_lib::tts::PhonemeIdMap;

// Gives null for a missing key and also for a null or non-object parent, so calls can be nested
// through levels that are absent.
const Json* member(const Json* parent, const char* key) {
  if (parent == nullptr || !parent->is_object() || !parent->contains(key)) return nullptr;
  return &(*parent)[key];
}

// A character the map lacks counts zero ids.
std::size_t ids_length(const PhonemeIdMap& map, char32_t c) {
  auto found = map.find(c);
  return found == map.end() ? 0 : found->second.size();
}

void check_settings(const Json& config, const velumora_lib::tts::VoiceConfig& read) {
  const auto& s = read.settings;
  const Json* inference = member(&config, "inference");
  const std::pair<const char*, float> scales[] = {
      {"noise_scale", s.noise_scale}, {"length_scale", s.length_scale}, {"noise_w", s.noise_w}};
  // A numeric member must come back as float_from_double of its value. Anything else must leave a
  // positive finite default: a missing member, a string, or null.
  for (auto [key, value] : scales) {
    const Json* given = member(inference, key);
    if (given != nullptr && given->is_number())
      expect(value == velumora_lib::float_from_double(given->get<double>()), "a scale is not the file's", key);
    else
      expect(std::isfinite(value) && value > 0, "a missing scale has no default", key);
  }
  const Json* rate = member(member(&config, "audio"), "sample_rate");
  // Only unsigned rates are checked, and only their low 32 bits count: 4294967297 must read as 1.
  if (rate != nullptr && rate->is_number_unsigned())
    expect(read.info.sample_rate == static_cast<std::uint32_t>(rate->get<std::uint64_t>()), "the sample rate is not the low 32 bits");
  const Json* voice = member(member(&config, "espeak"), "voice");
  // A missing or non-string voice must read as "en-us".
  expect(read.info.espeak_voice == (voice != nullptr && voice->is_string() ? voice->get<std::string>() : "en-us"),
         "the espeak voice is not the file's");
  const Json* speakers = member(&config, "num_speakers");
  // Only one direction is checked: without an integer speaker count the voice must not be
  // multi-speaker.
  if (speakers == nullptr || !speakers->is_number_integer()) expect(!s.multi_speaker, "a voice without speakers is multi-speaker");

  // Every one-character member is in the map with its integer elements, in order; nothing else is.
  const Json& map = config["phoneme_id_map"];
  // Counts the keys that are exactly one UTF-8 character. Only these may be in the map.
  std::size_t singles = 0;
  for (const auto& [key, ids] : map.items()) {
    std::size_t length = 0;
    if (key.empty()) continue;
    const char32_t c = velumora_base::utf8_front(key, length);
    // A key must decode in a single character that spans the whole key. For example, "ab" decodes
    // one character of length 1 out of 2 and is skipped.
    if (length != key.size()) continue;
    ++singles;
    auto found = s.phoneme_id_map.find(c);
    expect(found != s.phoneme_id_map.end(), "a phoneme of the file is missing from the map", key);
    std::vector<std::int64_t> integers;
    if (ids.is_array())
      for (const Json& id : ids) {
        // Unsigned ids above INT64_MAX are dropped, as are floats, strings and booleans. Negative
        // integers are kept.
        if (id.is_number_unsigned() && id.get<std::uint64_t>() <= INT64_MAX) integers.push_back(id.get<std::int64_t>());
        else if (id.is_number_integer() && !id.is_number_unsigned()) integers.push_back(id.get<std::int64_t>());
      }
    // found is dereferenced only after the check above, because expect aborts when the phoneme is
    // missing.
    expect(found->second == integers, "a phoneme's ids are not the file's integers", key);
  }
  // Together with the lookup of each key, equal sizes prove the map holds no other entries.
  expect(s.phoneme_id_map.size() == singles, "the map does not hold exactly the file's phonemes");
}

// Expected length: the ids of '^', one pad, the ids of '$', then for each mapped character its ids
// plus a pad. With ^→[1], _→[0], $→[2], a→[5,6] and "ab" where b is unmapped, that is 1+1+1+2+1 =
// 6.
void check_ids(const PhonemeIdMap& map, std::string_view phonemes) {
  const auto ids = velumora_lib::tts::phoneme_ids(map, phonemes);
  const std::size_t pad = ids_length(map, U'_');
  std::size_t expected = ids_length(map, U'^') + pad + ids_length(map, U'$');
  for (std::string_view rest = phonemes; !rest.empty();) {
    std::size_t length = 0;
    const char32_t c = velumora_base::utf8_front(rest, length);
    // A step of zero would loop forever, and a step past the end would overrun the text.
    expect(length >= 1 && length <= rest.size(), "utf8_front stepped outside the text");
    rest.remove_prefix(length);
    if (map.contains(c)) expected += ids_length(map, c) + pad;
  }
  expect(ids.size() == expected, "the id sequence has the wrong length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto pieces = velumora_fuzz::split(velumora_fuzz::as_text(data, size), '\0', 2);
  const std::string_view file = pieces[0];
  const std::string_view phonemes = pieces.size() > 1 ? pieces[1] : std::string_view("h\xC9\x99l\xCB\x88o\xCA\x8A w\xCB\x88\xC9\x9C\xCB\x90ld");

  // The reader gets the raw bytes. A separate nlohmann parse then decides which outcome is right.
  auto read = velumora_lib::tts::parse_voice_config(std::span(reinterpret_cast<const std::uint8_t*>(file.data()), file.size()));
  Json config = Json::parse(file.begin(), file.end(), nullptr, false);
  if (config.is_discarded()) {
    expect(!read, "a file that is not JSON was read");
    return 0;
  }
  const Json* map = member(&config, "phoneme_id_map");
  // A missing map, or a map that is not an object, must be refused with that exact message.
  if (map == nullptr || !map->is_object()) {
    expect(!read && read.error() == velumora_lib::tts::kMissingPhonemeMapText, "a voice without a phoneme map was read");
    return 0;
  }
  expect(read.has_value(), "a voice with a phoneme map was refused", read ? "" : read.error());
  // *read is valid here because expect aborts on a refusal.
  check_settings(config, *read);
  check_ids(read->settings.phoneme_id_map, phonemes);
  // The speeds include zero, both infinities and a subnormal value.
  for (float speed : {0.0f, 1.0f, 5.0f, 1e-40f, -INFINITY, INFINITY}) {
    const auto scales = velumora_lib::tts::synthesis_scales(read->settings, speed);
    // The divisor recovers the factor synthesis_scales applied to the length scale. Whatever the
    // speed, it must lie between 0.5 and 2, give or take float rounding.
    const float divisor = read->settings.length_scale / scales[1];
    // A zero or non-finite length scale, or a non-finite ratio, tells nothing about clamping, so
    // those cases are skipped.
    if (std::isfinite(read->settings.length_scale) && read->settings.length_scale != 0 && std::isfinite(divisor))
      expect(divisor >= 0.49f && divisor <= 2.01f, "the speed was not clamped");
  }
  return 0;
}
