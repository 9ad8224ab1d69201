#pragma once
// A completion queue: the stand-in for an I/O completion port used as a work queue. Packets (one
// pointer-sized key, a byte count and an optional record pointer) are taken in posting order by
// any number of threads; Get waits with a time-out. End markers tell one taker each to stop.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

namespace platform::threading {

struct CompletionPacket {
  uintptr_t key = 0;
  uint32_t bytes = 0;
  void* overlapped = nullptr;
  bool endMarker = false;
};

class CompletionQueue {
 public:
  enum class GetResult { Packet, EndMarker, Timeout, Closed };

  CompletionQueue() = default;
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // False once the queue is closed (the packet is not queued).
  bool Post(uintptr_t key, uint32_t bytes = 0, void* overlapped = nullptr);
  // One end marker: the taker that gets it is told to stop. Requests posted after the markers
  // are behind them.
  bool PostEndMarker();
  // Waits up to timeoutMs (0xFFFFFFFF: for ever) for the oldest packet.
  GetResult Get(CompletionPacket& out, uint32_t timeoutMs);
  // Refuses further posts, wakes every waiter with Closed and drops what is still queued;
  // answers how many packets were dropped (end markers not counted).
  size_t Close();
  bool IsClosed() const;
  size_t Size() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::deque<CompletionPacket> m_packets;
  bool m_closed = false;
};

}  // namespace platform::threading
