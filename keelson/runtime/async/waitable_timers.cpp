/*
 * Ties the shared timer core to the runtime's services. The policy hands the core its callbacks,
 * and the registry's methods mostly forward to it. An expiry enters at TimerAPCProc, goes through
 * the core, is queued by handle id to the pool, and returns to the core in CTimerWorker::Execute,
 * which runs the owner's handler. Both entries look the registry up through Current(), so work
 * that arrives after the stop finds nothing and is dropped.
 */
#include "keelson/runtime/async/waitable_timers.h"

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"

CWaitableTimers* CWaitableTimers::m_pSingleton = nullptr;

namespace {
// Initialised at compile time, so the slot is usable before any dynamic initialiser runs.
constinit CSingleton<CWaitableTimers> g_slot{&CWaitableTimers::m_pSingleton};
// Likewise the service manager: after the runtime's stop, late work is dropped.
CServiceManager::Ref Manager() { return CServiceManager::Current(); }

// The downcast relies on SetTimer, which creates each record as a _tagTimerInfo. A null entry
// stays null, as FindTimer needs.
_tagTimerInfo* Info(CTimerCoreEntry* e) { return static_cast<_tagTimerInfo*>(e); }
CWaitableBase* Owner(void* owner) { return static_cast<CWaitableBase*>(owner); }

}  // namespace

const CTimerPolicy& CWaitableTimers::Policy() {
  static const CTimerPolicy policy{
      L"CWaitableTimers",
      10000,
      true,
      L"CWaitableTimers::TimerAPCProc",
      L"3B511D3C",
      L"CTimerWorker::Execute",
      L"8291E8DB",
      L"68B0303C",
      L"A35DBD2C",
      kCatchTestsStopEvent,
      L"CWaitableTimers::KillTimer",
      L"AE62CA42",
      L"CWaitableTimers::RunGC",
      L"22B16FFB-82B7",
      kCatchTestsStopEvent | kCatchEventLogOnly,
      nullptr,
      [] { return IsRuntimeStopEventSet(); },
      CWaitableTimers::TimerAPCProc,
      [](uint32_t id) {
        // The local reference keeps the registry and its pool alive during the call. False tells
        // the core that the id was not queued.
        CWaitableTimers::Ref self = Current();
        return self && self->m_pool.QueueRequest(id);
      },
      [](void* owner, bool raise) {
        if (CServiceManager::Ref m = Manager()) {
          if (raise) m->AddTimer(Owner(owner));
          else m->ReleaseTimer(Owner(owner));
        }
      },
      [](void* owner) {
        // Without a service manager the owner counts as inactive.
        CServiceManager::Ref m = Manager();
        return m && m->IsServiceActive(Owner(owner)) != nullptr;
      },
      [](CTimerCoreEntry* e) {
        _tagTimerInfo* info = Info(e);
        // Declared before the call, so it lasts until HandleTimerEvent has returned or thrown.
        CServiceFuncRefCounter running(info->owner);
        info->owner->HandleTimerEvent(info->timerId, info->parameter);
      },
  };
  return policy;
}

// The pool starts in the body, after both members have been constructed.
CWaitableTimers::CWaitableTimers() : m_core(Policy()) { m_pool.Initialize(nullptr, 2); }

// The core, destroyed after this body, then stops every timer.
CWaitableTimers::~CWaitableTimers() { m_pool.Shutdown(); }

CWaitableTimers::Ref CWaitableTimers::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CWaitableTimers; });
}

CWaitableTimers::Ref CWaitableTimers::GetSingleton() {
  return g_slot.Get([] { return new CWaitableTimers; });
}

// A late expiry must not create a new registry.
CWaitableTimers::Ref CWaitableTimers::Current() { return g_slot.Current(); }

void CWaitableTimers::ReleaseSingleton() {
  // Detaching comes first, so Current() stops handing out the registry. The reference in m then
  // keeps it alive while a running expiry is waited out, and is dropped last.
  Ref m = g_slot.DetachAndWait(10000);
  if (!m) return;
  CTimerCore::WaitOutRunningExpiry(10000);
  m.reset();
}

uint32_t CWaitableTimers::SetTimer(CWaitableBase* owner, uint32_t timerId, uint32_t dueMs, uint32_t periodMs,
                                   void* parameter) {
  auto info = std::make_unique<_tagTimerInfo>();
  info->timerId = timerId;
  info->owner = owner;
  // The base record's own copy of the owner; the typed pointer above serves HandleTimerEvent.
  info->ownerRef = owner;
  info->parameter = parameter;
  return m_core.Create(std::move(info), dueMs, periodMs);
}

void CWaitableTimers::KillTimer(uint32_t handleId) { m_core.Delete(handleId); }

_tagTimerInfo* CWaitableTimers::FindTimer(uint32_t handleId, bool addReference) {
  return Info(m_core.Lookup(handleId, addReference));
}

void CWaitableTimers::TimerAPCProc(uint32_t handleId, bool) {
  if (CWaitableTimers::Ref self = Current()) self->m_core.OnExpiry(handleId);
}

void CTimerWorker::Execute(uint32_t handleId, void*, void*) {
  // The reference is held for the whole handler call, so the core cannot be destroyed underneath
  // it.
  if (CWaitableTimers::Ref self = CWaitableTimers::Current()) self->m_core.Execute(handleId);
}

bool CTimerWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CTimerWorker::Terminate(void*) { m_com.reset(); }

void CWaitableTimers::RunGC() { m_core.RunGC(); }

size_t CWaitableTimers::Count() { return m_core.Count(); }
