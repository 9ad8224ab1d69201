#include "keelson/runtime/async/delay_free.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/socket_event_worker.h"

namespace {
std::mutex g_singletonMutex;
CDelayFree* g_singleton = nullptr;
std::mutex g_clockMutex;
std::function<double()> g_clock;

// An OLE date in whole seconds, halves rounded away from zero.
double RoundedSeconds(double oleDate) { return std::round(oleDate * 86400.0); }
}  // namespace

CDelayFree::CDelayFree() {
  m_gcTimer = platform::threading::TimerQueue::Default().Create([this] { RunGC(); }, 5000, 5000);
}

CDelayFree* CDelayFree::CreateSingleton() {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  if (g_singleton) return nullptr;
  g_singleton = new CDelayFree;  // lives until the process ends
  return g_singleton;
}

CDelayFree* CDelayFree::GetSingleton() {
  std::lock_guard<std::mutex> lock(g_singletonMutex);
  if (!g_singleton) g_singleton = new CDelayFree;
  return g_singleton;
}

void CDelayFree::SetClock(std::function<double()> clock) {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  g_clock = std::move(clock);
}

double CDelayFree::Now() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock ? g_clock() : CurrentLocalOleDate();
}

void CDelayFree::AddRequest(CSocketEventRequestRecord* registration) {
  CLockResource lock(&m_lock);
  for (const Entry& e : m_entries)
    if (e.registration == registration) return;
  m_entries.push_back(Entry{registration, false, Now()});
}

void CDelayFree::ReleaseRequest(CSocketEventRequestRecord* registration) {
  CLockResource lock(&m_lock);
  for (Entry& e : m_entries)
    if (e.registration == registration) {
      e.released = true;
      e.time = Now();
      return;
    }
}

void CDelayFree::RunGC() {
  if (IsRuntimeStopEventSet()) return;
  CLockResource lock(&m_lock);
  try {
    CSeTranslatorInstaller translator;
    const double now = RoundedSeconds(Now());
    std::vector<CSocketEventRequestRecord*> due;
    for (const Entry& e : m_entries) {
      if (!e.released) continue;
      // Taken as an unsigned number, an age from a clock set back is huge: deleted at once.
      const uint32_t age = static_cast<uint32_t>(static_cast<int64_t>(now - RoundedSeconds(e.time)));
      if (age > 15) due.push_back(e.registration);
    }
    for (CSocketEventRequestRecord* r : due) {
      auto it = std::find_if(m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.registration == r; });
      if (it == m_entries.end()) continue;
      delete r;
      m_entries.erase(it);
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CDelayFree::RunGC", L"22B16FFB-82B7", kCatchTestsStopEvent | kCatchEventLogOnly);
  }
}

std::vector<CDelayFree::Entry> CDelayFree::Snapshot() {
  CLockResource lock(&m_lock);
  return {m_entries.begin(), m_entries.end()};
}
