// The registry of loaded Piper voices.
#pragma once

#include <mutex>

namespace velumora_lib::tts {

struct PiperState {
  std::mutex mutex;
};

}  // namespace velumora_lib::tts
