#include "tts/voice_config.hpp"

#include <algorithm>
#include <limits>
#include <optional>

#include "base/text.hpp"
#include "lib/args.hpp"
#include "lib/json_text.hpp"

namespace velumora_lib::tts {

namespace {

// The member `key` of `parent` when `parent` is an object that has it; otherwise null.
const Json* member(const Json* parent, std::string_view key) {
  if (parent == nullptr || !parent->is_object()) return nullptr;
  auto found = parent->find(key);
  return found == parent->end() ? nullptr : &*found;
}

float number_or(const Json* value, float fallback) {
  return value != nullptr && value->is_number() ? float_from_double(value->get<double>()) : fallback;
}

// A non-negative integer, as the reader stores it: non-negative literals are unsigned, "-0" is
// a signed zero. Fractions, negative numbers and numbers beyond 64 bits (read as floating point)
// are not.
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() == 0) return 0;
  return std::nullopt;
}

// The elements of the array that are integers a signed 64-bit number can hold; nothing for a
// value that is not an array.
std::vector<std::int64_t> id_list(const Json& value) {
  std::vector<std::int64_t> ids;
  if (!value.is_array()) return ids;
  ids.reserve(value.size());
  for (const Json& element : value) {
    if (element.is_number_unsigned()) {
      const auto n = element.get<std::uint64_t>();
      if (n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        ids.push_back(static_cast<std::int64_t>(n));
    } else if (element.is_number_integer()) {
      ids.push_back(element.get<std::int64_t>());
    }
  }
  return ids;
}

PhonemeIdMap read_phoneme_map(const Json& map) {
  PhonemeIdMap out;
  out.reserve(map.size());
  for (const auto& [key, value] : map.items()) {
    if (key.empty()) continue;
    std::size_t length = 0;
    const char32_t c = velumora_base::utf8_front(key, length);
    if (length != key.size()) continue;  // two or more characters
    out.insert_or_assign(c, id_list(value));
  }
  return out;
}

const std::vector<std::int64_t>* ids_of(const PhonemeIdMap& map, char32_t c) {
  auto found = map.find(c);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

VoiceConfig read_voice_config(const Json& config) {
  VoiceConfig out;
  out.settings.phoneme_id_map = read_phoneme_map(*member(&config, "phoneme_id_map"));
  const Json* inference = member(&config, "inference");
  out.settings.noise_scale = number_or(member(inference, "noise_scale"), out.settings.noise_scale);
  out.settings.length_scale = number_or(member(inference, "length_scale"), out.settings.length_scale);
  out.settings.noise_w = number_or(member(inference, "noise_w"), out.settings.noise_w);
  if (auto rate = non_negative_integer(member(member(&config, "audio"), "sample_rate")))
    out.info.sample_rate = static_cast<std::uint32_t>(*rate);  // the low 32 bits
  if (const Json* voice = member(member(&config, "espeak"), "voice"); voice != nullptr && voice->is_string())
    out.info.espeak_voice = voice->get<std::string>();
  out.settings.multi_speaker = non_negative_integer(member(&config, "num_speakers")).value_or(0) > 1;
  return out;
}

std::expected<VoiceConfig, std::string> parse_voice_config(std::span<const std::uint8_t> bytes) {
  auto read = read_json(bytes);
  if (!read) return std::unexpected(std::move(read.error()));
  return voice_config_from_document(*read);
}

std::expected<VoiceConfig, std::string> voice_config_from_document(const Json& config) {
  const Json* map = member(&config, "phoneme_id_map");
  if (map == nullptr || !map->is_object()) return std::unexpected(std::string(kMissingPhonemeMapText));
  return read_voice_config(config);
}

std::uint64_t phoneme_id_count(const PhonemeIdMap& map, std::string_view phonemes) {
  auto size_of = [&map](char32_t c) -> std::uint64_t {
    const auto* list = ids_of(map, c);
    return list == nullptr ? 0 : list->size();
  };
  const std::uint64_t pad = size_of(U'_');
  // Counting stops once the total is past any limit a caller has; a list's size is far below
  // 2^61, so no sum wraps.
  constexpr std::uint64_t kSaturated = std::uint64_t{1} << 62;
  std::uint64_t count = size_of(U'^') + pad + size_of(U'$');
  while (!phonemes.empty() && count < kSaturated) {
    std::size_t length = 0;
    const char32_t c = velumora_base::utf8_front(phonemes, length);
    phonemes.remove_prefix(length);
    if (ids_of(map, c) != nullptr) count += size_of(c) + pad;
  }
  return std::min(count, kSaturated);
}

std::vector<std::int64_t> phoneme_ids(const PhonemeIdMap& map, std::string_view phonemes) {
  static const std::vector<std::int64_t> none;
  const std::vector<std::int64_t>* pad = ids_of(map, U'_');
  if (pad == nullptr) pad = &none;
  std::vector<std::int64_t> ids;
  // The exact length: a guess from the text's length times the pad's would reserve gigabytes for
  // a configuration whose pad is a long list, even when few characters of the text are known.
  ids.reserve(static_cast<std::size_t>(phoneme_id_count(map, phonemes)));
  auto append = [&ids](const std::vector<std::int64_t>* list) {
    if (list != nullptr) ids.insert(ids.end(), list->begin(), list->end());
  };
  append(ids_of(map, U'^'));
  append(pad);
  while (!phonemes.empty()) {
    std::size_t length = 0;
    const char32_t c = velumora_base::utf8_front(phonemes, length);
    phonemes.remove_prefix(length);
    if (const auto* list = ids_of(map, c)) {
      append(list);
      append(pad);
    }
  }
  append(ids_of(map, U'$'));
  return ids;
}

float clamp_speed(float speed) {
  if (speed < kMinSpeed) return kMinSpeed;
  if (speed > kMaxSpeed) return kMaxSpeed;
  return speed;
}

std::array<float, 3> synthesis_scales(const VoiceSettings& settings, float speed) {
  return {settings.noise_scale, settings.length_scale / clamp_speed(speed), settings.noise_w};
}

}  // namespace velumora_lib::tts
