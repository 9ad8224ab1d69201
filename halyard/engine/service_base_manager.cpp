#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/service_base_manager.h"

#include <mutex>
#include <vector>

#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/memory/heap.h"

namespace halyard {
namespace {

constinit CSingleton<CServiceBaseManager> g_slot;

}  // namespace

CServiceBaseManager::Ref CServiceBaseManager::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CServiceBaseManager(); });
}

CServiceBaseManager::Ref CServiceBaseManager::GetSingleton() {
  return g_slot.Get([] { return new CServiceBaseManager(); });
}

CServiceBaseManager::Ref CServiceBaseManager::Current() { return g_slot.Current(); }

void CServiceBaseManager::ReleaseSingleton() {
  // Late deliveries find no registry from here on and drop what they carry; the destruction
  // waits for a running collection.
  g_slot.DetachAndWait(kCollectionPeriodMs);
}

CServiceBaseManager::CServiceBaseManager() {
  m_pool.Initialize(nullptr, 0);  // two threads per processor
  m_timer = platform::threading::TimerQueue::Default().Create([this] { OnGarbageCollection(); }, kCollectionPeriodMs,
                                                              kCollectionPeriodMs);
}

CServiceBaseManager::~CServiceBaseManager() {
  platform::threading::TimerQueue::Default().Delete(m_timer, true);
  m_pool.Shutdown();
  // Objects still registered are not deleted: their owners' threads may still use them.
}

namespace {
void Hook(CEngineBase* object, CSocketEngineSource* source, bool hook) { object->HookSocketEvents(source, hook); }
}  // namespace

void CServiceBaseManager::RegisterObject(CEngineBase* object, const std::wstring& name) {
  m_registry.Register(
      object, [&](CServiceBaseEntry& e) { e.name = name; }, Hook);
}

template <class F>
void CServiceBaseManager::Update(CEngineBase* object, F&& f) {
  const bool done = m_registry.WithTake(
      object,
      [&](CServiceBaseEntry& e) {
        f(e);
        return e.Done();
      },
      Hook);
  // When the pool takes no more requests the registry is going: the object is left, as the
  // objects still registered then are.
  if (!done) return;
  Post(object, CServiceBaseManagerRequest::kDestroy);
  // As after a collection: what a stream of such objects leaves freed goes back to the system.
  platform::memory::ReturnFreeHeapSoon();
}

void CServiceBaseManager::UnregisterObject(CEngineBase* object) {
  Update(object, [](CServiceBaseEntry& e) { e.active = false; });
}

void CServiceBaseManager::DeleteWhenDone(CEngineBase* object) {
  Update(object, [](CServiceBaseEntry& e) { e.deleteWhenDone = true; });
}

CSocketEngineSource* CServiceBaseManager::GetEventSource(CEngineBase* object) {
  return m_registry.ActiveSource(object);
}

void CServiceBaseManager::MarkForCleanup(CEngineBase* object) {
  // With no I/O pending the clean-up starts now, as the collector would start it, so that an
  // object that ended is deleted by the next collection instead of the one after it: under a
  // load of short sessions that halves what ended sessions hold. Otherwise the collector starts
  // it once the I/O has drained.
  bool now = false;
  WithEntry(object, [&](CServiceBaseEntry& e) {
    now = e.active && e.pendingIO <= 0;
    e.cleanupRequested = !now;
  });
  if (now) object->QueueForCleanup();
}

void CServiceBaseManager::IncrementPendingIO(CEngineBase* o) {
  WithEntry(o, [](auto& e) { ++e.pendingIO; });
}
void CServiceBaseManager::DecrementPendingIO(CEngineBase* o) {
  Update(o, [o](auto& e) {
    --e.pendingIO;
    // The clean-up asked for while I/O was pending starts once the last of it has completed,
    // as the collector would start it, instead of up to a collection period later: an ended
    // session's receive completes as its socket closes. Under the lock, as in the collector,
    // so that the object cannot be collected in between.
    if (e.active && e.cleanupRequested && e.pendingIO <= 0) {
      e.cleanupRequested = false;
      o->QueueForCleanup();
    }
  });
}
void CServiceBaseManager::IncrementTimerCount(CEngineBase* o) {
  WithEntry(o, [](auto& e) { ++e.timers; });
}
void CServiceBaseManager::DecrementTimerCount(CEngineBase* o) {
  Update(o, [](auto& e) { --e.timers; });
}
void CServiceBaseManager::IncrementWaitCount(CEngineBase* o) {
  WithEntry(o, [](auto& e) { ++e.socketWaits; });
}
void CServiceBaseManager::DecrementWaitCount(CEngineBase* o) {
  Update(o, [](auto& e) { --e.socketWaits; });
}
void CServiceBaseManager::AddUse(CEngineBase* o) {
  WithEntry(o, [](auto& e) { ++e.inUse; });
}
void CServiceBaseManager::ReleaseUse(CEngineBase* o) {
  Update(o, [](auto& e) { --e.inUse; });
}

bool CServiceBaseManager::GetCounts(CEngineBase* object, CServiceBaseEntry& out) {
  return m_registry.With(object, [&](CServiceBaseEntry& e) {
    out.active = e.active;
    out.cleanupRequested = e.cleanupRequested;
    out.pendingIO = e.pendingIO;
    out.timers = e.timers;
    out.socketWaits = e.socketWaits;
    out.inUse = e.inUse;
    out.name = e.name;
  });
}

bool CServiceBaseManager::Post(CEngineBase* object, int32_t kind) {
  auto* request =
      new CServiceBaseManagerRequest{object, kind, kind == CServiceBaseManagerRequest::kAbort ? this : nullptr};
  if (request->registry) AddUse(object);
  if (m_pool.QueueRequest(request)) return true;
  if (request->registry) ReleaseUse(object);
  delete request;
  return false;
}

void CServiceBaseManager::OnGarbageCollection() {
  const wchar_t* mark = L"";
  // Objects whose destruction the worker pool could not take: deleted after the lock is released,
  // since a destructor may take a timer engine's lock, which never comes after this one.
  std::vector<CEngineBase*> orphans;
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_registry.Lock());
    mark = L"4209";
    const std::vector<CEngineBase*> gone =
        m_registry.Collect([&](CEngineBase* object) { Post(object, CServiceBaseManagerRequest::kAbort); },
                           [](CEngineBase* object, CServiceBaseEntry& e) {
                             if (e.cleanupRequested && e.pendingIO <= 0) {
                               e.cleanupRequested = false;
                               object->QueueForCleanup();
                             }
                           },
                           Hook);
    mark = L"9797";
    // When the worker pool cannot take the request the entry is gone already: the object is
    // destroyed here rather than left alive with no record of it.
    for (CEngineBase* object : gone)
      if (!Post(object, CServiceBaseManagerRequest::kDestroy)) orphans.push_back(object);
    // A load of sessions that ended leaves the heap full of freed holes: once the destructions
    // have run, the free pages go back to the system.
    if (!gone.empty()) platform::memory::ReturnFreeHeapSoon();
  } catch (const CSeException& e) {
    ReportSeException(e, L"CServiceBaseManager::OnGarbageCollection", L"D3ED62A6-687A", kCatchStopSilencesEvent, mark);
  }
  for (CEngineBase* object : orphans)
    CServiceBaseManagerWorker().Execute(new CServiceBaseManagerRequest{object, CServiceBaseManagerRequest::kDestroy},
                                        nullptr, nullptr);
}

bool CServiceBaseManager::HookTimerEvent(int32_t id, CTimerSource* source, bool hook) {
  if (id != kGarbageCollectionTimer || !source) return false;
  if (hook) source->HookTimerEvent(this, &CServiceBaseManager::OnGarbageCollection);
  else source->UnhookTimerEvent(this, &CServiceBaseManager::OnGarbageCollection);
  return true;
}

bool CServiceBaseManager::OnTimerEvent(int32_t id, int32_t) {
  if (id != kGarbageCollectionTimer) return false;
  OnGarbageCollection();
  return true;
}

void CServiceBaseManagerWorker::Execute(RequestType request, void*, void*) {
  std::unique_ptr<CServiceBaseManagerRequest> owned(request);
  // Whatever the abort did, its hold on the object ends with the call.
  struct UseRelease {
    CServiceBaseManagerRequest* r;
    ~UseRelease() {
      if (r->registry) r->registry->ReleaseUse(r->object);
    }
  } release{request};
  const wchar_t* mark = L"";
  RunSocketGuarded<CBlockingSocketEngineException>(
      CatchSite{L"CServiceBaseManagerWorker::Execute", L"FEC8475B", L"1C015FE4", kCatchStopSilencesEvent, &mark},
      L"68000E1A", [&] {
        mark = L"0579";
        if (request->kind == CServiceBaseManagerRequest::kDestroy) {
          request->object->Destroy();
          // The walk the collection asked for may have run before this destruction: a burst of
          // ended sessions is destroyed over some seconds, and what the last of them freed would
          // stay with the heap until a later collection found something to delete.
          platform::memory::ReturnFreeHeapSoon();
        } else if (request->kind == CServiceBaseManagerRequest::kAbort) {
          mark = L"4F82";
          request->object->AbortPendingOperations();
        }
      });
}

CEngineUseGuard::CEngineUseGuard(CEngineBase* object) : m_object(object) {
  if (CServiceBaseManager::Ref m = CServiceBaseManager::Current()) m->AddUse(m_object);
}

CEngineUseGuard::~CEngineUseGuard() {
  if (CServiceBaseManager::Ref m = CServiceBaseManager::Current()) m->ReleaseUse(m_object);
}

}  // namespace halyard
