#pragma once
// The process-wide registry of services. It keeps four counts per service (pending I/O, timers,
// socket events, running calls) and deletes a service only when it has been deactivated and all
// four have fallen to zero. A collector runs every 10 seconds.
#include <cstdint>
#include <list>
#include <memory>

#include "keelson/runtime/async/registry_core.h"
#include "keelson/runtime/core/com_init.h"
#include "keelson/runtime/async/service.h"
#include "platform/threading/timer_queue.h"
#include "platform/threading/worker_pool.h"

struct _tagServiceInfo {
  bool active = true;
  int32_t pendingIO = 0;
  int32_t timers = 0;
  int32_t socketEvents = 0;
  int32_t runningCalls = 0;
  CSocketSource source;

  bool Idle() const { return pendingIO <= 0 && runningCalls <= 0 && timers <= 0 && socketEvents <= 0; }
};

// A request of the service manager's pool: kind 0 delete, 1 delete pending.
struct CServiceManagerRequest {
  CWaitableBase* service;
  int32_t kind;
};

class CServiceManagerWorker {
 public:
  using RequestType = CServiceManagerRequest*;
  bool Initialize(void* param);
  void Terminate(void* param);
  // Calls DeleteSelf (kind 0) or DeletePending (kind 1) and frees the request.
  void Execute(CServiceManagerRequest* request, void* param, void* overlapped);

 private:
  std::unique_ptr<CComInit> m_com;  // the pool thread's automation apartment
};

class CServiceManager : public CWaitableBase {
 public:
  static CServiceManager* m_pSingleton;
  // Creates the manager when none exists; null when one exists already.
  using Ref = std::shared_ptr<CServiceManager>;

  static Ref CreateSingleton();
  // The manager, created on first use.
  static Ref GetSingleton();
  // The manager, or null; never creates it (for delivery paths that run late).
  static Ref Current();
  // Deletes the manager and clears the pointer (the runtime's stop).
  static void ReleaseSingleton();

  void RegisterService(CWaitableBase* service);
  void DeactivateService(CWaitableBase* service);
  // The address of the service's socket source while it is registered and active, else null.
  CSocketSource* IsServiceActive(CWaitableBase* service);

  void AddPendingIO(CWaitableBase* service);
  void ReleasePendingIO(CWaitableBase* service);
  void AddTimer(CWaitableBase* service);
  void ReleaseTimer(CWaitableBase* service);
  void AddSocketEvent(CWaitableBase* service);
  void ReleaseSocketEvent(CWaitableBase* service);
  void AddFuncRef(CWaitableBase* service);
  void ReleaseFuncRef(CWaitableBase* service);

  // One collection run.
  void OnGarbageCollection(void* parameter = nullptr);

  // The counts of a registered service (for diagnostics); false when it is not registered.
  bool GetCounts(CWaitableBase* service, _tagServiceInfo& out);

  // CSafeBase / CWaitableBase
  void DeleteSelf() override {}
  void DeletePending() override {}
  bool HookTimerEvent(uint32_t timerEventId, CTimerSource* source, bool hook) override;
  bool HookSocketEvent(CSocketSource*, bool) override { return false; }
  bool HandleTimerEvent(uint32_t timerId, void* parameter) override;

  ~CServiceManager() override;

 private:
  CServiceManager();
  void Change(CWaitableBase* service, int32_t _tagServiceInfo::*count, int delta);
  bool PostRequest(CWaitableBase* service, int32_t kind);

  platform::threading::WorkerPool<CServiceManagerWorker> m_pool;
  CObjectRegistryCore<CWaitableBase, _tagServiceInfo> m_registry{L"CServiceManager"};
  // Services removed from the registry whose deletion request could not be posted yet (under
  // the registry's lock).
  std::list<CWaitableBase*> m_deleteRetry;
  platform::threading::TimerQueue::TimerId m_gcTimer = 0;
};
