#pragma once
// The process entry and service control of the FTP service: the service main function, the
// start-progress loop, the control handler, and the sweep of the listing-cache files.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/threading/event.h"

namespace halyard {

inline constexpr const wchar_t* kServiceName = L"Orvik FTP Service";

// Service-specific exit codes of a failed start (with the Win32 exit code 1066).
inline constexpr uint32_t kStartNoServer = 10000;
inline constexpr uint32_t kStartNoIPCServer = 10010;
inline constexpr uint32_t kStartNoDispatcher = 10020;
inline constexpr uint32_t kStartException = 10030;
inline constexpr uint32_t kStartDatabaseFailure = 10040;
inline constexpr uint32_t kStartTimedOut = 12504;

// The process-wide events between the control side and the start-up and unload threads.
struct CHostEvents {
  platform::threading::Event initializationComplete{true, false};
  platform::threading::Event initializationFailed{true, false};
  platform::threading::Event databaseFailure{true, false};
  platform::threading::Event unloadComplete{true, false};
};
CHostEvents& HostEvents();

// Written by the start-up thread right before it sets initializationFailed.
void SetStartupFailureCode(uint32_t code);
uint32_t GetStartupFailureCode();

// The process entry: creates the server log, hands the service to the dispatcher, answers the
// process exit code.
int HalyardMain(int argc, char** argv);

void ServiceMain(const std::vector<std::wstring>& args);
uint32_t HalyardInitialization(const std::vector<std::wstring>& args, uint32_t& serviceSpecificCode);
void ServiceCtrlHandler(uint32_t control);

// The folder of the listing caches: "ListingCache" beside the program, private to the service (0700).
std::wstring ListingCacheFolder();
// Creates the cache folder when missing (mode 0700) and answers whether it is usable: a folder
// owned by this user and not reachable by anyone else.
bool EnsureListingCacheFolder();
// Creates a new listing-cache file "VIVIZ_<random>.tqcache" in the listing-cache folder,
// exclusively and without following links (mode 0600); answers its descriptor (or -1) and path.
int CreateListingCacheFile(std::wstring& path);
// Deletes every "*.tqcache" file in the listing-cache folder.
void DeleteTempCacheFiles();

// Trace lines of the service host: " [ORVIK_FTP_SERVICE] <text>\r\n" to the server log.
void HostTrace(const std::wstring& text);
// Debug lines: shown on the terminal when there is one.
void HostDebugTrace(const std::wstring& text);

}  // namespace halyard
