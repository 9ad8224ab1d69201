#include "bowsprit/data/record_support.h"

#include <filesystem>
#include <system_error>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/statements.h"
#include "platform/text/text.h"

namespace bowsprit {

namespace db = platform::db;
namespace com = platform::com;

bool OpenConfiguredConnection(const std::wstring& connectionString, db::Connection& out, bool emptyIsConfigured) {
  const std::wstring configured = GetConnectionString();
  if (connectionString.empty() ? !emptyIsConfigured : connectionString != configured) return false;
  out = OpenDatabaseConnection(configured);
  return true;
}

com::Variant NewRowID(const db::Connection& connection) {
  com::Variant id = GetLastIdentity(&connection);
  if (id.IsNullOrEmpty()) throw com::ComError(com::E_FAIL, L"Bowsprit", L"The new row has no ID.");
  return com::Variant::I4(id.ToInt32());
}

void MakeFolderIfMissing(const std::wstring& path) {
  std::error_code ec;
  const std::filesystem::path p(platform::text::ToUtf8(path));
  if (!std::filesystem::exists(p, ec)) std::filesystem::create_directory(p, ec);
}

void SaveScriptLinks(const db::Connection& connection, const wchar_t* table, const wchar_t* ownerColumn,
                     const com::Variant& ownerID, const std::vector<std::wstring>& scriptIDs) {
  const com::Variant owner = com::Variant::I4(LongOf(ownerID));
  const std::wstring del = std::wstring(L"DELETE FROM ") + table + L" WHERE " + ownerColumn + L" = ?";
  const std::wstring insert =
      std::wstring(L"INSERT INTO ") + table + L" (SCRIPT_ID, " + ownerColumn + L") VALUES (?, ?)";
  Run(connection, del.c_str(), {owner});
  for (const std::wstring& guid : scriptIDs) {
    db::Recordset rs = Query(connection, L"SELECT ID FROM SCRIPTS WHERE GUID = ?", {com::Variant(guid)});
    if (!rs.IsEOF()) {
      const com::Variant scriptID = com::Variant::I4(LongOf(rs.GetValue(L"ID")));
      CloseQuietly(rs);
      Run(connection, insert.c_str(), {scriptID, owner});
    } else {
      CloseQuietly(rs);
    }
  }
}

}  // namespace bowsprit
