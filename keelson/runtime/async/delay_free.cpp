#include "keelson/runtime/async/delay_free.h"

#include <cmath>
#include <mutex>

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/socket_event_worker.h"

namespace {
std::mutex g_singletonMutex;
CDelayFree* g_singleton = nullptr;
std::mutex g_clockMutex;
std::function<double()> g_clock;

double Now() {
  std::lock_guard<std::mutex> lock(g_clockMutex);
  return g_clock ? g_clock() : CurrentLocalOleDate();
}

// An OLE date in whole seconds, halves rounded away from zero.
int64_t RoundedSeconds(double oleDate) { return static_cast<int64_t>(std::round(oleDate * 86400.0)); }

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

void CDelayFree::AddRequest(CSocketEventRequestRecord* registration) { m_core.Add(registration); }

void CDelayFree::ReleaseRequest(CSocketEventRequestRecord* registration) { m_core.Release(registration); }

void CDelayFree::RunGC() { m_core.RunGC(); }

std::vector<CDelayFree::Entry> CDelayFree::Snapshot() {
  std::vector<Entry> out;
  for (const CDeferredFreeCore::Item& i : m_core.Snapshot())
    out.push_back(Entry{static_cast<CSocketEventRequestRecord*>(i.record), i.released, i.stamp});
  return out;
}
