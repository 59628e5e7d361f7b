// A file descriptor with one owner, closed when the owner goes: every way out of a function that
// opened it closes it, and a moved-from holder closes nothing.
#pragma once

#include <unistd.h>

#include <utility>

namespace velumora_lib {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes `fd` (a negative one stands for none).
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Hands the descriptor over without closing it.
  int release() { return std::exchange(fd_, -1); }
  // Closes the one held (its close error is not reported: callers that must know call ::close
  // on a released descriptor) and takes `fd`.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

}  // namespace velumora_lib
