/*
 * Checks Event in both reset modes, alone and through WaitAny, and the tick counters. The
 * single-threaded cases use short time-outs to look at the state, while the threaded ones count
 * successful waits in atomics and compare the totals after joining. Long time-outs of 10 seconds
 * only bound a failing run.
 */
#include "platform/threading/event.h"
#include "platform/threading/tick.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

using namespace platform::threading;

namespace {

TEST(Event, ManualAndAutoReset) {
  Event manual(true, false), autoReset(false, true);
  EXPECT_FALSE(manual.Wait(0));
  manual.Set();
  EXPECT_TRUE(manual.Wait(0));
  EXPECT_TRUE(manual.Wait(0));  // stays set
  manual.Reset();
  EXPECT_FALSE(manual.Wait(10));

  EXPECT_TRUE(autoReset.Wait(0));   // initially set
  EXPECT_FALSE(autoReset.Wait(0));  // consumed
  autoReset.Set();
  EXPECT_TRUE(autoReset.IsSet());  // looking does not consume
  EXPECT_TRUE(autoReset.Wait(0));
  EXPECT_FALSE(autoReset.IsSet());
}

TEST(Event, ManualSetReleasesEveryWaiterAutoSetOnlyOne) {
  Event gate(true, false), token(false, false);
  std::atomic<int> throughGate{0}, gotToken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (gate.Wait(10000)) ++throughGate;
      if (token.Wait(300)) ++gotToken;
    });
  gate.Set();
  // May come before any thread has passed the gate: the flag then stays set until the first Wait
  // takes it, and the other three threads time out after 300 ms.
  token.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(throughGate.load(), 4);
  EXPECT_EQ(gotToken.load(), 1);
}

TEST(Event, WaitAnyAnswersTheLowestSetAndConsumesOnlyIt) {
  Event a(false, false), b(false, true), c(false, true);
  // Index 1 is the lowest set event, so b is consumed and c keeps its flag. The next call skips
  // the null at 0 and takes c at 2, which leaves nothing set for the last call.
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 0), 1);
  EXPECT_FALSE(b.IsSet());
  EXPECT_TRUE(c.IsSet());
  EXPECT_EQ(Event::WaitAny({nullptr, &a, &c}, 0), 2);
  EXPECT_EQ(Event::WaitAny({&a, &b, &c}, 20), kWaitTimeout);
}

TEST(Event, WaitAnyWakesOnALaterSet) {
  Event a(true, false), b(false, false);
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    b.Set();
  });
  EXPECT_EQ(Event::WaitAny({&a, &b}, 10000), 1);
  setter.join();
  EXPECT_FALSE(b.IsSet());
  // The waiter detached itself: a later Set does not touch it.
  a.Set();
  EXPECT_EQ(Event::WaitAny({&a, &b}), 0);
}

TEST(Event, WaitAnyCompetingForOneAutoEvent) {
  // Many threads wait for the same auto-reset event; each Set is taken by exactly one of them.
  Event e(false, false), stop(true, false);
  std::atomic<int> wins{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&] {
      while (Event::WaitAny({&stop, &e}, 10000) == 1) ++wins;
    });
  const int sets = 200;
  for (int i = 0; i < sets; ++i) {
    e.Set();
    // Waits until the flag has been taken, because a second Set on an event that is still set
    // would merge with the first and the total would fall short of 200.
    const uint64_t deadline = TickCount64() + 10000;
    while (e.IsSet() && TickCount64() < deadline) std::this_thread::yield();
  }
  // A thread clears the flag before it adds to wins, so the last win may be counted slightly after
  // the loop above ends.
  for (int k = 0; k < 1000 && wins.load() < sets; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop.Set();
  for (auto& t : threads) t.join();
  EXPECT_EQ(wins.load(), sets);
}

TEST(Tick, MonotonicMilliseconds) {
  const uint64_t t0 = TickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const uint64_t t1 = TickCount64();
  EXPECT_GE(t1 - t0, 30u);
  // The 32-bit count is the low half of the 64-bit one.
  EXPECT_LT(static_cast<uint32_t>(TickCount() - static_cast<uint32_t>(t1)), 60000u);
}

}  // namespace
