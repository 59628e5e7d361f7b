/*
 * Creates the folder and its lock file, then retries a non-blocking flock every 100 ms until it
 * succeeds or the wait runs out.
 */
#include "lib/folder_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <utility>

#include "lib/fs_util.hpp"

namespace velumora_lib {

std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder,
                                                         std::chrono::milliseconds wait) {
  if (auto made = create_dir_all(folder); !made) return std::unexpected(FolderLockFailure{false, made.error()});
  const std::filesystem::path file = folder / kFolderLockName;
  // O_NOFOLLOW refuses a link at the lock's name; O_CLOEXEC keeps the descriptor from child
  // processes.
  UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return std::unexpected(FolderLockFailure{false, io_error_text(errno)});
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FolderLock(std::move(fd));
    const int error = errno;
    if (error == EINTR) continue;
    // Other errors fail at once; held_elsewhere marks only a lock still busy at the deadline,
    // which the default zero wait reaches after one attempt.
    if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= until)
      return std::unexpected(FolderLockFailure{error == EWOULDBLOCK, io_error_text(error)});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace velumora_lib
