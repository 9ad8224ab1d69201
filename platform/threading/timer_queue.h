#pragma once
// A timer queue: one thread that runs one-shot and periodic timer callbacks in due order.
// Callbacks run one at a time on the queue's thread; they should be short (collectors hand real
// work to a worker pool). Nothing thrown by a callback escapes the thread.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace platform::threading {

class TimerQueue {
 public:
  using Callback = std::function<void()>;
  using TimerId = uint64_t;  // never 0

  TimerQueue();
  // Deletes every timer, waiting for a running callback, and stops the thread.
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `cb` after `dueMs`, then every `periodMs` when that is not 0. Answers the timer's id.
  TimerId Create(Callback cb, uint32_t dueMs, uint32_t periodMs = 0);
  // New due time and period for a timer that still exists; false when it does not.
  bool Change(TimerId id, uint32_t dueMs, uint32_t periodMs);
  // Deletes the timer: it will not run again. With `waitForCallback`, returns only after a
  // callback of it that is running has ended (except when called from that callback itself,
  // which would never end). False when the id is unknown.
  bool Delete(TimerId id, bool waitForCallback = true);

  // The process-wide default queue, started on first use.
  static TimerQueue& Default();

  // How many runs are scheduled (one per live armed timer), for diagnostics.
  size_t ScheduledRuns();

 private:
  using Clock = std::chrono::steady_clock;
  using ScheduleMap = std::multimap<Clock::time_point, std::pair<uint64_t, uint64_t>>;
  struct Timer {
    Callback cb;
    uint32_t periodMs = 0;
    Clock::time_point due;
    uint64_t generation = 0;  // bumped by Change, so a stale schedule entry is skipped
    // The timer's entry in the schedule while it has one: a deleted or changed timer takes its
    // entry out at once, instead of leaving it until its due time (a minute and more for the
    // timers of short-lived sessions).
    ScheduleMap::iterator slot;
    bool scheduled = false;
  };
  void Run();
  void Schedule(TimerId id, Timer& t);

  std::mutex m_mutex;
  std::condition_variable m_cv;      // wakes the thread: new earliest timer, stop
  std::condition_variable m_doneCv;  // a callback has ended
  std::unordered_map<TimerId, Timer> m_timers;
  ScheduleMap m_schedule;  // due time -> (timer id, generation)
  TimerId m_nextId = 1;
  TimerId m_running = 0;  // the timer whose callback is running, or 0
  bool m_stop = false;
  std::thread m_thread;  // last: started once the rest is built
};

}  // namespace platform::threading
