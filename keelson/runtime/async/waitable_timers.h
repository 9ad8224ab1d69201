#pragma once
// The process-wide registry of timers owned by services. A timer's expiry runs a short callback
// on the timer-queue thread that only posts the timer's handle id to the two-thread timer pool,
// whose worker calls the owner's HandleTimerEvent while the owner is active. Timers are addressed
// by handle ids from the unique-number registry, never by pointer, so a late expiry of a killed
// timer finds nothing.
#include <cstdint>
#include <memory>

#include "keelson/runtime/async/timer_core.h"
#include "keelson/runtime/core/com_init.h"
#include "platform/threading/worker_pool.h"

class CWaitableBase;

struct _tagTimerInfo : CTimerCoreEntry {
  uint32_t timerId = 0;  // the owner's own timer event id
  CWaitableBase* owner = nullptr;
  void* parameter = nullptr;
};

class CTimerWorker {
 public:
  using RequestType = uint32_t;  // a handle id
  bool Initialize(void* param);
  void Terminate(void* param);
  void Execute(uint32_t handleId, void* param, void* overlapped);

 private:
  std::unique_ptr<CComInit> m_com;  // the pool thread's automation apartment
};

class CWaitableTimers {
 public:
  static CWaitableTimers* m_pSingleton;
  // Creates the registry when none exists; null when one exists already.
  using Ref = std::shared_ptr<CWaitableTimers>;

  static Ref CreateSingleton();
  // The registry, created on first use.
  static Ref GetSingleton();
  // The registry if it exists, held for the caller's use (never creates one).
  static Ref Current();
  // Deletes the registry and clears the pointer (the runtime's stop).
  static void ReleaseSingleton();

  // A timer that calls owner->HandleTimerEvent(timerId, parameter) after dueMs and then every
  // periodMs (0: once). Answers its handle id, or 0 when the timer cannot be created.
  uint32_t SetTimer(CWaitableBase* owner, uint32_t timerId, uint32_t dueMs, uint32_t periodMs, void* parameter);
  // Stops the timer; its record is freed at once, or by the collector once no expiry is in flight.
  void KillTimer(uint32_t handleId);
  // The record, or null; with addReference its in-flight count is raised.
  _tagTimerInfo* FindTimer(uint32_t handleId, bool addReference);
  // The callback of every timer, on the timer-queue thread.
  static void TimerAPCProc(uint32_t handleId, bool timedOut);
  // One collection run.
  void RunGC();

  // Records in the registry (for tests and diagnostics).
  size_t Count();
  bool IsPoolRunning() const { return m_pool.IsRunning(); }

  ~CWaitableTimers();

 private:
  CWaitableTimers();
  static const CTimerPolicy& Policy();
  friend class CTimerWorker;

  platform::threading::WorkerPool<CTimerWorker> m_pool;
  CTimerCore m_core;  // destroyed before the pool object, once the pool has stopped
};
