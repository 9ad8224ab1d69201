#pragma once
// What the account, group and member records share when they open their connection and insert
// rows.
#include <string>
#include <vector>

#include "bowsprit/data/login_grid.h"
#include "platform/db/db.h"

namespace bowsprit {

// Opens a record's connection. Only the configured database is served: any other string than the
// configured one is refused, so that no caller points the service at a file of its choosing. An
// empty string means the configured one unless emptyIsConfigured is false, when it is refused.
// False when the string was refused; a failed open raises its ComError.
bool OpenConfiguredConnection(const std::wstring& connectionString, platform::db::Connection& out,
                              bool emptyIsConfigured = true);

// The ID of the row the connection inserted last, as a 32-bit integer; raises when there is none.
platform::com::Variant NewRowID(const platform::db::Connection& connection);

// Makes the directory when it is missing; one level only (a home whose parent is missing is left
// to the administrator), and a failure is ignored.
void MakeFolderIfMissing(const std::wstring& path);

// Writes what changed in the owner's script links (its ACCOUNTSCRIPTS or GROUPSCRIPTS rows) since
// `stored` was read: the links of GUIDs no longer listed go, and one row comes per GUID added
// that names a script (a GUID no script has is passed over); links another writer made stay.
// Nothing is written when the lists hold the same GUIDs. Raises the ComError of a failed statement.
void SaveScriptLinks(const platform::db::Connection& connection, const wchar_t* table, const wchar_t* ownerColumn,
                     const platform::com::Variant& ownerID, const std::vector<std::wstring>& stored,
                     const std::vector<std::wstring>& scriptIDs);

// Sets the grid's column of `row` (a row of `table`) when a cell was set since the load: the
// cells set are laid over the text the table holds now. Raises the ComError of a failed read.
void PutLoginGrid(const platform::db::Connection& connection, const CLoginGrid& grid, platform::db::Recordset& row,
                  const wchar_t* table, const wchar_t* column);

// Whether `table` still has the row of this ID (checked inside a save's transaction, so that a
// record deleted underneath is not written as if it were there).
bool RowExists(const platform::db::Connection& connection, const wchar_t* table, const platform::com::Variant& id);

// The error a save raises to end its transaction with a reason of its own.
platform::com::ComError Failed(const wchar_t* what);

}  // namespace bowsprit
