// Named mutexes and events across processes: a holder that dies hands the mutex on, an
// auto-reset event wakes one wait per signal, and the objects are private to owner and group.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ipc/named_sync.h"

namespace platform::ipc {
namespace {

class NamedSyncTest : public ::testing::Test {
 protected:
  void SetUp() override { setenv("ORVIK_IPC_NAMESPACE", ("orvik-sync-test-" + std::to_string(getpid())).c_str(), 1); }
};

// Runs body in a child process and returns its exit status.
template <class F>
int InChild(F body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(NamedSyncTest, AMutexHeldByADeadProcessIsRecoveredByTheNextWaiter) {
  NamedMutex mutex;
  ASSERT_TRUE(mutex.Create(L"TEST-MUTEX"));
  struct stat st {};
  ASSERT_EQ(stat(("/dev/shm" + SharedMemory::PosixName(L"TEST-MUTEX")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  // The child takes the mutex and dies holding it, its view still mapped as in a killed process.
  EXPECT_EQ(InChild([] {
              NamedMutex m;
              if (!m.Open(L"TEST-MUTEX") || m.Lock(1000) != WaitResult::Acquired) return 1;
              _exit(0);
            }),
            0);
  EXPECT_EQ(mutex.Lock(5000), WaitResult::Recovered);
  // Held now: another process waits in vain until it is released.
  EXPECT_EQ(InChild([] {
              NamedMutex m;
              if (!m.Open(L"TEST-MUTEX")) return 1;
              return m.Lock(100) == WaitResult::TimedOut ? 0 : 2;
            }),
            0);
  mutex.Unlock();
  EXPECT_EQ(mutex.Lock(1000), WaitResult::Acquired);
  mutex.Unlock();
}

TEST_F(NamedSyncTest, AnAutoResetEventSetInAnotherProcessReleasesOneWait) {
  NamedEvent event;
  ASSERT_TRUE(event.Create(L"TEST-EVENT"));
  EXPECT_FALSE(event.Wait(50));
  EXPECT_EQ(InChild([] {
              NamedEvent e;
              return e.Open(L"TEST-EVENT") && e.Set() ? 0 : 1;
            }),
            0);
  EXPECT_TRUE(event.Wait(5000));
  EXPECT_FALSE(event.Wait(50));
  NamedEvent missing;
  EXPECT_FALSE(missing.Open(L"TEST-NO-SUCH-EVENT"));
}

TEST_F(NamedSyncTest, AnEventWrittenOverIsRepairedAndEveryWaitEndsAtItsTime) {
  NamedEvent event;
  ASSERT_TRUE(event.Create(L"TEST-EVENT"));
  NamedEvent writer;
  ASSERT_TRUE(writer.Open(L"TEST-EVENT"));
  const std::string path = "/dev/shm" + SharedMemory::PosixName(L"TEST-EVENT");
  struct Case {
    const char* what;
    unsigned char fill;
  } cases[] = {{"every bit set", 0xFF}, {"a pattern", 0x5A}, {"zeros", 0x00}};
  for (const Case& c : cases) {
    // Anyone of the group may write into the object.
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 64; ++i) std::fputc(c.fill, f);
    std::fclose(f);
    EXPECT_FALSE(event.Wait(50)) << c.what;
    EXPECT_EQ(event.TakeRepairs(), c.fill == 0 ? 0u : 1u) << c.what;
    // Set never waits, and the event works again.
    EXPECT_TRUE(writer.Set()) << c.what;
    EXPECT_TRUE(event.Wait(5000)) << c.what;
    EXPECT_FALSE(event.Wait(20)) << c.what;
  }
}

}  // namespace
}  // namespace platform::ipc
