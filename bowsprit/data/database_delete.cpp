#include "bowsprit/data/database_delete.h"

#include <cstdint>
#include <vector>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// Domains is a table of databases made by an earlier release; a current database has none, and
// a delete from a missing table would fail the whole deletion.
bool HasTable(const db::Connection& c, const wchar_t* table) {
  db::Catalog catalog;
  catalog.SetActiveConnection(c);
  try {
    catalog.Tables().Item(table);
    return true;
  } catch (const ComError&) {
    return false;
  }
}

void DeleteSettingsRows(const db::Connection& c, const Variant& settingsID) {
  Run(c, L"DELETE FROM FileTypes WHERE SETTINGS_ID = ?", {settingsID});
  if (HasTable(c, L"Domains")) Run(c, L"DELETE FROM Domains WHERE SETTINGS_ID = ?", {settingsID});
}

Variant IDOf(const db::Recordset& rs, const wchar_t* column) { return Variant::I4(LongOf(rs.GetValue(column))); }

// The IDs an account or group row holds: its own and those of its SETTINGS, RATIOS and QUOTAS
// rows.
struct OwnerRowIDs {
  Variant own, settings, ratio, quota;
};

// Reads them from the one row the query finds by name; false when there is none.
bool ReadOwnerRowIDs(const db::Connection& c, const wchar_t* sql, const wchar_t* idColumn, const std::wstring& name,
                     OwnerRowIDs& out) {
  db::Recordset row = Query(c, sql, {Variant(name)});
  if (row.IsEOF()) {
    CloseQuietly(row);
    return false;
  }
  out.own = IDOf(row, idColumn);
  out.settings = IDOf(row, L"SETTINGS_ID");
  out.ratio = IDOf(row, L"RATIO_ID");
  out.quota = IDOf(row, L"QUOTA_ID");
  CloseQuietly(row);
  return true;
}

// The account's rows, on a connection whose transaction the caller holds. False when there is no
// such account.
bool DeleteAccountRows(db::Connection& c, const std::wstring& profileName) {
  OwnerRowIDs ids;
  if (!ReadOwnerRowIDs(c, L"SELECT ACCOUNT_ID, SETTINGS_ID, RATIO_ID, QUOTA_ID FROM ACCOUNTS WHERE PROFILE_NAME = ?",
                       L"ACCOUNT_ID", profileName, ids))
    return false;
  const Variant& accountID = ids.own;
  const Variant& settingsID = ids.settings;
  const Variant& ratioID = ids.ratio;
  const Variant& quotaID = ids.quota;

  db::Recordset membership = Query(c, L"SELECT ID FROM GROUPACCOUNT WHERE ACCOUNT_ID = ?", {accountID});
  const bool member = !membership.IsEOF();
  CloseQuietly(membership);

  Run(c, L"DELETE FROM ACCOUNTSCRIPTS WHERE ACCOUNT_ID = ?", {accountID});
  Run(c, L"DELETE FROM BANLIST WHERE ACCOUNT_ID = ?", {accountID});
  Run(c, L"DELETE FROM AccountIPRules WHERE ACCOUNT_ID = ?", {accountID});
  Run(c, L"DELETE FROM AccountFoldersMT WHERE ACCOUNT_ID = ?", {accountID});
  Run(c, L"DELETE FROM RATIOS WHERE ID = ?", {ratioID});
  Run(c, L"DELETE FROM QUOTAS WHERE ID = ?", {quotaID});
  Run(c, L"DELETE FROM FOLDERS WHERE ACCOUNT_ID = ?", {accountID});
  Run(c, L"DELETE FROM ACCOUNTS WHERE ACCOUNT_ID = ?", {accountID});
  if (member) {
    // The SETTINGS row is the group's: it stays with it.
    Run(c, L"DELETE FROM GROUPACCOUNT WHERE ACCOUNT_ID = ?", {accountID});
  } else {
    DeleteSettingsRows(c, settingsID);
    Run(c, L"DELETE FROM SETTINGS WHERE ID = ?", {settingsID});
  }
  return true;
}

// The group's rows and, when deleteAccounts is true, its members'; on a connection whose
// transaction the caller holds. False when there is no such group or it has members to keep.
bool DeleteGroupRows(db::Connection& c, const std::wstring& groupName, bool deleteAccounts) {
  OwnerRowIDs ids;
  if (!ReadOwnerRowIDs(c, L"SELECT ID, SETTINGS_ID, RATIO_ID, QUOTA_ID FROM GROUPS WHERE NAME = ?", L"ID", groupName,
                       ids))
    return false;
  const Variant& groupID = ids.own;
  const Variant& settingsID = ids.settings;
  const Variant& ratioID = ids.ratio;
  const Variant& quotaID = ids.quota;

  std::vector<std::wstring> members;
  bool hasMembers = false;
  db::Recordset rows = Query(c,
                             L"SELECT ACCOUNTS.PROFILE_NAME AS PROFILE_NAME FROM GROUPACCOUNT LEFT JOIN ACCOUNTS "
                             L"ON ACCOUNTS.ID = GROUPACCOUNT.ACCOUNT_ID WHERE GROUPACCOUNT.GROUP_ID = ? "
                             L"ORDER BY GROUPACCOUNT.ID",
                             {groupID});
  for (; !rows.IsEOF(); rows.MoveNext()) {
    hasMembers = true;
    const Variant& profile = rows.GetValue(L"PROFILE_NAME");
    if (!profile.IsNullOrEmpty()) members.push_back(TextOf(profile));
  }
  CloseQuietly(rows);
  if (hasMembers && !deleteAccounts) return false;
  // A member that cannot be deleted keeps the whole group: no member is left without it.
  for (const std::wstring& profile : members)
    if (!DeleteAccountRows(c, profile)) throw ComError(com::E_FAIL, L"Bowsprit", L"A member could not be deleted.");
  // Membership rows whose account was already gone go with the group too.
  Run(c, L"DELETE FROM GROUPACCOUNT WHERE GROUP_ID = ?", {groupID});
  DeleteSettingsRows(c, settingsID);
  Run(c, L"DELETE FROM GroupIPRules WHERE GROUP_ID = ?", {groupID});
  Run(c, L"DELETE FROM GROUPSCRIPTS WHERE GROUP_ID = ?", {groupID});
  Run(c, L"DELETE FROM GroupFoldersMT WHERE ACCOUNT_ID = ?", {groupID});
  Run(c, L"DELETE FROM RATIOS WHERE ID = ?", {ratioID});
  Run(c, L"DELETE FROM QUOTAS WHERE ID = ?", {quotaID});
  Run(c, L"DELETE FROM SETTINGS WHERE ID = ?", {settingsID});
  Run(c, L"DELETE FROM GROUPFOLDERS WHERE GROUP_ID = ?", {groupID});
  Run(c, L"DELETE FROM GROUPS WHERE ID = ?", {groupID});
  return true;
}

void CloseConnection(db::Connection& c) {
  try {
    if (c.IsOpen()) c.Close();
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

}  // namespace

bool DeleteDatabaseAccount(const std::wstring& profileName) {
  db::Connection c;
  bool deleted = false;
  try {
    c = OpenDatabaseConnection(GetConnectionString());
    CTransactionScope transaction(c);
    if (DeleteAccountRows(c, profileName)) {
      transaction.Commit();
      deleted = true;
    }
  } catch (const ComError& e) {
    ReportComError(e);
  }
  CloseConnection(c);
  return deleted;
}

bool DeleteDatabaseGroup(const std::wstring& groupName, bool deleteAccounts) {
  db::Connection c;
  bool deleted = false;
  try {
    c = OpenDatabaseConnection(GetConnectionString());
    CTransactionScope transaction(c);
    if (DeleteGroupRows(c, groupName, deleteAccounts)) {
      transaction.Commit();
      deleted = true;
    }
  } catch (const ComError& e) {
    ReportComError(e);
  }
  CloseConnection(c);
  return deleted;
}

}  // namespace bowsprit
