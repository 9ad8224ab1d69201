#pragma once
// The shared body of the twin deferred-free registries (Keelson's CDelayFree and the service
// program's CTimedDestruction): a socket-wait record is listed from its registration and deleted
// only more than a few whole seconds after its release, so that a late callback or worker never
// meets freed memory and a worker can ask first whether a record is still listed. A collector
// runs on the default timer queue. What differs between the twins (the record type, the clock
// and its unit, the stop test, the catch line) comes from the class's CDeferredFreePolicy.
#include <cstdint>
#include <list>
#include <unordered_map>
#include <vector>

#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/threading/timer_queue.h"

struct CDeferredFreePolicy {
  const wchar_t* gcName;  // "<class>::RunGC"
  const wchar_t* gcTag;
  unsigned seFlags;
  const wchar_t* lockName;
  uint32_t periodMs;
  uint32_t delaySeconds;
  bool (*stopping)();                     // while true, nothing is deleted
  double (*now)();                        // the clock, in the class's unit
  int64_t (*wholeSeconds)(double stamp);  // a stamp of that clock in whole seconds
  void (*destroy)(void* record);          // deletes a record of the class's type
};

class CDeferredFreeCore {
 public:
  struct Item {
    void* record;
    bool released;
    double stamp;  // the listing, then the release, on the policy's clock
  };

  // Starts the collector.
  explicit CDeferredFreeCore(const CDeferredFreePolicy& policy);
  ~CDeferredFreeCore();
  CDeferredFreeCore(const CDeferredFreeCore&) = delete;
  CDeferredFreeCore& operator=(const CDeferredFreeCore&) = delete;

  // Lists a record unless it is listed already.
  void Add(void* record);
  // Marks a listed record released and stamps the time; others are ignored.
  void Release(void* record);
  bool Contains(void* record);
  // One collection run.
  void RunGC();
  // The items not released, in order of listing, then the released ones in order of release.
  std::vector<Item> Snapshot();

 private:
  const CDeferredFreePolicy& m_policy;
  std::list<Item> m_items;     // listed, not released
  std::list<Item> m_released;  // released, waiting for their delay
  std::unordered_map<void*, std::list<Item>::iterator> m_index;
  CManagedCriticalSection m_lock;
  platform::threading::TimerQueue::TimerId m_timer = 0;
};
