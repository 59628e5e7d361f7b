#include "tts/commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"
#include "lib/app_handle.hpp"
#include "lib/args.hpp"
#include "lib/fs_util.hpp"
#include "models/hub_settings.hpp"
#include "models/model_fetch.hpp"
#include "tts/piper.hpp"
#include "tts/voice_files.hpp"

namespace velumora_lib::tts {

Answer cmd_piper_load(const CommandCall& call) {
  auto path = command_arg<std::string>(call, "path");
  if (!path) return Answer::error(path.error());
  auto info = ensure_voice(*call.app, *path);
  if (!info) return Answer::error(info.error());
  // Written by hand: the page reads the members in this order.
  return Answer::json_text(fmt::format("{{\"sampleRate\":{},\"espeakVoice\":{}}}", info->sample_rate,
                                       velumora_base::json_string_text(info->espeak_voice)));
}

Answer cmd_piper_speak(const CommandCall& call) {
  auto path = command_arg<std::string>(call, "path");
  if (!path) return Answer::error(path.error());
  auto phonemes = command_arg<std::string>(call, "phonemes");
  if (!phonemes) return Answer::error(phonemes.error());
  auto speed = command_arg<float>(call, "speed");
  if (!speed) return Answer::error(speed.error());
  auto speaker = command_arg_optional<std::int64_t>(call, "speaker");
  if (!speaker) return Answer::error(speaker.error());

  if (auto ready = ensure_voice(*call.app, *path); !ready) return Answer::error(ready.error());
  auto& state = call.app->managed_state<PiperState>();
  // The samples come back through `samples` rather than as the job's value: with a byte buffer as
  // the job's value, g++ 12 warns falsely of freeing memory that was never allocated.
  Bytes samples;
  auto ran = call.app->runtime().run_blocking([&]() -> std::expected<void, std::string> {
    auto made = synthesize_phonemes(state, *path, *phonemes, *speed, *speaker);
    if (!made) return std::unexpected(std::move(made.error()));
    samples = std::move(*made);
    return {};
  });
  if (!ran) return Answer::error(ran.error());
  return Answer::raw(std::move(samples));
}

Answer cmd_piper_sample(const CommandCall& call) {
  auto path = command_arg<std::string>(call, "path");
  if (!path) return Answer::error(path.error());
  auto speaker = command_arg_optional<std::uint32_t>(call, "speaker");
  if (!speaker) return Answer::error(speaker.error());

  if (auto valid = check_voice_path(*path); !valid) return Answer::error(valid.error());
  auto dir = piper_dir(*call.app);
  if (!dir) return Answer::error(dir.error());
  const std::uint32_t n = speaker->value_or(0);
  auto bytes = fetch_model_file(*call.app, voice_sample_address(hub::piper_voice_base_url(), *path, n),
                                voice_sample_path(*dir, *path, n));
  if (!bytes) return Answer::error(bytes.error());
  return Answer::raw(std::move(*bytes));
}

Answer cmd_piper_installed(const CommandCall& call) {
  auto paths = command_arg<std::vector<std::string>>(call, "paths");
  if (!paths) return Answer::error(paths.error());
  auto dir = piper_dir(*call.app);
  if (!dir) return Answer::error(dir.error());
  Json answer = Json::array();
  for (const auto& path : *paths)
    answer.push_back(check_voice_path(path) && names_regular_file(voice_file_path(*dir, path, VoicePart::Model).string()));
  return Answer::json(answer);
}

Answer cmd_piper_delete(const CommandCall& call) {
  auto path = command_arg<std::string>(call, "path");
  if (!path) return Answer::error(path.error());
  if (auto valid = check_voice_path(*path); !valid) return Answer::error(valid.error());
  {
    // Unloaded first, so the voice is gone from the registry even when its files cannot be found.
    auto& state = call.app->managed_state<PiperState>();
    std::lock_guard lock(state.mutex);
    remove_voice_by_path(state.voices, *path);
  }
  auto dir = piper_dir(*call.app);
  if (!dir) return Answer::error(dir.error());
  // A file that is already gone or cannot be removed does not keep the voice from counting as
  // deleted; its recorded samples stay.
  ::unlink(voice_file_path(*dir, *path, VoicePart::Model).c_str());
  ::unlink(voice_file_path(*dir, *path, VoicePart::Config).c_str());
  return Answer::null();
}

}  // namespace velumora_lib::tts
