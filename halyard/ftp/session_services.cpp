// The session's calls into the server and the accounts layer.
#include "halyard/ftp/session_services.h"

#include "halyard/accounts/ftp_user.h"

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

CFTPUser* NewUser(CFTPProtocol*) { return new CFTPUser(); }
void DeleteUser(CFTPUser* user) { delete user; }
bool GetUser(const std::wstring&, const std::wstring&, const CSocketAddress&, CFTPUser*, std::wstring& comment) {
  comment = L"Login is incorrect";
  return false;
}
void RecordUserLogout(CFTPProtocol&) {}
bool LookupLoginRules(const std::wstring&, LoginRules&) { return false; }

int32_t AccountID(CFTPUser* user) {
  if (!user) return -1;
  try {
    return user->GetAccountID().ToInt32();
  } catch (...) {
    return -1;
  }
}
std::wstring ProfileName(CFTPUser* user) { return user ? user->GetProfileName() : std::wstring(); }
int32_t IdleTimeout(CFTPUser* user) { return user ? user->IDLE_TIMEOUT : 300; }
bool DataCountsAsActivity(CFTPUser* user) { return !user || user->ENABLE_ALLOW_IDLING != 0 || user->IDLE_TYPE != 1; }
bool LoginWindowAllows(CFTPUser* user, const std::tm& now) {
  if (!user || user->USE_LOGIN_RESTRICTIONS == 0) return true;
  if (now.tm_wday < 0 || now.tm_wday > 6 || now.tm_hour < 0 || now.tm_hour > 23) return true;
  return user->m_loginTimeGrid[now.tm_wday][now.tm_hour] != 0;
}
std::wstring LoginMessageFile(CFTPUser* user) {
  return user && user->ENABLE_LOGIN_MESSAGE != 0 ? user->GetLoginFile() : std::wstring();
}
void PrepareLoggedInUser(CFTPProtocol& session) {
  CFTPUser* user = session.GetUser();
  if (!user) return;
  user->SetUseUTF8(session.m_bUTF8);
  if (user->ENABLE_QUOTA != 0 && user->QUOTA_TYPE == 0) user->CalculateDiskUsage();
}

}  // namespace halyard::session_services
