// Fetching one model file: the stored copy in the data folder when it can be read, otherwise a
// download from the model hub, reported to the page with "model-progress" events and then stored
// atomically where the next call finds it. A failed download leaves nothing on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "lib/command.hpp"

namespace velumora_lib {

class AppHandle;

// One limit for the whole request, from connecting until the last byte of the body.
inline constexpr std::chrono::milliseconds kModelFetchTimeLimit = std::chrono::seconds(900);

// Answers the file's bytes, or "network: {}" (no response, or the body failed), "http {}" (the
// status alone, when it is not 2xx), or the I/O error of storing the file. Blocking: it runs
// inside the calling command's task on a runtime worker and holds no lock while downloading, so
// several downloads may run at once. `address` must be https; plain http is accepted only for
// loopback hosts (local test servers).
std::expected<Bytes, std::string> fetch_model_file(const AppHandle& app, std::string_view address,
                                                   const std::filesystem::path& destination,
                                                   std::chrono::milliseconds time_limit = kModelFetchTimeLimit);

// When a "model-progress" event is due: after a stretch of strictly more than 512 KiB since the
// last one, and when `loaded` reaches the announced `total`.
class ProgressSteps {
 public:
  static constexpr std::uint64_t kStep = 512 * 1024;

  explicit ProgressSteps(std::uint64_t total) : total_(total) {}
  // `loaded` is the byte count after a data chunk; true when that chunk must be reported.
  bool due(std::uint64_t loaded) {
    if (loaded - last_reported_ > kStep || loaded == total_) {
      last_reported_ = loaded;
      return true;
    }
    return false;
  }

 private:
  std::uint64_t total_;
  std::uint64_t last_reported_ = 0;
};

// The part of the address after its last "/" (the whole address when it has none).
std::string model_file_name(std::string_view address);

}  // namespace velumora_lib
