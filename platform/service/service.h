#pragma once
// The service control manager of this system: a registry of services under a state folder, the
// service side (a dispatcher that runs the service's main function, delivers controls to its
// handler and publishes every status report) and the controller side (create, delete, start,
// control, query).
//
// State folder: the one the configured state-folder variable names when it is set, else the
// configured default. Per service KEY it holds
//   KEY.service  the registration (display name, program path)
//   KEY.status   the last status report of the running service (replaced atomically)
//   KEY.sock     the Unix control socket of the running service (mode 0600)
// A program started by StartService finds its key in the configured service-key variable. A
// program started from a shell runs as its own service host in the foreground: it publishes
// nothing under the state folder, shows its status reports on standard error, and takes
// SIGINT/SIGTERM as STOP (as it does under the controller too). Under systemd, READY=1, STOPPING=1 and STATUS= go to
// NOTIFY_SOCKET.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::service {

// Service states.
inline constexpr uint32_t kStopped = 1;
inline constexpr uint32_t kStartPending = 2;
inline constexpr uint32_t kStopPending = 3;
inline constexpr uint32_t kRunning = 4;
inline constexpr uint32_t kContinuePending = 5;
inline constexpr uint32_t kPausePending = 6;
inline constexpr uint32_t kPaused = 7;

// Controls.
inline constexpr uint32_t kControlStop = 1;
inline constexpr uint32_t kControlPause = 2;
inline constexpr uint32_t kControlContinue = 3;
inline constexpr uint32_t kControlInterrogate = 4;
// Delivered to the handler like the user-defined controls 128 to 255.
inline constexpr uint32_t kControlShutdown = 5;

// Controls accepted.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptPauseContinue = 2;

// Service types.
inline constexpr uint32_t kOwnProcess = 0x10;
inline constexpr uint32_t kShareProcess = 0x20;
inline constexpr uint32_t kWin32 = kOwnProcess | kShareProcess;

// Win32 error codes of service control.
inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidName = 123;
inline constexpr uint32_t kErrorInvalidServiceControl = 1052;
inline constexpr uint32_t kErrorServiceRequestTimeout = 1053;
inline constexpr uint32_t kErrorServiceNoThread = 1054;
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;
inline constexpr uint32_t kErrorServiceCannotAcceptCtrl = 1061;
inline constexpr uint32_t kErrorServiceNotActive = 1062;
inline constexpr uint32_t kErrorFailedServiceControllerConnect = 1063;
inline constexpr uint32_t kErrorServiceSpecificError = 1066;
inline constexpr uint32_t kErrorProcessAborted = 1067;
inline constexpr uint32_t kErrorServiceExists = 1073;

struct ServiceStatus {
  uint32_t serviceType = kWin32;
  uint32_t currentState = kStopped;
  uint32_t controlsAccepted = 0;
  uint32_t win32ExitCode = 0;
  uint32_t serviceSpecificExitCode = 0;
  uint32_t checkPoint = 0;
  uint32_t waitHint = 0;
  uint32_t processId = 0;  // filled in by the dispatcher
};

// "RUNNING", "START_PENDING", ...; "UNKNOWN" for any other value.
const char* StateName(uint32_t state);

// The state folder (no trailing slash).
std::string StateFolder();

// ---- Service side -------------------------------------------------------------------------

using ServiceMainFunction = std::function<void(const std::vector<std::wstring>& args)>;
using ControlHandler = std::function<void(uint32_t control)>;
using StatusHandle = void*;

struct DispatcherOptions {
  // The registry key this process serves; empty means the service-key variable, and when that is
  // empty too, the foreground host.
  std::string key;
  // Show status reports on standard error (the foreground host does by default).
  bool echoStatus = false;
  // Take SIGINT and SIGTERM as STOP.
  bool handleSignals = true;
};

// Runs the service: starts `serviceMain` on a thread of its own, delivers controls (from the
// control socket and the signals) one at a time to the registered handler on the calling thread,
// and returns once the service has reported SERVICE_STOPPED and its main function has returned.
// SIGPIPE is ignored from then on: writes to a closed connection report EPIPE.
// Answers 0, or the error that kept the dispatcher from running (its control socket cannot be
// made, a dispatcher is running already).
uint32_t StartServiceCtrlDispatcher(const std::wstring& serviceName, ServiceMainFunction serviceMain,
                                    const DispatcherOptions& options = {});

// Registers the handler of controls; null when no dispatcher runs or the name is not its service.
StatusHandle RegisterServiceCtrlHandler(const std::wstring& serviceName, ControlHandler handler);

// Publishes a status report. False (with errno-like reason in LastError) for a bad handle.
bool SetServiceStatus(StatusHandle handle, const ServiceStatus& status);

// The error of the last failed call of this thread.
uint32_t LastError();

// ---- Controller side -------------------------------------------------------------------------

// Start types and error controls of a registration, with the values the system stores.
inline constexpr uint32_t kAutoStart = 2;
inline constexpr uint32_t kDemandStart = 3;
inline constexpr uint32_t kDisabled = 4;
inline constexpr uint32_t kErrorIgnore = 0;
inline constexpr uint32_t kErrorNormal = 1;

// Recovery actions taken on a failure of the service, as the system stores them. The registry keeps
// them with the registration and shows them again; it takes none of them by itself.
inline constexpr uint32_t kActionNone = 0;
inline constexpr uint32_t kActionRestart = 1;
inline constexpr uint32_t kActionReboot = 2;
inline constexpr uint32_t kActionRunCommand = 3;

struct RecoveryAction {
  uint32_t type = kActionNone;
  uint32_t delayMs = 0;
  bool operator==(const RecoveryAction&) const = default;
};

struct RecoverySettings {
  uint32_t resetPeriodSeconds = 0;  // after this long without a failure the count starts anew
  std::wstring rebootMessage{};
  std::wstring command{};
  std::vector<RecoveryAction> actions{};
  bool operator==(const RecoverySettings&) const = default;
};

struct ServiceConfig {
  std::wstring displayName;
  std::wstring programPath;
  uint32_t serviceType = kOwnProcess;
  uint32_t startType = kDemandStart;
  uint32_t errorControl = kErrorNormal;
  // Services this one depends on; recorded with the registration, nothing starts them.
  std::vector<std::wstring> dependencies{};
  std::wstring description{};
  RecoverySettings recovery{};
};

uint32_t CreateService(const std::string& key, const ServiceConfig& config);
// Replace the description or the recovery settings of an existing registration.
uint32_t ChangeServiceDescription(const std::string& key, const std::wstring& description);
uint32_t ChangeServiceRecovery(const std::string& key, const RecoverySettings& recovery);
uint32_t DeleteService(const std::string& key);
uint32_t QueryServiceConfig(const std::string& key, ServiceConfig& config);

// Spawns the registered program detached from the caller with the service-key variable set; the service
// reports START_PENDING until its own first report.
uint32_t StartService(const std::string& key);

// The last report of the service; a process that ended without reporting STOPPED shows as
// STOPPED with 1067.
uint32_t QueryServiceStatus(const std::string& key, ServiceStatus& status);

// Delivers a control and answers the status reported once the handler returned. `timeoutMs`
// bounds the wait for the handler (STOP runs the whole stop).
uint32_t ControlService(const std::string& key, uint32_t control, ServiceStatus& status, uint32_t timeoutMs = 60000);

}  // namespace platform::service
