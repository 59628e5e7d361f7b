// Where a Piper voice lives: the voice path rule, the voice folder in the data folder, and the
// files and download addresses of a voice and of its recorded samples.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velumora_lib {
class AppHandle;
}

namespace velumora_lib::tts {

inline constexpr std::string_view kInvalidVoiceText = "invalid voice";

// Exactly five segments separated by "/" (language, locale, voice name, quality, voice id), each
// a safe name; otherwise kInvalidVoiceText. Nothing is looked at on disk or on the network.
std::expected<void, std::string> check_voice_path(std::string_view path);

// The data folder / "Models" / "Piper" (not created here), or the data folder's error text.
std::expected<std::filesystem::path, std::string> piper_dir(const AppHandle& app);

// The two files of a voice: kept at the voice folder / (path + suffix), so that the first four
// segments become nested folders, and downloaded from the hub's base address + path + suffix.
enum class VoicePart { Model, Config };
std::filesystem::path voice_file_path(const std::filesystem::path& voice_dir, std::string_view path, VoicePart part);
std::string voice_file_address(std::string_view base, std::string_view path, VoicePart part);

// The recorded sample of one speaker, shared by every voice of the same directory (the path's
// first four segments): kept under "Samples", downloaded from base + directory + "/samples/".
std::filesystem::path voice_sample_path(const std::filesystem::path& voice_dir, std::string_view path,
                                        std::uint32_t speaker);
std::string voice_sample_address(std::string_view base, std::string_view path, std::uint32_t speaker);

}  // namespace velumora_lib::tts
