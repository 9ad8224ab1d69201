// The shared wheel of session timers, with a registered test engine object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include "halyard/engine/engine_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/session_timer_wheel.h"
#include "halyard/engine/tests/eventually.h"
#include "halyard/engine/timed_destruction.h"

using namespace halyard;
using halyard::test_support::Eventually;

namespace {

// Owned by the test, never marked for clean-up: the registry never deletes it.
class CWheelEngine : public CEngineBase {
 public:
  // Does nothing because the object is a member of the test fixture, not a heap allocation, so
  // deleting it here would be invalid.
  void Destroy() override {}
  void AbortPendingOperations() override {}
  void CleanUp() override { CServiceBaseManager::GetSingleton()->UnregisterObject(this); }
  bool HookSocketEvents(CSocketEngineSource*, bool) override { return true; }
  bool OnTimerEvent(int32_t id, int32_t) override {
    {
      std::lock_guard<std::mutex> lock(m);
      // Recorded before the handler runs, so a handler that calls Count already sees the expiry it
      // is handling.
      events.push_back(id);
    }
    // Called after the lock is released: the handlers below call Count, which takes the same
    // non-recursive mutex and would deadlock.
    if (onTimer) onTimer(id);
    return true;
  }
  int Count(int32_t id) {
    std::lock_guard<std::mutex> lock(m);
    int n = 0;
    for (int32_t e : events) n += e == id;
    return n;
  }
  std::mutex m;
  std::vector<int32_t> events;
  std::function<void(int32_t)> onTimer;
};

class SessionTimerWheelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializeCleanupPool());
    registry_ = CServiceBaseManager::CreateSingleton().get();
    engine_ = &engineObject_;
    registry_->RegisterObject(engine_, L"CWheelEngine::0000");
    wheel_ = CSessionTimerWheel::GetSingleton().get();
  }
  void TearDown() override {
    // The wheel goes first, while the registry and the registered engine its timers refer to still
    // exist.
    CSessionTimerWheel::ReleaseSingleton();
    registry_->UnregisterObject(engine_);
    CServiceBaseManager::ReleaseSingleton();
    ShutdownCleanupPool();
  }
  // Reads the count the registry keeps for the owner, which is separate from the wheel's own
  // TimerCount.
  int32_t TimerCount() {
    CServiceBaseEntry c;
    EXPECT_TRUE(registry_->GetCounts(engine_, c));
    return c.timers;
  }
  CServiceBaseManager* registry_ = nullptr;
  CWheelEngine engineObject_;
  CWheelEngine* engine_ = nullptr;
  CSessionTimerWheel* wheel_ = nullptr;
};

TEST_F(SessionTimerWheelTest, OneShotFiresOnceAndStaysUntilDeleted) {
  const uint32_t once = wheel_->CreateTimer(engine_, 900, 20, 0);
  ASSERT_NE(once, 0u);
  EXPECT_EQ(TimerCount(), 1);
  ASSERT_TRUE(Eventually([&] { return engine_->Count(900) == 1; }));
  // Ten times the 20 ms delay, so an unwanted repeat would show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine_->Count(900), 1);
  // Fired, but still known: it can be armed again, and holds its owner until deleted.
  EXPECT_EQ(TimerCount(), 1);
  EXPECT_TRUE(wheel_->ChangeTimer(once, 10));
  ASSERT_TRUE(Eventually([&] { return engine_->Count(900) == 2; }));
  wheel_->DeleteTimer(once);
  EXPECT_EQ(TimerCount(), 0);
  EXPECT_EQ(wheel_->TimerCount(), 0u);
  EXPECT_FALSE(wheel_->ChangeTimer(once, 10));
}

TEST_F(SessionTimerWheelTest, HandlerRearmsItsOwnTimer) {
  // Atomic because the test thread stores the number while the handler reads it on the thread that
  // delivers expiries.
  std::atomic<uint32_t> self{0};
  engine_->onTimer = [&](int32_t) {
    // The expiries counted 1 and 2 arm the timer again; the one counted 3 does not, so the total
    // stays at 3.
    if (engine_->Count(900) < 3) wheel_->ChangeTimer(self.load(), 10);
  };
  self = wheel_->CreateTimer(engine_, 900, 10, 0);
  ASSERT_TRUE(Eventually([&] { return engine_->Count(900) == 3; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine_->Count(900), 3);
  // The handler refers to a local of this test, while the engine lives on in the fixture until
  // after TearDown.
  engine_->onTimer = nullptr;
  wheel_->DeleteTimer(self);
  EXPECT_EQ(TimerCount(), 0);
}

TEST_F(SessionTimerWheelTest, BringForwardOnlyMakesAnExpirySooner) {
  const uint32_t late = wheel_->CreateTimer(engine_, 900, 60000, 0);
  const uint32_t soon = wheel_->CreateTimer(engine_, 901, 20, 0);
  EXPECT_TRUE(wheel_->BringForward(late, 20));
  // Asking for 60000 ms on a timer due in 20 ms succeeds but leaves the earlier expiry in place.
  // Had it been postponed, the wait below would give up after its default 5 s.
  EXPECT_TRUE(wheel_->BringForward(soon, 60000));
  ASSERT_TRUE(Eventually([&] { return engine_->Count(900) == 1 && engine_->Count(901) == 1; }));
  wheel_->DeleteTimer(late);
  wheel_->DeleteTimer(soon);
}

TEST_F(SessionTimerWheelTest, PeriodicTimerRepeatsUntilDeletedFromItsHandler) {
  std::atomic<uint32_t> self{0};
  engine_->onTimer = [&](int32_t) {
    if (engine_->Count(902) == 2) wheel_->DeleteTimer(self.load());
  };
  self = wheel_->CreateTimer(engine_, 902, 10, 1000);
  // The second expiry comes about a second after the first, so the limit is raised to 10 s to
  // leave room on a busy machine.
  ASSERT_TRUE(Eventually([&] { return engine_->Count(902) == 2; }, std::chrono::milliseconds(10000)));
  // Deleted from its own handler: it goes once the handler has returned.
  ASSERT_TRUE(Eventually([&] { return TimerCount() == 0; }));
  // Longer than the 1000 ms period, so a third expiry would have been counted by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(engine_->Count(902), 2);
  engine_->onTimer = nullptr;
}

TEST_F(SessionTimerWheelTest, UnregisteredOwnerGetsNoExpiry) {
  const uint32_t number = wheel_->CreateTimer(engine_, 900, 10, 0);
  registry_->UnregisterObject(engine_);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(engine_->Count(900), 0);
  wheel_->DeleteTimer(number);
}

}  // namespace
