#include "halyard/host/stop_event.h"

#include <atomic>

namespace halyard {
namespace {

// Never freed: workers may test it up to the end of the process.
platform::threading::Event* const g_event = new platform::threading::Event(true, false);
std::atomic<bool> g_exists{false};
std::atomic<bool> g_crashStop{false};

}  // namespace

void CreateStopEvent() {
  g_event->Reset();
  g_exists.store(true);
}

void CloseStopEvent() { g_exists.store(false); }

platform::threading::Event* GetStopEvent() { return g_exists.load() ? g_event : nullptr; }

void SetStopEvent() {
  if (g_exists.load()) g_event->Set();
}

bool IsStopping() { return g_crashStop.load(std::memory_order_relaxed) || (g_exists.load() && g_event->IsSet()); }

void RequestStopFromSignal() { g_crashStop.store(true, std::memory_order_relaxed); }

}  // namespace halyard
