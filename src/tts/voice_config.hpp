// A Piper voice's configuration file (its ".onnx.json") and the model inputs built from it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command.hpp"
#include "tts/piper_state.hpp"

namespace velumora_lib::tts {

inline constexpr std::uint32_t kDefaultSampleRate = 22050;
inline constexpr std::string_view kDefaultEspeakVoice = "en-us";
inline constexpr std::string_view kMissingPhonemeMapText = "voice: missing phoneme map";

// What piper_load tells the page: how to play the samples and how to phonemize text.
struct VoiceInfo {
  std::uint32_t sample_rate = kDefaultSampleRate;
  std::string espeak_voice{kDefaultEspeakVoice};
};

struct VoiceConfig {
  VoiceSettings settings;
  VoiceInfo info;
};

// Members of the wrong type count as absent and take their defaults; a configuration without an
// object `phoneme_id_map` answers kMissingPhonemeMapText, one that is not JSON the reader's text.
std::expected<VoiceConfig, std::string> parse_voice_config(std::span<const std::uint8_t> bytes);
VoiceConfig read_voice_config(const Json& config);  // `config` holds an object `phoneme_id_map`
// The same from a document already read.
std::expected<VoiceConfig, std::string> voice_config_from_document(const Json& config);

// The model's "input": ids("^") + pad, then for each character of `phonemes` that the map knows
// its ids + pad, then ids("$"); pad = ids("_"). Characters the map lacks add nothing.
std::vector<std::int64_t> phoneme_ids(const PhonemeIdMap& map, std::string_view phonemes);
// The length of that sequence, counted without building it (at most 2^62).
std::uint64_t phoneme_id_count(const PhonemeIdMap& map, std::string_view phonemes);

// The most ids one chunk may give the model. A chunk of read-aloud text gives a few thousand; a
// configuration whose ids make far more would have the program allocate gigabytes for one input.
inline constexpr std::uint64_t kMaxPhonemeIds = 100'000;

// The speed range the voices are made for.
inline constexpr float kMinSpeed = 0.5f;
inline constexpr float kMaxSpeed = 2.0f;
float clamp_speed(float speed);

// noise_scale, length_scale / clamped speed, noise_w.
std::array<float, 3> synthesis_scales(const VoiceSettings& settings, float speed);

}  // namespace velumora_lib::tts
