#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "lib/data_folder.hpp"
#include "lib/folder_lock.hpp"
#include "support/test_app.hpp"

namespace {

namespace fs = std::filesystem;
using velumora_lib::lock_folder;
using velumora_test::TempDir;

// One holder at a time, in this process (two opens of the lock file) as across processes; the
// lock goes with its holder, and the lock file's name is none that a store could take.
TEST(FolderLock, OneHolderAtATimeUntilItLetsGo) {
  TempDir dir;
  const fs::path data = dir.path() / "share" / "app.velumora.desktop";
  auto first = lock_folder(data);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(fs::is_regular_file(data / velumora_lib::kFolderLockName));
  EXPECT_FALSE(velumora_lib::validate_name(velumora_lib::kFolderLockName));

  auto second = lock_folder(data);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().held_elsewhere);

  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(lock_folder(data) ? 1 : lock_folder(data).error().held_elsewhere ? 0 : 2);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another process took the held lock";

  first = std::unexpected(velumora_lib::FolderLockFailure{});  // let go
  EXPECT_TRUE(lock_folder(data));
}

// A program that is on its way out is waited for, within the time given.
TEST(FolderLock, WaitsForAHolderThatLetsGoSoon) {
  TempDir dir;
  auto held = lock_folder(dir.path());
  ASSERT_TRUE(held);
  std::thread release([&held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held = std::unexpected(velumora_lib::FolderLockFailure{});
  });
  auto taken = lock_folder(dir.path(), std::chrono::seconds(30));
  release.join();
  EXPECT_TRUE(taken) << taken.error().text;
}

// A folder where the lock cannot be made is not "held elsewhere": the program runs without it.
TEST(FolderLock, AFolderThatCannotHoldTheLockIsNoHolder) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  auto lock = lock_folder(dir.path() / "file" / "data");
  ASSERT_FALSE(lock);
  EXPECT_FALSE(lock.error().held_elsewhere);
  EXPECT_EQ(lock.error().text, "Not a directory (os error 20)");
}

}  // namespace
