#pragma once
// The server log's record of connections refused at the accept, before any session is built:
// a flood from one address would otherwise write a line per connection. The refusals of one
// address are counted, and once per interval each address that was refused gets one line with
// its count and the reason.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/threading/timer_queue.h"

namespace halyard {

class CRefusalSummary {
 public:
  static constexpr uint32_t kIntervalMs = 10000;
  using Writer = std::function<void(const std::wstring& line)>;

  // writer: where the lines go (the server log); stamp: the time stamp in front of each line.
  CRefusalSummary(Writer writer, std::function<std::wstring()> stamp, uint32_t intervalMs = kIntervalMs);
  // Writes what is still counted.
  ~CRefusalSummary();
  CRefusalSummary(const CRefusalSummary&) = delete;
  CRefusalSummary& operator=(const CRefusalSummary&) = delete;

  // One refused connection; the first of an interval starts the interval.
  void Record(const std::wstring& address, const std::wstring& reason);
  // Writes one line per address counted since the last time and starts afresh.
  void Flush();

 private:
  struct Count {
    uint64_t refused = 0;
    std::wstring reason;
  };
  Writer m_writer;
  std::function<std::wstring()> m_stamp;
  uint32_t m_intervalMs;
  std::mutex m_lock;
  std::map<std::wstring, Count> m_counts;
  platform::threading::TimerQueue::TimerId m_timer = 0;  // the interval's end, while one runs
  bool m_closing = false;
};

}  // namespace halyard
