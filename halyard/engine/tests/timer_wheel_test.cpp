#include "halyard/engine/timer_wheel.h"

#include <gtest/gtest.h>

#include <vector>

namespace halyard {
namespace {

// The clock is the test's: every time below is a millisecond value handed to the wheel.
constexpr uint64_t kStart = 1'000'000;

std::vector<uint64_t> Values(const std::vector<CTimerWheel::Expired>& expired) {
  std::vector<uint64_t> out;
  for (const auto& e : expired) out.push_back(e.value);
  return out;
}

TEST(TimerWheelTest, NothingExpiresBeforeItsTime) {
  CTimerWheel wheel(kStart, 100, 16);
  wheel.Add(kStart + 250, 1);
  EXPECT_TRUE(wheel.Advance(kStart + 100).empty());
  EXPECT_TRUE(wheel.Advance(kStart + 249).empty());
  EXPECT_EQ(Values(wheel.Advance(kStart + 250)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(wheel.Size(), 0u);
  EXPECT_FALSE(wheel.NextDueMs());
}

TEST(TimerWheelTest, ExpiresInDueOrderThenArmingOrder) {
  CTimerWheel wheel(kStart, 100, 16);
  // Out of order, in different slots, in one slot, with a tie, and a time already past.
  wheel.Add(kStart + 930, 4);
  wheel.Add(kStart + 120, 2);
  wheel.Add(kStart + 190, 3);
  wheel.Add(kStart + 930, 5);
  wheel.Add(kStart - 50, 1);
  const auto expired = wheel.Advance(kStart + 1000);
  EXPECT_EQ(Values(expired), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(expired[1].dueMs, kStart + 120);
}

TEST(TimerWheelTest, DeadlinesBeyondOneTurnWaitForTheirTurn) {
  CTimerWheel wheel(kStart, 100, 8);  // one turn is 800 ms
  wheel.Add(kStart + 150, 1);
  wheel.Add(kStart + 150 + 800, 2);   // the same slot, one turn later
  wheel.Add(kStart + 150 + 8000, 3);  // ten turns later
  EXPECT_EQ(wheel.NextDueMs(), kStart + 150);
  EXPECT_EQ(Values(wheel.Advance(kStart + 200)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(wheel.NextDueMs(), kStart + 950);
  EXPECT_TRUE(wheel.Advance(kStart + 900).empty());
  EXPECT_EQ(Values(wheel.Advance(kStart + 1000)), (std::vector<uint64_t>{2}));
  EXPECT_EQ(wheel.NextDueMs(), kStart + 8150);
  // A long pause: the wheel looks at every slot once and finds only what is due.
  EXPECT_TRUE(wheel.Advance(kStart + 8000).empty());
  EXPECT_EQ(Values(wheel.Advance(kStart + 60000)), (std::vector<uint64_t>{3}));
}

TEST(TimerWheelTest, CancelledEntriesNeverExpire) {
  CTimerWheel wheel(kStart, 100, 16);
  const CTimerWheel::Id a = wheel.Add(kStart + 300, 1);
  const CTimerWheel::Id b = wheel.Add(kStart + 300, 2);
  EXPECT_TRUE(wheel.Cancel(a));
  EXPECT_FALSE(wheel.Cancel(a));
  EXPECT_FALSE(wheel.Contains(a));
  EXPECT_TRUE(wheel.Contains(b));
  EXPECT_EQ(Values(wheel.Advance(kStart + 400)), (std::vector<uint64_t>{2}));
  EXPECT_FALSE(wheel.Cancel(b));  // expired entries are gone
}

TEST(TimerWheelTest, RearmMovesAnEntryLaterOrSooner) {
  CTimerWheel wheel(kStart, 100, 16);
  const CTimerWheel::Id later = wheel.Add(kStart + 200, 1);
  const CTimerWheel::Id sooner = wheel.Add(kStart + 5000, 2);
  EXPECT_TRUE(wheel.Rearm(later, kStart + 2500));
  EXPECT_TRUE(wheel.Rearm(sooner, kStart + 300));
  EXPECT_EQ(wheel.NextDueMs(), kStart + 300);
  EXPECT_EQ(Values(wheel.Advance(kStart + 1000)), (std::vector<uint64_t>{2}));
  EXPECT_TRUE(wheel.Advance(kStart + 2400).empty());
  EXPECT_EQ(Values(wheel.Advance(kStart + 2500)), (std::vector<uint64_t>{1}));
  EXPECT_FALSE(wheel.Rearm(later, kStart + 9000));  // already expired
}

TEST(TimerWheelTest, RearmedEntryIsOrderedByItsNewArming) {
  CTimerWheel wheel(kStart, 100, 16);
  const CTimerWheel::Id first = wheel.Add(kStart + 500, 1);
  wheel.Add(kStart + 500, 2);
  wheel.Rearm(first, kStart + 500);
  EXPECT_EQ(Values(wheel.Advance(kStart + 500)), (std::vector<uint64_t>{2, 1}));
}

TEST(TimerWheelTest, EntryDueLaterInTheCurrentTickStaysUntilItsTime) {
  CTimerWheel wheel(kStart, 100, 16);
  wheel.Add(kStart + 10, 1);
  wheel.Add(kStart + 90, 2);
  EXPECT_EQ(Values(wheel.Advance(kStart + 50)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(wheel.NextDueMs(), kStart + 90);
  EXPECT_EQ(Values(wheel.Advance(kStart + 95)), (std::vector<uint64_t>{2}));
}

}  // namespace
}  // namespace halyard
