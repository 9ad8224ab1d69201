#pragma once
// A fixed-size worker pool over one completion queue. Each thread builds one worker object,
// calls its Initialize when it starts and its Terminate when it ends, and its Execute for every
// request it takes. A request is one pointer-sized value.
//
//   struct MyWorker {
//     using RequestType = Foo*;                      // any type convertible to/from uintptr_t
//     bool Initialize(void* param);                  // false ends the thread at once
//     void Execute(RequestType request, void* param, void* overlapped);
//     void Terminate(void* param);
//   };
//
// Shutdown posts one end marker per thread and waits for each thread up to a time-out; requests
// still queued behind the markers are dropped. Nothing thrown by a worker leaves its thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "platform/threading/fault_report.h"
#include "platform/threading/completion_queue.h"

namespace platform::threading {

// The library's default wait per thread at shutdown.
inline constexpr uint32_t kDefaultShutdownWaitMs = 36000;

// Thread count for a request of 0 threads: two per processor.
int DefaultPoolThreads();

class PoolCore {
 public:
  using ThreadBody = std::function<void(CompletionQueue&)>;
  PoolCore();
  ~PoolCore();
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  // Starts `threads` threads (0: DefaultPoolThreads()) each running `body`; false when the pool
  // runs already or the count is negative. A pool that was shut down can be started again.
  bool Start(int threads, ThreadBody body);
  // Posts end markers, waits up to waitMs per thread, drops what is left. Threads that did not
  // end in time are left to finish on their own (their state stays alive until then). Answers
  // true when every thread ended in time.
  bool Shutdown(uint32_t waitMs);
  bool Post(uintptr_t value);
  int ThreadCount() const;
  bool IsRunning() const;

 private:
  struct State;
  std::shared_ptr<State> m_state;
};

template <class Worker>
class WorkerPool {
 public:
  using RequestType = typename Worker::RequestType;

  WorkerPool() = default;
  ~WorkerPool() { Shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  bool Initialize(void* param, int threads) {
    return m_core.Start(threads, [param](CompletionQueue& queue) { Run(queue, param); });
  }
  bool QueueRequest(RequestType request) { return m_core.Post(ToValue(request)); }
  bool Shutdown(uint32_t waitMs = kDefaultShutdownWaitMs) { return m_core.Shutdown(waitMs); }
  int GetNumThreads() const { return m_core.ThreadCount(); }
  bool IsRunning() const { return m_core.IsRunning(); }

 private:
  static uintptr_t ToValue(RequestType r) {
    if constexpr (std::is_pointer_v<RequestType>) return reinterpret_cast<uintptr_t>(r);
    else return static_cast<uintptr_t>(r);
  }
  static RequestType FromValue(uintptr_t v) {
    if constexpr (std::is_pointer_v<RequestType>) return reinterpret_cast<RequestType>(v);
    else return static_cast<RequestType>(v);
  }
  static void Run(CompletionQueue& queue, void* param) {
    Worker worker;
    bool initialized = false;
    try {
      initialized = worker.Initialize(param);
    } catch (...) {
      // The pool runs one thread short from here on: say so.
      ReportCurrentFault(L"WorkerPool::Run", L"6B0E1F52");
    }
    if (!initialized) return;
    CompletionPacket p;
    while (queue.Get(p, 0xFFFFFFFFu) == CompletionQueue::GetResult::Packet) {
      try {
        worker.Execute(FromValue(p.key), param, p.overlapped);
      } catch (...) {
        // Workers report their own faults; what escapes them still gets its line.
        ReportCurrentFault(L"WorkerPool::Run", L"6B0E1F53");
      }
    }
    try {
      worker.Terminate(param);
    } catch (...) {
      ReportCurrentFault(L"WorkerPool::Run", L"6B0E1F54");
    }
  }

  PoolCore m_core;
};

}  // namespace platform::threading
