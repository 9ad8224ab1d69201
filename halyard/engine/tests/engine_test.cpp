// The engine registry, the clean-up pool, the timer engine and the timed destruction of wait
// records, with a test engine object.
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "halyard/engine/tests/eventually.h"
#include "halyard/engine/engine_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/engine/timed_destruction.h"
#include "halyard/engine/waitable_timer_engine_manager.h"

using namespace halyard;
using namespace std::chrono_literals;

namespace {

// What a test engine did; it outlives the object.
struct Record {
  std::atomic<int> cleanups{0}, aborts{0}, hooks{0}, unhooks{0};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> throwInCleanup{false};
  std::mutex m;
  std::vector<std::pair<int32_t, int32_t>> timerEvents;
  std::function<void(int32_t)> onTimer;
};

class CTestEngine : public CEngineBase {
 public:
  explicit CTestEngine(Record& r) : r_(r) {}
  ~CTestEngine() override { r_.destroyed = true; }
  void Destroy() override { delete this; }
  void AbortPendingOperations() override { ++r_.aborts; }
  void CleanUp() override {
    ++r_.cleanups;
    if (r_.throwInCleanup) throw std::runtime_error("clean-up failed");
    CServiceBaseManager::GetSingleton()->UnregisterObject(this);
  }
  bool HookSocketEvents(CSocketEngineSource* s, bool hook) override {
    if (hook) {
      ++r_.hooks;
      s->HookDisconnectEvent(this, &CTestEngine::OnDisconnect);
    } else {
      ++r_.unhooks;
      EXPECT_EQ(s->UnhookDisconnectEvent(this, &CTestEngine::OnDisconnect), 0);
    }
    return true;
  }
  bool OnTimerEvent(int32_t id, int32_t user) override {
    if (id < 500) return false;
    {
      std::lock_guard lk(r_.m);
      r_.timerEvents.emplace_back(id, user);
    }
    if (r_.onTimer) r_.onTimer(id);
    return true;
  }
  void OnDisconnect(bool) {}

 private:
  Record& r_;
};

using halyard::test_support::Eventually;

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializeCleanupPool());
    registry_ = CServiceBaseManager::CreateSingleton().get();
    ASSERT_NE(registry_, nullptr);
  }
  void TearDown() override {
    CWaitableTimerEngineManager::ReleaseSingleton();
    CServiceBaseManager::ReleaseSingleton();
    ShutdownCleanupPool();
  }
  CServiceBaseEntry Counts(CEngineBase* e) {
    CServiceBaseEntry c;
    EXPECT_TRUE(registry_->GetCounts(e, c));
    return c;
  }
  CServiceBaseManager* registry_ = nullptr;
};

TEST(EventSource, HandlerListsAddAndRemovePairs) {
  Record r;
  CTestEngine a(r), b(r);
  CSocketEngineSource s;
  EXPECT_EQ(s.UnhookReadEvent(&a, &CTestEngine::OnDisconnect), 1);  // never added
  EXPECT_EQ(s.HookReadEvent(&a, &CTestEngine::OnDisconnect), 0);
  EXPECT_EQ(s.HookReadEvent(&a, &CTestEngine::OnDisconnect), 0);
  EXPECT_EQ(s.HookReadEvent(&b, &CTestEngine::OnDisconnect), 0);
  EXPECT_EQ(s.UnhookReadEvent(&a, &CTestEngine::OnDisconnect), 0);
  EXPECT_EQ(s.Count(CSocketEngineSource::ReadEvent), 2u);            // one of a's two entries and b's
  EXPECT_EQ(s.UnhookWriteEvent(&b, &CTestEngine::OnDisconnect), 1);  // another event's list
  EXPECT_EQ(s.Count(CSocketEngineSource::WriteEvent), 0u);
  // An engine without sockets or timers answers false.
  struct CPlain : CEngineBase {
    void Destroy() override {}
    void AbortPendingOperations() override {}
    void CleanUp() override {}
  } plain;
  EXPECT_FALSE(plain.HookSocketEvents(&s, true));
  EXPECT_FALSE(plain.OnTimerEvent(900, 0));
}

TEST_F(EngineTest, LifecycleFromRegistrationToDeletion) {
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"CTestEngine::0000");
  registry_->RegisterObject(e, L"CTestEngine::other");
  EXPECT_EQ(r.hooks.load(), 1);
  EXPECT_EQ(Counts(e).name, L"CTestEngine::0000");
  ASSERT_NE(registry_->GetEventSource(e), nullptr);

  // Asked for clean-up while an operation is pending: not queued until the count falls.
  registry_->IncrementPendingIO(e);
  registry_->MarkForCleanup(e);
  registry_->OnGarbageCollection();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.cleanups.load(), 0);
  registry_->DecrementPendingIO(e);  // the last one starts the clean-up, with no collection
  registry_->DecrementPendingIO(e);  // one too many: counts as zero
  ASSERT_TRUE(Eventually([&] { return r.cleanups.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return registry_->GetEventSource(e) == nullptr; }));
  e->QueueForCleanup();  // once in a life
  EXPECT_FALSE(Counts(e).active);

  // Released with a socket wait outstanding: asked to give it up at every collection.
  registry_->IncrementWaitCount(e);
  registry_->OnGarbageCollection();
  registry_->OnGarbageCollection();
  ASSERT_TRUE(Eventually([&] { return r.aborts.load() == 2 && Counts(e).inUse == 0; }));
  EXPECT_FALSE(r.destroyed.load());
  registry_->DecrementWaitCount(e);
  {
    CEngineUseGuard guard(e);  // a call running into the object keeps it too
    registry_->OnGarbageCollection();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(r.destroyed.load());
  }
  ASSERT_TRUE(Eventually([&] { return Counts(e).inUse == 0; }));  // the abort of that run has returned
  registry_->OnGarbageCollection();
  EXPECT_EQ(r.unhooks.load(), 1);
  ASSERT_TRUE(Eventually([&] { return r.destroyed.load(); }));
  EXPECT_EQ(r.cleanups.load(), 1);

  // A released object that is marked for clean-up is not queued again; unknown objects are
  // ignored.
  CServiceBaseEntry c;
  EXPECT_FALSE(registry_->GetCounts(e, c));
  Record r2;
  CTestEngine stranger(r2);
  registry_->IncrementPendingIO(&stranger);
  registry_->MarkForCleanup(&stranger);
  EXPECT_EQ(registry_->GetEventSource(&stranger), nullptr);
  EXPECT_FALSE(registry_->GetCounts(&stranger, c));
}

// An object that ends with nothing pending is cleaned up at once, so the very next collection
// deletes it: ended sessions are not held for two collection periods.
TEST_F(EngineTest, ACleanUpAskedForWithNothingPendingStartsWithoutACollection) {
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"CTestEngine::0000");
  registry_->MarkForCleanup(e);
  ASSERT_TRUE(Eventually([&] { return r.cleanups.load() == 1 && registry_->GetEventSource(e) == nullptr; }));
  EXPECT_FALSE(r.destroyed.load());
  registry_->OnGarbageCollection();
  ASSERT_TRUE(Eventually([&] { return r.destroyed.load(); }));
  EXPECT_EQ(r.cleanups.load(), 1);
}

// Asked for while I/O is pending, the clean-up starts as soon as the last of it completes, not at
// the next collection.
TEST_F(EngineTest, ACleanUpAskedForWhileIOIsPendingStartsWhenItCompletes) {
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"CTestEngine::0000");
  registry_->IncrementPendingIO(e);
  registry_->IncrementPendingIO(e);
  registry_->MarkForCleanup(e);
  registry_->DecrementPendingIO(e);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.cleanups.load(), 0);
  EXPECT_TRUE(Counts(e).cleanupRequested);
  registry_->DecrementPendingIO(e);
  ASSERT_TRUE(Eventually([&] { return r.cleanups.load() == 1 && registry_->GetEventSource(e) == nullptr; }));
  EXPECT_FALSE(Counts(e).cleanupRequested);
  registry_->OnGarbageCollection();
  ASSERT_TRUE(Eventually([&] { return r.destroyed.load(); }));
  EXPECT_EQ(r.cleanups.load(), 1);
}

// An object asked to go when done is deleted, without a collection, once it is released and the
// last of its counts has fallen, whichever count that is; until then it stays.
TEST_F(EngineTest, AnObjectDeletedWhenDoneGoesWithItsLastCount) {
  CServiceBaseManager* m = registry_;
  struct Case {
    const char* name;
    std::function<void(CEngineBase*)> raise, lower;
  } cases[] = {
      {"nothing outstanding", nullptr, nullptr},
      {"pending I/O", [m](CEngineBase* o) { m->IncrementPendingIO(o); },
       [m](CEngineBase* o) { m->DecrementPendingIO(o); }},
      {"a timer", [m](CEngineBase* o) { m->IncrementTimerCount(o); },
       [m](CEngineBase* o) { m->DecrementTimerCount(o); }},
      {"a socket wait", [m](CEngineBase* o) { m->IncrementWaitCount(o); },
       [m](CEngineBase* o) { m->DecrementWaitCount(o); }},
      {"a call in use", [m](CEngineBase* o) { m->AddUse(o); }, [m](CEngineBase* o) { m->ReleaseUse(o); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record r;
    auto* e = new CTestEngine(r);
    registry_->RegisterObject(e, L"CTestEngine::0000");
    registry_->DeleteWhenDone(e);
    if (c.raise) c.raise(e);
    registry_->UnregisterObject(e);
    if (c.lower) {
      std::this_thread::sleep_for(50ms);
      EXPECT_FALSE(r.destroyed.load());
      EXPECT_EQ(registry_->GetEventSource(e), nullptr);
      c.lower(e);
    }
    ASSERT_TRUE(Eventually([&] { return r.destroyed.load(); }));
    EXPECT_EQ(r.unhooks.load(), 1);
  }
  // Without the request the object waits for a collection.
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"CTestEngine::0000");
  registry_->UnregisterObject(e);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(r.destroyed.load());
  registry_->OnGarbageCollection();
  ASSERT_TRUE(Eventually([&] { return r.destroyed.load(); }));
}

// An abort that is still running when the object's last count falls keeps the object: the next
// collection deletes it only after the abort has returned.
TEST_F(EngineTest, RunningAbortKeepsTheObjectUntilItReturns) {
  std::atomic<bool> inAbort{false}, letGo{false}, destroyed{false};
  struct CSlowAbort : CEngineBase {
    std::atomic<bool>&inAbort, &letGo, &destroyed;
    CSlowAbort(std::atomic<bool>& a, std::atomic<bool>& l, std::atomic<bool>& d) : inAbort(a), letGo(l), destroyed(d) {}
    ~CSlowAbort() override { destroyed = true; }
    void Destroy() override { delete this; }
    void CleanUp() override {}
    std::atomic<int> calls{0};
    void AbortPendingOperations() override {
      if (calls++ > 0) return;
      // Gives up its pending I/O, then goes on using the object.
      CServiceBaseManager::Current()->DecrementPendingIO(this);
      inAbort = true;
      for (int i = 0; i < 1000 && !letGo; ++i) std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(destroyed.load());
    }
  };
  auto* e = new CSlowAbort(inAbort, letGo, destroyed);
  registry_->RegisterObject(e, L"slow");
  registry_->IncrementPendingIO(e);
  registry_->UnregisterObject(e);
  registry_->OnGarbageCollection();  // posts the abort
  ASSERT_TRUE(Eventually([&] { return inAbort.load(); }));
  registry_->OnGarbageCollection();  // the pending I/O is gone but the abort still runs
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(destroyed.load());
  EXPECT_GE(Counts(e).inUse, 1);
  letGo = true;
  ASSERT_TRUE(Eventually([&] { return Counts(e).inUse <= 0; }));
  registry_->OnGarbageCollection();
  EXPECT_TRUE(Eventually([&] { return destroyed.load(); }));
}

TEST_F(EngineTest, FailingCleanUpDoesNotStopTheNextOne) {
  Record bad, good;
  auto* b = new CTestEngine(bad);
  auto* g = new CTestEngine(good);
  bad.throwInCleanup = true;
  registry_->RegisterObject(b, L"b");
  registry_->RegisterObject(g, L"g");
  b->QueueForCleanup();
  b->QueueForCleanup();
  g->QueueForCleanup();
  ASSERT_TRUE(Eventually([&] { return good.cleanups.load() == 1; }));
  EXPECT_EQ(bad.cleanups.load(), 1);
  EXPECT_TRUE(Counts(b).active);  // its clean-up failed before it unregistered
  registry_->UnregisterObject(b);
  ASSERT_TRUE(Eventually([&] {
    registry_->OnGarbageCollection();  // g unregisters at the end of its clean-up
    return bad.destroyed.load() && good.destroyed.load();
  }));
}

// Releasing the timer engine while expiries keep coming: a callback that found the manager just
// before the release finishes before the manager is freed (the sanitizer build shows a miss).
TEST_F(EngineTest, TimerEngineReleaseWhileExpiriesRun) {
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"t");
  for (int round = 0; round < 20; ++round) {
    auto* timers = CWaitableTimerEngineManager::GetSingleton().get();
    for (int i = 0; i < 4; ++i) ASSERT_NE(timers->CreateTimer(e, 600 + i, 0, 1, round), 0u);
    std::this_thread::sleep_for(2ms);
    CWaitableTimerEngineManager::ReleaseSingleton();
  }
  EXPECT_EQ(CWaitableTimerEngineManager::Current(), nullptr);
  registry_->UnregisterObject(e);
  e->Destroy();
}

TEST_F(EngineTest, TimersDeliverByTimerEventId) {
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"t");
  auto* timers = CWaitableTimerEngineManager::GetSingleton().get();
  const uint32_t once = timers->CreateTimer(e, 901, 10, 0, 7);
  const uint32_t periodic = timers->CreateTimer(e, 902, 10, 20, -3);
  ASSERT_NE(once, 0u);
  ASSERT_NE(periodic, 0u);
  EXPECT_NE(once, periodic);
  EXPECT_EQ(Counts(e).timers, 2);
  auto count = [&](int32_t id) {
    std::lock_guard lk(r.m);
    int n = 0;
    for (auto& [tid, user] : r.timerEvents)
      if (tid == id) {
        if (id == 901 || id == 902) {
          EXPECT_EQ(user, id == 901 ? 7 : -3);
        }
        ++n;
      }
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return count(902) >= 3 && count(901) == 1; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count(901), 1);  // one-shot

  timers->DeleteTimer(periodic);
  // Expiries already in flight end; nothing is delivered after them.
  ASSERT_TRUE(Eventually([&] {
    CTimerEntry* entry = timers->LookupTimer(periodic, false);
    return entry && entry->inFlight.load() <= 0;
  }));
  const int after = count(902);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count(902), after);
  timers->DeleteTimer(periodic);  // inactive and idle: freed now
  EXPECT_EQ(Counts(e).timers, 1);
  timers->DeleteTimer(123456789);  // unknown: nothing
  timers->DeleteTimer(once);
  timers->RunGC();
  EXPECT_EQ(Counts(e).timers, 0);
  EXPECT_EQ(timers->TimerCount(), 0u);

  // A handler that deletes its own timer; then expiries of a released owner are not delivered.
  std::atomic<uint32_t> self{0};
  r.onTimer = [&](int32_t id) {
    if (id == 903) timers->DeleteTimer(self.load());
  };
  // The first expiry comes late enough that `self` holds the id by then, even on a busy machine.
  self = timers->CreateTimer(e, 903, 200, 5, 0);
  ASSERT_TRUE(Eventually([&] { return count(903) >= 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_LE(count(903), 3);
  r.onTimer = nullptr;
  ASSERT_TRUE(Eventually([&] {
    timers->RunGC();
    return timers->TimerCount() == 0u;
  }));

  registry_->UnregisterObject(e);
  const uint32_t orphan = timers->CreateTimer(e, 904, 5, 5, 0);
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(count(904), 0);
  registry_->OnGarbageCollection();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.destroyed.load());  // its timer still holds it
  timers->DeleteTimer(orphan);
  ASSERT_TRUE(Eventually([&] {
    timers->RunGC();
    registry_->OnGarbageCollection();
    return r.destroyed.load();
  }));
}

TEST_F(EngineTest, TimerExpiriesAreDroppedWhileStopping) {
  Record r;
  auto* e = new CTestEngine(r);
  registry_->RegisterObject(e, L"s");
  CreateStopEvent();
  SetStopEvent();
  auto* timers = CWaitableTimerEngineManager::GetSingleton().get();
  uint32_t id = timers->CreateTimer(e, 905, 5, 5, 0);
  std::this_thread::sleep_for(80ms);
  timers->DeleteTimer(id);
  // The dropped expiries give their in-flight counts back, so the entry can be freed.
  EXPECT_TRUE(Eventually([&] {
    timers->RunGC();
    return timers->TimerCount() == 0u;
  }));
  {
    std::lock_guard lk(r.m);
    EXPECT_TRUE(r.timerEvents.empty());
  }
  CloseStopEvent();
  e->QueueForCleanup();
  ASSERT_TRUE(Eventually([&] {
    registry_->OnGarbageCollection();
    return r.destroyed.load();
  }));
}

std::atomic<std::time_t> g_now{1000000};
std::time_t FakeClock() { return g_now.load(); }

TEST(TimedDestruction, RecordsOutliveTheirReleaseBy15Seconds) {
  CTimedDestruction::SetClock(FakeClock);
  CTimedDestruction* td = CTimedDestruction::GetSingleton().get();
  auto* a = new CSocketEventWait;
  auto* b = new CSocketEventWait;
  CSocketEventWait never;
  td->AddWait(a);
  td->AddWait(a);
  td->AddWait(b);
  td->MarkReleased(&never);  // not listed: ignored
  EXPECT_FALSE(td->Contains(&never));
  td->MarkReleased(a);
  td->MarkReleased(b);
  g_now += 10;
  td->MarkReleased(b);  // a second release restarts the delay
  g_now += 5;
  td->RunGC();
  EXPECT_TRUE(td->Contains(a));  // 15 s: not more than 15
  g_now += 1;
  CreateStopEvent();
  SetStopEvent();
  td->RunGC();
  EXPECT_TRUE(td->Contains(a));  // nothing is deleted while stopping
  CloseStopEvent();
  td->RunGC();
  EXPECT_FALSE(td->Contains(a));
  EXPECT_TRUE(td->Contains(b));
  g_now += 10;
  td->RunGC();
  EXPECT_FALSE(td->Contains(b));
  // A release time ahead of the clock (set back) expires too.
  auto* c = new CSocketEventWait;
  td->AddWait(c);
  td->MarkReleased(c);
  g_now -= 100;
  td->RunGC();
  EXPECT_FALSE(td->Contains(c));
  CTimedDestruction::SetClock(nullptr);
}

}  // namespace
