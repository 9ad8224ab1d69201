#include "halyard/common/stop_event.h"

#include <atomic>
#include <memory>

#include "keelson/runtime/core/se_exception.h"
#include "platform/script/script_engine.h"

namespace halyard {
namespace {

// Never freed: workers may test it up to the end of the process.
platform::threading::Event* const g_event = new platform::threading::Event(true, false);
std::atomic<bool> g_exists{false};
std::atomic<bool> g_crashStop{false};
std::atomic<bool> g_stopRequested{false};  // a STOP came before the event existed

}  // namespace

void CreateStopEvent() {
  g_event->Reset();
  platform::script::InterruptAllScripts(false);
  if (g_stopRequested.exchange(false)) {
    g_event->Set();
    platform::script::InterruptAllScripts(true);
  }
  g_exists.store(true);
  // Keelson's catch sites and collectors watch the same event.
  SetRuntimeStopEvent(std::shared_ptr<platform::threading::Event>(g_event, [](platform::threading::Event*) {}));
}

void CloseStopEvent() {
  g_exists.store(false);
  platform::script::InterruptAllScripts(false);
  SetRuntimeStopEvent(nullptr);
}

platform::threading::Event* GetStopEvent() { return g_exists.load() ? g_event : nullptr; }

void SetStopEvent() {
  if (g_exists.load()) {
    g_event->Set();
    // A stop ends the scripts that run now at once, not at their time-outs.
    platform::script::InterruptAllScripts(true);
  } else {
    g_stopRequested.store(true);
  }
}

bool IsStopping() { return g_crashStop.load(std::memory_order_relaxed) || (g_exists.load() && g_event->IsSet()); }

void RequestStopFromSignal() { g_crashStop.store(true, std::memory_order_relaxed); }

}  // namespace halyard
