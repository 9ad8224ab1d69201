#pragma once
// The deferred-free registry of socket-event registrations: a registration is deleted only when
// it has been released for more than 15 seconds, so that a late callback or worker still finds
// it. A collector runs every 5 seconds.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "keelson/runtime/async/deferred_free_core.h"

struct CSocketEventRequestRecord;

class CDelayFree {
 public:
  struct Entry {
    CSocketEventRequestRecord* registration;
    bool released;
    double time;  // OLE date, local time
  };

  // Creates the registry when none exists; null when one exists already.
  using Ref = std::shared_ptr<CDelayFree>;

  static Ref CreateSingleton();
  // The registry, created on first use; it lives until the process ends.
  static Ref GetSingleton();

  // Enters a registration unless it is listed already.
  void AddRequest(CSocketEventRequestRecord* registration);
  // Marks a listed registration released and stamps the time; others are ignored.
  void ReleaseRequest(CSocketEventRequestRecord* registration);
  // One collection run: deletes the registrations released more than 15 whole seconds ago.
  void RunGC();

  // For tests: the local clock the registry reads (null: the real one), and the entries.
  static void SetClock(std::function<double()> clock);
  std::vector<Entry> Snapshot();

 private:
  CDelayFree();
  ~CDelayFree() = default;
  static Ref Make();

  CDeferredFreeCore m_core;
};
