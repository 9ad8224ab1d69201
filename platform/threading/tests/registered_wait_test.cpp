/*
 * Exercises RegisteredWait with real threads: callbacks record what happened in atomics, and the
 * tests poll those until the expected value appears. Each one then unregisters with waiting, after
 * which the counts can no longer change.
 */
#include "platform/threading/registered_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace platform::threading;

namespace {
// Looks up to 2000 times with 5 ms between, about 10 seconds, and once more after the last sleep.
bool Eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}
}  // namespace

TEST(RegisteredWait, OneShotFiresOnceForTheEventOrTheTimeOut) {
  struct Case {
    bool setEvent;
    uint32_t timeoutMs;
    bool timedOut;
  } cases[] = {{true, kInfinite, false}, {false, 20, true}};
  for (const Case& c : cases) {
    Event ev(false);
    std::atomic<int> calls{0};
    std::atomic<bool> sawTimeout{false};
    RegisteredWait w;
    ASSERT_TRUE(w.Register(
        ev,
        [&](bool t) {
          sawTimeout = t;
          ++calls;
        },
        c.timeoutMs, true));
    if (c.setEvent) ev.Set();
    ASSERT_TRUE(Eventually([&] { return calls == 1; }));
    // The wait thread ends after one callback, so this second Set must leave the count at 1.
    ev.Set();
    w.Unregister(true);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sawTimeout, c.timedOut);
  }
}

TEST(RegisteredWait, RepeatingFiresPerSetAndStopsAtUnregister) {
  Event ev(false);
  std::atomic<int> calls{0};
  RegisteredWait w;
  ASSERT_TRUE(w.Register(
      ev, [&](bool) { ++calls; }, kInfinite, false));
  for (int i = 1; i <= 3; ++i) {
    ev.Set();
    // The event is auto reset, so two Sets before the thread wakes would give one callback;
    // waiting for each count keeps them apart.
    ASSERT_TRUE(Eventually([&] { return calls == i; }));
  }
  w.Unregister(true);
  ev.Set();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 3);
}

TEST(RegisteredWait, UnregisterWaitsForARunningCallback) {
  Event ev(false);
  std::atomic<bool> entered{false}, left{false};
  RegisteredWait w;
  ASSERT_TRUE(w.Register(
      ev,
      [&](bool) {
        entered = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        left = true;
      },
      kInfinite, true));
  ev.Set();
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  // The callback is still in its 100 ms sleep here, so left can only be true afterwards if this
  // call waited.
  w.Unregister(true);
  EXPECT_TRUE(left);
}
