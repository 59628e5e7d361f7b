// The registry of loaded translation models.
#pragma once

#include <mutex>

namespace velumora_lib::translate {

struct TranslateState {
  std::mutex mutex;
};

}  // namespace velumora_lib::translate
