// The database layer: connections, commands, recordsets and a catalog in the shape of ADO and ADOX.
//
// Providers. A connection string names its provider ("Provider=...;"). The Jet providers
// ("Microsoft.Jet.OLEDB.4.0" and every provider that is not a SQL Server one) are served by SQLite
// on the file named by "Data Source" (created empty when it does not exist, unless the
// connection is set to open existing files only), with WAL and a busy
// time-out; Jet SQL is translated before SQLite sees it. The SQL Server
// providers (the provider text, upper-cased, begins with "SQLOLEDB" or "MSDASQL"; a string without
// a Provider key means "MSDASQL", as ADO has it) are served through ODBC: "Driver=", "DSN=",
// "Server=", "Database=", "UID=", "PWD=" pass through, and "Data Source", "Initial Catalog",
// "User ID" and "Password" are mapped to the FreeTDS driver's keys.
//
// Objects are handles: copies share one underlying object, as counted COM references do. A
// connection and the objects made from it are used by one thread at a time (the system keeps one
// connection per thread); connections on other threads may work on the same database. Every
// failure raises platform::db::Error (HRESULT, source, description). Values always travel as bound
// parameters; identifiers given to the catalog are validated and quoted.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/variant.h"

namespace platform::db {

using com::HRESULT;
using com::Variant;

// ADO DataTypeEnum.
enum DataTypeEnum : int {
  adEmpty = 0,
  adSmallInt = 2,
  adInteger = 3,
  adSingle = 4,
  adDouble = 5,
  adCurrency = 6,
  adDate = 7,
  adBSTR = 8,
  adError = 10,
  adBoolean = 11,
  adVariant = 12,
  adDecimal = 14,
  adTinyInt = 16,
  adUnsignedTinyInt = 17,
  adUnsignedSmallInt = 18,
  adUnsignedInt = 19,
  adBigInt = 20,
  adUnsignedBigInt = 21,
  adGUID = 72,
  adBinary = 128,
  adChar = 129,
  adWChar = 130,
  adNumeric = 131,
  adDBDate = 133,
  adDBTime = 134,
  adDBTimeStamp = 135,
  adVarChar = 200,
  adLongVarChar = 201,
  adVarWChar = 202,
  adLongVarWChar = 203,
  adVarBinary = 204,
  adLongVarBinary = 205,
};

enum CursorTypeEnum : int {
  adOpenUnspecified = -1,
  adOpenForwardOnly = 0,
  adOpenKeyset = 1,
  adOpenDynamic = 2,
  adOpenStatic = 3,
};

enum LockTypeEnum : int {
  adLockUnspecified = -1,
  adLockReadOnly = 1,
  adLockPessimistic = 2,
  adLockOptimistic = 3,
  adLockBatchOptimistic = 4,
};

// CommandTypeEnum and ExecuteOptionEnum share the options word of Execute and Open.
enum CommandTypeEnum : long {
  adCmdUnspecified = -1,
  adCmdText = 1,
  adCmdTable = 2,
  adCmdStoredProc = 4,
  adCmdUnknown = 8,
  adCmdTableDirect = 512,
  // ExecuteOptionEnum: in the same enumeration, so "adCmdText | adExecuteNoRecords" (129) needs
  // no cast.
  adExecuteNoRecords = 128,
};

enum CursorLocationEnum : int {
  adUseServer = 2,
  adUseClient = 3,
};

enum ParameterDirectionEnum : int {
  adParamInput = 1,
};

enum AffectEnum : int {
  adAffectCurrent = 1,
};

enum ObjectStateEnum : int {
  adStateClosed = 0,
  adStateOpen = 1,
};

// ADOX ColumnAttributesEnum.
enum ColumnAttributesEnum : int {
  adColFixed = 1,
  adColNullable = 2,
};

// OLE DB codes the layer maps provider failures to.
constexpr HRESULT DB_E_ERRORSINCOMMAND = com::MakeHResult(0x80040E14u);     // syntax error
constexpr HRESULT DB_E_NOTABLE = com::MakeHResult(0x80040E37u);             // table does not exist
constexpr HRESULT DB_E_INTEGRITYVIOLATION = com::MakeHResult(0x80040E2Fu);  // constraint violated
constexpr HRESULT DB_E_PARAMNOTOPTIONAL = com::MakeHResult(0x80040E10u);    // too few parameter values
constexpr HRESULT DB_E_CANTCONVERTVALUE = com::MakeHResult(0x80040E07u);
constexpr HRESULT DB_E_BADCOLUMNID = com::MakeHResult(0x80040E11u);  // no such column
constexpr HRESULT DB_E_GENERAL = com::E_FAIL;                        // 0x80004005, anything else

// ADO's own codes.
constexpr HRESULT adErrInvalidArgument = com::MakeHResult(0x800A0BB9u);
constexpr HRESULT adErrNoCurrentRecord = com::MakeHResult(0x800A0BCDu);  // EOF or BOF, or row deleted
constexpr HRESULT adErrIllegalOperation = com::MakeHResult(0x800A0C93u);
constexpr HRESULT adErrFeatureNotAvailable = com::MakeHResult(0x800A0CB3u);
constexpr HRESULT adErrItemNotFound = com::MakeHResult(0x800A0CC1u);  // not in the collection
constexpr HRESULT adErrObjectInCollection = com::MakeHResult(0x800A0D27u);
constexpr HRESULT adErrObjectClosed = com::MakeHResult(0x800A0E78u);
constexpr HRESULT adErrObjectOpen = com::MakeHResult(0x800A0E79u);
constexpr HRESULT adErrProviderNotFound = com::MakeHResult(0x800A0E7Au);
constexpr HRESULT adErrInvalidConnection = com::MakeHResult(0x800A0E7Du);

// The one error class of the layer.
class Error : public com::ComError {
 public:
  using com::ComError::ComError;
};

// The SQL dialect a connection speaks.
enum class Dialect {
  Jet,        // Jet SQL, served by SQLite
  SqlServer,  // T-SQL, served through ODBC
};

// The provider rule: SQL Server when the provider text, upper-cased, begins with "SQLOLEDB" or
// "MSDASQL".
bool IsSqlServerProvider(std::wstring_view provider);

namespace detail {
struct ConnectionImpl;
struct RecordsetImpl;
struct CatalogImpl;
struct TableImpl;
struct ColumnImpl;
struct IndexImpl;
}  // namespace detail

class Recordset;
class Catalog;

class Connection {
 public:
  Connection();  // a new, closed connection object

  // Opens the database the connection string names. adErrObjectOpen when already open.
  void Open(std::wstring_view connectionString, std::wstring_view userId = {}, std::wstring_view password = {},
            long options = 0);
  // Closes the connection; recordsets opened on it stay readable but can no longer be saved.
  void Close();
  ObjectStateEnum State() const;
  bool IsOpen() const { return State() == adStateOpen; }

  // The provider text as the connection string gave it ("MSDASQL" when it gave none); before
  // Open, the provider of the last string set, or "MSDASQL".
  std::wstring Provider() const;
  std::wstring ConnectionString() const;
  Dialect GetDialect() const;  // the provider rule applied to Provider()
  // The version of this data-access layer, as ADO's Version names its own ("2.8"), open or not.
  std::wstring Version() const;

  CursorLocationEnum CursorLocation() const;
  void SetCursorLocation(CursorLocationEnum location);  // adErrObjectOpen while open

  // When set, a Jet database whose file does not exist fails to open (as Jet does) instead of
  // being created empty. adErrObjectOpen while open.
  void SetOpenExistingOnly(bool existingOnly);
  bool OpenExistingOnly() const;

  // Runs one statement. A statement that yields rows answers an open, read-only recordset of
  // them; any other answers a closed recordset. recordsAffected receives the count of rows that
  // an INSERT, UPDATE or DELETE changed (-1 otherwise).
  Recordset Execute(std::wstring_view commandText, long* recordsAffected = nullptr, long options = adCmdText);

  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  // True while a transaction begun on this connection is open.
  bool InTransaction() const;

  bool SameObject(const Connection& other) const { return m_impl == other.m_impl; }

 private:
  friend class Command;
  friend class Recordset;
  friend class Catalog;
  friend struct detail::CatalogImpl;
  friend struct detail::RecordsetImpl;
  explicit Connection(std::shared_ptr<detail::ConnectionImpl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<detail::ConnectionImpl> m_impl;
};

// One input parameter of a command.
struct Parameter {
  std::wstring name;
  DataTypeEnum type = adEmpty;
  ParameterDirectionEnum direction = adParamInput;
  long size = 0;
  Variant value;
};

// A statement with positional parameters. Parameters are given in placeholder order: "?" marks
// in T-SQL, the names of a Jet "PARAMETERS ...;" declaration (or, without one, the [name]
// placeholders in the order they first appear) in Jet SQL.
class Command {
 public:
  Command() = default;

  void SetActiveConnection(const Connection& connection) {
    m_connection = connection;
    m_hasConnection = true;
  }
  void SetCommandText(std::wstring text) { m_text = std::move(text); }
  const std::wstring& CommandText() const { return m_text; }
  void SetCommandType(CommandTypeEnum type) { m_type = type; }
  CommandTypeEnum CommandType() const { return m_type; }

  static Parameter CreateParameter(std::wstring name, DataTypeEnum type, ParameterDirectionEnum direction, long size,
                                   Variant value);
  void AppendParameter(Parameter parameter) { m_parameters.push_back(std::move(parameter)); }
  std::vector<Parameter>& Parameters() { return m_parameters; }
  const std::vector<Parameter>& Parameters() const { return m_parameters; }

  // Runs the statement with the parameters appended so far (see Connection::Execute).
  Recordset Execute(long* recordsAffected = nullptr, long options = adCmdText);

 private:
  friend class Recordset;
  Connection m_connection;
  bool m_hasConnection = false;
  std::wstring m_text;
  CommandTypeEnum m_type = adCmdText;
  std::vector<Parameter> m_parameters;
};

class Recordset;

// One field of the current row of a recordset.
class Field {
 public:
  const std::wstring& Name() const;
  DataTypeEnum Type() const;
  long DefinedSize() const;
  // The value in the current row (valid until the recordset moves, is updated or closed).
  const Variant& Value() const;
  void SetValue(Variant value) const;

 private:
  friend class Recordset;
  friend class FieldCollection;
  Field(std::shared_ptr<detail::RecordsetImpl> rs, std::size_t index) : m_rs(std::move(rs)), m_index(index) {}
  std::shared_ptr<detail::RecordsetImpl> m_rs;
  std::size_t m_index;
};

class FieldCollection {
 public:
  long Count() const;
  Field Item(long index) const;              // adErrItemNotFound when out of range
  Field Item(std::wstring_view name) const;  // without regard to case; adErrItemNotFound when absent
  bool Contains(std::wstring_view name) const;

 private:
  friend class Recordset;
  explicit FieldCollection(std::shared_ptr<detail::RecordsetImpl> rs) : m_rs(std::move(rs)) {}
  std::shared_ptr<detail::RecordsetImpl> m_rs;
};

// A recordset. Opened with adOpenKeyset/adLockOptimistic on a statement that reads one table, its
// rows can be changed (SetValue + Update), added (AddNew + SetValue + Update) and deleted; rows are
// keyed by the table's row id (SQLite) or its ID column (SQL Server). Other recordsets are
// read-only (adErrFeatureNotAvailable on a write). Moving off a row with pending changes saves them,
// as ADO does.
class Recordset {
 public:
  Recordset();  // a new, closed recordset object

  void SetCursorType(CursorTypeEnum type);
  CursorTypeEnum CursorType() const;
  void SetLockType(LockTypeEnum type);
  LockTypeEnum LockType() const;

  void Open(std::wstring_view source, const Connection& connection, CursorTypeEnum cursorType = adOpenUnspecified,
            LockTypeEnum lockType = adLockUnspecified, long options = adCmdText);
  // Opens the rows of a command, with its parameters, on the command's connection; writable as
  // above when the statement reads one table.
  void Open(const Command& command, CursorTypeEnum cursorType = adOpenUnspecified,
            LockTypeEnum lockType = adLockUnspecified);
  void Close();  // adErrObjectClosed when not open
  ObjectStateEnum State() const;
  bool IsOpen() const { return State() == adStateOpen; }

  bool IsEOF() const;
  bool IsBOF() const;
  void MoveNext();  // adErrNoCurrentRecord at EOF
  void MovePrevious();
  void MoveFirst();
  void MoveLast();
  long RecordCount() const;

  FieldCollection Fields() const;
  // Shorthands for Fields().Item(name).Value() / SetValue(...).
  const Variant& GetValue(std::wstring_view field) const;
  const Variant& GetValue(long index) const;
  void SetValue(std::wstring_view field, Variant value);

  void AddNew();
  void Update();  // saves the pending changes of the current row (nothing pending: no-op)
  void CancelUpdate();
  void Delete(AffectEnum affect = adAffectCurrent);

 private:
  friend class Connection;
  friend class Command;
  friend class Field;
  explicit Recordset(std::shared_ptr<detail::RecordsetImpl> impl) : m_impl(std::move(impl)) {}
  void OpenWith(std::wstring_view source, const Connection& connection, const std::vector<Parameter>& parameters,
                CursorTypeEnum cursorType, LockTypeEnum lockType, long options);
  std::shared_ptr<detail::RecordsetImpl> m_impl;
};

// ---- ADOX ----

class Column {
 public:
  Column();  // a new column object, not yet in a table
  const std::wstring& Name() const;
  void SetName(std::wstring name);
  DataTypeEnum Type() const;
  void SetType(DataTypeEnum type);
  long DefinedSize() const;
  void SetDefinedSize(long size);
  void SetParentCatalog(const Catalog& catalog);
  // adColNullable when the column accepts NULL.
  long Attributes() const;

  // Provider properties: "Nullable" (bool), "Autoincrement" (bool), "Default" (a value, or
  // empty for none). Other names raise adErrItemNotFound. Writing a property of a column that is
  // already in a table raises adErrFeatureNotAvailable.
  void SetProperty(std::wstring_view name, Variant value);
  Variant GetProperty(std::wstring_view name) const;
  bool Nullable() const;
  bool Autoincrement() const;
  // The default in the column's own type (VT_I4 for adInteger, VT_BOOL for adBoolean, VT_R8 for
  // adDouble, VT_BSTR for text, VT_DATE for dates); VT_EMPTY when the column has no default.
  const Variant& Default() const;

 private:
  friend class ColumnCollection;
  friend class Table;
  friend struct detail::CatalogImpl;
  friend struct detail::TableImpl;
  explicit Column(std::shared_ptr<detail::ColumnImpl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<detail::ColumnImpl> m_impl;
};

class Index {
 public:
  Index();  // a new index object, not yet in a table
  const std::wstring& Name() const;
  void SetName(std::wstring name);
  // The index's columns; this layer serves one column per index, as the system uses.
  void AppendColumn(std::wstring columnName, DataTypeEnum type = adVarWChar, long size = 0);
  const std::vector<std::wstring>& ColumnNames() const;
  bool PrimaryKey() const;
  void SetPrimaryKey(bool primary);
  bool Unique() const;
  void SetUnique(bool unique);

 private:
  friend class IndexCollection;
  friend struct detail::CatalogImpl;
  friend struct detail::TableImpl;
  explicit Index(std::shared_ptr<detail::IndexImpl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<detail::IndexImpl> m_impl;
};

// The columns of a table. Appending to a table that is in the database adds the column at once
// (a nullable column reads NULL in the rows already there; a required one with a default takes the
// default); appending to a new table only collects it until the table is appended to the catalog.
class ColumnCollection {
 public:
  long Count() const;
  Column Item(long index) const;
  Column Item(std::wstring_view name) const;  // without regard to case; adErrItemNotFound
  bool Contains(std::wstring_view name) const;
  void Append(const Column& column);
  void Append(std::wstring name, DataTypeEnum type, long definedSize = 0);
  void Delete(std::wstring_view name);

 private:
  friend class Table;
  explicit ColumnCollection(std::shared_ptr<detail::TableImpl> t) : m_table(std::move(t)) {}
  std::shared_ptr<detail::TableImpl> m_table;
};

// The indexes of a table; index names are per table.
class IndexCollection {
 public:
  long Count() const;
  Index Item(long index) const;
  Index Item(std::wstring_view name) const;
  bool Contains(std::wstring_view name) const;
  void Append(const Index& index);
  void Delete(std::wstring_view name);

 private:
  friend class Table;
  explicit IndexCollection(std::shared_ptr<detail::TableImpl> t) : m_table(std::move(t)) {}
  std::shared_ptr<detail::TableImpl> m_table;
};

class Table {
 public:
  Table();  // a new table object, not yet in the catalog
  const std::wstring& Name() const;
  void SetName(std::wstring name);  // adErrFeatureNotAvailable for a table in the database
  ColumnCollection Columns() const;
  IndexCollection Indexes() const;

 private:
  friend class TableCollection;
  friend struct detail::CatalogImpl;
  friend std::vector<std::wstring> CreateTableStatements(const Table& table, Dialect dialect);
  explicit Table(std::shared_ptr<detail::TableImpl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<detail::TableImpl> m_impl;
};

// The tables of the database by name, without regard to case (the layer's own metadata tables are
// not listed).
class TableCollection {
 public:
  long Count() const;
  Table Item(long index) const;
  Table Item(std::wstring_view name) const;  // without regard to case; adErrItemNotFound
  bool Contains(std::wstring_view name) const;
  // Creates the table with its columns and indexes (adErrObjectInCollection when it exists).
  void Append(const Table& table);
  void Delete(std::wstring_view name);

 private:
  friend class Catalog;
  explicit TableCollection(std::shared_ptr<detail::CatalogImpl> c) : m_catalog(std::move(c)) {}
  std::shared_ptr<detail::CatalogImpl> m_catalog;
};

class Catalog {
 public:
  Catalog();                                               // a new catalog without a connection
  void SetActiveConnection(const Connection& connection);  // adErrInvalidConnection when closed
  Connection ActiveConnection() const;
  TableCollection Tables() const;  // adErrObjectClosed without an open connection

 private:
  friend class Column;
  explicit Catalog(std::shared_ptr<detail::CatalogImpl> impl) : m_impl(std::move(impl)) {}
  std::shared_ptr<detail::CatalogImpl> m_impl;
};

// The statements that create a table (with its columns and indexes) in the given dialect, as
// TableCollection::Append runs them; for SQL Server this is the T-SQL DDL.
std::vector<std::wstring> CreateTableStatements(const Table& table, Dialect dialect);

}  // namespace platform::db
