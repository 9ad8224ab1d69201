#pragma once
// The process entry and service control of the FTP service: the service main function, the
// start-progress loop and the control handler.
#include <cstdint>
#include <string>
#include <vector>

#include "halyard/common/host_events.h"

namespace halyard {

inline constexpr const wchar_t* kServiceName = L"Orvik FTP Service";

// Service-specific exit codes of a failed start (with the Win32 exit code 1066).
inline constexpr uint32_t kStartNoServer = 10000;
inline constexpr uint32_t kStartNoIPCServer = 10010;
inline constexpr uint32_t kStartNoDispatcher = 10020;
inline constexpr uint32_t kStartException = 10030;
inline constexpr uint32_t kStartDatabaseFailure = 10040;
inline constexpr uint32_t kStartTimedOut = 12504;

// Written by the start-up thread right before it sets initializationFailed.
void SetStartupFailureCode(uint32_t code);
uint32_t GetStartupFailureCode();

// The process entry: creates the server log, hands the service to the dispatcher, answers the
// process exit code.
int HalyardMain(int argc, char** argv);

void ServiceMain(const std::vector<std::wstring>& args);
uint32_t HalyardInitialization(const std::vector<std::wstring>& args, uint32_t& serviceSpecificCode);
void ServiceCtrlHandler(uint32_t control);

}  // namespace halyard
