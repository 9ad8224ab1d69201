// Inside the database layer: the engine interface that SQLite and ODBC implement, the objects
// behind the public handles, and the helpers they share.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/db/db.h"

namespace platform::db::detail {

// The SQL the engine itself speaks.
enum class Flavor {
  Sqlite,     // SQLite, natively or through its ODBC driver
  SqlServer,  // SQL Server through ODBC
};

struct ResultColumn {
  std::wstring name;        // the label
  std::wstring baseTable;   // empty for an expression
  std::wstring baseColumn;  // empty for an expression
  DataTypeEnum type = adVariant;
  long size = 0;
};

struct QueryResult {
  bool returnsRows = false;
  std::vector<ResultColumn> columns;
  std::vector<Variant> cells;  // row-major
  std::size_t rowCount = 0;
  long changes = -1;
};

// One open database session.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Flavor GetFlavor() const = 0;
  // Runs one statement in the engine's own SQL with positional '?' (or '?N') parameters.
  // Parameter values are already in the form their ADO type asks for.
  virtual QueryResult Run(const std::string& sqlUtf8, const std::vector<Variant>& params) = 0;
  virtual Variant LastInsertId() = 0;
  virtual void Begin() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  virtual bool InTransaction() const = 0;
};

// With mustExist, a missing file fails to open instead of becoming a new empty database.
std::unique_ptr<Engine> OpenSqlite(const std::wstring& path, bool mustExist = false);
// connection string in the driver's own keys; the ODBC driver name tells the flavor.
std::unique_ptr<Engine> OpenOdbc(const std::wstring& odbcConnectionString);

// Parsed connection string: keys lower-cased, values as given.
std::vector<std::pair<std::wstring, std::wstring>> ParseConnectionString(std::wstring_view s);
std::wstring OdbcConnectionString(const std::vector<std::pair<std::wstring, std::wstring>>& keys,
                                  std::wstring_view userId, std::wstring_view password);

// A statement translated for the engine: SQL text and, for each engine placeholder, the index of
// the caller's parameter it takes.
struct Translated {
  std::string sql;
  std::vector<std::size_t> paramOrder;
  // An "ALTER TABLE t ALTER COLUMN c type" or "... c SET DEFAULT value" statement, which SQLite
  // cannot run: done by the layer.
  bool alterColumn = false;
  std::wstring alterTable, alterColumnName;
  DataTypeEnum alterType = adEmpty;  // adEmpty: the type stays
  bool alterSetDefault = false;
  Variant alterDefault;  // VT_EMPTY: no default
};
// Jet SQL (or T-SQL, for a SQLite engine behind ODBC) to SQLite SQL.
Translated TranslateForSqlite(std::wstring_view sql, Dialect from);
// T-SQL for SQL Server: passed through; '?' placeholders in order.
Translated TranslateForSqlServer(std::wstring_view sql);
// The one table a plain "SELECT ... FROM table [WHERE ...] [ORDER BY ...]" reads, and the offset
// just after its SELECT keyword; nothing for any other statement (joins, grouping, DISTINCT, ...).
std::optional<std::wstring> SingleTableOf(std::wstring_view sql, size_t& afterSelect);

// Dates in the stored form "YYYY-MM-DD HH:MM:SS".
std::string DateToStored(com::DATE d);
bool StoredToDate(std::string_view text, com::DATE& out);

// Identifier checks and quoting. Invalid names raise adErrInvalidArgument.
void ValidateIdentifier(std::wstring_view name);
std::wstring QuoteIdent(std::wstring_view name, Flavor flavor);

// Raises the layer's error with its HRESULT, source and description.
[[noreturn]] void ThrowAdo(HRESULT hr, const wchar_t* source, std::wstring description);

// The value a parameter of the given ADO type binds (converted; NULL and empty stay NULL).
Variant CoerceParameter(const Parameter& p);
// A cell value converted to the column's ADO type.
Variant CoerceToType(const Variant& v, DataTypeEnum type);

bool IsDateType(DataTypeEnum t);
bool IsTextType(DataTypeEnum t);
bool IsIntegerType(DataTypeEnum t);

struct ConnectionImpl {
  std::wstring connectionString;
  std::wstring provider = L"MSDASQL";
  CursorLocationEnum cursorLocation = adUseServer;
  bool openExistingOnly = false;
  std::unique_ptr<Engine> engine;
  Dialect dialect = Dialect::SqlServer;
  // Translation of each statement text seen, so a repeated statement is translated once.
  std::unordered_map<std::wstring, Translated> translations;

  Engine& Open() const;  // the engine; adErrObjectClosed when closed
  const Translated& Translate(const std::wstring& sql);
  QueryResult Run(const std::wstring& sql, const std::vector<Parameter>& params, long* affected);
  Flavor GetFlavor() const { return engine->GetFlavor(); }
};

struct RecordsetImpl {
  CursorTypeEnum cursorType = adOpenForwardOnly;
  LockTypeEnum lockType = adLockReadOnly;
  bool open = false;
  std::shared_ptr<ConnectionImpl> connection;
  std::vector<ResultColumn> columns;
  std::vector<Variant> cells;  // row-major; for an updatable recordset the key is kept apart
  std::vector<Variant> keys;   // row key per row (rowid or ID)
  std::vector<bool> deleted;
  std::size_t rowCount = 0;
  long position = 0;  // 0..rowCount; rowCount is EOF; -1 is BOF
  bool updatable = false;
  std::wstring table;  // base table of an updatable recordset
  // Pending edit of the current row.
  bool editing = false;
  bool adding = false;
  std::vector<Variant> pending;
  std::vector<bool> changed;

  void CheckOpen() const;
  std::size_t FieldIndex(std::wstring_view name) const;  // adErrItemNotFound
  const Variant& Cell(std::size_t field) const;
  void SetCell(std::size_t field, Variant v);
  void SavePending();
  void Load(QueryResult&& result, bool withKey);
};

struct ColumnImpl {
  std::wstring name;
  DataTypeEnum type = adVarWChar;
  long definedSize = 0;
  bool nullable = true;
  bool nullableSet = false;
  bool autoincrement = false;
  Variant defaultValue;
  std::weak_ptr<CatalogImpl> parentCatalog;
  std::weak_ptr<TableImpl> table;  // set once the column belongs to a table
};

struct IndexImpl {
  std::wstring name;
  std::vector<std::wstring> columns;
  bool primaryKey = false;
  bool unique = false;
  std::weak_ptr<TableImpl> table;
};

struct TableImpl {
  std::wstring name;
  std::vector<std::shared_ptr<ColumnImpl>> columns;
  std::vector<std::shared_ptr<IndexImpl>> indexes;
  std::shared_ptr<CatalogImpl> catalog;  // set when the table is in the database
  bool loaded = false;                   // columns and indexes read from the database

  bool InDatabase() const { return catalog != nullptr; }
  void EnsureLoaded();
};

struct CatalogImpl : std::enable_shared_from_this<CatalogImpl> {
  std::shared_ptr<ConnectionImpl> connection;

  ConnectionImpl& Conn() const;
  std::vector<std::wstring> TableNames();
  std::shared_ptr<TableImpl> FindTable(std::wstring_view name);  // null when absent
  void CreateTable(TableImpl& table);
  void DropTable(std::wstring_view name);
  void AddColumn(TableImpl& table, const ColumnImpl& column);
  void DropColumn(TableImpl& table, std::wstring_view name);
  void AddIndex(TableImpl& table, const IndexImpl& index);
  void DropIndex(TableImpl& table, std::wstring_view name);
  void LoadTable(TableImpl& table);
};

// The layer's metadata (SQLite flavor): ADO column types and per-table index names.
constexpr const char* kColumnMetaTable = "orvik_column_types";
constexpr const char* kIndexMetaTable = "orvik_table_indexes";

// Changes a column's ADO type and/or its default (SQLite flavor): the table is rebuilt with the new
// declared type or default.
void AlterColumn(ConnectionImpl& conn, const Translated& change);

// DDL for one table in an engine's SQL.
std::vector<std::wstring> TableDdl(const TableImpl& table, Flavor flavor);
std::wstring ColumnTypeSql(const ColumnImpl& c, Flavor flavor);
// The statements that add a column or an index to a table that exists.
std::vector<std::wstring> AddColumnDdl(std::wstring_view table, const ColumnImpl& c, Flavor flavor);
std::wstring AddIndexDdl(std::wstring_view table, const IndexImpl& ix, Flavor flavor);
// The SQLite declared type of an ADO type, and back.
std::wstring SqliteDeclType(DataTypeEnum t, long size);
DataTypeEnum AdoTypeOfDecl(std::wstring_view decl, long* size);

}  // namespace platform::db::detail
