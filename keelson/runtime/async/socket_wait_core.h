#pragma once
// The shared body of the twin one-shot socket waits (Keelson's CSocketEventRequestRecord with
// CSocketEventWorker, and the service program's CSocketEventWait with CSocketEngineEventWorker).
// A wait is finished exactly once, by the side that claims it first: the socket-event worker
// after a delivery (or the callback when the pool cannot take it), or the owner's cancel before
// one. Finishing clears the owner's reference, releases the record to its deferred-free registry
// and lowers the owner's wait count, whatever the handler threw. What differs between the twins
// (the owner type and its registry, the receivers, the stop test, the catch tags) comes from the
// class's CSocketWaitPolicy.
#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/io/reactor.h"

struct CSocketWaitCore {
  // Who finishes the wait, decided once: whichever side moves the state out of kListed.
  enum State : int32_t { kListed = 0, kTaken = 1, kCancelled = 2 };

  int32_t kind = 0;
  std::atomic<bool> timedOut{false};  // set by the wait callback
  // The record owns its wait, whatever happens to the socket it watches; the lock orders the
  // registration's storing of it with a cancel on another thread.
  std::mutex waitLock;
  platform::io::WaitHandle wait;
  std::atomic<int32_t> state{kListed};

  bool IsTaken() const { return state.load() == kTaken; }
  bool IsCancelled() const { return state.load() == kCancelled; }
  // The one decision: true for the side that moved the state out of kListed.
  bool Claim(int32_t to) {
    int32_t expected = kListed;
    return state.compare_exchange_strong(expected, to);
  }
};

// The step marks and the fault tag of a handler's catch line, per kind of wait.
struct CSocketWaitMarks {
  const wchar_t *before, *during, *after, *faultTag;
};

struct CSocketWaitPolicy {
  const wchar_t* workerName;  // "<worker class>::Execute"
  const wchar_t* socketTag;   // socket exceptions, in the worker and in a handler
  const wchar_t* seTag;       // faults outside a handler
  const wchar_t* otherTag;    // other exceptions, in the worker and in a handler
  unsigned seFlags;
  const wchar_t* callbackName;  // "<owner class>::SocketEventCallBack"
  const wchar_t* callbackTag;
  const wchar_t* invalidTag;                // a record the registry no longer lists
  int32_t kinds;                            // kinds 0 .. kinds - 1 are delivered; others only released
  const CSocketWaitMarks* marks;            // one per kind
  bool (*stopping)();                       // null: never; while true, nothing is delivered
  bool (*listed)(CSocketWaitCore* record);  // null: not asked
  bool (*post)(CSocketWaitCore* record);    // to the socket-event pool
  bool (*ownerLive)(CSocketWaitCore* record);
  void (*clearSlot)(CSocketWaitCore* record);               // the owner forgets the record if it still names it
  void (*deliver)(CSocketWaitCore* record, bool timedOut);  // the owner's handler of the kind
  void (*ownerFaulted)(CSocketWaitCore* record);            // after a fault: nothing more reaches the owner
  void (*release)(CSocketWaitCore* record);                 // to the deferred-free registry
  void (*lowerCount)(CSocketWaitCore* record);              // the owner's wait count
};

// Registers the record's wait on the socket (on none: a time-out only), unless a cancel came
// first; the callback receives `context`. Answers whether a wait is registered.
bool ArmSocketWait(CSocketWaitCore* record, platform::io::Socket* on, uint32_t events, uint32_t timeoutMs,
                   platform::io::WaitCallback callback, void* context);
// The owner's cancel: finishes the wait unless the worker took it first.
void CancelSocketWait(const CSocketWaitPolicy& policy, CSocketWaitCore* record);
// The wait callback: stores the time-out flag and posts the record; a record the pool cannot
// take is finished here, undelivered, so that its owner can go.
void PostSocketWait(const CSocketWaitPolicy& policy, CSocketWaitCore* record, bool timedOut);
// The socket-event worker's body.
void ExecuteSocketWait(const CSocketWaitPolicy& policy, CSocketWaitCore* record);
