#include "halyard/engine/timed_destruction.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "halyard/host/stop_event.h"
#include "keelson/runtime/sync/lock_resource.h"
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

CTimedDestruction::CTimedDestruction() {
  m_timer = platform::threading::TimerQueue::Default().Create([this] { RunGC(); }, kCollectionPeriodMs,
                                                              kCollectionPeriodMs);
}

void CTimedDestruction::AddWait(CSocketEventWait* record) {
  CLockResource lock(m_lock);
  if (m_index.count(record)) return;
  m_index.emplace(record, m_items.insert(m_items.end(), Item{record, false, 0}));
}

void CTimedDestruction::MarkReleased(CSocketEventWait* record) {
  CLockResource lock(m_lock);
  auto it = m_index.find(record);
  if (it == m_index.end()) return;
  it->second->released = true;
  it->second->releaseTime = g_clock.load()();
}

bool CTimedDestruction::Contains(CSocketEventWait* record) {
  CLockResource lock(m_lock);
  return m_index.count(record) != 0;
}

void CTimedDestruction::RunGC() {
  if (IsStopping()) return;
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    const std::time_t now = g_clock.load()();
    // A release time ahead of the clock (the clock was set back) also expires.
    for (auto it = m_items.begin(); it != m_items.end();) {
      if (it->released && static_cast<uint32_t>(now - it->releaseTime) > kDelaySeconds) {
        m_index.erase(it->record);
        delete it->record;
        it = m_items.erase(it);
      } else {
        ++it;
      }
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CTimedDestruction::RunGC", L"E89FA467-8E92", kCatchStopSilencesEvent);
  }
}

}  // namespace halyard
