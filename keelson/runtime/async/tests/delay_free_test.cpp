/*
 * Checks when CDelayFree deletes registrations, using a settable clock and explicit RunGC calls
 * instead of real waiting. Records are entered with AddRequest, marked with ReleaseRequest and
 * then looked for in Snapshot. The second test holds deletion back with the runtime's stop event.
 */
#include "keelson/runtime/async/delay_free.h"

#include <gtest/gtest.h>

#include <atomic>

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/async/socket_event_worker.h"
#include "platform/threading/event.h"

namespace {

std::atomic<double> g_now{45000.0};  // an OLE date
// OLE dates count in days, so one second is 1/86400.
constexpr double kSecond = 1.0 / 86400.0;

// Compares addresses without reading the record, so it can be asked about one already deleted.
bool Listed(CSocketEventRequestRecord* r) {
  for (const auto& e : CDelayFree::GetSingleton()->Snapshot())
    if (e.registration == r) return true;
  return false;
}

struct Clock {
  Clock() {
    CDelayFree::SetClock([] { return g_now.load(); });
  }
  ~Clock() { CDelayFree::SetClock(nullptr); }
};

}  // namespace

TEST(DelayFree, ReleasedRecordsAreDeletedOnlyAfterFifteenWholeSeconds) {
  Clock clock;
  CDelayFree* d = CDelayFree::GetSingleton().get();
  EXPECT_EQ(CDelayFree::CreateSingleton(), nullptr);
  // The age is expected to count in whole seconds and must exceed 15: 15.4 s still counts as 15
  // and keeps the record, 16 s deletes it. A clock 30 s behind the release deletes it at once.
  struct Case {
    const char* name;
    double after;  // seconds after the release at which a run happens
    bool deleted;
  } cases[] = {
      {"at 15 s", 15.0, false}, {"at 15.4 s", 15.4, false}, {"at 16 s", 16.0, true}, {"clock set back", -30.0, true}};
  for (const Case& c : cases) {
    auto* r = new CSocketEventRequestRecord;
    d->AddRequest(r);
    d->AddRequest(r);  // entered once
    int n = 0;
    for (const auto& e : d->Snapshot()) n += e.registration == r;
    EXPECT_EQ(n, 1) << c.name;
    const double t0 = g_now.load();
    d->RunGC();
    EXPECT_TRUE(Listed(r)) << c.name << ": never released, never deleted";
    d->ReleaseRequest(r);
    g_now = t0 + c.after * kSecond;
    d->RunGC();
    EXPECT_EQ(!Listed(r), c.deleted) << c.name;
    if (Listed(r)) {
      // Takes the kept cases past the limit: 15 s becomes 16 s, and 15.4 s becomes 16.4 s.
      g_now = g_now.load() + 1 * kSecond;
      d->RunGC();
      EXPECT_FALSE(Listed(r)) << c.name;
    }
    // Moves on from t0, so the case with the clock set back does not leave it behind.
    g_now = t0 + 100 * kSecond;
  }
  // Releasing what was never entered changes nothing.
  CSocketEventRequestRecord stranger;
  const size_t before = d->Snapshot().size();
  d->ReleaseRequest(&stranger);
  EXPECT_EQ(d->Snapshot().size(), before);
}

TEST(DelayFree, NothingIsDeletedWhileTheServiceStops) {
  Clock clock;
  CDelayFree* d = CDelayFree::GetSingleton().get();
  auto stop = std::make_shared<platform::threading::Event>(true, true);
  SetRuntimeStopEvent(stop);
  auto* r = new CSocketEventRequestRecord;
  d->AddRequest(r);
  d->ReleaseRequest(r);
  // Far beyond the 15 s limit, so the stop event alone explains why the record stays.
  g_now = g_now.load() + 60 * kSecond;
  d->RunGC();
  EXPECT_TRUE(Listed(r));
  SetRuntimeStopEvent(nullptr);
  // The clock has not moved since the last run; clearing the stop event is what lets the deletion
  // happen.
  d->RunGC();
  EXPECT_FALSE(Listed(r));
}
