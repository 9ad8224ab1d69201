#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/waitable_timer_engine_manager.h"

#include <memory>
#include <mutex>
#include <vector>

#include "halyard/engine/service_base_manager.h"
#include "halyard/host/stop_event.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/threading/event.h"

namespace halyard {
namespace {

// The manager's release destroys it on the releasing thread: it hands out raw pointers only.
constinit CSingleton<CWaitableTimerEngineManager> g_slot;

void RegistryCount(CEngineBase* owner, bool raise) {
  if (CServiceBaseManager* m = CServiceBaseManager::Current()) {
    if (raise) m->IncrementTimerCount(owner);
    else m->DecrementTimerCount(owner);
  }
}

void ReturnId(uint32_t id) {
  if (auto ids = CIDManager::GetSingleton()) ids->RemoveNumber(id);
}

}  // namespace

void CTimerEntry::LowerInFlight() {
  int32_t v = inFlight.load();
  while (v > 0 && !inFlight.compare_exchange_weak(v, v - 1)) {
  }
}

CWaitableTimerEngineManager* CWaitableTimerEngineManager::CreateSingleton() {
  return g_slot.CreateRawIfAbsent([] { return new CWaitableTimerEngineManager(); });
}

CWaitableTimerEngineManager* CWaitableTimerEngineManager::GetSingleton() {
  return g_slot.GetRaw([] { return new CWaitableTimerEngineManager(); });
}

CWaitableTimerEngineManager* CWaitableTimerEngineManager::Current() { return g_slot.CurrentRaw(); }

void CWaitableTimerEngineManager::ReleaseSingleton() {
  CSingleton<CWaitableTimerEngineManager>::Ref m = g_slot.Detach();
  if (!m) return;
  // An expiry callback that found the manager just before it was cleared may still be running on
  // the timer queue's thread. The queue runs its callbacks one after another, so once a callback
  // queued now has run, no callback holds the manager any more.
  auto drained = std::make_shared<platform::threading::Event>(true, false);
  platform::threading::TimerQueue::Default().Create([drained] { drained->Set(); }, 0, 0);
  drained->Wait(kCollectionPeriodMs);
  m.reset();
}

CWaitableTimerEngineManager::CWaitableTimerEngineManager() {
  m_pool.Initialize(nullptr, kWorkerThreads);
  m_gcTimer = platform::threading::TimerQueue::Default().Create([this] { RunGC(); }, kCollectionPeriodMs,
                                                                kCollectionPeriodMs);
}

CWaitableTimerEngineManager::~CWaitableTimerEngineManager() {
  auto& queue = platform::threading::TimerQueue::Default();
  queue.Delete(m_gcTimer, true);
  {
    CLockResource lock(m_lock);
    for (auto& [id, entry] : m_timers)
      if (entry->handle) queue.Delete(entry->handle, false);
  }
  m_pool.Shutdown();
}

uint32_t CWaitableTimerEngineManager::CreateTimer(CEngineBase* owner, int32_t timerEventId, uint32_t dueMs,
                                                  uint32_t periodMs, int32_t userValue) {
  CLockResource lock(m_lock);
  auto entry = std::make_unique<CTimerEntry>();
  entry->timerEventId = timerEventId;
  entry->timerId = CIDManager::GetSingleton()->GetUniqueNumber();
  entry->owner = owner;
  entry->userValue = userValue;
  const uint32_t id = entry->timerId;
  // An expiry that comes before the insertion waits for the lock and then finds the entry.
  entry->handle = platform::threading::TimerQueue::Default().Create([id] { TimerAPCProc(id, true); }, dueMs,
                                                                    periodMs);
  if (!entry->handle) {
    ReturnId(id);
    return 0;
  }
  RegistryCount(owner, true);
  m_timers.emplace(id, std::move(entry));
  return id;
}

int CWaitableTimerEngineManager::DeleteTimer(uint32_t timerId) {
  const wchar_t* mark = L"";
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    mark = L"ABF2";
    auto it = m_timers.find(timerId);
    if (it == m_timers.end()) return 0;
    CTimerEntry& e = *it->second;
    if (e.CanBeFreed()) {
      ReturnId(e.timerId);
      RegistryCount(e.owner, false);
      m_timers.erase(it);
    } else if (e.handle) {
      mark = L"430D";
      // Never waits for a running expiry: a handler may delete its own timer.
      platform::threading::TimerQueue::Default().Delete(e.handle, false);
      e.active = false;
      e.handle = 0;
    }
  } catch (const CSeException& ex) {
    ReportSeException(ex, L"CWaitableTimerEngineManager::DeleteTimer", L"AE62CA42", kCatchDefault, mark);
  }
  return 0;
}

void CWaitableTimerEngineManager::DeleteAllTimers(CEngineBase* owner) {
  CLockResource lock(m_lock);
  std::vector<uint32_t> ids;
  for (auto& [id, entry] : m_timers)
    if (entry->owner == owner) ids.push_back(id);
  for (uint32_t id : ids) DeleteTimer(id);
}

CTimerEntry* CWaitableTimerEngineManager::LookupTimer(uint32_t timerId, bool countInFlight) {
  CLockResource lock(m_lock);
  auto it = m_timers.find(timerId);
  if (it == m_timers.end()) return nullptr;
  if (countInFlight) ++it->second->inFlight;
  return it->second.get();
}

size_t CWaitableTimerEngineManager::TimerCount() {
  CLockResource lock(m_lock);
  return m_timers.size();
}

void CWaitableTimerEngineManager::RunGC() {
  const wchar_t* mark = L"";
  try {
    CLockResource lock(m_lock);
    CSeTranslatorInstaller translator;
    mark = L"F103";
    std::vector<uint32_t> freed;
    for (auto& [id, entry] : m_timers) {
      if (!entry->CanBeFreed()) continue;
      RegistryCount(entry->owner, false);
      ReturnId(entry->timerId);
      freed.push_back(id);
    }
    mark = L"45D3";
    for (uint32_t id : freed) m_timers.erase(id);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CWaitableTimerEngineManager::RunGC", L"22B16FFB-82B7", kCatchStopSilencesEvent, mark);
  }
}

void CWaitableTimerEngineManager::TimerAPCProc(uint32_t timerId, bool) {
  try {
    CSeTranslatorInstaller translator;
    CWaitableTimerEngineManager* m = Current();
    if (!m) return;
    CTimerEntry* e = m->LookupTimer(timerId, true);
    if (!e) return;
    // A failed post gives the in-flight count back, so that the entry can still be freed.
    if (!e->active || !m->m_pool.QueueRequest(timerId)) e->LowerInFlight();
  } catch (const CSeException& ex) {
    ReportSeException(ex, L"CWaitableTimerEngineManager::TimerAPCProc", L"3B511D3C", kCatchDefault);
  }
}

void CTimerEngineWorker::Execute(RequestType timerId, void*, void*) {
  const wchar_t* const site = L"CTimerEngineWorker::Execute";
  CTimerEntry* e = nullptr;
  try {
    CSeTranslatorInstaller translator;
    CWaitableTimerEngineManager* m = CWaitableTimerEngineManager::Current();
    if (!m) return;
    // The raised in-flight count keeps the entry from being freed while it is used here.
    e = m->LookupTimer(timerId, false);
    if (!e) return;
    if (IsStopping()) {
      e->LowerInFlight();
      return;
    }
    CServiceBaseManager* registry = CServiceBaseManager::Current();
    if (e->active && e->owner && registry && registry->GetEventSource(e->owner)) {
      CEngineUseGuard guard(e->owner);
      e->owner->OnTimerEvent(e->timerEventId, e->userValue);
    }
  } catch (CBlockingSocketEngineException& ex) {
    WriteCatchLine(site, L"8291E8DB", ex.GetErrorString());
  } catch (const CSeException& ex) {
    ReportSeException(ex, site, L"68B0303C", kCatchDefault);
  } catch (const CException& ex) {
    WriteCatchLine(site, L"A35DBD2C", ex.GetErrorMessage());
  } catch (const std::exception& ex) {
    WriteCatchLine(site, L"A35DBD2C", WhatText(ex));
  }
  if (e) e->LowerInFlight();
}

}  // namespace halyard
