/*
 * Adapts the generic timer core to engine objects through a table of callbacks for queueing an
 * expiry, counting an owner's timers, checking the owner and delivering the event. An expiry
 * enters at TimerAPCProc, passes through the core and travels to the pool as a bare id; a worker
 * gives that id back to the core's Execute. Each of these steps fetches the manager again through
 * Current and does nothing when there is none.
 */
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/waitable_timer_engine_manager.h"

#include <memory>

#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/core/se_exception.h"

namespace halyard {
namespace {

// Initialised at compile time, so the slot is usable even from another file's static initialisers.
constinit CSingleton<CWaitableTimerEngineManager> g_slot;

// The downcast holds because CreateTimer gives the core nothing but CTimerEntry objects. Null
// stays null, which LookupTimer relies on.
CTimerEntry* Entry(CTimerCoreEntry* e) { return static_cast<CTimerEntry*>(e); }
CEngineBase* Owner(void* owner) { return static_cast<CEngineBase*>(owner); }

}  // namespace

CWaitableTimerEngineManager::Ref CWaitableTimerEngineManager::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CWaitableTimerEngineManager(); });
}

CWaitableTimerEngineManager::Ref CWaitableTimerEngineManager::GetSingleton() {
  return g_slot.Get([] { return new CWaitableTimerEngineManager(); });
}

CWaitableTimerEngineManager::Ref CWaitableTimerEngineManager::Current() { return g_slot.Current(); }

void CWaitableTimerEngineManager::ReleaseSingleton() {
  Ref m = g_slot.DetachAndWait(kCollectionPeriodMs);
  if (!m) return;
  // The reference in m is still held here, so the manager and its core outlive the wait.
  CTimerCore::WaitOutRunningExpiry(kCollectionPeriodMs);
  m.reset();
}

const CTimerPolicy& CWaitableTimerEngineManager::Policy() {
  // Built once and kept until the program ends, so the reference given to a core stays valid. The
  // callbacks capture nothing and must find the manager through Current.
  static const CTimerPolicy policy{
      L"CWaitableTimerEngineManager::37E4EB65-09DA",
      kCollectionPeriodMs,
      false,
      L"CWaitableTimerEngineManager::TimerAPCProc",
      L"3B511D3C",
      L"CTimerEngineWorker::Execute",
      L"8291E8DB",
      L"68B0303C",
      L"A35DBD2C",
      kCatchDefault,
      L"CWaitableTimerEngineManager::DeleteTimer",
      L"AE62CA42",
      L"CWaitableTimerEngineManager::RunGC",
      L"22B16FFB-82B7",
      kCatchStopSilencesEvent,
      [] { return IsStopping(); },
      nullptr,
      CWaitableTimerEngineManager::TimerAPCProc,
      [](uint32_t id) {
        // Answers false when the manager is gone as well as when the pool does not take the id.
        CWaitableTimerEngineManager::Ref m = Current();
        return m && m->m_pool.QueueRequest(id);
      },
      [](void* owner, bool raise) {
        if (CServiceBaseManager::Ref m = CServiceBaseManager::Current()) {
          if (raise) m->IncrementTimerCount(Owner(owner));
          else m->DecrementTimerCount(Owner(owner));
        }
      },
      [](void* owner) {
        CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
        return registry && registry->GetEventSource(Owner(owner)) != nullptr;
      },
      [](CTimerCoreEntry* e) {
        CTimerEntry* entry = Entry(e);
        // The guard lives until OnTimerEvent has returned.
        CEngineUseGuard guard(entry->owner);
        entry->owner->OnTimerEvent(entry->timerEventId, entry->userValue);
      },
  };
  return policy;
}

CWaitableTimerEngineManager::CWaitableTimerEngineManager() : m_core(Policy()) {
  m_pool.Initialize(nullptr, kWorkerThreads);
}

// The core, destroyed after this body, then stops every timer.
CWaitableTimerEngineManager::~CWaitableTimerEngineManager() { m_pool.Shutdown(); }

uint32_t CWaitableTimerEngineManager::CreateTimer(CEngineBase* owner, int32_t timerEventId, uint32_t dueMs,
                                                  uint32_t periodMs, int32_t userValue) {
  auto entry = std::make_unique<CTimerEntry>();
  entry->timerEventId = timerEventId;
  entry->owner = owner;
  // The same pointer in the inherited field. Owner casts it back from void*, so it must be stored
  // as a CEngineBase*.
  entry->ownerRef = owner;
  entry->userValue = userValue;
  return m_core.Create(std::move(entry), dueMs, periodMs);
}

// The answer is 0 whether or not the id was known.
int CWaitableTimerEngineManager::DeleteTimer(uint32_t timerId) {
  m_core.Delete(timerId);
  return 0;
}

void CWaitableTimerEngineManager::DeleteAllTimers(CEngineBase* owner) { m_core.DeleteAll(owner); }

CTimerEntry* CWaitableTimerEngineManager::LookupTimer(uint32_t timerId, bool countInFlight) {
  return Entry(m_core.Lookup(timerId, countInFlight));
}

size_t CWaitableTimerEngineManager::TimerCount() { return m_core.Count(); }

void CWaitableTimerEngineManager::RunGC() { m_core.RunGC(); }

// The local reference keeps the manager alive until OnExpiry returns.
void CWaitableTimerEngineManager::TimerAPCProc(uint32_t timerId, bool) {
  if (CWaitableTimerEngineManager::Ref m = Current()) m->m_core.OnExpiry(timerId);
}

void CTimerEngineWorker::Execute(RequestType timerId, void*, void*) {
  if (CWaitableTimerEngineManager::Ref m = CWaitableTimerEngineManager::Current()) m->m_core.Execute(timerId);
}

}  // namespace halyard
