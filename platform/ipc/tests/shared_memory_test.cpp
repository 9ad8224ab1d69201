// Named shared memory: created private to owner and group, seen by a reader, removed by its
// creator only while the name is still its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ipc/shared_memory.h"

namespace platform::ipc {
namespace {

class SharedMemoryTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ORVIK_IPC_NAMESPACE", ("orvik-ipc-test-" + std::to_string(getpid())).c_str(), 1); }
  static std::string Path(const std::wstring& name) { return "/dev/shm" + SharedMemory::PosixName(name); }
  const std::wstring name = L"TEST-MAP";
};

TEST_F(SharedMemoryTest, TheCreatorsObjectIsZeroedPrivateAndSharedWithReaders) {
  const mode_t old = umask(0);
  SharedMemory map;
  ASSERT_TRUE(map.Create(name, 4096));
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(Path(name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_size, 4096);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(map.Data()[i], 0) << i;

  SharedMemory reader;
  EXPECT_FALSE(reader.Open(name, 8192));  // larger than the object
  ASSERT_TRUE(reader.Open(name, 4096));
  std::memcpy(map.Data() + 100, "abc", 3);
  EXPECT_EQ(std::memcmp(reader.Data() + 100, "abc", 3), 0);
  map.Close();
  // The reader keeps its view; the name is gone.
  EXPECT_EQ(std::memcmp(reader.Data() + 100, "abc", 3), 0);
  EXPECT_NE(access(Path(name).c_str(), F_OK), 0);
}

TEST_F(SharedMemoryTest, ACreatorNeverRemovesAnObjectThatTookItsNameSince) {
  SharedMemory first, second;
  ASSERT_TRUE(first.Create(name, 64));
  // The name is removed from under the first creator and given to another object.
  ASSERT_TRUE(SharedMemory::Unlink(name));
  ASSERT_TRUE(second.Create(name, 64));
  first.Close();
  EXPECT_EQ(access(Path(name).c_str(), F_OK), 0);
  second.Close();
  EXPECT_NE(access(Path(name).c_str(), F_OK), 0);
}

TEST_F(SharedMemoryTest, ARunningCreatorsObjectIsNeverTakenOneLeftBehindIs) {
  SharedMemory running;
  ASSERT_TRUE(running.Create(name, 64));
  running.Data()[0] = 42;
  EXPECT_TRUE(SharedMemory::IsHeld(name));
  // A second creator of the same name, here or in another process, leaves it alone.
  SharedMemory second;
  EXPECT_FALSE(second.Create(name, 64));
  const pid_t child = fork();
  if (child == 0) {
    SharedMemory other;
    _exit(other.Create(name, 64) ? 1 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  SharedMemory reader;
  ASSERT_TRUE(reader.Open(name, 64));
  EXPECT_EQ(reader.Data()[0], 42);
  reader.Close();
  running.Close();
  EXPECT_FALSE(SharedMemory::IsHeld(name));

  // A creator that ended without closing (killed) leaves its object behind: the next one
  // replaces it.
  const pid_t dying = fork();
  if (dying == 0) {
    SharedMemory left;
    if (!left.Create(name, 64)) _exit(1);
    left.Data()[0] = 7;
    _exit(0);
  }
  waitpid(dying, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(access(Path(name).c_str(), F_OK), 0);
  EXPECT_FALSE(SharedMemory::IsHeld(name));
  SharedMemory next;
  ASSERT_TRUE(next.Create(name, 64));
  EXPECT_EQ(next.Data()[0], 0);
}

TEST_F(SharedMemoryTest, NamesGetOneLeadingSlashAndTheNamespace) {
  EXPECT_EQ(SharedMemory::PosixName(L"/VIVIZ-SERVER-DATA"),
            "/orvik-ipc-test-" + std::to_string(getpid()) + ".VIVIZ-SERVER-DATA");
  unsetenv("ORVIK_IPC_NAMESPACE");
  EXPECT_EQ(SharedMemory::PosixName(L"VIVIZ-SERVER-DATA"), "/VIVIZ-SERVER-DATA");
  EXPECT_EQ(SharedMemory::PosixName(L"a/b"), "/a_b");
}

}  // namespace
}  // namespace platform::ipc
