// The session's calls into the server and the accounts layer.
#include "halyard/ftp/session_services.h"

#include "halyard/accounts/account_queries.h"
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/real_time_stats.h"
#include "halyard/server/server_controller_impl.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/fs/append_file.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard::session_services {

void AddSession(CFTPProtocol* session) {
  CServerUse server;
  if (!server) return;
  server->Sessions().Add(session);
}

// Copies the administrators already registered with the controller into the session's own watcher
// list, one AddClient call per id. The controller counts ids as signed and the session as
// unsigned, hence the cast. Without a controller the session starts with no watchers.
void AddSessionWatchers(CFTPProtocol* session) {
  std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton();
  if (!controller) return;
  controller->VisitSessionWatchers([&](int32_t id) { session->AddClient(static_cast<uint32_t>(id)); });
}

void RemoveSession(CFTPProtocol* session) {
  if (CServerUse server; server) server->RemoveSession(session);
}

// Pairs with ConnectionClosed: one adds 1 to the server's client count, the other takes 1 away, so
// each opened connection must be closed exactly once or the count drifts.
void ConnectionOpened() {
  if (CServerUse server; server) server->AddConnectedClients(1);
}

void ConnectionClosed() {
  if (CServerUse server; server) server->AddConnectedClients(-1);
}

// This check and the refusal and ban checks below answer false when there is no server, so its
// absence by itself turns no address away.
bool IsRestrictedIP(const CSocketAddress& address) {
  CServerUse server;
  return server && server->IsRestrictedIP(address);
}
void CheckConnectionFlood(const CSocketAddress& address) {
  if (CServerUse server; server) server->CheckConnectionFlood(address);
}
bool RefuseAtAccept(const CSocketAddress& address) {
  CServerUse server;
  return server && server->RefuseAtAccept(address);
}
bool IsBannedAddress(const CSocketAddress& address) {
  CServerUse server;
  return server && server->IsBannedAddress(address);
}
bool IsTemporarilyBannedAddress(const CSocketAddress& address) {
  CServerUse server;
  return server && server->IsTemporarilyBannedAddress(address);
}
// The sense is reversed here: true lets the session go on, so a missing server has to answer true
// to agree with the checks above.
bool AdmitBeforeLogin(CFTPProtocol* session, const CSocketAddress& address) {
  CServerUse server;
  return !server || server->AdmitBeforeLogin(session, address);
}
// Just the value 1 counts as closed; another non-zero answer leaves the site open.
bool IsSiteClosed() {
  CServerUse server;
  return server && server->IsSiteClosed() == 1;
}
std::wstring GetSiteClosedMessage() { return {}; }
std::wstring GetServerBanner() { return {}; }
// With no server the set stays as the caller passed it in, so the caller must fill it with usable
// values beforehand.
void CopyFTPCommandsSet(std::bitset<kFTPVerbCount>& commands) {
  if (CServerUse server; server) server->CopyFTPCommandsSet(commands);
}

int32_t SecurityMode() {
  CServerUse server;
  return server ? server->SECURITY_MODE : 0;
}

int32_t AuthType() {
  CServerUse server;
  return server ? server->AUTH_TYPE : 0;
}

bool LogClientActivity() {
  CServerUse server;
  return server && server->LOG_CLIENT_ACTIVITY != 0;
}

// The prefix is a strftime pattern, not finished text. The fallback gives the weekday and the
// time, for instance "Monday 14:05:09 -".
std::wstring ClientLogDatePrefix() {
  CServerUse server;
  if (!server) return L"%A %H:%M:%S -";
  return server->GetClientLogDatePrefix();
}

// The folder is looked up and tested on every call, so a changed setting or a removed folder shows
// at the next call and not after a restart.
std::wstring ClientLogFolder() {
  CServerUse server;
  if (!server) return platform::sysinfo::ProgramFolder() + L"/ClientLogs";
  std::wstring folder = server->GetClientLogsFolder();
  // A client-log folder removed while the server runs gives way to the server-log folder.
  if (!CFTPLogger::FolderExists(folder)) {
    folder = server->GetProgramFolder() + L"Server Logs";
    platform::fs::MakeFolder(platform::text::ToUtf8(folder));
  }
  return folder;
}
void QueueStats(int32_t type, uint32_t sessionId, std::initializer_list<std::wstring> texts) {
  CRealTimeStatsRequest request(type, sessionId);
  // A new client's three texts (profile, local and remote address) follow the first text.
  std::wstring* slots[] = {type == 7 ? &request.text2 : &request.text1, type == 7 ? &request.text3 : &request.text2,
                           type == 7 ? &request.text4 : &request.text3};
  // Texts fill the slots in order. Two texts of type 7 land in text2 and text3 and leave text1
  // alone; with another type they land in text1 and text2. Slots without a text keep their initial
  // value, and a fourth text is dropped.
  size_t i = 0;
  for (const std::wstring& t : texts)
    if (i < std::size(slots)) *slots[i++] = t;
  QueueRealTimeStats(std::move(request));
}

void QueueTransferStats(uint32_t sessionId, const std::array<int64_t, 6>& figures) {
  CRealTimeStatsRequest request(6, sessionId);
  request.numbers = figures;
  QueueRealTimeStats(std::move(request));
}

// The caller owns the returned object and gives it back through DeleteUser, which accepts null.
CFTPUser* NewUser(CFTPProtocol*) { return new CFTPUser(); }
void DeleteUser(CFTPUser* user) { delete user; }
// Unlike the address checks, this one refuses when there is no server: false, with the reason in
// the comment. On the normal path the server works directly on the caller's user object.
bool GetUser(const std::wstring& name, const std::wstring& password, const CSocketAddress& address, CFTPUser* user,
             std::wstring& comment) {
  CServerUse server;
  if (!server || !user) {
    comment = L"Login is incorrect";
    return false;
  }
  return server->GetUser(name, password, address, *user, comment);
}
std::wstring UnknownAccountRefusal(const std::wstring& name, const std::wstring& password,
                                   const CSocketAddress& remote) {
  CServerUse server;
  return server ? server->UnknownAccountRefusal(name, password, remote) : std::wstring(L"Login is incorrect");
}
// Call this while the session still has its user and its logged-in state: that state decides
// between booking a full logout and merely releasing the login. Without a user there is nothing to
// give back.
void RecordUserLogout(CFTPProtocol& session) {
  CServerUse server;
  CFTPUser* user = session.GetUser();
  if (!server || !user) return;
  // A login refused after the decision gives back its counts and books nothing.
  if (!session.IsLoggedIn()) {
    server->ReleaseLogin(*user, session.GetRemoteAddress());
    return;
  }
  // The record copies the session's counters but holds the user as a pointer, so the user object
  // must live as long as the record is in use.
  CLogoutRecord record;
  record.address = session.GetRemoteAddress();
  record.user = user;
  record.kbUploaded = session.m_nKBUploaded;
  record.kbDownloaded = session.m_nKBDownloaded;
  record.filesUploaded = session.m_nFilesUploaded;
  record.filesDownloaded = session.m_nFilesDownloaded;
  record.maxDownloadRate = session.m_nMaxDownloadRate;
  record.maxUploadRate = session.m_nMaxUploadRate;
  record.loginTime = user->LAST_LOGIN_DATE;
  record.sessionID = std::to_wstring(session.GetSessionID());
  server->RecordUserLogout(std::move(record));
}
// Finds an account's connection rules by name alone, with no user object needed. False covers an
// empty name, no connection, an unknown account and a database error alike; use the rules only
// after true, as an error midway can leave them partly filled.
bool LookupLoginRules(const std::wstring& name, LoginRules& rules) {
  if (name.empty()) return false;
  try {
    CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
    ConnectionRef connection = cache ? cache->GetConnectionPtr() : nullptr;
    if (!connection) return false;
    // The name is bound to the placeholder, so a quote in it stays part of the name. The inner
    // join yields no row for an account whose settings row is missing, which then counts as
    // unknown.
    platform::db::Recordset rs = account_queries::Query(
        *connection,
        L"SELECT SETTINGS.FORCE_SSL_LOGIN AS FORCE_SSL_LOGIN, SETTINGS.ENABLE_CUSTOM_LISTEN AS ENABLE_CUSTOM_LISTEN, "
        L"SETTINGS.LISTEN_PORT AS LISTEN_PORT, SETTINGS.LISTEN_ADDRESS AS LISTEN_ADDRESS "
        L"FROM ACCOUNTS INNER JOIN SETTINGS ON ACCOUNTS.SETTINGS_ID = SETTINGS.ID WHERE ACCOUNTS.NAME = ?",
        {platform::com::Variant(name.c_str())});
    if (rs.IsEOF()) return false;
    // A column that is not found reads as 0, which turns the two flags below off.
    auto number = [&](const wchar_t* column) {
      const platform::com::Variant* v = account_queries::Column(rs, column);
      return v ? v->ToInt32() : 0;
    };
    rules.forceSecureLogin = number(L"FORCE_SSL_LOGIN") != 0;
    rules.customListener = number(L"ENABLE_CUSTOM_LISTEN") != 0;
    rules.listenPort = number(L"LISTEN_PORT");
    const platform::com::Variant* address = account_queries::Column(rs, L"LISTEN_ADDRESS");
    rules.listenAddress = address ? address->ToString() : std::wstring();
    return true;
  } catch (const std::exception&) {
    // The login decision reports what is wrong with the database.
    return false;
  }
}

// Gives the same four rules as LookupLoginRules, but from a user already loaded, without a query.
// A null user gets the defaults of LoginRules.
LoginRules LoginRulesOf(CFTPUser* user) {
  LoginRules rules;
  if (!user) return rules;
  rules.forceSecureLogin = user->FORCE_SSL_LOGIN != 0;
  rules.customListener = user->ENABLE_CUSTOM_LISTEN != 0;
  rules.listenPort = user->LISTEN_PORT;
  rules.listenAddress = user->GetListenAddress();
  return rules;
}

// -1 stands for no usable id: either there is no user, or the id cannot be read as a number. No
// exception reaches the caller.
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
// Transfers fail to count just when a user has ENABLE_ALLOW_IDLING 0 and IDLE_TYPE 1. With
// IDLE_TYPE 2, or with no user yet, they count.
bool DataCountsAsActivity(CFTPUser* user) { return !user || user->ENABLE_ALLOW_IDLING != 0 || user->IDLE_TYPE != 1; }
bool HasLoginWindow(CFTPUser* user) { return user && user->USE_LOGIN_RESTRICTIONS != 0; }
// The grid is indexed by weekday, Sunday being 0, then by hour: Tuesday 14:30 reads cell [2][14],
// and the minutes play no part.
bool LoginWindowAllows(CFTPUser* user, const std::tm& now) {
  if (!user || user->USE_LOGIN_RESTRICTIONS == 0) return true;
  // A time outside the grid must not be used as an index; it is treated as allowed.
  if (now.tm_wday < 0 || now.tm_wday > 6 || now.tm_hour < 0 || now.tm_hour > 23) return true;
  return user->m_loginTimeGrid[now.tm_wday][now.tm_hour] != 0;
}
std::wstring LoginMessageFile(CFTPUser* user) {
  return user && user->ENABLE_LOGIN_MESSAGE != 0 ? user->GetLoginFile() : std::wstring();
}
// Carries over to the user what the client chose on the session, the MLST facts and UTF-8, so it
// must run once the user is attached.
void PrepareLoggedInUser(CFTPProtocol& session) {
  CFTPUser* user = session.GetUser();
  if (!user) return;
  CMLSTFactMap facts;
  // The two maps differ in type, so the facts are copied one by one with the index converted to
  // int.
  for (const auto& [index, selected] : session.m_mapMLSTFacts) facts[static_cast<int>(index)] = selected;
  user->SetMLSTFacts(facts);
  user->SetUseUTF8(session.m_bUTF8);
  // Disk usage is worked out only for an enabled quota of type 0; other accounts skip that work at
  // login.
  if (user->ENABLE_QUOTA != 0 && user->QUOTA_TYPE == 0) user->CalculateDiskUsage();
}

}  // namespace halyard::session_services
