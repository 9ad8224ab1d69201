#pragma once
// The owner of a process-wide worker pool. The pool lives in a singleton slot: Initialize makes
// and starts it (again after a Shutdown), Shutdown empties the slot and stops the pool on the
// calling thread, so the program's unload decides when each pool ends. A request posted when no
// pool runs is refused, as a stopped pool refuses it; a poster that raced with the shutdown holds
// its own reference, so the pool it posts to is never freed under it.
#include <cstdint>

#include "keelson/runtime/core/singleton.h"
#include "platform/threading/worker_pool.h"

template <class Worker>
class CWorkerPoolOwner {
 public:
  using Pool = platform::threading::WorkerPool<Worker>;
  using RequestType = typename Pool::RequestType;

  constexpr CWorkerPoolOwner() = default;
  CWorkerPoolOwner(const CWorkerPoolOwner&) = delete;
  CWorkerPoolOwner& operator=(const CWorkerPoolOwner&) = delete;

  // False when the pool runs already or cannot start.
  bool Initialize(void* param, int threads) {
    return m_slot.Get([] { return new Pool(); })->Initialize(param, threads);
  }
  bool QueueRequest(RequestType request) {
    typename CSingleton<Pool>::Ref pool = m_slot.Current();
    return pool && pool->QueueRequest(request);
  }
  // Answers true when every thread ended in time (and when there was no pool).
  bool Shutdown(uint32_t waitMs = platform::threading::kDefaultShutdownWaitMs) {
    typename CSingleton<Pool>::Ref pool = m_slot.Detach();
    return !pool || pool->Shutdown(waitMs);
  }
  bool IsRunning() const {
    typename CSingleton<Pool>::Ref pool = m_slot.Current();
    return pool && pool->IsRunning();
  }
  int GetNumThreads() const {
    typename CSingleton<Pool>::Ref pool = m_slot.Current();
    return pool ? pool->GetNumThreads() : 0;
  }

 private:
  CSingleton<Pool> m_slot;
};
