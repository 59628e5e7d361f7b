// Documents handed over by the operating system or named on the command line.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace velumora_lib {

// The page-ready flag and the queue of paths that arrived before the page asked for them, each
// behind its own mutex; no code holds both at once.
struct OpenedFiles {
  std::mutex ready_mutex;
  bool ready = false;
  std::mutex pending_mutex;
  std::vector<std::string> pending;
};

}  // namespace velumora_lib
