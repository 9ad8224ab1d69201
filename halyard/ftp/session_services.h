#pragma once
// What a control session asks of the server object and of the accounts layer, in one place: the
// session list and connection counter, the admission checks, the settings the session reads,
// the login decision, the logout record and the statistics feed, and the account values of the
// session user that the time-outs and the login rules read.
#include <array>
#include <bitset>
#include <cstdint>
#include <ctime>
#include <initializer_list>
#include <string>

#include "halyard/ftp/ftp_protocol.h"
#include "keelson/runtime/net/socket_address.h"

namespace halyard::session_services {

// Server.
void AddSession(CFTPProtocol* session);
// Makes every administrator that watches all sessions a watcher of a session just created.
void AddSessionWatchers(CFTPProtocol* session);
void RemoveSession(CFTPProtocol* session);
void ConnectionOpened();
void ConnectionClosed();
bool IsRestrictedIP(const CSocketAddress& remote);
void CheckConnectionFlood(const CSocketAddress& remote);
// The check an accepted connection meets before a session is built for it (a temporary ban):
// true when the connection is to be closed unanswered.
bool RefuseAtAccept(const CSocketAddress& remote);
bool IsBannedAddress(const CSocketAddress& remote);
bool IsTemporarilyBannedAddress(const CSocketAddress& remote);
bool IsSiteClosed();
bool AdmitBeforeLogin(CFTPProtocol* session, const CSocketAddress& remote);
std::wstring GetSiteClosedMessage();
std::wstring GetServerBanner();
void CopyFTPCommandsSet(std::bitset<kFTPVerbCount>& commands);
int32_t SecurityMode();
// AUTH_TYPE: which mechanism names AUTH accepts (0 both families, 1 SSL and TLS-P, 2 TLS and TLS-C).
int32_t AuthType();
bool LogClientActivity();
std::wstring ClientLogDatePrefix();
std::wstring ClientLogFolder();
// A request to the real-time statistics feed (type, session id, texts); dropped when there is
// no feed.
void QueueStats(int32_t type, uint32_t sessionId, std::initializer_list<std::wstring> texts);
// The session's transfer figures for the feed: KB downloaded, KB uploaded, files downloaded,
// files uploaded, highest download and upload rate.
void QueueTransferStats(uint32_t sessionId, const std::array<int64_t, 6>& figures);
// Settings and server calls of the command handlers: MODE_Z_SUPPORT, CACHE_CLIENT_DATA, the
// config.xml switch LIMITUTF8, the reverse-DNS cache, and the account ban of an operator.
bool ModeZSupport();
bool CacheClientData();
bool LimitUTF8();
std::wstring ResolveHostName(const std::wstring& dottedAddress);
void AddBannedAddress(CFTPUser* user, const CSocketAddress& remote);

// Accounts.
CFTPUser* NewUser(CFTPProtocol* session);
void DeleteUser(CFTPUser* user);
bool GetUser(const std::wstring& name, const std::wstring& password, const CSocketAddress& remote, CFTPUser* user,
             std::wstring& comment);
void RecordUserLogout(CFTPProtocol& session);
// The refusal that a name with no account of its own gets for a wrong password.
std::wstring UnknownAccountRefusal(const std::wstring& name, const std::wstring& password,
                                   const CSocketAddress& remote);

// The account rules that decide where an account may log in; read before its password is
// checked. False when the account is not known (the login decision then refuses it).
struct LoginRules {
  bool forceSecureLogin = false;
  bool customListener = false;
  int32_t listenPort = 0;
  std::wstring listenAddress;
};
bool LookupLoginRules(const std::wstring& name, LoginRules& rules);
// The same rules of a loaded account (an operating-system account is known only after the
// decision).
LoginRules LoginRulesOf(CFTPUser* user);

// Values of the loaded session user.
int32_t AccountID(CFTPUser* user);
std::wstring ProfileName(CFTPUser* user);
int32_t IdleTimeout(CFTPUser* user);  // seconds
// Whether received data counts as activity (false for an account whose idling is not allowed and
// whose idle type counts only transfers).
bool DataCountsAsActivity(CFTPUser* user);
// Whether the account may be logged in at that local time (true without a login-time rule).
bool LoginWindowAllows(CFTPUser* user, const std::tm& now);
// Whether the account's logins are limited to hours of the week at all.
bool HasLoginWindow(CFTPUser* user);
// The login message file, when the account shows one (empty otherwise).
std::wstring LoginMessageFile(CFTPUser* user);
// Steps of a successful login that belong to the user: the MLST facts of the session and, for
// disk quotas, the disk usage.
void PrepareLoggedInUser(CFTPProtocol& session);

}  // namespace halyard::session_services
