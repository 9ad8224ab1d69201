// The session's calls into the server and the accounts layer.
#include "halyard/ftp/session_services.h"

namespace halyard::session_services {

void AddSession(CFTPProtocol*) {}
void RemoveSession(CFTPProtocol*) {}
void ConnectionOpened() {}
void ConnectionClosed() {}
bool IsRestrictedIP(const CSocketAddress&) { return false; }
void CheckConnectionFlood(const CSocketAddress&) {}
bool IsBannedAddress(const CSocketAddress&) { return false; }
bool IsTemporarilyBannedAddress(const CSocketAddress&) { return false; }
bool IsSiteClosed() { return false; }
std::wstring GetSiteClosedMessage() { return {}; }
std::wstring GetServerBanner() { return {}; }
void CopyFTPCommandsSet(std::bitset<kFTPVerbCount>&) {}
int32_t SecurityMode() { return 0; }
bool LogClientActivity() { return false; }
std::wstring ClientLogDatePrefix() { return L"%A %H:%M:%S -"; }
std::wstring ClientLogFolder() { return {}; }
void QueueStats(int32_t, uint32_t, std::initializer_list<std::wstring>) {}

CFTPUser* NewUser(CFTPProtocol*) { return nullptr; }
void DeleteUser(CFTPUser*) {}
bool GetUser(const std::wstring&, const std::wstring&, const CSocketAddress&, CFTPUser*, std::wstring& comment) {
  comment = L"Login is incorrect";
  return false;
}
void RecordUserLogout(CFTPProtocol&) {}
bool LookupLoginRules(const std::wstring&, LoginRules&) { return false; }

int32_t AccountID(CFTPUser*) { return -1; }
std::wstring ProfileName(CFTPUser*) { return {}; }
int32_t IdleTimeout(CFTPUser*) { return 300; }
bool DataCountsAsActivity(CFTPUser*) { return true; }
bool LoginWindowAllows(CFTPUser*, const std::tm&) { return true; }
std::wstring LoginMessageFile(CFTPUser*) { return {}; }
void PrepareLoggedInUser(CFTPProtocol&) {}

}  // namespace halyard::session_services
