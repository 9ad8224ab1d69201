/*
 * Adapts the type-neutral deferred-free core to socket-wait registrations: the policy supplies the
 * local clock, its rounding to seconds, the stop test and the typed delete. AddRequest lists a
 * record, ReleaseRequest stamps it, and the core's timer later runs the collection that deletes
 * it.
 */
#include "keelson/runtime/async/delay_free.h"

#include <cmath>
#include <mutex>

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/socket_event_worker.h"

namespace {
// Late callbacks and workers during the exit still find the registry.
constinit CLastingSingleton<CDelayFree> g_registry;
std::mutex g_clockMutex;
std::function<double()> g_clock;

// A replacement clock runs with the mutex held, so it must not call SetClock itself.
double Now() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock ? g_clock() : CurrentLocalOleDate();
}

// An OLE date in whole seconds, halves rounded away from zero.
int64_t RoundedSeconds(double oleDate) { return static_cast<int64_t>(std::round(oleDate * 86400.0)); }

// The core keeps a reference to this policy, not a copy, so the policy must outlive it. The delay
// test is strict: a record released at second 100 is kept at 115 and due from 116 on.
const CDeferredFreePolicy kPolicy{
    L"CDelayFree::RunGC",
    L"22B16FFB-82B7",
    kCatchTestsStopEvent | kCatchEventLogOnly,
    L"CDelayFree",
    5000,
    15,
    [] { return IsRuntimeStopEventSet(); },
    Now,
    RoundedSeconds,
    [](void* record) { delete static_cast<CSocketEventRequestRecord*>(record); },
};
}  // namespace

CDelayFree::CDelayFree() : m_core(kPolicy) {}

CDelayFree::Ref CDelayFree::Make() {
  // The destructor is private, so the shared pointer gets a deleter written inside the class's
  // scope.
  return Ref(new CDelayFree, [](CDelayFree* registry) { delete registry; });
}

CDelayFree::Ref CDelayFree::CreateSingleton() { return g_registry.slot.CreateIfAbsent(Make); }

CDelayFree::Ref CDelayFree::GetSingleton() { return g_registry.slot.Get(Make); }

void CDelayFree::SetClock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

void CDelayFree::AddRequest(CSocketEventRequestRecord* registration) { m_core.Add(registration); }

void CDelayFree::ReleaseRequest(CSocketEventRequestRecord* registration) { m_core.Release(registration); }

void CDelayFree::RunGC() { m_core.RunGC(); }

std::vector<CDelayFree::Entry> CDelayFree::Snapshot() {
  std::vector<Entry> out;
  for (const CDeferredFreeCore::Item& i : m_core.Snapshot())
    out.push_back(Entry{static_cast<CSocketEventRequestRecord*>(i.record), i.released, i.stamp});
  return out;
}
