// Loading Piper voices into the registry and speaking phonemes with them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/command.hpp"
#include "tts/piper_state.hpp"
#include "tts/voice_config.hpp"

namespace velumora_lib {
class AppHandle;
}

namespace velumora_lib::tts {

inline constexpr std::string_view kVoiceNotLoadedText = "voice not loaded";

// Makes sure both files of the voice are in the voice folder (downloading what is missing, the
// model first) and that the voice is loaded; answers what its configuration file says now.
// Blocking: it runs inside a command task, the load itself on the blocking pool.
std::expected<VoiceInfo, std::string> ensure_voice(const AppHandle& app, std::string_view path);

// The load job: a session from the model bytes, stored in front of the registry; the voice that
// falls off the end is released. Inside a model activity; on the blocking pool.
std::expected<void, std::string> load_voice(PiperState& state, std::string_view path, std::span<const std::uint8_t> model,
                                            VoiceSettings settings);

// The synthesis job: the voice's samples for the phoneme text, as little-endian 32-bit floats.
// It holds the registry's lock for the whole run, so syntheses run one at a time and no voice is
// released while it speaks. `speaker` is sent only to multi-speaker voices (0 when absent).
std::expected<Bytes, std::string> synthesize_phonemes(PiperState& state, std::string_view path, std::string_view phonemes,
                                                      float speed, std::optional<std::int64_t> speaker);

Bytes samples_to_le_bytes(std::span<const float> samples);

}  // namespace velumora_lib::tts
