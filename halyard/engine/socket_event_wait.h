#pragma once
// One registered socket-event wait of an engine object (accept, connect or close), owned by
// CTimedDestruction from its registration until it is deleted, more than 15 s after its release.
#include <atomic>
#include <cstdint>

namespace platform::io {
class Socket;
}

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
  uint64_t waitId = 0;                   // the socket wait, 0 until registered
  platform::io::Socket* socket = nullptr;  // the socket the wait watches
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
