#pragma once
#include <memory>
// The coarse timers of engine objects that live long and mostly wait (the idle, login-window and
// cache timers of control sessions): one timing wheel and one thread for all of them, so that a
// thousand waiting sessions cost one sleeping thread instead of a thousand periodic expiries.
// An expiry goes to a small worker pool, whose worker calls the owner's OnTimerEvent with the
// timer's event id (user value 0) while the owner is registered and the service is not stopping,
// under a use guard. A timer keeps its owner's timer count raised until it is deleted; deleting
// never waits for a running expiry (a timer deleted from its own handler, or while its expiry is
// under way, goes once that has returned). A one-shot timer that has fired stays known, unarmed,
// until it is deleted, so that its handler or anyone else can arm it again with ChangeTimer.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "halyard/engine/engine_base.h"
#include "halyard/engine/timer_wheel.h"
#include "platform/threading/worker_pool.h"

namespace halyard {

class CSessionTimerWorker {
 public:
  using RequestType = uint32_t;
  bool Initialize(void*) { return true; }
  void Execute(RequestType number, void*, void*);
  void Terminate(void*) {}
};

class CSessionTimerWheel {
 public:
  static constexpr uint32_t kTickMs = 50;
  static constexpr int kWorkerThreads = 2;

  using Ref = std::shared_ptr<CSessionTimerWheel>;
  static Ref GetSingleton();  // creates it on first use
  static Ref Current();       // never creates it
  static void ReleaseSingleton();

  // A timer of the owner, due after dueMs and then every periodMs (0: once). Answers its number
  // (never 0).
  uint32_t CreateTimer(CEngineBase* owner, int32_t timerEventId, uint32_t dueMs, uint32_t periodMs);
  // The timer's next expiry comes dueMs from now (from its own handler too: then after it has
  // returned). False when the number is unknown or deleted.
  bool ChangeTimer(uint32_t number, uint32_t dueMs);
  // As ChangeTimer, but only when that is sooner than the expiry already due.
  bool BringForward(uint32_t number, uint32_t dueMs);
  void DeleteTimer(uint32_t number);
  size_t TimerCount();

  ~CSessionTimerWheel();

 private:
  friend class CSessionTimerWorker;
  struct Entry {
    CEngineBase* owner = nullptr;
    int32_t timerEventId = 0;
    uint32_t periodMs = 0;
    CTimerWheel::Id armed = 0;  // 0: not in the wheel
    uint64_t dueMs = 0;         // while armed
    bool inFlight = false;
    bool deleted = false;
    std::optional<uint64_t> nextDueMs;  // asked for while in flight
  };

  CSessionTimerWheel();
  void Run();
  // Under the lock.
  void ArmLocked(uint32_t number, Entry& entry, uint64_t dueMs);
  void Execute(uint32_t number);

  std::mutex m_mutex;
  std::condition_variable m_wake;
  CTimerWheel m_wheel;
  std::unordered_map<uint32_t, Entry> m_entries;
  uint32_t m_nextNumber = 1;
  uint64_t m_sleepUntil = 0;  // the run thread's wake-up time, UINT64_MAX when it waits for work
  bool m_stop = false;
  platform::threading::WorkerPool<CSessionTimerWorker> m_pool;
  std::thread m_thread;
};

}  // namespace halyard
