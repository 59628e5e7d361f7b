// The registry of loaded Piper voices: at most two, the most recently loaded first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "models/inference.hpp"

namespace velumora_lib::tts {

// One Unicode scalar value of the phoneme text to the model's ids for it.
using PhonemeIdMap = std::unordered_map<char32_t, std::vector<std::int64_t>>;

// What a voice's configuration file says about synthesis.
struct VoiceSettings {
  PhonemeIdMap phoneme_id_map;
  float noise_scale = 0.667f;
  float length_scale = 1.0f;
  float noise_w = 0.8f;
  bool multi_speaker = false;
};

struct PiperVoice {
  std::string path;  // the voice path, the key
  InferenceSession session;
  VoiceSettings settings;
};

// Voices loaded at once; the one that falls off the end is released with its session.
inline constexpr std::size_t kMaxLoadedVoices = 2;

struct PiperState {
  std::mutex mutex;
  std::vector<PiperVoice> voices;  // guarded by `mutex`; never two entries with one path
};

// List operations on `voices`; the caller holds the lock.
// Drops every entry with this path, keeping the others' order.
void remove_voice_by_path(std::vector<PiperVoice>& voices, std::string_view path);
void insert_voice_front(std::vector<PiperVoice>& voices, PiperVoice voice);
// Keeps the first `count` entries.
void truncate_voice_cache(std::vector<PiperVoice>& voices, std::size_t count);
// The first entry with this path, or null.
PiperVoice* find_voice(std::vector<PiperVoice>& voices, std::string_view path);

}  // namespace velumora_lib::tts
