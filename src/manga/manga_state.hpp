// The loaded manga text engine.
#pragma once

#include <mutex>

namespace velumora_lib::manga {

struct MangaState {
  std::mutex mutex;
};

}  // namespace velumora_lib::manga
