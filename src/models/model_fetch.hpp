// Fetching one model file: the stored copy in the data folder when it can be read, otherwise a
// download from the model hub, reported to the page with "model-progress" events and stored
// atomically where the next call finds it. The body goes to the file's temporary sibling as it
// arrives, never whole into memory, and a body past the size limit is stopped. A failed download
// leaves nothing on disk.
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

// The largest model file accepted: far above any real model (the largest are a few hundred MB),
// so that only a hub that never stops sending reaches it.
inline constexpr std::uint64_t kModelFileSizeLimit = std::uint64_t{2} << 30;

// How long a download may take and how large its file may be. A hub that accepts the connection
// but never completes its handshake, or sends the body a byte at a time, would otherwise hold the
// download until the whole-request limit.
struct ModelFetchLimits {
  std::chrono::milliseconds total = kModelFetchTimeLimit;
  // Connecting, the TLS handshake included.
  std::chrono::milliseconds connect = std::chrono::seconds(60);
  // The transfer fails when fewer than `stall_bytes_per_second` arrive on average over `stall`
  // (whole seconds: the client measures no finer).
  std::chrono::seconds stall{60};
  std::uint32_t stall_bytes_per_second = 1024;
  std::uint64_t size = kModelFileSizeLimit;
};

// Answers the file's bytes, or "network: {}" (no response, the body failed or stalled, the file
// announces or reaches more than the size limit, or the body ends before its announced length),
// "http {}" (the status alone, when it is not 2xx), or
// the I/O error of storing the file. Blocking: it runs inside the calling command's task on a
// runtime worker, and downloads of different files run at once; a second fetch of a destination
// being downloaded waits for that download (they share its temporary file) and then answers the
// stored file. `address` must be https; plain http is accepted only for loopback hosts (local test
// servers).
std::expected<Bytes, std::string> fetch_model_file(const AppHandle& app, std::string_view address,
                                                   const std::filesystem::path& destination,
                                                   const ModelFetchLimits& limits = {});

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
