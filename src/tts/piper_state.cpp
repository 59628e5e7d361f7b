/*
 * Helpers for the PiperState voice list that keep it ordered most recently loaded first, with one
 * entry per path; callers hold PiperState::mutex.
 */
#include "tts/piper_state.hpp"

#include <algorithm>

namespace velumora_lib::tts {

void remove_voice_by_path(std::vector<PiperVoice>& voices, std::string_view path) {
  std::erase_if(voices, [path](const PiperVoice& voice) { return voice.path == path; });
}

void insert_voice_front(std::vector<PiperVoice>& voices, PiperVoice voice) {
  voices.insert(voices.begin(), std::move(voice));
}

void truncate_voice_cache(std::vector<PiperVoice>& voices, std::size_t count) {
  // With count 2 and three entries, only the third entry is erased, and its session is released
  // with it.
  if (voices.size() > count) voices.erase(voices.begin() + static_cast<std::ptrdiff_t>(count), voices.end());
}

PiperVoice* find_voice(std::vector<PiperVoice>& voices, std::string_view path) {
  auto found = std::find_if(voices.begin(), voices.end(), [path](const PiperVoice& voice) { return voice.path == path; });
  // The pointer is valid only until the next insert or erase on the vector, so it is used while
  // the lock is held.
  return found == voices.end() ? nullptr : &*found;
}

}  // namespace velumora_lib::tts
