#pragma once
// The start-up thread, which brings the whole service up, and the unload thread, which takes it
// down again in the reverse order.
#include <cstdint>

namespace halyard {

inline constexpr uint16_t kAdministrationPort = 52111;

// Runs once per start, on a thread of its own; reports through the host events.
void StartServerThreadProc();
// Runs once per STOP, on a thread of its own; sets the unload-complete event at its end.
void UnloadServer();

// Starts StartServerThreadProc / UnloadServer on a detached thread of their own.
void LaunchStartupThread();
void LaunchUnloadThread();

// How long the unload waits for the server object's release, in milliseconds.
inline constexpr uint32_t kServerReleaseWaitMs = 15000;
// The wait in force (kServerReleaseWaitMs unless a test shortened it).
uint32_t ServerReleaseWaitMs();
void SetServerReleaseWaitMs(uint32_t ms);

}  // namespace halyard
