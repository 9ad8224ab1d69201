#include "platform/threading/timer_queue.h"
#include "platform/threading/fault_report.h"

namespace platform::threading {

TimerQueue::TimerQueue() : m_thread([this] { Run(); }) {}

TimerQueue::~TimerQueue() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stop = true;
    m_timers.clear();
    m_schedule.clear();
  }
  m_cv.notify_all();
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
  }
}

TimerQueue& TimerQueue::Default() {
  static TimerQueue queue;
  return queue;
}

size_t TimerQueue::ScheduledRuns() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_schedule.size();
}

void TimerQueue::Schedule(TimerId id, Timer& t) {
  if (t.scheduled) m_schedule.erase(t.slot);
  t.slot = m_schedule.emplace(t.due, std::make_pair(id, t.generation));
  t.scheduled = true;
}

TimerQueue::TimerId TimerQueue::Create(Callback cb, uint32_t dueMs, uint32_t periodMs) {
  TimerId id;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    id = m_nextId++;
    Timer& t = m_timers[id];
    t.cb = std::move(cb);
    t.periodMs = periodMs;
    t.due = Clock::now() + std::chrono::milliseconds(dueMs);
    Schedule(id, t);
  }
  m_cv.notify_all();
  return id;
}

bool TimerQueue::Change(TimerId id, uint32_t dueMs, uint32_t periodMs) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return false;
    Timer& t = it->second;
    t.periodMs = periodMs;
    t.due = Clock::now() + std::chrono::milliseconds(dueMs);
    ++t.generation;
    Schedule(id, t);
  }
  m_cv.notify_all();
  return true;
}

bool TimerQueue::Delete(TimerId id, bool waitForCallback) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto it = m_timers.find(id);
  if (it == m_timers.end()) return false;
  if (it->second.scheduled) m_schedule.erase(it->second.slot);
  m_timers.erase(it);
  if (waitForCallback && std::this_thread::get_id() != m_thread.get_id())
    m_doneCv.wait(lock, [&] { return m_running != id; });
  return true;
}

void TimerQueue::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    if (m_schedule.empty()) {
      m_cv.wait(lock);
      continue;
    }
    auto first = m_schedule.begin();
    if (first->first > Clock::now()) {
      const Clock::time_point due = first->first;  // the entry may go while this waits
      m_cv.wait_until(lock, due);
      continue;
    }
    const TimerId id = first->second.first;
    const uint64_t generation = first->second.second;
    auto it = m_timers.find(id);
    if (it != m_timers.end() && it->second.scheduled && it->second.slot == first) it->second.scheduled = false;
    m_schedule.erase(first);
    if (it == m_timers.end() || it->second.generation != generation) continue;
    Timer& t = it->second;
    Callback cb = t.cb;  // the timer may be deleted while its callback runs
    if (t.periodMs) {
      // The next run keeps the period's rhythm, but after a long stall it starts from now.
      const auto now = Clock::now();
      t.due += std::chrono::milliseconds(t.periodMs);
      if (t.due < now) t.due = now + std::chrono::milliseconds(t.periodMs);
      Schedule(id, t);
    }
    m_running = id;
    lock.unlock();
    try {
      cb();
    } catch (...) {
      // A callback's failure is its own; the queue goes on.
      ReportCurrentFault(L"TimerQueue::Run", L"52A9E4D1");
    }
    cb = nullptr;
    lock.lock();
    // A one-shot timer stays known while its callback runs, so Delete can wait for it; it is
    // forgotten afterwards unless the callback armed it again.
    if (auto done = m_timers.find(id);
        done != m_timers.end() && done->second.periodMs == 0 && done->second.generation == generation)
      m_timers.erase(done);
    m_running = 0;
    m_doneCv.notify_all();
  }
}

}  // namespace platform::threading
