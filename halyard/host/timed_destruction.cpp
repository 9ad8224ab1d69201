/*
 * Deletes socket wait records some time after their release, not at once. Records are registered
 * with AddWait and stamped by MarkReleased, and a periodic timer runs RunGC to delete those whose
 * delay has passed. The list is shared between callers and the timer, so m_lock guards it.
 */
#include "halyard/host/timed_destruction.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "halyard/host/stop_event.h"
#include "keelson/runtime/lock_resource.h"
#include "keelson/runtime/se_exception.h"

namespace halyard {
namespace {

std::mutex g_mutex;
CTimedDestruction* g_singleton = nullptr;

// Local wall time as seconds: at UTC+1 the offset adds 3600.
std::time_t LocalSeconds() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return now + tm.tm_gmtoff;
}

std::atomic<CTimedDestruction::Clock> g_clock{LocalSeconds};

}  // namespace

// A null clock restores the default.
void CTimedDestruction::SetClock(Clock clock) { g_clock = clock ? clock : LocalSeconds; }

// Returns null if the instance already exists, whereas GetSingleton returns the existing one.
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

CTimedDestruction::CTimedDestruction() {
  m_timer = platform::threading::TimerQueue::Default().Create([this] { RunGC(); }, kCollectionPeriodMs,
                                                              kCollectionPeriodMs);
}

// A record is listed once at most, since a second entry would lead to a second delete.
void CTimedDestruction::AddWait(CSocketEventWait* record) {
  CLockResource lock(m_lock);
  for (const Item& i : m_items)
    if (i.record == record) return;
  m_items.push_back({record, false, 0});
}

// Marking again restarts the delay, and an unknown record is ignored.
void CTimedDestruction::MarkReleased(CSocketEventWait* record) {
  CLockResource lock(m_lock);
  for (Item& i : m_items)
    if (i.record == record) {
      i.released = true;
      i.releaseTime = g_clock.load()();
      return;
    }
}

bool CTimedDestruction::Contains(CSocketEventWait* record) {
  CLockResource lock(m_lock);
  for (const Item& i : m_items)
    if (i.record == record) return true;
  return false;
}

void CTimedDestruction::RunGC() {
  if (IsStopping()) return;
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    const std::time_t now = g_clock.load()();
    // A release time ahead of the clock (the clock was set back) also expires.
    for (auto it = m_items.begin(); it != m_items.end();) {
      // The unsigned cast turns a difference of -5 into 4294967291, which exceeds the delay.
      if (it->released && static_cast<uint32_t>(now - it->releaseTime) > kDelaySeconds) {
        delete it->record;
        it = m_items.erase(it);
      } else {
        ++it;
      }
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CTimedDestruction::RunGC", L"E89FA467-8E92");
  }
}

}  // namespace halyard
