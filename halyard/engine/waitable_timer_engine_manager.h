#pragma once
// Timers of engine objects. An expiry only posts the timer's id to a pool of three workers; the
// worker calls the owner's OnTimerEvent with the owner's own timer event id and a user value, as
// long as the timer is active, the owner is registered and active, and the service is not
// stopping. Deleting a timer never waits for a running expiry; entries are freed by a collector
// every 10 s once no expiry is in flight. Each timer keeps its owner's timer count raised.
#include <cstdint>
#include <memory>

#include "halyard/engine/engine_base.h"
#include "keelson/runtime/async/timer_core.h"
#include "platform/threading/worker_pool.h"

namespace halyard {

struct CTimerEntry : CTimerCoreEntry {
  int32_t timerEventId = 0;
  CEngineBase* owner = nullptr;
  int32_t userValue = 0;
};

class CTimerEngineWorker {
 public:
  using RequestType = uint32_t;
  bool Initialize(void*) { return true; }
  void Execute(RequestType timerId, void*, void*);
  void Terminate(void*) {}
};

class CWaitableTimerEngineManager {
 public:
  static constexpr uint32_t kCollectionPeriodMs = 10000;
  static constexpr int kWorkerThreads = 3;

  using Ref = std::shared_ptr<CWaitableTimerEngineManager>;

  static Ref CreateSingleton();
  static Ref GetSingleton();  // creates it on first use
  static Ref Current();       // never creates it
  static void ReleaseSingleton();

  // The new timer's id, or 0 when the timer could not be made. A period of 0 is a one-shot.
  uint32_t CreateTimer(CEngineBase* owner, int32_t timerEventId, uint32_t dueMs, uint32_t periodMs, int32_t userValue);
  int DeleteTimer(uint32_t timerId);
  void DeleteAllTimers(CEngineBase* owner);
  // The entry or null; with countInFlight its in-flight count is raised under the lock.
  CTimerEntry* LookupTimer(uint32_t timerId, bool countInFlight);
  void RunGC();
  // The timer-queue callback of every timer.
  static void TimerAPCProc(uint32_t timerId, bool fired);

  size_t TimerCount();

  ~CWaitableTimerEngineManager();

 private:
  CWaitableTimerEngineManager();
  static const CTimerPolicy& Policy();
  friend class CTimerEngineWorker;

  platform::threading::WorkerPool<CTimerEngineWorker> m_pool;
  CTimerCore m_core;  // destroyed before the pool object, once the pool has stopped
};

}  // namespace halyard
