#pragma once
// Registered waits: a callback when an Event is set or a time-out passes, once or repeatedly,
// on a wait thread of its own. Unregister can wait for a callback that is running.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "platform/threading/event.h"

namespace platform::threading {

class RegisteredWait {
 public:
  // timedOut is true when the time-out passed without the event being set.
  using Callback = std::function<void(bool timedOut)>;

  RegisteredWait() = default;
  ~RegisteredWait() { Unregister(true); }
  RegisteredWait(const RegisteredWait&) = delete;
  RegisteredWait& operator=(const RegisteredWait&) = delete;

  // Starts waiting on `event` (which must outlive the registration). oneShot: the callback runs
  // once, for the event or the time-out; repeating: after every set of the event and after every
  // time-out period without one (kInfinite: no time-out). False when registered already.
  bool Register(Event& event, Callback cb, uint32_t timeoutMs, bool oneShot);
  // Ends the registration: no callback starts afterwards. With waitForCallback, returns after a
  // running callback has ended (not when called from that callback). Safe to call twice.
  void Unregister(bool waitForCallback);
  bool IsRegistered() const { return m_thread.joinable(); }

 private:
  struct State {
    Event cancel{true, false};
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> m_state;
  std::thread m_thread;
};

}  // namespace platform::threading
