/*
 * Takes one static owner through refusal while empty, start, a single request and shutdown, then
 * repeats the round to show that a new pool can start in the same slot.
 */
#include "keelson/runtime/core/worker_pool_owner.h"

#include <atomic>
#include <gtest/gtest.h>

#include "platform/threading/event.h"

namespace {

std::atomic<int> g_executed{0};
platform::threading::Event g_ran{false, false};

struct CCountingWorker {
  using RequestType = uintptr_t;
  bool Initialize(void*) { return true; }
  void Execute(uintptr_t, void*, void*) {
    // Counted before the event is set, so the woken test already finds its request in the count.
    ++g_executed;
    g_ran.Set();
  }
  void Terminate(void*) {}
};

constinit CWorkerPoolOwner<CCountingWorker> g_owner;

TEST(WorkerPoolOwner, RefusesWorkUntilStartedAndAfterShutdownAndStartsAgain) {
  EXPECT_FALSE(g_owner.IsRunning());
  EXPECT_EQ(g_owner.GetNumThreads(), 0);
  EXPECT_FALSE(g_owner.QueueRequest(1));
  EXPECT_TRUE(g_owner.Shutdown());  // no pool: nothing to stop

  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(g_owner.Initialize(nullptr, 2));
    EXPECT_FALSE(g_owner.Initialize(nullptr, 2));  // runs already
    EXPECT_TRUE(g_owner.IsRunning());
    EXPECT_EQ(g_owner.GetNumThreads(), 2);
    const int before = g_executed.load();
    // Clears a signal left by the earlier round, which could otherwise end the wait before this
    // request ran.
    g_ran.Reset();
    ASSERT_TRUE(g_owner.QueueRequest(7));
    ASSERT_TRUE(g_ran.Wait(30000));
    EXPECT_TRUE(g_owner.Shutdown());
    EXPECT_EQ(g_executed.load(), before + 1);
    EXPECT_FALSE(g_owner.IsRunning());
    EXPECT_FALSE(g_owner.QueueRequest(7));
  }
}

}  // namespace
