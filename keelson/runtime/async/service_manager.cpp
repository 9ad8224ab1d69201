/*
 * Keeps one record per service in m_registry and gets rid of services that are deactivated and
 * idle. The Add and Release calls all go through Change, which adjusts one count of the record. A
 * timer starts OnGarbageCollection every 10 seconds; it takes collectable services out of the
 * registry and posts requests to m_pool, whose workers call DeleteSelf or DeletePending. A
 * deletion that cannot be posted waits in m_deleteRetry, guarded by the registry's lock, because
 * the registry no longer knows that service.
 */
#include "keelson/runtime/async/service_manager.h"

#include <mutex>
#include <vector>

#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/async/worker_guard.h"

CServiceManager* CServiceManager::m_pSingleton = nullptr;

namespace {
// constinit has the slot initialised at compile time, so code running during static initialisation
// can already use it.
constinit CSingleton<CServiceManager> g_slot{&CServiceManager::m_pSingleton};
}

CServiceManager::CServiceManager() {
  m_pool.Initialize(nullptr, 0);  // two threads per processor
  // The timer comes after the pool because its callback posts to the pool. The first run is 10,000
  // ms after construction, then one every 10,000 ms.
  m_gcTimer = platform::threading::TimerQueue::Default().Create([this] { OnGarbageCollection(); }, 10000, 10000);
}

CServiceManager::~CServiceManager() {
  // The timer goes before the pool, since a collection run posts requests to it.
  platform::threading::TimerQueue::Default().Delete(m_gcTimer, true);
  m_pool.Shutdown();
  // Services whose deletion could not be posted are deleted here, now that no worker runs.
  for (CWaitableBase* s : m_deleteRetry) s->DeleteSelf();
  m_deleteRetry.clear();
}

CServiceManager::Ref CServiceManager::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CServiceManager; });
}

CServiceManager::Ref CServiceManager::GetSingleton() {
  return g_slot.Get([] { return new CServiceManager; });
}

CServiceManager::Ref CServiceManager::Current() { return g_slot.Current(); }

void CServiceManager::ReleaseSingleton() { g_slot.DetachAndWait(10000); }

namespace {
void Hook(CWaitableBase* service, CSocketSource* source, bool hook) { service->HookSocketEvent(source, hook); }
}  // namespace

void CServiceManager::RegisterService(CWaitableBase* service) {
  m_registry.Register(
      service, [](_tagServiceInfo&) {}, Hook);
}

// Clears the flag and leaves the record in place, so the counts can still fall while outstanding
// work ends. Removal is left to a later collection run.
void CServiceManager::DeactivateService(CWaitableBase* service) {
  m_registry.With(service, [](_tagServiceInfo& e) { e.active = false; });
}

CSocketSource* CServiceManager::IsServiceActive(CWaitableBase* service) { return m_registry.ActiveSource(service); }

// Each Release must match an earlier Add. An extra ReleaseTimer takes timers from 0 to -1, the
// next AddTimer brings it to 0, and Idle then reads a service with a running timer as having none.
// The result of With is dropped, so callers are not told when the service is not registered.
void CServiceManager::Change(CWaitableBase* service, int32_t _tagServiceInfo::*count, int delta) {
  m_registry.With(service, [&](_tagServiceInfo& e) { e.*count += delta; });
}

void CServiceManager::AddPendingIO(CWaitableBase* s) { Change(s, &_tagServiceInfo::pendingIO, 1); }
void CServiceManager::ReleasePendingIO(CWaitableBase* s) { Change(s, &_tagServiceInfo::pendingIO, -1); }
void CServiceManager::AddTimer(CWaitableBase* s) { Change(s, &_tagServiceInfo::timers, 1); }
void CServiceManager::ReleaseTimer(CWaitableBase* s) { Change(s, &_tagServiceInfo::timers, -1); }
void CServiceManager::AddSocketEvent(CWaitableBase* s) { Change(s, &_tagServiceInfo::socketEvents, 1); }
void CServiceManager::ReleaseSocketEvent(CWaitableBase* s) { Change(s, &_tagServiceInfo::socketEvents, -1); }
void CServiceManager::AddFuncRef(CWaitableBase* s) { Change(s, &_tagServiceInfo::runningCalls, 1); }
void CServiceManager::ReleaseFuncRef(CWaitableBase* s) { Change(s, &_tagServiceInfo::runningCalls, -1); }

// Copies the flag and the four counts; out.source stays as the caller passed it.
bool CServiceManager::GetCounts(CWaitableBase* service, _tagServiceInfo& out) {
  return m_registry.With(service, [&](_tagServiceInfo& e) {
    out.active = e.active;
    out.pendingIO = e.pendingIO;
    out.timers = e.timers;
    out.socketEvents = e.socketEvents;
    out.runningCalls = e.runningCalls;
  });
}

bool CServiceManager::PostRequest(CWaitableBase* service, int32_t kind) {
  // Once queued, the request belongs to the worker, which frees it. When queueing fails it is
  // freed here and the service itself is untouched, so the caller can try again.
  auto* r = new CServiceManagerRequest{service, kind};
  if (m_pool.QueueRequest(r)) return true;
  delete r;
  return false;
}

void CServiceManager::OnGarbageCollection(void*) {
  try {
    CSeTranslatorInstaller translator;
    // Held for the whole run because both loops below change m_deleteRetry. Old retries go first,
    // so a service whose post fails further down is not tried twice in one run.
    CLockResource lock(m_registry.Lock());
    // Deletions that could not be posted at an earlier run.
    for (auto it = m_deleteRetry.begin(); it != m_deleteRetry.end();) {
      // erase returns the next element, which keeps the iterator valid while entries are removed.
      if (PostRequest(*it, 0)) it = m_deleteRetry.erase(it);
      else ++it;
    }
    // A failed post of a pending deletion is simply repeated at the next run.
    const std::vector<CWaitableBase*> gone = m_registry.Collect(
        [&](CWaitableBase* service) { PostRequest(service, 1); }, [](CWaitableBase*, _tagServiceInfo&) {}, Hook);
    // The record is gone, so the service must not be left alive: a deletion that cannot be
    // posted now is retried at the next run.
    for (CWaitableBase* service : gone)
      if (!PostRequest(service, 0)) m_deleteRetry.push_back(service);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CServiceManager::OnGarbageCollection", L"D3ED62A6-687A",
                      kCatchTestsStopEvent | kCatchEventLogOnly);
  }
}

bool CServiceManager::HookTimerEvent(uint32_t timerEventId, CTimerSource* source, bool hook) {
  if (timerEventId != 900 || !source) return false;
  if (hook) source->AddEventHandler(source->TimerEvent, this, 900);
  else source->RemoveEventHandler(source->TimerEvent, this, 900);
  // Also true when there was no handler to remove: the answer of RemoveEventHandler is not looked
  // at.
  return true;
}

bool CServiceManager::HandleTimerEvent(uint32_t timerId, void*) {
  if (timerId != 900) return false;
  // Does a full collection run on the calling thread, in addition to the runs of m_gcTimer.
  OnGarbageCollection();
  return true;
}

bool CServiceManagerWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CServiceManagerWorker::Terminate(void*) { m_com.reset(); }

void CServiceManagerWorker::Execute(CServiceManagerRequest* request, void*, void*) {
  static const CWorkerSite site{L"CServiceManagerWorker::Execute", L"68000E1A", L"FEC8475B", L"1C015FE4"};
  // Ownership is taken before the guarded call, so the request is freed even if the service's
  // method throws.
  std::unique_ptr<CServiceManagerRequest> owned(request);
  RunWorkerEntry(site, [&] {
    if (!request) return;
    // The service may be gone once this returns, so nothing after it touches request->service.
    if (request->kind == 0) request->service->DeleteSelf();
    else if (request->kind == 1) request->service->DeletePending();
  });
}
