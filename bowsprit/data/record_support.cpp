/*
 * Helpers for loading and saving owner records: opening the configured database, reading a new
 * row's ID, checking that a row exists, and writing the login grid and script links. The two
 * writers compare with what was loaded and touch only what changed here. Errors from statements
 * pass to the caller, whose transaction they are meant to end.
 */
#include "bowsprit/data/record_support.h"

#include <filesystem>
#include <system_error>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/statements.h"
#include "platform/text/case.h"
#include "platform/text/text.h"

namespace bowsprit {

namespace db = platform::db;
namespace com = platform::com;

bool OpenConfiguredConnection(const std::wstring& connectionString, db::Connection& out, bool emptyIsConfigured) {
  const std::wstring configured = GetConnectionString();
  // An empty string is decided by the flag alone; any other must equal the configured string
  // exactly, letter case included.
  if (connectionString.empty() ? !emptyIsConfigured : connectionString != configured) return false;
  out = OpenDatabaseConnection(configured);
  return true;
}

// Call it straight after the INSERT on the same connection, since a further insert there would
// change which row is the last.
com::Variant NewRowID(const db::Connection& connection) {
  com::Variant id = GetLastIdentity(&connection);
  if (id.IsNullOrEmpty()) throw com::ComError(com::E_FAIL, L"Bowsprit", L"The new row has no ID.");
  return com::Variant::I4(id.ToInt32());
}

void PutLoginGrid(const db::Connection& connection, const CLoginGrid& grid, db::Recordset& row, const wchar_t* table,
                  const wchar_t* column) {
  if (!grid.Changed()) return;
  // Table and column names cannot be bound as parameters, so they are joined into the text and
  // must be constants of the program; the ID is bound.
  const std::wstring select = std::wstring(L"SELECT ") + column + L" FROM " + table + L" WHERE ID = ?";
  // The text is read anew because `row` still holds the one from its load, which another writer
  // may have changed since.
  db::Recordset now = Query(connection, select.c_str(), {com::Variant::I4(LongOf(row.GetValue(L"ID")))});
  const com::Variant stored = now.IsEOF() ? com::Variant() : now.GetValue(column);
  CloseQuietly(now);
  // This changes only the open row; the caller must still call Update on it, as SaveOwnedRows does
  // afterwards.
  row.SetValue(column, com::Variant(grid.MergedOver(stored)));
}

com::ComError Failed(const wchar_t* what) { return com::ComError(com::E_FAIL, L"Bowsprit", what); }

bool RowExists(const db::Connection& connection, const wchar_t* table, const com::Variant& id) {
  db::Recordset rs = Query(connection, (std::wstring(L"SELECT ID FROM ") + table + L" WHERE ID = ?").c_str(),
                           {com::Variant::I4(LongOf(id))});
  const bool found = !rs.IsEOF();
  CloseQuietly(rs);
  return found;
}

void MakeFolderIfMissing(const std::wstring& path) {
  std::error_code ec;
  const std::filesystem::path p(platform::text::ToUtf8(path));
  if (!std::filesystem::exists(p, ec)) std::filesystem::create_directory(p, ec);
}

namespace {

// GUIDs match without regard to letter case, so a change of case alone neither deletes nor inserts
// a link.
bool Listed(const std::vector<std::wstring>& list, const std::wstring& guid) {
  for (const std::wstring& each : list)
    if (platform::text::EqualsNoCase(each, guid)) return true;
  return false;
}

}  // namespace

// With {A, B} stored and {b, C} listed, the first loop deletes the link of A, B stays, and the
// second loop inserts C.
void SaveScriptLinks(const db::Connection& connection, const wchar_t* table, const wchar_t* ownerColumn,
                     const com::Variant& ownerID, const std::vector<std::wstring>& stored,
                     const std::vector<std::wstring>& scriptIDs) {
  const com::Variant owner = com::Variant::I4(LongOf(ownerID));
  const std::wstring del = std::wstring(L"DELETE FROM ") + table + L" WHERE " + ownerColumn +
                           L" = ? AND SCRIPT_ID IN (SELECT ID FROM SCRIPTS WHERE GUID = ?)";
  const std::wstring insert =
      std::wstring(L"INSERT INTO ") + table + L" (SCRIPT_ID, " + ownerColumn + L") VALUES (?, ?)";
  for (const std::wstring& guid : stored)
    if (!Listed(scriptIDs, guid)) Run(connection, del.c_str(), {owner, com::Variant(guid)});
  for (const std::wstring& guid : scriptIDs) {
    if (Listed(stored, guid)) continue;
    db::Recordset rs = Query(connection, L"SELECT ID FROM SCRIPTS WHERE GUID = ?", {com::Variant(guid)});
    if (!rs.IsEOF()) {
      // The ID is copied out before the recordset is closed, and the insert runs after that.
      const com::Variant scriptID = com::Variant::I4(LongOf(rs.GetValue(L"ID")));
      CloseQuietly(rs);
      Run(connection, insert.c_str(), {scriptID, owner});
    } else {
      CloseQuietly(rs);
    }
  }
}

}  // namespace bowsprit
