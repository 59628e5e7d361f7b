/*
 * Turns a five-segment voice path into locations under the data folder and addresses on the hub,
 * both for a voice's model and configuration files and for per-speaker recorded samples. The path
 * helpers splice the path in as given, so callers run check_voice_path first, as ensure_voice
 * does.
 */
#include "tts/voice_files.hpp"

#include <fmt/format.h>

#include "lib/data_folder.hpp"

namespace velumora_lib::tts {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kVoicePathSegments = 5;

// For path "a/b/c/d/e", the model becomes "a/b/c/d/e.onnx" and the configuration
// "a/b/c/d/e.onnx.json".
std::string_view suffix(VoicePart part) { return part == VoicePart::Model ? "onnx" : "onnx.json"; }

// The voice directory: the path up to its last "/".
std::string_view voice_directory(std::string_view path) { return path.substr(0, path.rfind('/')); }
// Speaker 3 gives "speaker_3.mp3".
std::string sample_name(std::uint32_t speaker) { return fmt::format("speaker_{}.mp3", speaker); }
}  // namespace

// Walks the segments between slashes, checking each with validate_name. A sixth segment fails as
// soon as it is reached, so "a/b/c/d/e/" fails on its empty sixth segment. Fewer than five
// segments fail after the loop, so "a/b/c/d" stops at a count of 4.
std::expected<void, std::string> check_voice_path(std::string_view path) {
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    // For the last segment, end is npos, and a substr length of npos takes the rest of the path.
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (++count > kVoicePathSegments || !validate_name(segment)) return std::unexpected(std::string(kInvalidVoiceText));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != kVoicePathSegments) return std::unexpected(std::string(kInvalidVoiceText));
  return {};
}

std::expected<fs::path, std::string> piper_dir(const AppHandle& app) {
  auto data = data_dir(app);
  if (!data) return std::unexpected(std::move(data.error()));
  return *data / "Models" / "Piper";
}

fs::path voice_file_path(const fs::path& voice_dir, std::string_view path, VoicePart part) {
  return voice_dir / fmt::format("{}.{}", path, suffix(part));
}

std::string voice_file_address(std::string_view base, std::string_view path, VoicePart part) {
  return fmt::format("{}{}.{}", base, path, suffix(part));
}

fs::path voice_sample_path(const fs::path& voice_dir, std::string_view path, std::uint32_t speaker) {
  // voice_directory drops the last segment, so every voice in one directory shares the same sample
  // files.
  return voice_dir / "Samples" / voice_directory(path) / sample_name(speaker);
}

std::string voice_sample_address(std::string_view base, std::string_view path, std::uint32_t speaker) {
  return fmt::format("{}{}/samples/{}", base, voice_directory(path), sample_name(speaker));
}

}  // namespace velumora_lib::tts
