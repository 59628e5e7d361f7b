// What this process has read so far, for tests and benchmarks that check a file is not read.
#pragma once

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

namespace velumora_test {

// The bytes read through read calls by every thread, files included ("rchar" of /proc/self/io).
inline std::optional<std::uint64_t> bytes_read_by_process() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (in >> key >> value)
    if (key == "rchar:") return value;
  return std::nullopt;
}

}  // namespace velumora_test
