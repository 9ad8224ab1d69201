#include "platform/threading/event.h"
#include "platform/threading/timer_queue.h"

#include <atomic>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>

using namespace platform::threading;

namespace {

TEST(TimerQueue, OneShotRunsOnceOnTheTimerThread) {
  TimerQueue q;
  Event fired(true, false);
  std::atomic<int> runs{0};
  std::thread::id where;
  q.Create(
      [&] {
        where = std::this_thread::get_id();
        ++runs;
        fired.Set();
      },
      10);
  ASSERT_TRUE(fired.Wait(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(where, std::this_thread::get_id());
}

TEST(TimerQueue, PeriodicUntilDeletedAndDueOrderKept) {
  TimerQueue q;
  Event enough(true, false);
  std::atomic<int> runs{0};
  auto id = q.Create(
      [&] {
        if (++runs == 3) enough.Set();
      },
      0, 5);
  ASSERT_TRUE(enough.Wait(10000));
  ASSERT_TRUE(q.Delete(id, true));
  const int after = runs.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(40));
  EXPECT_EQ(runs.load(), after);
  EXPECT_FALSE(q.Delete(id, true));

  // Due order: the later-created but earlier-due timer runs first. The due times lie far apart,
  // so that a pause of this thread between the two creations on a busy machine cannot turn the
  // order round.
  std::mutex m;
  std::wstring order;
  Event both(true, false);
  q.Create(
      [&] {
        std::lock_guard<std::mutex> l(m);
        order += L'B';
        if (order.size() == 2) both.Set();
      },
      1000);
  q.Create(
      [&] {
        std::lock_guard<std::mutex> l(m);
        order += L'A';
        if (order.size() == 2) both.Set();
      },
      1);
  ASSERT_TRUE(both.Wait(10000));
  EXPECT_EQ(order, L"AB");
}

TEST(TimerQueue, DeleteWaitsForARunningCallback) {
  for (uint32_t period : {0u, 1000u}) {
    TimerQueue q;
    Event entered(true, false), release(true, false);
    std::atomic<bool> finished{false};
    auto id = q.Create(
        [&] {
          entered.Set();
          release.Wait(10000);
          finished = true;
        },
        0, period);
    ASSERT_TRUE(entered.Wait(10000));
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      release.Set();
    });
    EXPECT_TRUE(q.Delete(id, true));
    EXPECT_TRUE(finished.load());
    releaser.join();
  }
}

TEST(TimerQueue, DeleteFromItsOwnCallbackAndThrowingCallbacks) {
  TimerQueue q;
  Event done(true, false);
  std::atomic<TimerQueue::TimerId> self{0};
  std::atomic<int> runs{0};
  q.Create([] { throw std::runtime_error("ignored"); }, 0);
  self = q.Create(
      [&] {
        ++runs;
        while (self.load() == 0) std::this_thread::yield();
        q.Delete(self.load(), true);  // must not wait for itself
        done.Set();
      },
      1, 1);
  ASSERT_TRUE(done.Wait(10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runs.load(), 1);
}

TEST(TimerQueue, ChangeReschedules) {
  TimerQueue q;
  Event fired(true, false);
  auto id = q.Create([&] { fired.Set(); }, 60000);
  EXPECT_FALSE(fired.Wait(20));
  ASSERT_TRUE(q.Change(id, 0, 0));
  EXPECT_TRUE(fired.Wait(10000));
  EXPECT_FALSE(q.Change(12345, 0, 0));
}

// Timers deleted or changed long before they are due leave nothing behind in the schedule: a
// stream of short-lived owners each arming a long timer would otherwise hold one entry apiece
// until its due time.
TEST(TimerQueue, DeletedAndChangedTimersLeaveNoScheduledRuns) {
  TimerQueue q;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(q.Delete(q.Create([] {}, 90000)));
  EXPECT_EQ(q.ScheduledRuns(), 0u);
  const auto id = q.Create([] {}, 90000, 90000);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(q.Change(id, 90000, 0));
  EXPECT_EQ(q.ScheduledRuns(), 1u);
  EXPECT_TRUE(q.Delete(id));
  EXPECT_EQ(q.ScheduledRuns(), 0u);

  // A periodic timer keeps exactly its next run, and a one-shot has none once it ran.
  Event fired(true, false);
  std::atomic<int> runs{0};
  const auto periodic = q.Create([&] { ++runs; }, 0, 60000);
  q.Create([&] { fired.Set(); }, 0);
  ASSERT_TRUE(fired.Wait(10000));
  while (runs.load() == 0) std::this_thread::yield();
  EXPECT_TRUE(q.Delete(periodic));
  EXPECT_EQ(q.ScheduledRuns(), 0u);
}

}  // namespace
