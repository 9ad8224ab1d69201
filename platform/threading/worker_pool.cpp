/*
 * Runs a fixed set of threads on one completion queue. The queue, thread handles and done flags
 * sit in a state object that the pool and its threads own together, so a thread that outlives its
 * wait still has a valid queue and lock. Start launches the threads, Post feeds them, and Shutdown
 * takes the handles, posts end markers and waits.
 */
#include "platform/threading/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::threading {

// The processor count can be unknown, reported as 0: then 2 threads; 8 processors give 16.
int DefaultPoolThreads() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(n == 0 ? 2 : 2 * n);
}

struct PoolCore::State {
  CompletionQueue queue;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<char> done;  // per thread: its body has returned
  std::vector<std::thread> threads;
  bool started = false;
};

PoolCore::PoolCore() : m_state(std::make_shared<State>()) {}

PoolCore::~PoolCore() { Shutdown(kDefaultShutdownWaitMs); }

bool PoolCore::Start(int threads, ThreadBody body) {
  if (threads < 0) return false;
  if (threads == 0) threads = DefaultPoolThreads();
  // Before the lock below: IsRunning takes the same mutex, which is not recursive.
  if (IsRunning()) return false;
  if (m_state->started) m_state = std::make_shared<State>();  // a new start after a shutdown
  std::lock_guard<std::mutex> lock(m_state->mutex);
  m_state->started = true;
  // Sized before the first thread starts, since a body that returns early writes its own slot.
  m_state->done.assign(threads, 0);
  for (int i = 0; i < threads; ++i) {
    std::shared_ptr<State> state = m_state;
    m_state->threads.emplace_back([state, body, i] {
      body(state->queue);
      std::lock_guard<std::mutex> l(state->mutex);
      state->done[i] = 1;
      state->cv.notify_all();
    });
  }
  return true;
}

bool PoolCore::Shutdown(uint32_t waitMs) {
  std::vector<std::thread> threads;
  {
    // Once the handles are out, Post refuses, so accepted requests lie ahead of the markers. The
    // lock is let go before the waits, as ending threads need it to set their flags.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    threads.swap(m_state->threads);
  }
  if (threads.empty()) return true;  // never started, or shut down already
  for (size_t i = 0; i < threads.size(); ++i) m_state->queue.PostEndMarker();
  bool allEnded = true;
  const auto self = std::this_thread::get_id();
  for (size_t i = 0; i < threads.size(); ++i) {
    std::thread& t = threads[i];
    if (t.get_id() == self) {  // shut down from one of its own threads: it cannot wait for itself
      t.detach();
      continue;
    }
    bool ended;
    {
      std::unique_lock<std::mutex> lock(m_state->mutex);
      // The time-out runs anew per thread: 4 stuck threads at 1000 ms take about 4 s.
      ended = m_state->cv.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return m_state->done[i] != 0; });
    }
    if (ended) {
      t.join();
    } else {
      allEnded = false;
      t.detach();  // it keeps the shared state alive until it ends
    }
  }
  m_state->queue.Close();  // requests behind the markers are dropped
  return allEnded;
}

bool PoolCore::Post(uintptr_t value) {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  if (!m_state->started || m_state->threads.empty()) return false;
  return m_state->queue.Post(value);
}

int PoolCore::ThreadCount() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  // Counts handles held, not live threads: one whose body has returned still counts.
  return static_cast<int>(m_state->threads.size());
}

bool PoolCore::IsRunning() const {
  std::lock_guard<std::mutex> lock(m_state->mutex);
  return !m_state->threads.empty();
}

}  // namespace platform::threading
