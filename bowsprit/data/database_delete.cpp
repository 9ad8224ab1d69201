#include "bowsprit/data/database_delete.h"

#include <cstdint>
#include <vector>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/statements.h"
#include "keelson/accounts/account_rows.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// The ID in the first column of the one row the query finds by name; empty when there is none.
Variant FindID(const db::Connection& c, const wchar_t* sql, const std::wstring& name) {
  db::Recordset row = Query(c, sql, {Variant(name)});
  Variant id;
  if (!row.IsEOF()) id = Variant::I4(LongOf(row.Fields().Item(0).Value()));
  CloseQuietly(row);
  return id;
}

// The account's rows, on a connection whose transaction the caller holds. False when there is no
// such account.
bool DeleteAccountRows(db::Connection& c, const std::wstring& profileName) {
  const Variant accountID = FindID(c, L"SELECT ACCOUNT_ID FROM ACCOUNTS WHERE PROFILE_NAME = ?", profileName);
  return !accountID.IsNullOrEmpty() && keelson::accounts::DeleteAccount(c, accountID);
}

// The group's rows and, when deleteAccounts is true, its members'; on a connection whose
// transaction the caller holds. False when there is no such group or it has members to keep.
bool DeleteGroupRows(db::Connection& c, const std::wstring& groupName, bool deleteAccounts) {
  const Variant groupID = FindID(c, L"SELECT ID FROM GROUPS WHERE NAME = ?", groupName);
  return !groupID.IsNullOrEmpty() &&
         keelson::accounts::DeleteGroup(c, groupID, deleteAccounts) == keelson::accounts::GroupDelete::Deleted;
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
