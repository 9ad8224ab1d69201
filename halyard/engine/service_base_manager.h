#pragma once
// The engine registry: the process-wide record of live engine objects. Every delivery (I/O
// completion, socket wait, timer expiry) first asks it whether the object is still registered
// and active. Four counts per object (pending I/O, timers, socket waits, calls in use) say why it
// must not be deleted yet; a collector every 10 s asks released objects to give up what they
// still hold, starts the clean-up of objects that asked for it, and deletes released objects
// whose counts are all zero, on the registry's own worker pool.
#include <cstdint>
#include <memory>
#include <string>

#include "halyard/engine/engine_base.h"
#include "keelson/runtime/async/registry_core.h"
#include "platform/threading/timer_queue.h"
#include "platform/threading/worker_pool.h"

namespace halyard {

struct CServiceBaseEntry {
  bool active = true;
  bool cleanupRequested = false;
  int32_t pendingIO = 0;
  int32_t timers = 0;
  int32_t socketWaits = 0;
  int32_t inUse = 0;
  // Set by DeleteWhenDone: released with all counts at zero, the object goes at once.
  bool deleteWhenDone = false;
  CSocketEngineSource source;  // its address is the object's liveness token
  std::wstring name;

  bool Idle() const { return pendingIO <= 0 && inUse <= 0 && timers <= 0 && socketWaits <= 0; }
  bool Done() const { return deleteWhenDone && !active && Idle(); }
};

class CServiceBaseManager;

struct CServiceBaseManagerRequest {
  enum Kind : int32_t { kDestroy = 0, kAbort = 1 };
  CEngineBase* object;
  int32_t kind;
  // An abort request holds the object's in-use count raised in this registry from its posting
  // until the call has returned, so that a later collection cannot destroy the object under a
  // running abort.
  CServiceBaseManager* registry = nullptr;
};

class CServiceBaseManagerWorker {
 public:
  using RequestType = CServiceBaseManagerRequest*;
  bool Initialize(void*) { return true; }
  void Execute(RequestType request, void*, void*);
  void Terminate(void*) {}
};

class CServiceBaseManager : public CEngineBase {
 public:
  static constexpr int32_t kGarbageCollectionTimer = 900;
  static constexpr uint32_t kCollectionPeriodMs = 10000;

  // Null when one exists already.
  using Ref = std::shared_ptr<CServiceBaseManager>;

  static Ref CreateSingleton();
  // Creates the registry on first use.
  static Ref GetSingleton();
  // The registry, or null; never creates it (for delivery paths that run late).
  static Ref Current();
  static void ReleaseSingleton();

  void RegisterObject(CEngineBase* object, const std::wstring& name);
  void UnregisterObject(CEngineBase* object);
  // The object's event source while it is registered and active, else null.
  CSocketEngineSource* GetEventSource(CEngineBase* object);
  void MarkForCleanup(CEngineBase* object);
  // The object is deleted as soon as it is released and its counts are all zero, not at the
  // next collection: for objects that nothing but the registry's counts keeps pointers to (a
  // connection that never logged in), so that a flood of them costs no memory in proportion
  // to its rate.
  void DeleteWhenDone(CEngineBase* object);
  void IncrementPendingIO(CEngineBase* object);
  void DecrementPendingIO(CEngineBase* object);
  void IncrementTimerCount(CEngineBase* object);
  void DecrementTimerCount(CEngineBase* object);
  void IncrementWaitCount(CEngineBase* object);
  void DecrementWaitCount(CEngineBase* object);
  void AddUse(CEngineBase* object);
  void ReleaseUse(CEngineBase* object);

  // One collection run.
  void OnGarbageCollection();

  // A copy of an object's entry counts, for diagnostics; false when not in the registry.
  bool GetCounts(CEngineBase* object, CServiceBaseEntry& out);

  // The registry's own engine operations.
  void Destroy() override {}
  void AbortPendingOperations() override {}
  void QueueForCleanup() override {}
  void CleanUp() override {}
  bool HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) override;
  bool OnTimerEvent(int32_t timerEventId, int32_t userValue) override;

  ~CServiceBaseManager() override;

 private:
  CServiceBaseManager();
  template <class F>
  void WithEntry(CEngineBase* object, F&& f) {
    m_registry.With(object, std::forward<F>(f));
  }
  bool Post(CEngineBase* object, int32_t kind);
  // Runs f on the object's entry under its lock; an entry that is done afterwards leaves the
  // registry and its object is handed to the worker pool for deletion.
  template <class F>
  void Update(CEngineBase* object, F&& f);

  platform::threading::WorkerPool<CServiceBaseManagerWorker> m_pool;
  CObjectRegistryCore<CEngineBase, CServiceBaseEntry> m_registry{L"CServiceBaseManager::83C9A19A-49AA"};
  platform::threading::TimerQueue::TimerId m_timer = 0;
};

// Holds an object's in-use count raised for the life of the guard.
class CEngineUseGuard {
 public:
  explicit CEngineUseGuard(CEngineBase* object);
  ~CEngineUseGuard();
  CEngineUseGuard(const CEngineUseGuard&) = delete;
  CEngineUseGuard& operator=(const CEngineUseGuard&) = delete;

 private:
  CEngineBase* m_object;
};

}  // namespace halyard
