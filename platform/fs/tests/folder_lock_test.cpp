/*
 * Checks that a lock file has one holder at a time, that a refused caller learns the holder's
 * process id, and that a file that cannot be opened is reported as a failure and not as held.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/folder_lock.h"

namespace platform::fs {
namespace {

TEST(FolderLock, OneHolderAtATimeAndTheOthersLearnWho) {
  std::string pattern = (std::filesystem::temp_directory_path() / "orvik-lock-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const std::string path = pattern + "/halyard.lock";
  pid_t holder = -1;
  int error = -1;
  {
    // Both locks end with this block, before the folder is removed.
    FolderLock first, second;
    ASSERT_EQ(first.Acquire(path, holder, error), FolderLock::Result::Acquired);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission and special bits.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // Every open of the file is a holder of its own, in this process as in another.
    EXPECT_EQ(second.Acquire(path, holder, error), FolderLock::Result::Held);
    EXPECT_EQ(holder, ::getpid());
    first.Release();
    EXPECT_EQ(second.Acquire(path, holder, error), FolderLock::Result::Acquired);
  }
  FolderLock missing;
  EXPECT_EQ(missing.Acquire(pattern + "/no/such/folder/halyard.lock", holder, error), FolderLock::Result::Failed);
  EXPECT_EQ(error, ENOENT);
  std::filesystem::remove_all(pattern);
}

}  // namespace
}  // namespace platform::fs
