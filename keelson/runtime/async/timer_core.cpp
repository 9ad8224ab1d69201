#include "keelson/runtime/async/timer_core.h"

#include <vector>

#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/net/socket_core.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/memory/heap.h"
#include "platform/threading/event.h"

namespace {

platform::threading::TimerQueue& Queue() { return platform::threading::TimerQueue::Default(); }

void ReturnId(uint32_t id) {
  if (auto ids = CIDManager::GetSingleton()) ids->RemoveNumber(id);
}

}  // namespace

void CTimerCoreEntry::LowerInFlight() {
  int32_t v = inFlight.load();
  while (v > 0 && !inFlight.compare_exchange_weak(v, v - 1)) {
  }
}

CTimerCore::CTimerCore(const CTimerPolicy& policy) : m_policy(policy), m_lock(policy.lockName) {
  m_gcTimer = Queue().Create([this] { RunGC(); }, m_policy.collectionPeriodMs, m_policy.collectionPeriodMs);
}

CTimerCore::~CTimerCore() {
  Queue().Delete(m_gcTimer, true);
  {
    CLockResource lock(m_lock);
    for (auto& [id, entry] : m_timers)
      if (entry->handle) Queue().Delete(entry->handle, false);
  }
}

void CTimerCore::WaitOutRunningExpiry(uint32_t maxMs) {
  // The queue runs its callbacks one after another, so once a callback queued now has run, no
  // callback that found the registry before its release still holds it.
  auto drained = std::make_shared<platform::threading::Event>(true, false);
  Queue().Create([drained] { drained->Set(); }, 0, 0);
  drained->Wait(maxMs);
}

uint32_t CTimerCore::Create(std::unique_ptr<CTimerCoreEntry> entry, uint32_t dueMs, uint32_t periodMs) {
  CLockResource lock(m_lock);
  const uint32_t id = CIDManager::GetSingleton()->GetUniqueNumber();
  entry->id = id;
  // An expiry that comes before the insertion waits for the lock and then finds the entry.
  entry->handle = Queue().Create([expire = m_policy.expire, id] { expire(id, true); }, dueMs, periodMs);
  if (!entry->handle) {
    ReturnId(id);
    return 0;
  }
  m_policy.countTimer(entry->ownerRef, true);  // lock order: timer registry, then owner registry
  m_timers.emplace(id, std::move(entry));
  return id;
}

void CTimerCore::FreeLocked(Map::iterator it) {
  m_policy.countTimer(it->second->ownerRef, false);
  ReturnId(it->first);
  m_timers.erase(it);
}

void CTimerCore::Delete(uint32_t id) {
  const wchar_t* mark = L"";
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    mark = L"ABF2";
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    CTimerCoreEntry& e = *it->second;
    if (e.CanBeFreed()) {
      FreeLocked(it);
      return;
    }
    mark = L"430D";
    if (e.handle) {
      // Never waits for a running expiry: a handler may delete its own timer.
      Queue().Delete(e.handle, false);
      e.handle = 0;
    }
    e.active = false;
    if (m_policy.freeOnDelete && e.inFlight.load() <= 0) FreeLocked(it);
  } catch (const CSeException& ex) {
    ReportSeException(ex, m_policy.deleteName, m_policy.deleteTag, kCatchDefault, mark);
  }
}

void CTimerCore::DeleteAll(void* owner) {
  CLockResource lock(m_lock);
  std::vector<uint32_t> ids;
  for (auto& [id, entry] : m_timers)
    if (entry->ownerRef == owner) ids.push_back(id);
  for (uint32_t id : ids) Delete(id);
}

CTimerCoreEntry* CTimerCore::Lookup(uint32_t id, bool countInFlight) {
  CLockResource lock(m_lock);
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return nullptr;
  if (countInFlight) ++it->second->inFlight;
  return it->second.get();
}

size_t CTimerCore::Count() {
  CLockResource lock(m_lock);
  return m_timers.size();
}

void CTimerCore::RunGC() {
  if (m_policy.collectionStopping && m_policy.collectionStopping()) return;
  const wchar_t* mark = L"";
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    mark = L"F103";
    std::vector<uint32_t> freed;
    for (auto& [id, entry] : m_timers)
      if (entry->CanBeFreed()) freed.push_back(id);
    mark = L"45D3";
    for (uint32_t id : freed) {
      auto it = m_timers.find(id);
      if (it != m_timers.end()) FreeLocked(it);
    }
    if (!freed.empty()) platform::memory::ReturnFreeHeapSoon();
  } catch (const CSeException& e) {
    ReportSeException(e, m_policy.gcName, m_policy.gcTag, m_policy.gcFlags, mark);
  }
}

void CTimerCore::OnExpiry(uint32_t id) {
  RunGuarded(CatchSite{m_policy.expiryName, m_policy.expiryTag, nullptr, kCatchDefault}, [&] {
    CTimerCoreEntry* e = Lookup(id, true);
    if (!e) return;
    // A failed post gives the in-flight count back, so that the entry can still be freed.
    if (!e->active.load() || !m_policy.post(id)) e->LowerInFlight();
  });
}

void CTimerCore::Execute(uint32_t id) {
  // The raised in-flight count keeps the entry from being freed while it is used here, and is
  // given back whatever the handler does.
  CTimerCoreEntry* e = nullptr;
  struct Release {
    CTimerCoreEntry*& e;
    ~Release() {
      if (e) e->LowerInFlight();
    }
  } release{e};
  RunSocketGuarded<CSocketExceptionBase>(
      CatchSite{m_policy.workerName, m_policy.seTag, m_policy.otherTag, m_policy.seFlags}, m_policy.socketTag, [&] {
        e = Lookup(id, false);
        if (!e) return;
        if (m_policy.deliveryStopping && m_policy.deliveryStopping()) return;
        if (e->active.load() && e->ownerRef && m_policy.ownerLive(e->ownerRef)) m_policy.deliver(e);
      });
}
