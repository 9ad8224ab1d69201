#pragma once
// Owner of every socket-event wait record: a record is deleted only more than 15 whole seconds
// after its release, so that a late callback or worker never meets freed memory, and the worker
// can ask first whether a record is still listed. Nothing is deleted while the service stops.
#include <cstdint>
#include <ctime>
#include <memory>

#include "halyard/engine/socket_event_wait.h"
#include "keelson/runtime/async/deferred_free_core.h"

namespace halyard {

class CTimedDestruction {
 public:
  static constexpr uint32_t kCollectionPeriodMs = 5000;
  static constexpr uint32_t kDelaySeconds = 15;

  using Ref = std::shared_ptr<CTimedDestruction>;

  static Ref CreateSingleton();
  static Ref GetSingleton();  // creates it on first use; it lives until the end

  void AddWait(CSocketEventWait* record);
  void MarkReleased(CSocketEventWait* record);
  bool Contains(CSocketEventWait* record);
  void RunGC();

  // The clock of the collector in whole seconds of local time (for tests).
  using Clock = std::time_t (*)();
  static void SetClock(Clock clock);

 private:
  CTimedDestruction();
  ~CTimedDestruction() = default;
  static Ref Make();

  CDeferredFreeCore m_core;
};

}  // namespace halyard
