/*
 * Adds, deletes and changes user accounts directly in the accounts database, and reads the SITE
 * rights of users and groups. Each operation works on the connection from ThreadConnection and
 * sends its values as bound parameters through Select and Change. A missing connection or a
 * database error ends in false, and the error is recorded. Adding and deleting run in a
 * transaction, because they may touch several rows that must change together. The changing methods
 * call RefreshAccounts after their database work, so a running server hears of the new state.
 */
#include "halyard/server/account_admin.h"

#include <filesystem>
#include <system_error>
#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/ftp_user_data.h"
#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"
#include "halyard/server/ftp_server.h"
#include "keelson/accounts/account_rows.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

namespace halyard {

namespace db = platform::db;
namespace fs = std::filesystem;
using platform::com::Variant;

namespace {

constinit CSingleton<CAccountsManager> g_slot;

// Numbers the parameters from 0 in list order, which must be the order of the question marks in
// the statement. SetUserPassword, for example, gets 0 for PASSWORD, 1 for PASSWORD_FORMAT and 2
// for NAME.
CCommandParameterMap Params(std::initializer_list<CCommandParameter> list) {
  CCommandParameterMap map;
  int32_t i = 0;
  for (const CCommandParameter& p : list) map[i++] = p;
  return map;
}

CCommandParameter IdParameter(const Variant& id) { return IntParameter(L"ID", id.ToInt32()); }

// Runs a changing statement; answers the rows it changed. Throws the database error, so that a
// caller inside a transaction can roll it back.
long Change(db::Connection& connection, const std::wstring& statement, const CCommandParameterMap& parameters) {
  // Starts at 0, so a statement that matches no row reads as "nothing changed", which callers turn
  // into false.
  long affected = 0;
  MakeParameterizedCommand(connection, statement, parameters)
      .Execute(&affected, db::adCmdText | db::adExecuteNoRecords);
  return affected;
}

db::Recordset Select(db::Connection& connection, const std::wstring& statement,
                     const CCommandParameterMap& parameters) {
  return MakeParameterizedCommand(connection, statement, parameters).Execute(nullptr, db::adCmdText);
}

void RefreshAccounts() {
  // The CServerUse lives until the end of the if statement and so spans the call. Without a server
  // there is nothing to refresh.
  if (CServerUse server; server) server->RefreshAccounts();
}

// The server's PASSWORD_FORMAT and the base folder of new home folders.
void ServerAccountSettings(int32_t& passwordFormat, std::wstring& homeBase) {
  // Both outputs are set before the server is looked for. With no server the base stays empty,
  // ConfineHomeFolder then refuses every folder, and AddUser fails early.
  passwordFormat = 0;
  homeBase.clear();
  CServerUse server;
  if (!server) return;
  passwordFormat = server->PASSWORD_FORMAT;
  homeBase = server->Config().accountHomeBase;
}

}  // namespace

CAccountsManager::Ref CAccountsManager::GetSingleton() {
  return g_slot.Get([] { return new CAccountsManager(); });
}

CAccountsManager::Ref CAccountsManager::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CAccountsManager(); });
}

void CAccountsManager::ReleaseSingleton() { g_slot.Detach(); }

std::wstring CAccountsManager::ConfineHomeFolder(const std::wstring& base, const std::wstring& home) {
  if (base.empty() || home.empty()) return {};
  std::error_code ec;
  // Both resolved, links included, so neither ".." nor a link leads out of the base.
  const fs::path root = fs::weakly_canonical(fs::path(platform::text::ToUtf8(base)), ec);
  if (ec) return {};
  fs::path wanted(platform::text::ToUtf8(home));
  // A relative home is taken from the base, not from the process's working directory. An absolute
  // one is kept and must pass the same test below.
  if (wanted.is_relative()) wanted = root / wanted;
  const fs::path resolved = fs::weakly_canonical(wanted, ec);
  if (ec) return {};
  const fs::path relative = resolved.lexically_relative(root);
  // The base itself holds every other home: not a home of its own.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return {};
  return platform::text::FromUtf8(resolved.string());
}

bool CAccountsManager::AddUser(std::wstring group, std::wstring name, std::wstring password, std::wstring home,
                               bool useGroupFolders) {
  static const std::wstring kTag = L"CAccountsManager::AddUser";
  int32_t passwordFormat = 0;
  std::wstring homeBase;
  ServerAccountSettings(passwordFormat, homeBase);
  const std::wstring folder = ConfineHomeFolder(homeBase, home);
  // An empty folder is ConfineHomeFolder's refusal, so a bad home stops here before the database
  // is touched.
  if (folder.empty() || name.empty()) return false;
  ConnectionRef connection = ThreadConnection();
  if (!connection) return false;
  try {
    db::Recordset groups =
        Select(*connection, L"SELECT ID FROM GROUPS WHERE NAME = ?", Params({TextParameter(L"NAME", group)}));
    if (groups.IsEOF()) return false;
    const Variant groupID = groups.GetValue(L"ID");
    groups.Close();
    // Account names must be unique, since the other methods find an account by its name alone.
    if (!Select(*connection, L"SELECT ID FROM ACCOUNTS WHERE NAME = ?", Params({TextParameter(L"NAME", name)})).IsEOF())
      return false;
    keelson::accounts::NewAccount account;
    account.name = account.profileName = name;
    account.homeFolder = folder;
    account.passwordFormat = passwordFormat;
    account.storedPassword = StoredPasswordForm(password, passwordFormat);
    // A digest that could not be made would lock the account out.
    if (account.storedPassword.empty() && !password.empty()) return false;
    account.folderProperties = useGroupFolders ? 2 : 1;
    account.created = platform::com::NowLocal();

    // The lookups and the password form come first, so a refused request returns with no
    // transaction open.
    connection->BeginTrans();
    try {
      // The member shares its group's settings, ratio and quota rows.
      const Variant accountID = keelson::accounts::CreateMemberAccount(
          *connection, groupID, keelson::accounts::MemberRows::SharedWithGroup, account);
      // This way out throws nothing, so the handler below does not run and the rollback has to be
      // done here.
      if (accountID.IsNullOrEmpty()) {
        connection->RollbackTrans();
        return false;
      }
      // Belongs to the same transaction as the creation: if this update fails, the new account's
      // rows go too.
      Change(*connection,
             L"UPDATE ACCOUNTS SET ACCOUNT_ENABLED = ?, RATIO_PROPERTIES = 1, QUOTA_PROPERTIES = 1, "
             L"IPRULES_PROPERTIES = 1 WHERE ID = ?",
             Params({BoolParameter(L"ACCOUNT_ENABLED", true), IdParameter(accountID)}));
      connection->CommitTrans();
    } catch (...) {
      // Undoes the work for any exception, then passes it on. The outer handler turns a ComError
      // into false; other types leave the method.
      connection->RollbackTrans();
      throw;
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, kTag, false);
    return false;
  }
  // Comes after the commit, so the server is told only once the account is really stored.
  RefreshAccounts();
  return true;
}

bool CAccountsManager::DelUser(std::wstring name) {
  static const std::wstring kTag = L"CAccountsManager::DelUser";
  bool deleted = false;
  ConnectionRef connection = ThreadConnection();
  if (connection) {
    try {
      db::Recordset account = Select(*connection, L"SELECT ACCOUNT_ID FROM ACCOUNTS WHERE NAME = ?",
                                     Params({TextParameter(L"NAME", name)}));
      if (!account.IsEOF()) {
        // The ID is copied out before Close, because the recordset's row cannot be read
        // afterwards.
        const Variant accountID = account.GetValue(L"ACCOUNT_ID");
        account.Close();
        connection->BeginTrans();
        try {
          // Only the rows the account owns: those it shares with its group stay.
          keelson::accounts::DeleteAccount(*connection, accountID);
          connection->CommitTrans();
        } catch (...) {
          connection->RollbackTrans();
          throw;
        }
        // Set only once the commit has returned, so a failure in the deletion or the commit
        // reports false.
        deleted = true;
      }
    } catch (const platform::com::ComError& e) {
      RecordComException(e, kTag, false);
      deleted = false;
    }
  }
  RefreshAccounts();
  return deleted;
}

bool CAccountsManager::SetUserPassword(std::wstring name, std::wstring password) {
  int32_t passwordFormat = 0;
  std::wstring homeBase;
  ServerAccountSettings(passwordFormat, homeBase);
  ConnectionRef connection = ThreadConnection();
  if (!connection) return false;
  long changed = 0;
  try {
    // The row takes the server's current format with its new password, so the two always agree.
    changed = Change(*connection, L"UPDATE ACCOUNTS SET [PASSWORD] = ?, PASSWORD_FORMAT = ? WHERE [NAME] = ?",
                     Params({TextParameter(L"PASSWORD", StoredPasswordForm(password, passwordFormat)),
                             IntParameter(L"PASSWORD_FORMAT", passwordFormat), TextParameter(L"NAME", name)}));
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CAccountsManager::SetUserPassword", false);
    return false;
  }
  RefreshAccounts();
  // No error is not enough for success: an unknown name updates 0 rows and gives false.
  return changed > 0;
}

// Touches only the enabled flag, so password, folders and rights survive a disable and later
// enable. An unknown name gives false.
bool CAccountsManager::EnableUserAccount(std::wstring name, bool enable) {
  ConnectionRef connection = ThreadConnection();
  if (!connection) return false;
  long changed = 0;
  try {
    changed = Change(*connection, L"UPDATE ACCOUNTS SET ACCOUNT_ENABLED = ? WHERE [NAME] = ?",
                     Params({BoolParameter(L"ACCOUNT_ENABLED", enable), TextParameter(L"NAME", name)}));
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CAccountsManager::EnableUserAccount", false);
    return false;
  }
  RefreshAccounts();
  return changed > 0;
}

namespace {

// The SITE rights of the settings row the statement selects (by one name), with the tag its
// failure is recorded under; false when it selects nothing.
bool ReadSiteRights(const std::wstring& statement, const std::wstring& name, const wchar_t* tag, int32_t& adminFlags,
                    int32_t& serverFlags) {
  // Cleared first, so a missing connection or row leaves no rights from an earlier call. The flags
  // are meaningful only when the result is true.
  adminFlags = serverFlags = 0;
  ConnectionRef connection = ThreadConnection();
  if (!connection) return false;
  try {
    db::Recordset rs = Select(*connection, statement, Params({TextParameter(L"NAME", name)}));
    if (rs.IsEOF()) return false;
    db::FieldCollection fields = rs.Fields();
    for (const auto& right : kSiteCommandColumns) {
      // The statements select SETTINGS.*, so a column this database lacks is skipped and its right
      // counts as not granted.
      if (!fields.Contains(right.column)) continue;
      const Variant& v = fields.Item(right.column).Value();
      // A null value also means not granted. Otherwise the right's bit joins one of the two masks,
      // chosen by its admin mark.
      if (v.IsNullOrEmpty() || !v.ToBool()) continue;
      (right.admin ? adminFlags : serverFlags) |= right.bit;
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, tag, false);
    return false;
  }
  return true;
}

}  // namespace

// The inner join needs a settings row: an account whose SETTINGS_ID matches none gives false, like
// an unknown name.
bool CAccountsManager::GetSiteRights(std::wstring name, int32_t& adminFlags, int32_t& serverFlags) {
  return ReadSiteRights(
      L"SELECT SETTINGS.* FROM ACCOUNTS INNER JOIN SETTINGS ON ACCOUNTS.SETTINGS_ID = SETTINGS.ID "
      L"WHERE ACCOUNTS.[NAME] = ?",
      name, L"CAccountsManager::GetSiteRights", adminFlags, serverFlags);
}

// Reads the group's own settings row. A member that shares this row gets the same flags from
// GetSiteRights.
bool CAccountsManager::GetGroupSiteRights(std::wstring group, int32_t& adminFlags, int32_t& serverFlags) {
  return ReadSiteRights(
      L"SELECT SETTINGS.* FROM GROUPS INNER JOIN SETTINGS ON GROUPS.SETTINGS_ID = SETTINGS.ID "
      L"WHERE GROUPS.[NAME] = ?",
      group, L"CAccountsManager::GetGroupSiteRights", adminFlags, serverFlags);
}

}  // namespace halyard
