// The database schema as data: every table the schema manager creates, the columns later
// releases added, the stored query texts and the built-in FTP command table.
#pragma once

#include <cstdint>
#include <span>

namespace keelson::schema {

// How a column is stored; Date maps to adDate on Jet and adDBTimeStamp on SQL Server.
enum class ColumnKind : std::uint8_t { Integer, Double, Boolean, Text, Date };

enum class DefaultKind : std::uint8_t { None, Number, Boolean };

struct ColumnDef {
  const wchar_t* name;
  ColumnKind kind;
  bool required;
  bool autoIncrement;
  DefaultKind defaultKind;
  std::int32_t defaultValue;  // the number, or 1/0 for a boolean default
};

struct IndexDef {
  const wchar_t* name;
  const wchar_t* column;
  bool primary;
  bool unique;
};

struct TableDef {
  const wchar_t* name;
  const wchar_t* creator;  // qualified name of the creator, the tracer of its failure report
  std::span<const ColumnDef> columns;
  std::span<const IndexDef> indexes;
};

// A column that a later release added; its kind fixes type, size, flags and nullability.
struct AddedColumn {
  const wchar_t* name;
  ColumnKind kind;
  std::int32_t defaultValue;  // numeric default, or 1/0 for a boolean column
};

struct AddedColumns {
  const wchar_t* table;  // the name the table is looked up by
  std::span<const AddedColumn> columns;
};

// The 32 tables in creation order.
std::span<const TableDef> InstalledTables();
// The table definition by its name (case-insensitive) among the installed ones and the three
// tables that only a legacy database holds (Debug, Domains, ServerBanList); null when unknown.
const TableDef* FindTableDef(const wchar_t* name);
// The columns of later releases, in the order of the checks.
std::span<const AddedColumns> AddedColumnList();

// ADO type and defined size of a column kind.
std::int32_t AdoType(ColumnKind kind, bool sqlServer);
std::int32_t DefinedSize(ColumnKind kind);

// The query table: the text of entry id, or null when the table has no such entry.
const wchar_t* StoredQueryText(std::uint32_t id, bool sqlServer);

struct FTPCommandDef {
  const wchar_t* command;
  const wchar_t* info;
};

}  // namespace keelson::schema
