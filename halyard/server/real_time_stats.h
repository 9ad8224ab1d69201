#pragma once
// The statistics feed to the automation server: sessions, the server log and the ban logic queue
// small requests, and one thread of the feed delivers each as one call on the automation
// server's server object, in queue order. Producers never wait: the queue is bounded, and
// requests are dropped when it is full, while the feed setting is off or while the automation
// service is not running.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace halyard {

struct CRealTimeStatsRequest {
  CRealTimeStatsRequest(int32_t requestType, uint32_t connectionId, std::wstring first = {})
      : type(requestType), text1(std::move(first)), connectionID(connectionId) {}

  int32_t type;  // 0 to 11: the call made (CRealTimeStatsWorker::Execute)
  std::wstring text1, text2, text3, text4;
  uint32_t connectionID;
  std::array<int64_t, 6> numbers{};  // type 6: the six transfer figures in call order
};

class CRealTimeStatsWorker {
 public:
  // Requests waiting beyond this are dropped: a stalled automation server costs the service a
  // bounded amount of memory and nothing else.
  static constexpr std::size_t kMaxQueued = 4096;

  // The process's feed.
  static CRealTimeStatsWorker& Instance();

  // Starts the feed's thread; `enabled` is asked before each delivery (the feed setting).
  void Start(std::function<bool()> enabled);
  // Delivers what is queued for up to `drainMs`, then ends the thread. A delivery still running
  // then is left to finish on its own.
  void Stop(int drainMs);
  // Never blocks; false when the request was dropped (not running, or the queue is full).
  bool Queue(CRealTimeStatsRequest request);

  // Whether the automation service is registered and running.
  static bool IsRealTimeStatsServiceRunning();

  struct State;

 private:
  std::shared_ptr<State> Current();
  std::mutex m_slot;  // guards m_state, which Start and Stop replace
  std::shared_ptr<State> m_state;
};

// Queues one request to the process's feed.
bool QueueRealTimeStats(CRealTimeStatsRequest request);

}  // namespace halyard
