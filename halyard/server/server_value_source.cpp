// The server's answers to the account and folder code (accounts/server_values.h, the folder
// settings of vfs/folder_data.h): each reads the running server, which it holds for the length
// of the call, or answers the default without one.
#include "halyard/server/ftp_server.h"

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/server_values.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

// False leaves `out` untouched. An empty PAM service name keeps the logon service the caller had
// already set.
bool AuthenticationSettings(CAuthenticationSettings& out) {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  if (!server) return false;
  out.caseSensitiveUserName = server->USE_CASE_SENSITIVE_USERNAME;
  out.caseSensitivePassword = server->USE_CASE_SENSITIVE_PASSWORD;
  const std::wstring service = server->GetPamService();
  if (!service.empty()) out.logonService = platform::text::ToUtf8(service);
  return true;
}

// Without a server the interval is 300.
int64_t BanInterval() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  return int64_t{server ? server->BAN_INTERVAL : 300};
}

// Broadcasting counts as on when no server runs.
bool BroadcastClientSessionData() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  return !server || server->Config().broadcastClientSessionData;
}

// Without a server the ban is dropped and the caller is not told.
void AddBannedIP(const platform::com::Variant& accountID, const std::wstring& address, int32_t banType) {
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) server->AddBannedIP(accountID, address, banType);
}

// Without a server the total is 0, which reads the same as an account that has transferred
// nothing.
int64_t QuotaTotal(const platform::com::Variant& accountID, bool download, int32_t period, bool kb,
                   platform::com::DATE now) {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  return server ? server->CalculateTransferTotal(accountID, download, period, kb, now) : 0;
}

// On false the caller's settings stay as they were; an empty shared group likewise leaves the
// default shared folder name alone.
bool FolderSettings(CFolderSettings& s) {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  if (!server) return false;
  s.deleteToRecycleBin = server->DELETE_TO_RECYCLEBIN;
  s.showFileOwnership = server->SHOW_FILE_OWNERSHIP;
  s.useLocalTimeFileListing = server->USE_LOCALTIME_FILELISTING != 0;
  s.xcrcLimitMiB = server->Config().xcrcLimitMiB;
  if (!server->Config().sharedGroup.empty()) s.defaultSharedFolderName = server->Config().sharedGroup;
  return true;
}

std::string NetworkPasswordKey() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  return server ? server->GetNetworkPasswordKey() : std::string();
}

// Filled by position, so the functions must stand in the order of the struct's members. It is
// static because its address is handed out below.
const CServerValueSource kSource{
    AuthenticationSettings, BanInterval, BroadcastClientSessionData, AddBannedIP, QuotaTotal, NetworkPasswordKey};

}  // namespace

// Only addresses are installed and the server is looked up at each call, so this does not need a
// running server. The folder settings go in by a call of their own, being no part of kSource.
void InstallServerValueSource() {
  SetServerValueSource(&kSource);
  SetServerFolderSettingsSource(FolderSettings);
}

}  // namespace halyard
