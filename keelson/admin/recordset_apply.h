#pragma once
// Writes the pending changes of a recordset that an administrator sent back into the database.
//
// The administrator's text is untrusted: the changes are applied only to the one table that the
// message field fixes (`table`, whatever the text names), only to columns that table's schema
// has, each row found by the table's key column and, where the table has one, its
// SERVER_IDENTIFIER, which must be this server's. Every value is a bound parameter; identifiers
// come from the schema only. All rows of one recordset go in one transaction: anything refused,
// a row that is not found, or a database error rolls the whole recordset back.
#include <string>

#include "keelson/admin/recordset_text.h"

namespace platform::db {
class Connection;
}

struct CRecordsetApplyResult {
  bool applied = false;  // the transaction was committed
  int inserted = 0, updated = 0, deleted = 0;
  std::wstring error;  // why nothing was written
};

CRecordsetApplyResult ApplyRecordsetChanges(platform::db::Connection& connection, const CRecordsetTable& recordset,
                                            const std::wstring& table, const std::wstring& serverIdentifier);

// The same for a recordset text as it arrived on the line.
CRecordsetApplyResult ApplyRecordsetText(platform::db::Connection& connection, const std::wstring& text,
                                         const std::wstring& table, const std::wstring& serverIdentifier);

// Every column of the schema table's rows, read for sending: the whole table, or only the rows
// of one server when `serverIdentifier` is given (a parameter). The recordset is named after the
// table as the schema spells it and keyed by its primary key column. Throws platform::db::Error.
CRecordsetTable LoadTableRecordset(platform::db::Connection& connection, const std::wstring& table,
                                   const std::wstring* serverIdentifier);

// A connection for the persist messages' loads: the database must exist (a missing file is an
// error, not a new empty database). Throws platform::db::Error.
platform::db::Connection OpenPersistConnection(const std::wstring& connectionString);
