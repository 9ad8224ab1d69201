#pragma once
// The shared body of the twin timer registries (Keelson's CWaitableTimers and the service
// program's CWaitableTimerEngineManager). A timer is addressed by an id from the unique-number
// registry, never by pointer, so a late expiry of a deleted timer finds nothing. An expiry runs a
// short callback on the timer-queue thread that only posts the id to the class's worker pool;
// the worker calls the owner's handler while the timer is active and the owner live. Deleting a
// timer never waits for a running expiry: an entry with an expiry in flight is freed by the
// collector once none is. Each timer keeps its owner's timer count raised until it is freed.
// What differs between the twins (the owner type and its registry, the handler, the pool, the
// stop test, the catch tags) comes from the class's CTimerPolicy.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/threading/timer_queue.h"

struct CTimerCoreEntry {
  virtual ~CTimerCoreEntry() = default;

  std::atomic<bool> active{true};  // read by the callback and the worker without the lock
  std::atomic<int32_t> inFlight{0};
  uint32_t id = 0;
  void* ownerRef = nullptr;                             // the owner, as the policy's functions take it
  platform::threading::TimerQueue::TimerId handle = 0;  // 0 once deleted

  bool CanBeFreed() const { return !active.load() && inFlight.load() <= 0; }
  // Never below zero.
  void LowerInFlight();
};

struct CTimerPolicy {
  const wchar_t* lockName;
  uint32_t collectionPeriodMs;
  // Deleting a timer with no expiry in flight frees its entry at once (else at the next run).
  bool freeOnDelete;
  const wchar_t* expiryName;  // "<class>::TimerAPCProc"
  const wchar_t* expiryTag;
  const wchar_t* workerName;  // "<worker class>::Execute"
  const wchar_t* socketTag;
  const wchar_t* seTag;
  const wchar_t* otherTag;
  unsigned seFlags;
  const wchar_t* deleteName;  // "<class>::DeleteTimer"
  const wchar_t* deleteTag;
  const wchar_t* gcName;  // "<class>::RunGC"
  const wchar_t* gcTag;
  unsigned gcFlags;
  bool (*deliveryStopping)();               // null: never; while true, expiries are dropped
  bool (*collectionStopping)();             // null: never; while true, nothing is freed
  void (*expire)(uint32_t id, bool fired);  // the class's timer-queue callback
  bool (*post)(uint32_t id);                // to the class's worker pool
  void (*countTimer)(void* owner, bool raise);
  bool (*ownerLive)(void* owner);
  void (*deliver)(CTimerCoreEntry* entry);  // the owner's handler, with its use count raised
};

class CTimerCore {
 public:
  explicit CTimerCore(const CTimerPolicy& policy);  // starts the collector
  // Also stops the collector and every timer.
  ~CTimerCore();
  CTimerCore(const CTimerCore&) = delete;
  CTimerCore& operator=(const CTimerCore&) = delete;

  // Enters the entry (owner and handler values filled in) as a timer after dueMs and then every
  // periodMs (0: once). Answers its id, or 0 when the timer cannot be made.
  uint32_t Create(std::unique_ptr<CTimerCoreEntry> entry, uint32_t dueMs, uint32_t periodMs);
  void Delete(uint32_t id);
  void DeleteAll(void* owner);
  // The entry or null; with countInFlight its in-flight count is raised under the lock.
  CTimerCoreEntry* Lookup(uint32_t id, bool countInFlight);
  void RunGC();
  size_t Count();

  // For the release of a registry, between its detachment and its destruction: waits (at most
  // maxMs) until an expiry callback that found the registry just before has returned.
  static void WaitOutRunningExpiry(uint32_t maxMs);

  // The body of the class's timer-queue callback and of its worker.
  void OnExpiry(uint32_t id);
  void Execute(uint32_t id);

 private:
  using Map = std::map<uint32_t, std::unique_ptr<CTimerCoreEntry>>;
  void FreeLocked(Map::iterator it);

  const CTimerPolicy& m_policy;
  Map m_timers;
  CManagedCriticalSection m_lock;
  platform::threading::TimerQueue::TimerId m_gcTimer = 0;
};
