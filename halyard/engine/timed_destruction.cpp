#include "halyard/engine/timed_destruction.h"

#include <atomic>
#include <mutex>

#include "halyard/host/stop_event.h"
#include "keelson/runtime/core/se_exception.h"

namespace halyard {
namespace {

std::mutex g_mutex;
CTimedDestruction* g_singleton = nullptr;

// Local time in whole seconds; the offset from UTC is read again at most once a minute.
std::time_t LocalSeconds() {
  static std::atomic<std::time_t> offset{0}, readAt{0};
  const std::time_t now = std::time(nullptr);
  if (now - readAt.load() >= 60 || now < readAt.load()) {
    std::tm tm{};
    localtime_r(&now, &tm);
    offset = tm.tm_gmtoff;
    readAt = now;
  }
  return now + offset.load();
}

std::atomic<CTimedDestruction::Clock> g_clock{LocalSeconds};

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

void CTimedDestruction::SetClock(Clock clock) { g_clock = clock ? clock : LocalSeconds; }

CTimedDestruction* CTimedDestruction::CreateSingleton() {
  std::lock_guard lk(g_mutex);
  if (g_singleton) return nullptr;
  g_singleton = new CTimedDestruction();
  return g_singleton;
}

CTimedDestruction* CTimedDestruction::GetSingleton() {
  std::lock_guard lk(g_mutex);
  if (!g_singleton) g_singleton = new CTimedDestruction();
  return g_singleton;
}

CTimedDestruction::CTimedDestruction() : m_core(kPolicy) {}

void CTimedDestruction::AddWait(CSocketEventWait* record) { m_core.Add(record); }
void CTimedDestruction::MarkReleased(CSocketEventWait* record) { m_core.Release(record); }
bool CTimedDestruction::Contains(CSocketEventWait* record) { return m_core.Contains(record); }
void CTimedDestruction::RunGC() { m_core.RunGC(); }

}  // namespace halyard
