#pragma once
// A waitable event: manual reset (stays set until Reset, releases every waiter) or auto reset
// (each Set releases one waiter and the event falls back to not set).
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <span>
#include <vector>

namespace platform::threading {

// Time-outs are in milliseconds; kInfinite waits for ever.
inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// WaitAny's answer when the time-out passed first.
inline constexpr int kWaitTimeout = -1;

class Event {
 public:
  explicit Event(bool manualReset = true, bool initiallySet = false);
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  // True when the event was (or became) set within the time-out; consumes it when auto reset.
  bool Wait(uint32_t timeoutMs = kInfinite);
  // The state without waiting and without consuming it.
  bool IsSet() const;
  bool IsManualReset() const { return m_manual; }

  // Waits until one of the events is set: answers the lowest index among those set (consuming
  // that one when it is auto reset, and only that one), or kWaitTimeout. Null entries are skipped.
  static int WaitAny(std::span<Event* const> events, uint32_t timeoutMs = kInfinite);
  static int WaitAny(std::initializer_list<Event*> events, uint32_t timeoutMs = kInfinite) {
    return WaitAny(std::span<Event* const>(events.begin(), events.size()), timeoutMs);
  }

 private:
  struct MultiWaiter {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  void Attach(MultiWaiter* w);
  void Detach(MultiWaiter* w);

  const bool m_manual;
  bool m_set;
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::vector<MultiWaiter*> m_multi;  // WaitAny callers waiting on this event
};

}  // namespace platform::threading
