#pragma once
// What the account, group and member records share when they open their connection and insert
// rows.
#include <string>
#include <vector>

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

// Rewrites the owner's script links (its ACCOUNTSCRIPTS or GROUPSCRIPTS rows): the old rows go and
// one row comes per GUID that names a script, in the list's order; a GUID no script has is passed
// over. Raises the ComError of a failed statement.
void SaveScriptLinks(const platform::db::Connection& connection, const wchar_t* table, const wchar_t* ownerColumn,
                     const platform::com::Variant& ownerID, const std::vector<std::wstring>& scriptIDs);

}  // namespace bowsprit
