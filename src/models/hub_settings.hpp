// Base addresses of the model hub, the one place the model features read them from.
// Each has a compiled-in default on the public hub and can be overridden by an environment
// variable of the same name with the "VELUMORA_" prefix, so that tests (and mirrors) can point
// the features at another server. Every base ends in "/" and the callers append paths to it.
#pragma once

#include <string>
#include <string_view>

namespace velumora_lib::hub {

struct HubSetting {
  std::string_view variable;       // the environment variable that overrides the default
  std::string_view default_value;  // the public hub's address
};

// The raw files of the main branch of the Piper voice repository (".../piper-voices/resolve/main/").
inline constexpr HubSetting kPiperVoiceBaseUrl{"VELUMORA_PIPER_VOICE_BASE_URL",
                                               "https://huggingface.co/rhasspy/piper-voices/resolve/main/"};
// The account folder holding the converted Opus-MT repositories; base + model id is a repository.
inline constexpr HubSetting kTranslationModelBaseUrl{"VELUMORA_TRANSLATION_MODEL_BASE_URL", "https://huggingface.co/Xenova/"};
// The account folder of the manga text detector's repository.
inline constexpr HubSetting kMangaDetectorBaseUrl{"VELUMORA_MANGA_DETECTOR_BASE_URL", "https://huggingface.co/SWHL/"};
// The account folder of the manga recognizer's encoder and decoder repository.
inline constexpr HubSetting kMangaRecognizerBaseUrl{"VELUMORA_MANGA_RECOGNIZER_BASE_URL", "https://huggingface.co/l0wgear/"};
// The account folder of the manga recognizer's vocabulary repository.
inline constexpr HubSetting kMangaVocabBaseUrl{"VELUMORA_MANGA_VOCAB_BASE_URL", "https://huggingface.co/kha-white/"};

// The environment's value when it is set and not empty, else the default. Read on every call so
// that a changed environment is seen by the next download.
std::string setting_value(const HubSetting& setting);

inline std::string piper_voice_base_url() { return setting_value(kPiperVoiceBaseUrl); }
inline std::string translation_model_base_url() { return setting_value(kTranslationModelBaseUrl); }
inline std::string manga_detector_base_url() { return setting_value(kMangaDetectorBaseUrl); }
inline std::string manga_recognizer_base_url() { return setting_value(kMangaRecognizerBaseUrl); }
inline std::string manga_vocab_base_url() { return setting_value(kMangaVocabBaseUrl); }

}  // namespace velumora_lib::hub
