// An advisory lock on a folder, held by one program for its life: two programs that each write
// their whole documents into one data folder would undo each other's changes.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "lib/unique_fd.hpp"

namespace velumora_lib {

// The lock's file in the folder. A name that no stored document, cover or temporary file can
// take (none of those starts with a dot and ends so).
inline constexpr std::string_view kFolderLockName = ".lock";

// Released when the object goes, or with the process; never passed to child processes.
class FolderLock {
 public:
  explicit FolderLock(UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  UniqueFd fd_;
};

struct FolderLockFailure {
  bool held_elsewhere = false;  // another program holds it; otherwise the lock could not be made
  std::string text;
};

// Takes the folder's lock (creating the folder and its lock file when missing), waiting up to
// `wait` for a program that holds it and is on its way out.
std::expected<FolderLock, FolderLockFailure> lock_folder(const std::filesystem::path& folder,
                                                         std::chrono::milliseconds wait = {});

}  // namespace velumora_lib
