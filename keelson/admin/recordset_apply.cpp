/*
 * Writes an edited recordset back to its database table and loads the recordsets that are edited.
 * ApplyRecordsetText parses text and passes it to ApplyRecordsetChanges, which first matches
 * table, key and columns against the schema and then turns each changed row into one parameterized
 * statement. All rows share one transaction: a refusal or database error undoes the whole set and
 * is returned as text in the result. Where the table has a server identifier, updates and deletes
 * are limited to it and new rows receive it.
 */
#include "keelson/admin/recordset_apply.h"

#include <optional>
#include <vector>

#include "keelson/schema/schema_tables.h"
#include "platform/db/db.h"
#include "platform/text/text.h"

namespace com = platform::com;
namespace db = platform::db;
namespace schema = keelson::schema;
using com::Variant;

namespace {

constexpr const wchar_t* kServerIdentifierColumn = L"SERVER_IDENTIFIER";

// A common form for the table's own columns and the added ones, reduced to what building
// statements needs.
struct SchemaColumn {
  std::wstring name;
  schema::ColumnKind kind;
  bool autoIncrement;
};

// Every column the schema gives the table: its own and those later releases added.
std::vector<SchemaColumn> SchemaColumns(const schema::TableDef& def) {
  std::vector<SchemaColumn> columns;
  for (const schema::ColumnDef& c : def.columns) columns.push_back({c.name, c.kind, c.autoIncrement});
  for (const schema::AddedColumns& added : schema::AddedColumnList()) {
    // The list of added columns covers many tables, so entries for others are passed over. Added
    // columns are entered as not auto-incrementing.
    if (!platform::text::EqualsNoCase(added.table, def.name)) continue;
    for (const schema::AddedColumn& c : added.columns) columns.push_back({c.name, c.kind, false});
  }
  return columns;
}

// The result points into the given vector, so the vector must outlive it and must not grow while
// it is in use. Null means the name is unknown.
const SchemaColumn* FindColumn(const std::vector<SchemaColumn>& columns, std::wstring_view name) {
  for (const SchemaColumn& c : columns)
    if (platform::text::EqualsNoCase(c.name, name)) return &c;
  return nullptr;
}

// The value in the column's stored type; NULL stays NULL. Raises ComError when it does not convert.
Variant StoredValue(schema::ColumnKind kind, const Variant& v) {
  // An empty variant becomes NULL too, so later code has one form of "no value" to test.
  if (v.IsNullOrEmpty()) return Variant::Null();
  switch (kind) {
    case schema::ColumnKind::Integer: return Variant::I4(v.ToInt32());
    case schema::ColumnKind::Double: return Variant(v.ToDouble());
    case schema::ColumnKind::Boolean: return Variant(v.ToBool());
    case schema::ColumnKind::Date: return Variant::Date(v.ToDate());
    case schema::ColumnKind::Text: return Variant(v.ToString());
  }
  // Reached just for a kind outside the cases above.
  return Variant::Null();
}

db::Parameter MakeParameter(const SchemaColumn& column, const Variant& value, bool sqlServer) {
  const auto type = static_cast<db::DataTypeEnum>(schema::AdoType(column.kind, sqlServer));
  long size = schema::DefinedSize(column.kind);
  // A text parameter is sized by its own value in wide characters: "abc" gives 3 and NULL gives 0.
  // Other kinds use the schema's size.
  if (column.kind == schema::ColumnKind::Text) size = value.IsNull() ? 0 : static_cast<long>(value.ToString().size());
  return db::Command::CreateParameter(column.name, type, db::adParamInput, size, value);
}

// Treats NULL and empty as the same value, but neither as equal to a real one: NULL against 0 is a
// difference. Callers convert both sides with StoredValue first, so that a number held as text
// does not look changed.
bool SameValue(const Variant& a, const Variant& b) {
  if (a.IsNullOrEmpty() || b.IsNullOrEmpty()) return a.IsNullOrEmpty() == b.IsNullOrEmpty();
  return a == b;
}

// A missing identifier does not match, so callers that allow one must handle it before they ask.
bool SameIdentifier(const Variant& v, const std::wstring& identifier) {
  return !v.IsNullOrEmpty() && platform::text::EqualsNoCase(v.ToString(), identifier);
}

// Thrown inside the transaction when a row breaks a rule. ApplyRecordsetChanges catches it and
// returns its text as the error.
class Refusal {
 public:
  explicit Refusal(std::wstring why) : m_why(std::move(why)) {}
  const std::wstring& Why() const { return m_why; }

 private:
  std::wstring m_why;
};

long Run(db::Connection& connection, const std::wstring& text, const std::vector<db::Parameter>& parameters) {
  db::Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(text);
  // Appended in vector order, which must be the order of the question marks in the text.
  for (const db::Parameter& p : parameters) command.AppendParameter(p);
  // Starts at -1 so that a count left unset does not pass the callers' test for exactly one row.
  long affected = -1;
  command.Execute(&affected, db::adCmdText | db::adExecuteNoRecords);
  return affected;
}

}  // namespace

// Checks on the recordset as a whole come first and return before a transaction is begun. Checks
// on single rows happen inside it and throw, so a bad tenth row also undoes the nine before it.
CRecordsetApplyResult ApplyRecordsetChanges(db::Connection& connection, const CRecordsetTable& rs,
                                            const std::wstring& table, const std::wstring& serverIdentifier) {
  CRecordsetApplyResult result;
  const schema::TableDef* def = schema::FindTableDef(table.c_str());
  if (!def) {
    result.error = L"The table " + table + L" is not a table of the database.";
    return result;
  }
  if (!platform::text::EqualsNoCase(rs.m_strTable, table)) {
    result.error = L"The recordset names the table \"" + rs.m_strTable + L"\", not " + table + L".";
    return result;
  }
  const wchar_t* keyName = nullptr;
  for (const schema::IndexDef& index : def->indexes)
    if (index.primary) keyName = index.column;
  // The null test must stand first, because a table without a primary index leaves no name to
  // compare. The key must be both declared by the recordset and present among its columns.
  if (!keyName || !platform::text::EqualsNoCase(rs.m_strKeyColumn, keyName) || rs.ColumnIndex(keyName) < 0) {
    result.error = L"The recordset does not carry the key column of " + table + L".";
    return result;
  }

  // Must stay unchanged for the rest of the call: columns and identifierColumn point into it.
  const std::vector<SchemaColumn> schemaColumns = SchemaColumns(*def);
  std::vector<const SchemaColumn*> columns;  // the schema column of each recordset column
  for (const CRecordsetColumn& c : rs.m_columns) {
    const SchemaColumn* s = FindColumn(schemaColumns, c.name);
    if (!s) {
      result.error = L"The column \"" + c.name + L"\" is not a column of " + table + L".";
      return result;
    }
    columns.push_back(s);
  }
  const size_t key = static_cast<size_t>(rs.ColumnIndex(keyName));
  const SchemaColumn* identifierColumn = FindColumn(schemaColumns, kServerIdentifierColumn);
  // May be -1 although the table has the column, since a recordset need not carry it. The two are
  // therefore tested separately below.
  const int32_t identifierIndex = rs.ColumnIndex(kServerIdentifierColumn);
  const bool sqlServer = connection.GetDialect() == db::Dialect::SqlServer;
  const std::wstring tableName = def->name;

  // The WHERE clause of a row: its original key and, where the table has one, this server's
  // identifier, so that no row of another server is ever touched.
  auto whereClause = [&](const CRecordsetRow& row, std::vector<db::Parameter>& parameters) {
    // Uses the original key, as that is what the stored row is found by.
    const Variant keyValue = StoredValue(columns[key]->kind, row.original[key]);
    if (keyValue.IsNull()) throw Refusal(L"A changed or deleted row has no key value.");
    // When the recordset carries the identifier, a foreign row is refused with a clear reason
    // instead of just failing to match.
    if (identifierIndex >= 0 && !SameIdentifier(row.original[static_cast<size_t>(identifierIndex)], serverIdentifier))
      throw Refusal(L"A row belongs to another server.");
    // Column names come from the schema and values go in as parameters, so no recordset text
    // enters the statement.
    std::wstring where = L" WHERE " + columns[key]->name + L" = ?";
    parameters.push_back(MakeParameter(*columns[key], keyValue, sqlServer));
    if (identifierColumn) {
      where += L" AND " + identifierColumn->name + L" = ?";
      parameters.push_back(MakeParameter(*identifierColumn, Variant(serverIdentifier), sqlServer));
    }
    return where;
  };

  // True while a transaction is open, which tells the cleanup whether there is anything to roll
  // back.
  bool began = false;
  std::wstring failure;  // why nothing was written
  try {
    connection.BeginTrans();
    began = true;
    for (const CRecordsetRow& row : rs.m_rows) {
      // Checked before any access, since both value lists are indexed by column position below.
      if (row.current.size() != columns.size() || row.original.size() != columns.size())
        throw Refusal(L"A row does not have one value per column.");
      switch (row.status) {
        case CRecordsetRowStatus::Unchanged: break;
        case CRecordsetRowStatus::Modified: {
          // The key locates the row and is left out of the SET list, so a changed key is refused
          // rather than silently dropped.
          if (!SameValue(StoredValue(columns[key]->kind, row.current[key]),
                         StoredValue(columns[key]->kind, row.original[key])))
            throw Refusal(L"A row's key was changed.");
          // Tests the new value; whereClause tests the original one. Together they stop a row from
          // leaving this server or being taken from another.
          if (identifierIndex >= 0 &&
              !SameIdentifier(row.current[static_cast<size_t>(identifierIndex)], serverIdentifier))
            throw Refusal(L"A row was moved to another server.");
          std::wstring set;
          std::vector<db::Parameter> parameters;
          for (size_t c = 0; c < columns.size(); ++c) {
            if (c == key) continue;
            const Variant now = StoredValue(columns[c]->kind, row.current[c]);
            // Unchanged columns stay out of the statement. If just NAME differs, the list is "NAME
            // = ?" with one parameter, and values stored meanwhile in other columns are not
            // overwritten.
            if (SameValue(now, StoredValue(columns[c]->kind, row.original[c]))) continue;
            set += (set.empty() ? L"" : L", ") + columns[c]->name + L" = ?";
            parameters.push_back(MakeParameter(*columns[c], now, sqlServer));
          }
          // A row marked modified without a real difference runs no statement and is not counted.
          if (set.empty()) break;
          // Called after the SET list is complete, because it appends its parameters behind those
          // of the SET marks.
          const std::wstring where = whereClause(row, parameters);
          // Zero rows means the row was deleted or its key no longer matches; the exception then
          // undoes the earlier rows too.
          if (Run(connection, L"UPDATE " + tableName + L" SET " + set + where, parameters) != 1)
            throw Refusal(L"A changed row is no longer in the table.");
          ++result.updated;
          break;
        }
        case CRecordsetRowStatus::New: {
          std::wstring names, marks;
          std::vector<db::Parameter> parameters;
          bool identifierGiven = false;
          for (size_t c = 0; c < columns.size(); ++c) {
            // Converted before the key is skipped, so a key value that does not convert fails the
            // row even where the database assigns the number.
            Variant value = StoredValue(columns[c]->kind, row.current[c]);
            if (c == key && columns[c]->autoIncrement) continue;  // the database numbers new rows
            // Comparing pointers is enough, as both point into schemaColumns. For a table without
            // the column identifierColumn is null and matches nothing.
            if (columns[c] == identifierColumn) {
              // A missing identifier is filled in before the test, so just a different one is
              // refused.
              if (value.IsNull()) value = Variant(serverIdentifier);
              if (!SameIdentifier(value, serverIdentifier)) throw Refusal(L"A new row belongs to another server.");
              identifierGiven = true;
            }
            if (value.IsNull()) continue;  // the column's default, as an insert without it
            names += (names.empty() ? L"" : L", ") + columns[c]->name;
            marks += marks.empty() ? L"?" : L", ?";
            parameters.push_back(MakeParameter(*columns[c], value, sqlServer));
          }
          // Covers a recordset that does not carry the identifier column at all; the new row still
          // gets this server's.
          if (identifierColumn && !identifierGiven) {
            names += (names.empty() ? L"" : L", ") + identifierColumn->name;
            marks += marks.empty() ? L"?" : L", ?";
            parameters.push_back(MakeParameter(*identifierColumn, Variant(serverIdentifier), sqlServer));
          }
          // Possible when the table has no identifier column and the row gives nothing beyond a
          // key the database assigns.
          if (names.empty()) throw Refusal(L"A new row has no values.");
          Run(connection, L"INSERT INTO " + tableName + L" (" + names + L") VALUES (" + marks + L")", parameters);
          ++result.inserted;
          break;
        }
        case CRecordsetRowStatus::Deleted: {
          std::vector<db::Parameter> parameters;
          const std::wstring where = whereClause(row, parameters);
          // The same rule as for updates: a row that is already gone fails the whole set.
          if (Run(connection, L"DELETE FROM " + tableName + where, parameters) != 1)
            throw Refusal(L"A deleted row is no longer in the table.");
          ++result.deleted;
          break;
        }
      }
    }
    connection.CommitTrans();
    // Cleared after the commit has returned, so a commit that throws still leads to the rollback
    // below.
    began = false;
    result.applied = true;
  } catch (const Refusal& r) {
    failure = r.Why();
  } catch (const com::ComError& e) {
    failure = e.Description().empty() ? e.ErrorMessage() : e.Description();
  }
  if (!result.applied) {
    // The rows counted so far are undone, so the counts must not report them: after two inserts
    // and a failed update all three are 0.
    result.inserted = result.updated = result.deleted = 0;
    if (began) {
      // Caught here so that a failing rollback adds to the first reason instead of replacing it.
      try {
        connection.RollbackTrans();
      } catch (const com::ComError& e) {
        // The connection is gone and the transaction with it; the caller hears of both.
        failure = failure + L" The rollback failed too: " + e.ErrorMessage();
      }
    }
    result.error = failure;
  }
  return result;
}

CRecordsetApplyResult ApplyRecordsetText(db::Connection& connection, const std::wstring& text,
                                         const std::wstring& table, const std::wstring& serverIdentifier) {
  CRecordsetTable rs;
  CRecordsetApplyResult result;
  // The parser is given result.error for its reason, and the database is not touched when the text
  // cannot be read.
  if (!rs.FromText(text, result.error)) return result;
  return ApplyRecordsetChanges(connection, rs, table, serverIdentifier);
}

// A null serverIdentifier loads the rows of all servers. An unknown table raises an error here,
// whereas the apply functions report it in their result.
CRecordsetTable LoadTableRecordset(db::Connection& connection, const std::wstring& table,
                                   const std::wstring* serverIdentifier) {
  const schema::TableDef* def = schema::FindTableDef(table.c_str());
  if (!def)
    throw db::Error(db::DB_E_NOTABLE, L"Recordset", L"The table " + table + L" is not a table of the database.");
  // Stays empty when the table has no primary index; ApplyRecordsetChanges would refuse such a
  // table.
  std::wstring key;
  for (const schema::IndexDef& index : def->indexes)
    if (index.primary) key = index.column;
  std::wstring statement = L"SELECT * FROM " + std::wstring(def->name);
  std::vector<db::Parameter> parameters;
  if (serverIdentifier) {
    // Pass an identifier just for a table that has this column, since the condition is added
    // without a look at the schema.
    statement += L" WHERE SERVER_IDENTIFIER = ?";
    const bool sqlServer = connection.GetDialect() == db::Dialect::SqlServer;
    parameters.push_back(MakeParameter({kServerIdentifierColumn, schema::ColumnKind::Text, false},
                                       Variant(*serverIdentifier), sqlServer));
  }
  // Passes the schema's table name and key along with the query, the two names that
  // ApplyRecordsetChanges later compares.
  return CRecordsetTable::Load(connection, statement, parameters, def->name, key);
}

db::Connection OpenPersistConnection(const std::wstring& connectionString) {
  db::Connection connection;
  // Set before Open, which is the call it has to govern.
  connection.SetOpenExistingOnly(true);
  connection.Open(connectionString);
  return connection;
}
