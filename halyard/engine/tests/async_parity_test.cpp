// The two frameworks' asynchronous classes side by side: Keelson's services (CServiceManager,
// CDelayFree, CWaitableTimers, CSocketEventWorker) and the engine objects (CServiceBaseManager,
// CTimedDestruction, CWaitableTimerEngineManager, CSocketEngineEventWorker) run on the same
// cores, so every case here runs under both sets of names and must behave the same.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>

#include "halyard/engine/service_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/tests/eventually.h"
#include "halyard/engine/timed_destruction.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "keelson/runtime/async/delay_free.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/socket_event_worker.h"
#include "keelson/runtime/async/waitable_timers.h"

namespace {

using halyard::test_support::Eventually;

// What an owner saw; a handler throws an int when asked, a type no catch ladder names.
struct Seen {
  // Atomic, because handlers and destructors can run on pool threads while the test thread polls.
  std::atomic<int> waits{0}, timers{0}, aborts{0};
  std::atomic<bool> throwInt{false}, deleted{false};
  void Handle(std::atomic<int>& n) {
    // Counted before the throw, so that a throwing handler still shows as called.
    ++n;
    if (throwInt.load()) throw 7;
  }
};

// The time both test clocks report, in seconds. It is global because the clock lambdas capture
// nothing, and it carries over from one test to the next.
std::atomic<int64_t> g_seconds{1000000};

// ---------------------------------------------------------------- Keelson's names

class KService : public CService {
 public:
  explicit KService(Seen& s) : m_seen(s) {}
  // Tells the test that the object is gone. The Seen is held by reference, so it must outlive the
  // owner; Drop waits for this flag for that reason.
  ~KService() override { m_seen.deleted = true; }
  void DeleteSelf() override { delete this; }
  // Only counts the request and gives nothing up, so an open wait goes on holding the object until
  // the test cancels it.
  void DeletePending() override { ++m_seen.aborts; }
  bool HookTimerEvent(uint32_t, CTimerSource*, bool) override { return false; }
  bool HookSocketEvent(CSocketSource*, bool) override { return true; }
  bool HandleTimerEvent(uint32_t, void*) override {
    m_seen.Handle(m_seen.timers);
    return true;
  }
  void Notify(CService*, int32_t, void*) override {}
  // The close wait arrives here, which is why it counts as a wait.
  void OnDisconnect(bool) override { m_seen.Handle(m_seen.waits); }

 private:
  Seen& m_seen;
};

struct Keelson {
  using Owner = KService;
  using Record = CSocketEventRequestRecord;

  static void Start() { ASSERT_NE(CServiceManager::CreateSingleton(), nullptr); }
  static void Stop() {
    // Timers go before the registry that keeps their owners' counts. A test may have released
    // either one already, so both calls must bear being repeated.
    CWaitableTimers::ReleaseSingleton();
    CServiceManager::ReleaseSingleton();
  }
  // Reads the pointer itself, so that asking whether a registry exists cannot make one.
  static bool HasRegistry() { return CServiceManager::m_pSingleton != nullptr; }
  static void ReleaseRegistry() { CServiceManager::ReleaseSingleton(); }
  static Owner* Make(Seen& s) {
    auto* o = new KService(s);
    CServiceManager::GetSingleton()->RegisterService(o);
    return o;
  }
  // Has the registry's collector delete the owner; when the registry is gone, deletes it here.
  static void Drop(Owner* o, Seen& s) {
    CServiceManager* m = CServiceManager::m_pSingleton;
    if (!m) return delete o;
    m->DeactivateService(o);
    // A collection posts the deletion once nothing holds the object (a running abort may).
    EXPECT_TRUE(Eventually([&] {
      // Collects again on each poll, since one pass may find the object still held; after the flag
      // is set no further pass is needed.
      if (!s.deleted.load()) m->OnGarbageCollection();
      return s.deleted.load();
    }));
  }
  static void Release(Owner* o) { CServiceManager::GetSingleton()->DeactivateService(o); }
  static void Collection() { CServiceManager::GetSingleton()->OnGarbageCollection(); }
  static int WaitCount(Owner* o) {
    _tagServiceInfo info;
    // An owner the registry does not know gives -1, which a test can tell from a known owner with
    // no waits.
    return CServiceManager::GetSingleton()->GetCounts(o, info) ? info.socketEvents : -1;
  }
  static int TimerCount(Owner* o) {
    _tagServiceInfo info;
    return CServiceManager::GetSingleton()->GetCounts(o, info) ? info.timers : -1;
  }

  // A close wait on no socket: it never fires by itself, the test delivers it.
  static Record* Wait(Owner* o) {
    o->HookCloseEvent();
    // Hooking returns no record, so it is read back from the owner's slot.
    return o->m_pCloseRequest.load();
  }
  static bool Slot(Owner* o, Record* r) { return o->m_pCloseRequest.load() == r; }
  // Runs the worker's code on the test's own thread, so the outcome can be checked as soon as this
  // returns.
  static void Deliver(Record* r) { CSocketEventWorker().Execute(r); }
  static void Cancel(Owner* o, Record* r) { o->UnhookSocketEvent(r); }

  static uint32_t SetTimer(Owner* o, uint32_t dueMs, uint32_t periodMs) {
    return CWaitableTimers::GetSingleton()->SetTimer(o, 1, dueMs, periodMs, nullptr);
  }
  static void KillTimer(uint32_t id) { CWaitableTimers::GetSingleton()->KillTimer(id); }
  static size_t Timers() { return CWaitableTimers::GetSingleton()->Count(); }
  static void Expire(uint32_t id) { CWaitableTimers::TimerAPCProc(id, true); }
  // Goes straight to the worker's step, while Expire enters earlier, at the timer's callback; the
  // two let a test place a late expiry at either point.
  static void RunWorker(uint32_t id) { CTimerWorker().Execute(id, nullptr, nullptr); }
  static bool HasTimers() { return CWaitableTimers::m_pSingleton != nullptr; }
  static void ReleaseTimers() { CWaitableTimers::ReleaseSingleton(); }

  struct Clock {
    Clock() {
      // This clock counts in days, so the seconds are divided by 86400: 16 s become about 0.000185
      // of a day.
      CDelayFree::SetClock([] { return static_cast<double>(g_seconds.load()) / 86400.0; });
    }
    // Takes the test clock out again, so that later tests do not run on g_seconds.
    ~Clock() { CDelayFree::SetClock(nullptr); }
  };
  static void List(Record* r) { CDelayFree::GetSingleton()->AddRequest(r); }
  static void Free(Record* r) { CDelayFree::GetSingleton()->ReleaseRequest(r); }
  static void Collect() { CDelayFree::GetSingleton()->RunGC(); }
  static bool Listed(Record* r) {
    // Compares addresses without reading the record, so it may be asked about one that has been
    // freed.
    for (const auto& e : CDelayFree::GetSingleton()->Snapshot())
      if (e.registration == r) return true;
    return false;
  }
};

// ---------------------------------------------------------------- the engine objects' names

class HEngine : public halyard::CServiceBase {
 public:
  explicit HEngine(Seen& s) : m_seen(s) {}
  ~HEngine() override { m_seen.deleted = true; }
  void Destroy() override { delete this; }
  // As on the other side, counts the request and keeps the wait open.
  void AbortPendingOperations() override { ++m_seen.aborts; }
  void CleanUp() override {}
  bool OnTimerEvent(int32_t, int32_t) override {
    m_seen.Handle(m_seen.timers);
    return true;
  }
  void OnDisconnect(bool) override { m_seen.Handle(m_seen.waits); }

 private:
  Seen& m_seen;
};

struct Halyard {
  using Owner = HEngine;
  using Record = halyard::CSocketEventWait;
  using Registry = halyard::CServiceBaseManager;
  using TimerEngines = halyard::CWaitableTimerEngineManager;

  static void Start() { ASSERT_NE(Registry::CreateSingleton(), nullptr); }
  static void Stop() {
    TimerEngines::ReleaseSingleton();
    Registry::ReleaseSingleton();
  }
  static bool HasRegistry() { return Registry::Current() != nullptr; }
  static void ReleaseRegistry() { Registry::ReleaseSingleton(); }
  static Owner* Make(Seen& s) {
    auto* o = new HEngine(s);
    Registry::GetSingleton()->RegisterObject(o, L"parity");
    return o;
  }
  static void Drop(Owner* o, Seen& s) {
    Registry* m = Registry::Current().get();
    // With the registry gone no collector is left to delete the owner, so the test does it.
    if (!m) return delete o;
    m->UnregisterObject(o);
    EXPECT_TRUE(Eventually([&] {
      if (!s.deleted.load()) m->OnGarbageCollection();
      return s.deleted.load();
    }));
  }
  static void Release(Owner* o) { Registry::GetSingleton()->UnregisterObject(o); }
  static void Collection() { Registry::GetSingleton()->OnGarbageCollection(); }
  static int WaitCount(Owner* o) {
    halyard::CServiceBaseEntry e;
    // The same -1 for an unknown owner as on the other side, so that the cases can compare the
    // numbers directly.
    return Registry::GetSingleton()->GetCounts(o, e) ? e.socketWaits : -1;
  }
  static int TimerCount(Owner* o) {
    halyard::CServiceBaseEntry e;
    return Registry::GetSingleton()->GetCounts(o, e) ? e.timers : -1;
  }

  static Record* Wait(Owner* o) {
    o->RegisterDisconnectEvent();
    return o->WaitSlot(Record::kClose);
  }
  static bool Slot(Owner* o, Record* r) { return o->WaitSlot(Record::kClose) == r; }
  // Called directly on the test's thread, without the pool.
  static void Deliver(Record* r) { halyard::CSocketEngineEventWorker().Execute(r, nullptr, nullptr); }
  static void Cancel(Owner* o, Record* r) { o->UnregisterSocketEvent(r); }

  static uint32_t SetTimer(Owner* o, uint32_t dueMs, uint32_t periodMs) {
    return TimerEngines::GetSingleton()->CreateTimer(o, 1, dueMs, periodMs, 0);
  }
  static void KillTimer(uint32_t id) { TimerEngines::GetSingleton()->DeleteTimer(id); }
  static size_t Timers() { return TimerEngines::GetSingleton()->TimerCount(); }
  static void Expire(uint32_t id) { TimerEngines::TimerAPCProc(id, true); }
  static void RunWorker(uint32_t id) { halyard::CTimerEngineWorker().Execute(id, nullptr, nullptr); }
  static bool HasTimers() { return TimerEngines::Current() != nullptr; }
  static void ReleaseTimers() { TimerEngines::ReleaseSingleton(); }

  struct Clock {
    Clock() {
      // This clock counts whole seconds, so g_seconds goes in unscaled.
      halyard::CTimedDestruction::SetClock([] { return static_cast<std::time_t>(g_seconds.load()); });
    }
    ~Clock() { halyard::CTimedDestruction::SetClock(nullptr); }
  };
  static void List(Record* r) { halyard::CTimedDestruction::GetSingleton()->AddWait(r); }
  static void Free(Record* r) { halyard::CTimedDestruction::GetSingleton()->MarkReleased(r); }
  static void Collect() { halyard::CTimedDestruction::GetSingleton()->RunGC(); }
  static bool Listed(Record* r) { return halyard::CTimedDestruction::GetSingleton()->Contains(r); }
};

template <class Side>
class AsyncParity : public ::testing::Test {
 protected:
  // Each test gets a registry of its own. The assertion inside Start ends Start alone, but it
  // still marks the test as failed.
  void SetUp() override { Side::Start(); }
  void TearDown() override { Side::Stop(); }
};

using Sides = ::testing::Types<Keelson, Halyard>;
class SideNames {
 public:
  template <class T>
  static std::string GetName(int) {
    // The name becomes part of the test's name, so a failure shows which side broke.
    return std::is_same_v<T, Keelson> ? "Services" : "EngineObjects";
  }
};
TYPED_TEST_SUITE(AsyncParity, Sides, SideNames);

// ---------------------------------------------------------------- the registry

TYPED_TEST(AsyncParity, AReleasedObjectIsDeletedOnlyOnceNothingHoldsIt) {
  using S = TypeParam;
  Seen seen;
  auto* owner = S::Make(seen);
  auto* r = S::Wait(owner);
  // Released while its close wait is still open, so the collection that follows must not delete
  // it.
  S::Release(owner);
  S::Collection();
  // The open wait holds it: the object is asked to give up what it holds, and stays.
  EXPECT_TRUE(Eventually([&] { return seen.aborts.load() >= 1; }));
  // Looked at only after the abort was seen, when the collection has demonstrably dealt with the
  // object.
  EXPECT_FALSE(seen.deleted.load());
  EXPECT_EQ(S::WaitCount(owner), 1);
  S::Cancel(owner, r);
  // Drop unregisters the owner a second time, which both registries have to accept.
  S::Drop(owner, seen);  // a collection now deletes it
}

// ---------------------------------------------------------------- deferred deletion

TYPED_TEST(AsyncParity, ReleasedWaitRecordsAreFreedOnlyAfterFifteenWholeSeconds) {
  using S = TypeParam;
  // In place before anything is listed, so that release times and collections read the same clock.
  typename S::Clock clock;
  struct Case {
    const char* name;
    int64_t after;  // seconds after the release at which a collection runs
    // The age must exceed 15 s: at 15 the record stays, at 16 it goes. At -30 the release lies in
    // the future, and the record is freed at once rather than kept until the clock catches up.
    bool freed;
  } cases[] = {{"at 15 s", 15, false}, {"at 16 s", 16, true}, {"clock set back", -30, true}};
  for (const Case& c : cases) {
    auto* kept = new typename S::Record;  // listed, never released
    // The collector deletes both records; the test does not, and after a collection it uses the
    // address of r for comparison alone.
    auto* r = new typename S::Record;
    S::List(kept);
    S::List(r);
    S::List(r);  // a second listing changes nothing
    S::Free(r);
    const int64_t released = g_seconds.load();
    g_seconds = released + c.after;
    S::Collect();
    EXPECT_EQ(S::Listed(r), !c.freed) << c.name;
    EXPECT_TRUE(S::Listed(kept)) << c.name;
    // Far past the limit in each case: the record kept at 15 s goes now, and those already freed
    // must stay gone.
    g_seconds = released + 1000;
    S::Collect();
    EXPECT_FALSE(S::Listed(r)) << c.name;
    // Released at the new time, then aged by another 1000 s, so that no record is left for the
    // next case.
    S::Free(kept);
    g_seconds += 1000;
    S::Collect();
    EXPECT_FALSE(S::Listed(kept)) << c.name;
  }
}

// ---------------------------------------------------------------- one-shot socket waits

TYPED_TEST(AsyncParity, AWaitIsFinishedOnceWhateverItsHandlerThrows) {
  using S = TypeParam;
  for (bool throwInt : {false, true}) {
    Seen seen;
    // An int matches no named exception type, so this run shows that the finishing steps do not
    // depend on what was thrown.
    seen.throwInt = throwInt;
    auto* owner = S::Make(seen);
    auto* r = S::Wait(owner);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(S::WaitCount(owner), 1);
    // The exception must be stopped inside the worker; if it came out, it would end the test here.
    S::Deliver(r);
    EXPECT_EQ(seen.waits.load(), 1) << throwInt;
    // Finished: the owner forgot it, its count fell, it is released to the deferred free.
    EXPECT_FALSE(S::Slot(owner, r)) << throwInt;
    EXPECT_EQ(S::WaitCount(owner), 0) << throwInt;
    // The record can still be read because its deletion is deferred for more than 15 s after the
    // release.
    EXPECT_EQ(r->state.load(), 1) << "taken";
    // Neither a second delivery nor the owner's cancel finishes it again.
    S::Deliver(r);
    S::Cancel(owner, r);
    EXPECT_EQ(seen.waits.load(), 1);
    // A second finish would lower the count again, to below 0.
    EXPECT_EQ(S::WaitCount(owner), 0);
    S::Drop(owner, seen);
  }
}

TYPED_TEST(AsyncParity, ACancelledWaitIsNeverDelivered) {
  using S = TypeParam;
  Seen seen;
  auto* owner = S::Make(seen);
  auto* r = S::Wait(owner);
  S::Cancel(owner, r);
  // Cancelling claims the record just as a delivery does, with 2 instead of 1, so whichever comes
  // second finds it claimed.
  EXPECT_EQ(r->state.load(), 2) << "cancelled";
  EXPECT_FALSE(S::Slot(owner, r));
  EXPECT_EQ(S::WaitCount(owner), 0);
  // Stands for a delivery that was already on its way when the owner cancelled.
  S::Deliver(r);
  EXPECT_EQ(seen.waits.load(), 0);
  EXPECT_EQ(S::WaitCount(owner), 0);
  S::Drop(owner, seen);
}

// A finished record waits some seconds to be freed; it lets go of its wait (and so of the
// watched socket's state) at once, whether the wait fired or was cancelled.
TYPED_TEST(AsyncParity, AFinishedWaitRecordLetsGoOfItsWait) {
  using S = TypeParam;
  for (bool cancel : {false, true}) {
    Seen seen;
    auto* owner = S::Make(seen);
    auto* r = S::Wait(owner);
    ASSERT_NE(r, nullptr);
    // Checked first, since the test would prove nothing if the record had held no wait to begin
    // with.
    ASSERT_TRUE(static_cast<bool>(r->wait)) << cancel;
    if (cancel) S::Cancel(owner, r);
    else S::Deliver(r);
    EXPECT_EQ(seen.waits.load(), cancel ? 0 : 1);
    EXPECT_FALSE(static_cast<bool>(r->wait)) << cancel;
    S::Drop(owner, seen);
  }
}

TYPED_TEST(AsyncParity, AWaitDeliveredAfterTheReleaseIsDropped) {
  using S = TypeParam;
  Seen seen;
  auto* owner = S::Make(seen);
  auto* r = S::Wait(owner);
  // The registry goes while the wait is open and the owner is still alive, as with an event that
  // arrives during shutdown.
  S::ReleaseRegistry();
  S::Deliver(r);
  EXPECT_EQ(seen.waits.load(), 0);
  EXPECT_FALSE(S::HasRegistry()) << "the late delivery made a second registry";
  // The handler is skipped, yet the record is still finished: the owner's slot no longer points to
  // it.
  EXPECT_FALSE(S::Slot(owner, r));
  // No registry is left, so Drop deletes the owner directly.
  S::Drop(owner, seen);
}

// ---------------------------------------------------------------- timers

TYPED_TEST(AsyncParity, ATimerRaisesItsOwnersCountUntilItIsFreed) {
  using S = TypeParam;
  for (bool throwInt : {false, true}) {
    Seen seen;
    seen.throwInt = throwInt;
    auto* owner = S::Make(seen);
    // Periodic, due every 10 ms; the second expiry proves that the timer goes on after its handler
    // threw in the first.
    const uint32_t id = S::SetTimer(owner, 10, 10);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(S::TimerCount(owner), 1);
    EXPECT_TRUE(Eventually([&] { return seen.timers.load() >= 2; })) << "a throwing handler stops nothing";
    S::KillTimer(id);
    // Freed at once or by the collector, once no expiry is in flight.
    EXPECT_TRUE(Eventually([&] {
      // A kill that met a running expiry may leave the timer listed, so it is repeated until the
      // list is empty.
      if (S::Timers() != 0) S::KillTimer(id);
      return S::Timers() == 0;
    }));
    // Checked without polling: once the timer has left the list, the owner's count must already be
    // down.
    EXPECT_EQ(S::TimerCount(owner), 0) << throwInt;
    const int after = seen.timers.load();
    S::Expire(id);  // a late expiry of the freed timer finds nothing
    EXPECT_EQ(seen.timers.load(), after);
    S::Drop(owner, seen);
  }
}

TYPED_TEST(AsyncParity, AnExpiryAfterTheReleaseIsDropped) {
  using S = TypeParam;
  Seen seen;
  auto* owner = S::Make(seen);
  // Due in an hour, so the expiries in this test are the ones it makes itself.
  const uint32_t id = S::SetTimer(owner, 3600 * 1000, 0);
  ASSERT_NE(id, 0u);
  // The owners' registry goes first: an expiry that reaches the worker now is dropped.
  S::ReleaseRegistry();
  // The timer still exists here, but its owner can no longer be looked up, so the worker must drop
  // the expiry without calling the handler.
  S::RunWorker(id);
  EXPECT_FALSE(S::HasRegistry()) << "the late expiry made a second registry";
  // Then the timers: a late expiry finds none and makes none.
  S::ReleaseTimers();
  S::Expire(id);
  EXPECT_FALSE(S::HasTimers()) << "the late expiry made a second timer registry";
  // Covers both late expiries, the one without an owners' registry and the one without timers.
  EXPECT_EQ(seen.timers.load(), 0);
  S::Drop(owner, seen);
}

}  // namespace
