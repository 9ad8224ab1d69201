#pragma once
// The stop event of the service program: set by STOP and by the crash filter, never reset. While
// it is set, socket completions, socket waits and timer expiries are no longer delivered to
// engine objects, catch sites stop reporting to the event log, and running scripts are
// interrupted. It lives inside this process.
#include "platform/threading/event.h"

namespace halyard {

inline constexpr const wchar_t* kStopEventName = L"BB064748-3E29-434C-8229-B7A019596665";

// Creates the event, not set unless a STOP came before it existed. Done once per start by the
// start-up thread.
void CreateStopEvent();
// Forgets the event: from then on it no longer exists (its storage stays valid).
void CloseStopEvent();
// The event, or null while it does not exist.
platform::threading::Event* GetStopEvent();
// Sets the event; before it exists, the STOP is kept for its creation.
void SetStopEvent();
// True when the event exists and is set, or a crash has asked for the stop.
bool IsStopping();
// Async-signal-safe: what the crash filter uses in place of setting the event.
void RequestStopFromSignal();

}  // namespace halyard
