// The login decision: whether a control session may log in with the name and password it sent.
//
// The checks run in a fixed order (group, account state, expiry, retry rule, address rules,
// account bans, authentication, home folder, server and account limits). Every check that reads
// the database, the resolver or the operating system runs without the login lock; the lock
// (which also guards the account cache) is held only to look up the cache and, at the end, for
// the limit checks together with the recording of the login, so that two logins cannot both take
// the last place of an account.
#include <memory>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/login_manager.h"
#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

using platform::com::Variant;

const wchar_t* const kNoConnection = L"Connection to database could not be established. See server logs for details";
const wchar_t* const kLookupFailed = L"Login failed. Contact the system administrator to review the event logs";
const wchar_t* const kLoadFailed =
    L"Error occurred while loading the user account. Check the server logs for more information";
const wchar_t* const kDatabaseException = L"Database Exception occurred. See server log files for more information";

bool IsTrue(const Variant& v) { return !v.IsNullOrEmpty() && v.ToBool(); }

}  // namespace

std::wstring CFTPServer::GetPamService() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  return m_Config.pamService;
}

CLoginManager* CFTPServer::GetLoginManager() {
  std::lock_guard<std::mutex> guard(m_LoginManagerLock);
  if (!m_pLoginManager && !m_bLoginManagerReleased) m_pLoginManager = new CLoginManager();
  return m_pLoginManager;
}

void CFTPServer::ReleaseLoginManager() {
  CLoginManager* manager = nullptr;
  {
    std::lock_guard<std::mutex> guard(m_LoginManagerLock);
    manager = m_pLoginManager;
    m_pLoginManager = nullptr;
    m_bLoginManagerReleased = true;
  }
  if (manager) manager->QueueForCleanup();
}

void CFTPServer::ClearAccountCache() {
  CLockResource lock(m_AccountCacheLock);
  m_AccountCache.clear();
}

void CFTPServer::ReleaseLogin(const CFTPUser& user, const CSocketAddress& address) {
  m_LoginCounts.Remove(&user);
  if (!user.HasAccountID()) return;
  CLockResource lock(m_AccountCacheLock);
  if (CLoginManager* logins = GetLoginManager()) logins->RemoveLogin(user, address.DottedDecimal());
  DecrementTrackerLogins(address);
}

std::wstring CFTPServer::RefusalText(const wchar_t* key, const std::wstring& fallback, const std::wstring& name,
                                     const std::wstring& password, const CSocketAddress& address) {
  std::wstring text = ExpandMessageVariables(key, name, password, address);
  return text.empty() ? fallback : text;
}

bool CFTPServer::IsServerFull(const CFTPUserData& account) {
  // Only sessions that have logged in count, this one with them: connections that never log in
  // cannot lock the users out (they are limited per address at their admission).
  return USE_SERVER_MAX && !account.ENABLE_BYPASS_SERVER_MAX && GetLoggedInSessionCount() + 1 > SERVER_MAX_USERS;
}

bool CFTPServer::CommitLogin(const std::wstring& name, const std::wstring& password, const CSocketAddress& address,
                             CFTPUser& candidate, CFTPUser& sessionUser, const Variant* groupID, int32_t groupMaxLogins,
                             bool keepCached, std::wstring& error) {
  const std::wstring dotted = address.DottedDecimal();
  CLockResource lock(m_AccountCacheLock);
  if (groupID && GetLoginCount(*groupID, true) >= groupMaxLogins) {
    error = RefusalText(L"AccountFull", L"The group this account belongs in is full", name, password, address);
    return false;
  }
  if (IsServerFull(candidate)) {
    error = RefusalText(L"ServerFull", L"Server is full", name, password, address);
    return false;
  }
  if (GetLoginCount(candidate.GetAccountID(), false) >= candidate.MAX_LOGINS) {
    error = RefusalText(L"AccountFull",
                        platform::text::Format(L"Account \"%s\" is full", candidate.GetAccountName().c_str()), name,
                        password, address);
    return false;
  }
  CLoginManager* logins = GetLoginManager();
  if (candidate.ENABLE_MULTI_LOGIN && logins && logins->GetLoginCount(candidate, dotted) >= candidate.MAX_MULTI_LOGIN) {
    error = RefusalText(L"MaximumLogins", L"Maximum logins exceeded", name, password, address);
    return false;
  }
  CheckLoginFailures(address, true);
  if (logins) logins->AddLogin(candidate, dotted);
  sessionUser = candidate;
  // Counted before the lock is left: the next login's limit checks see this one.
  const Variant group = sessionUser.IsInGroup() ? sessionUser.GetGroupID() : Variant();
  m_LoginCounts.Add(&sessionUser, sessionUser.GetAccountID(), sessionUser.IsInGroup() ? &group : nullptr);
  if (!keepCached) m_AccountCache.erase(CAccountKey::Of(candidate.GetAccountID()));
  return true;
}

bool CFTPServer::GetUser(const std::wstring& name, const std::wstring& password, const CSocketAddress& address,
                         CFTPUser& sessionUser, std::wstring& error) {
  auto connection = ThreadConnection();
  if (!connection) {
    error = kNoConnection;
    return false;
  }
  const std::wstring dotted = address.DottedDecimal();
  try {
    // The account by its name (operating-system profiles are tried only when none matches).
    CCommandParameterMap byName;
    byName[0] = TextParameter(L"accountname", name);
    auto accounts = ExecuteParameterizedCommand(
        connection, L"SELECT ID,SETTINGS_ID,NAME FROM ACCOUNTS WHERE NAME = ? AND ACCOUNT_TYPE<>2", byName,
        L"CFTPServer::GetUser");
    if (!accounts || !accounts->IsOpen()) {
      error = kLookupFailed;
      return false;
    }
    if (accounts->IsEOF()) {
      accounts->Close();
      if (ScanAutoOSAuthentication(*connection, name, password, address, sessionUser, error)) return true;
      if (error.empty()) error = RefusalText(L"AccountNotFound", L"Login is incorrect", name, password, address);
      return false;
    }
    const Variant id = accounts->GetValue(L"ID");
    const Variant settingsID = accounts->GetValue(L"SETTINGS_ID");
    accounts->Close();

    // The group's state.
    Variant groupID;
    int32_t groupMaxLogins = 0;
    bool groupLimited = false;
    {
      CCommandParameterMap byAccount;
      byAccount[0] = CCommandParameter{L"accountid", id, platform::db::adInteger, 4};
      auto group = ExecuteParameterizedCommand(
          connection,
          L"SELECT GROUPACCOUNT.GROUP_ID, GROUPS.DISABLE_GROUP, GROUPS.DISABLED_REASON, GROUPS.MAX_USERS_TYPE "
          L"FROM GROUPACCOUNT INNER JOIN GROUPS ON GROUPACCOUNT.GROUP_ID = GROUPS.ID WHERE GROUPACCOUNT.ACCOUNT_ID = ?",
          byAccount, L"CFTPServer::GetUser");
      if (group && group->IsOpen() && !group->IsEOF()) {
        if (IsTrue(group->GetValue(L"DISABLE_GROUP"))) {
          const Variant& reason = group->GetValue(L"DISABLED_REASON");
          error = reason.IsNullOrEmpty() || reason.ToString().empty() ? std::wstring(L"Group is disabled")
                                                                      : reason.ToString();
          return false;
        }
        const Variant& type = group->GetValue(L"MAX_USERS_TYPE");
        if (!type.IsNullOrEmpty() && type.ToInt32() == 1) {
          groupID = group->GetValue(L"GROUP_ID");
          CCommandParameterMap bySettings;
          bySettings[0] = CCommandParameter{L"settingsid", settingsID, platform::db::adInteger, 4};
          auto settings = ExecuteParameterizedCommand(connection, L"SELECT MAX_LOGINS FROM SETTINGS WHERE ID = ?",
                                                      bySettings, L"CFTPServer::GetUser");
          if (settings && settings->IsOpen() && !settings->IsEOF() &&
              !settings->GetValue(L"MAX_LOGINS").IsNullOrEmpty()) {
            groupMaxLogins = settings->GetValue(L"MAX_LOGINS").ToInt32();
            groupLimited = true;
          }
        }
      }
    }
    if (groupLimited) {
      CLockResource lock(m_AccountCacheLock);
      if (GetLoginCount(groupID, true) >= groupMaxLogins) {
        error = RefusalText(L"AccountFull", L"The group this account belongs in is full", name, password, address);
        return false;
      }
    }

    // The account object: from the cache, or loaded (outside the lock) and cached. The checks
    // below work on a copy, so that a logout updating the cached totals and another login of the
    // same account never meet them.
    // Without caching every login loads the account afresh and nothing is kept.
    const CAccountKey key = CAccountKey::Of(id);
    const bool caching = ENABLE_DBASE_CACHING != 0;
    CFTPUser candidate;
    bool cached = false;
    if (caching) {
      CLockResource lock(m_AccountCacheLock);
      auto it = m_AccountCache.find(key);
      if (it != m_AccountCache.end()) {
        candidate = *it->second;
        cached = true;
      }
    }
    if (!cached) {
      auto loaded = std::make_shared<CFTPUser>();
      if (!loaded->LoadDatabaseUser(*connection, id, &m_NetConnections)) {
        error = kLoadFailed;
        return false;
      }
      if (caching) {
        CLockResource lock(m_AccountCacheLock);
        auto it = m_AccountCache.emplace(key, loaded).first;  // a concurrent load of the same account may have won
        candidate = *it->second;
      } else {
        candidate = *loaded;
      }
    }
    // A refusal for a reason the account's row may change (enabled, expiry, password) drops the
    // cached copy, so that the administrator's change decides the next login.
    auto forget = [&] {
      if (!caching) return;
      CLockResource lock(m_AccountCacheLock);
      m_AccountCache.erase(key);
    };

    if (!candidate.ACCOUNT_ENABLED) {
      error = candidate.GetDisabledReason();
      if (error.empty()) error = RefusalText(L"AccountDisabled", L"Account Disabled", name, password, address);
      forget();
      return false;
    }
    if (candidate.IsAccountExpired()) {
      // The account stays in the database; only its cached copy goes.
      error = RefusalText(L"AccountExpired", L"This account has expired.", name, password, address);
      forget();
      return false;
    }
    if (CLoginManager* logins = GetLoginManager()) logins->CheckRetryBan(candidate, dotted);
    if (candidate.IsRestrictedAddress(address)) {
      error =
          RefusalText(L"DomainRestricted", L"Your domain or IP not allowed for this account", name, password, address);
      return false;
    }
    if (IsBannedForAccount(candidate, id, dotted)) {
      error = RefusalText(L"UserIPBanned", platform::text::Format(L"User IP \"%s\" is banned", dotted.c_str()), name,
                          password, address);
      return false;
    }
    std::wstring authText;
    if (!candidate.Authenticate(name, password, authText)) {
      CheckLoginFailures(address, false);
      error =
          authText.empty() ? RefusalText(L"InvalidPassword", L"Login is incorrect", name, password, address) : authText;
      forget();
      return false;
    }
    if (VALIDATE_HOME_FOLDER) {
      CFTPUser fresh;
      if (!fresh.AccountFolderExists(*connection, id)) {
        error = RefusalText(L"InvalidHomeFolder", L"Home Folder does not exist. Please contact the administrator", name,
                            password, address);
        return false;
      }
    }
    const bool keepCached = ENABLE_DBASE_CACHING && !candidate.OS_AUTHENTICATION;
    return CommitLogin(name, password, address, candidate, sessionUser, groupLimited ? &groupID : nullptr,
                       groupMaxLogins, keepCached, error);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::GetUser", true);
    error = kDatabaseException;
    return false;
  } catch (const std::exception& e) {
    // Anything else that a load or a check throws refuses this login only.
    WriteCatchLine(L"CFTPServer::GetUser", L"3B7E2C91", WhatText(e));
    error = kDatabaseException;
    return false;
  }
}

bool CFTPServer::ScanAutoOSAuthentication(platform::db::Connection& connection, const std::wstring& name,
                                          const std::wstring& password, const CSocketAddress& address,
                                          CFTPUser& sessionUser, std::wstring& error) {
  const std::wstring dotted = address.DottedDecimal();
  try {
    std::vector<Variant> ids;
    {
      platform::db::Recordset rows = connection.Execute(L"SELECT ID FROM ACCOUNTS WHERE ACCOUNT_TYPE=2");
      for (; rows.IsOpen() && !rows.IsEOF(); rows.MoveNext()) ids.push_back(rows.GetValue(L"ID"));
    }
    if (ids.empty()) {
      CheckLoginFailures(address, false);
      return false;
    }
    for (const Variant& id : ids) {
      CFTPUser profile;
      if (!profile.LoadDatabaseUser(connection, id, nullptr)) continue;
      if (!profile.ACCOUNT_ENABLED || profile.IsAccountExpired()) continue;
      if (!profile.Authenticate(name, password, error)) {
        CheckLoginFailures(address, false);
        continue;
      }
      if (CLoginManager* logins = GetLoginManager()) logins->CheckRetryBan(profile, dotted);
      if (profile.IsRestrictedAddress(address)) {
        error = RefusalText(L"DomainRestricted", L"Your domain or IP not allowed for this account", name, password,
                            address);
        return false;
      }
      if (IsBannedForAccount(profile, id, dotted)) {
        error = RefusalText(L"UserIPBanned", platform::text::Format(L"User IP \"%s\" is banned", dotted.c_str()), name,
                            password, address);
        return false;
      }
      // Profiles never enter the account cache.
      return CommitLogin(name, password, address, profile, sessionUser, nullptr, 0, false, error);
    }
    return false;
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::ScanAutoOSAuthentication", true);
    error = kDatabaseException;
    return false;
  } catch (const std::exception& e) {
    WriteCatchLine(L"CFTPServer::ScanAutoOSAuthentication", L"5D0A8F46", WhatText(e));
    error = kDatabaseException;
    return false;
  }
}

}  // namespace halyard
