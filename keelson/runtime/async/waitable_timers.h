#pragma once
// The process-wide registry of timers owned by services. A timer's expiry runs a short callback
// on the timer-queue thread that only posts the timer's handle id to the two-thread timer pool,
// whose worker calls the owner's HandleTimerEvent while the owner is active. Timers are addressed
// by handle ids from the unique-number registry, never by pointer, so a late expiry of a killed
// timer finds nothing.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "keelson/runtime/core/com_init.h"
#include "keelson/runtime/sync/critical_section.h"
#include "platform/threading/timer_queue.h"
#include "platform/threading/worker_pool.h"

class CWaitableBase;

struct _tagTimerInfo {
  std::atomic<bool> active{true};  // read by the timer callback and the worker without the lock
  std::atomic<int32_t> inFlight{0};
  uint32_t timerId = 0;
  uint32_t handleId = 0;
  CWaitableBase* owner = nullptr;
  void* parameter = nullptr;
  platform::threading::TimerQueue::TimerId timer = 0;  // 0 once deleted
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
  static CWaitableTimers* CreateSingleton();
  // The registry, created on first use.
  static CWaitableTimers* GetSingleton();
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
  void FreeLocked(std::map<uint32_t, std::unique_ptr<_tagTimerInfo>>::iterator it);

  std::map<uint32_t, std::unique_ptr<_tagTimerInfo>> m_registry;
  CCriticalSection m_lock;
  platform::threading::WorkerPool<CTimerWorker> m_pool;
  platform::threading::TimerQueue::TimerId m_gcTimer = 0;
};
