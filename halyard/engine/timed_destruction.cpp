/*
 * Keeps socket-event wait records in a deferred-free core and forwards adding, releasing, lookup
 * and collection to it. The policy gives the core its periods, stop test, clock and deleter. One
 * registry is shared through a lasting singleton slot, which both access functions fill by way of
 * Make.
 */
#include "halyard/engine/timed_destruction.h"

#include <atomic>

#include "halyard/common/stop_event.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"

namespace halyard {
namespace {

// Late callbacks and workers during the exit still find the registry.
constinit CLastingSingleton<CTimedDestruction> g_registry;

// Local time in whole seconds; the offset from UTC is read again at most once a minute.
std::time_t LocalSeconds() {
  static std::atomic<std::time_t> offset{0}, readAt{0};
  const std::time_t now = std::time(nullptr);
  // With readAt at 1000, a call at 1059 reuses the offset and one at 1060 reads it again; so does
  // one at 999, after the clock was set back.
  if (now - readAt.load() >= 60 || now < readAt.load()) {
    std::tm tm{};
    localtime_r(&now, &tm);
    // Stored before readAt, so a thread that sees the new time also sees the new offset.
    offset = tm.tm_gmtoff;
    readAt = now;
  }
  return now + offset.load();
}

std::atomic<CTimedDestruction::Clock> g_clock{LocalSeconds};

// The clock entry loads g_clock on each call, so SetClock also affects a registry that already
// exists.
const CDeferredFreePolicy kPolicy{
    L"CTimedDestruction::RunGC",
    L"E89FA467-8E92",
    kCatchStopSilencesEvent,
    L"CTimedDestruction::87C091C2-7773",
    CTimedDestruction::kCollectionPeriodMs,
    CTimedDestruction::kDelaySeconds,
    [] { return IsStopping(); },
    [] { return static_cast<double>(g_clock.load()()); },
    [](double stamp) { return static_cast<int64_t>(stamp); },
    [](void* record) { delete static_cast<CSocketEventWait*>(record); },
};

}  // namespace

// Null restores the local clock.
void CTimedDestruction::SetClock(Clock clock) { g_clock = clock ? clock : LocalSeconds; }

CTimedDestruction::Ref CTimedDestruction::Make() {
  // The destructor is private, so the shared pointer needs a deleter written inside a member.
  return Ref(new CTimedDestruction(), [](CTimedDestruction* registry) { delete registry; });
}

CTimedDestruction::Ref CTimedDestruction::CreateSingleton() { return g_registry.slot.CreateIfAbsent(Make); }

CTimedDestruction::Ref CTimedDestruction::GetSingleton() { return g_registry.slot.Get(Make); }

CTimedDestruction::CTimedDestruction() : m_core(kPolicy) {}

void CTimedDestruction::AddWait(CSocketEventWait* record) { m_core.Add(record); }
void CTimedDestruction::MarkReleased(CSocketEventWait* record) { m_core.Release(record); }
bool CTimedDestruction::Contains(CSocketEventWait* record) { return m_core.Contains(record); }
void CTimedDestruction::RunGC() { m_core.RunGC(); }

}  // namespace halyard
