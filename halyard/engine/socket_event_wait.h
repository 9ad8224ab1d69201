#pragma once
// One registered socket-event wait of an engine object (accept, connect or close), owned by
// CTimedDestruction from its registration until it is deleted, more than 15 s after its release.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/io/reactor.h"

namespace halyard {

class CServiceBase;

struct CSocketEventWait {
  enum Kind : int32_t { kConnect = 0, kClose = 1, kAccept = 2 };
  // Who finishes the wait, decided once: the socket-event worker takes it for delivery, or the
  // owner cancels it. Whichever side changes the state from kListed first finishes the wait.
  enum State : int32_t { kListed = 0, kTaken = 1, kCancelled = 2 };

  CServiceBase* owner = nullptr;
  int32_t kind = kConnect;
  std::atomic<bool> timedOut{false};
  // The record owns its wait, whatever happens to the socket it watches (a listening engine may
  // be deleted while an accept wait is open); the lock orders the registration's storing of it
  // with a cancel on another thread.
  std::mutex waitLock;
  platform::io::WaitHandle wait;
  std::atomic<int32_t> state{kListed};

  bool IsTaken() const { return state.load() == kTaken; }
  bool IsCancelled() const { return state.load() == kCancelled; }
  // The one decision: true for the side that moved the state out of kListed.
  bool Claim(State to) {
    int32_t expected = kListed;
    return state.compare_exchange_strong(expected, to);
  }
};

}  // namespace halyard
