/*
 * Keeps a flag under a mutex and offers two ways to wait for it: Wait sleeps on the event's own
 * condition variable, while WaitAny puts one waiter record into the list of each event it finds
 * unset. Set raises the flag first and then wakes both kinds of waiter. A wake-up hands nothing
 * over: whoever next finds the flag set under the event's mutex takes it.
 */
#include "platform/threading/event.h"

#include <algorithm>
#include <chrono>

namespace platform::threading {
namespace {

using Clock = std::chrono::steady_clock;

Clock::time_point Deadline(uint32_t timeoutMs) { return Clock::now() + std::chrono::milliseconds(timeoutMs); }

}  // namespace

Event::Event(bool manualReset, bool initiallySet) : m_manual(manualReset), m_set(initiallySet) {}

Event::~Event() = default;

void Event::Set() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = true;
  if (m_manual) m_cv.notify_all();
  else m_cv.notify_one();
  // Attached WaitAny callers are all woken, even for an auto-reset event; those that find the flag
  // already taken sleep again. The lock order is event mutex, then waiter mutex.
  for (MultiWaiter* w : m_multi) {
    std::lock_guard<std::mutex> wl(w->m);
    w->woken = true;
    w->cv.notify_one();
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_set = false;
}

bool Event::IsSet() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_set;
}

bool Event::Wait(uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  auto ready = [this] { return m_set; };
  if (timeoutMs == kInfinite) {
    m_cv.wait(lock, ready);
  } else if (!m_cv.wait_until(lock, Deadline(timeoutMs), ready)) {
    return false;
  }
  if (!m_manual) m_set = false;
  return true;
}

// Takes no lock, unlike Detach: WaitAny calls it with this event's mutex already held.
void Event::Attach(MultiWaiter* w) { m_multi.push_back(w); }

void Event::Detach(MultiWaiter* w) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_multi.erase(std::remove(m_multi.begin(), m_multi.end(), w), m_multi.end());
}

int Event::WaitAny(std::span<Event* const> events, uint32_t timeoutMs) {
  MultiWaiter w;
  std::vector<Event*> attached;
  const auto deadline = timeoutMs == kInfinite ? Clock::time_point::max() : Deadline(timeoutMs);
  int result = kWaitTimeout;
  for (;;) {
    // Look at every event in order, attaching to each one it has not attached to yet, under that
    // event's lock: a Set after the look then wakes this waiter.
    for (size_t i = 0; i < events.size() && result == kWaitTimeout; ++i) {
      Event* e = events[i];
      if (!e) continue;
      std::lock_guard<std::mutex> lock(e->m_mutex);
      if (e->m_set) {
        if (!e->m_manual) e->m_set = false;
        result = static_cast<int>(i);
      } else if (std::find(attached.begin(), attached.end(), e) == attached.end()) {
        e->Attach(&w);
        attached.push_back(e);
      }
    }
    if (result != kWaitTimeout) break;
    std::unique_lock<std::mutex> wl(w.m);
    if (deadline == Clock::time_point::max()) {
      w.cv.wait(wl, [&w] { return w.woken; });
    } else if (!w.cv.wait_until(wl, deadline, [&w] { return w.woken; })) {
      break;
    }
    // Cleared before the next look, so a Set during that look raises it again and the following
    // wait returns at once.
    w.woken = false;
  }
  // The waiter record lives in this stack frame, so no list may still point to it on return.
  for (Event* e : attached) e->Detach(&w);
  return result;
}

}  // namespace platform::threading
