// The catalog: tables, columns and indexes, DDL in SQLite's and SQL Server's forms, and the layer's
// metadata (ADO column types, per-table index names) in SQLite databases.
#include <cmath>

#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace platform::db {

using detail::CatalogImpl;
using detail::ColumnImpl;
using detail::Flavor;
using detail::IndexImpl;
using detail::TableImpl;
using platform::text::EqualsNoCase;
using platform::text::FromUtf8;
using platform::text::ToUtf8;

namespace detail {
namespace {

// Being noreturn lets value-returning callers such as the Item methods end with this call instead
// of a return statement.
[[noreturn]] void NotFound(const wchar_t* source) {
  ThrowAdo(adErrItemNotFound, source,
           L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
}

// SQL that contains identifiers is built as wide text here and turned into UTF-8 at this single
// point. Values go through params where a statement has them.
QueryResult RunSql(Engine& e, const std::wstring& sql, std::vector<Variant> params = {}) {
  return e.Run(ToUtf8(sql), params);
}

// Runs a group of statements as one unit: all or nothing.
template <typename F>
void Atomically(Engine& e, F&& body) {
  // A savepoint, unlike BEGIN, also works inside a transaction that the caller has already opened,
  // so a catalog change can be part of a larger unit.
  if (e.GetFlavor() == Flavor::Sqlite) {
    e.Run("SAVEPOINT orvik_ddl", {});
    try {
      body();
    } catch (...) {
      // ROLLBACK TO undoes the work but leaves the savepoint on SQLite's stack, so RELEASE must
      // follow it. A failure in this cleanup is swallowed so that the rethrow below still reports
      // the error that started it.
      try {
        e.Run("ROLLBACK TO orvik_ddl", {});
        e.Run("RELEASE orvik_ddl", {});
      } catch (...) {
      }
      throw;
    }
    e.Run("RELEASE orvik_ddl", {});
  } else {
    body();
  }
}

// SQLite keeps index names in one namespace for the whole database, while the layer's names are
// per table. Index ByDate of table Orders therefore becomes ix:Orders:ByDate and does not collide
// with ByDate of another table.
std::wstring SqliteIndexName(std::wstring_view table, std::wstring_view index) {
  return L"ix:" + std::wstring(table) + L":" + std::wstring(index);
}

// Writers call this before they store rows, and IF NOT EXISTS makes repeated calls harmless.
// Readers do not call it; they accept a missing table as an empty one. The NOCASE columns let a
// lookup match table, column and index names in any ASCII case.
void EnsureMetadata(Engine& e) {
  e.Run(std::string("CREATE TABLE IF NOT EXISTS ") + kColumnMetaTable +
            " (table_name TEXT NOT NULL COLLATE NOCASE, column_name TEXT NOT NULL COLLATE NOCASE,"
            " ado_type INTEGER NOT NULL, defined_size INTEGER NOT NULL DEFAULT 0,"
            " PRIMARY KEY (table_name, column_name))",
        {});
  e.Run(std::string("CREATE TABLE IF NOT EXISTS ") + kIndexMetaTable +
            " (table_name TEXT NOT NULL COLLATE NOCASE, index_name TEXT NOT NULL COLLATE NOCASE,"
            " sqlite_name TEXT NOT NULL, column_name TEXT NOT NULL COLLATE NOCASE,"
            " is_primary INTEGER NOT NULL, is_unique INTEGER NOT NULL, PRIMARY KEY (table_name, index_name))",
        {});
}

// The primary key is table and column, so OR REPLACE overwrites an earlier row. AlterColumn
// depends on that when it stores the new type of a column that is already recorded.
void RecordColumn(Engine& e, std::wstring_view table, const ColumnImpl& c) {
  e.Run(std::string("INSERT OR REPLACE INTO ") + kColumnMetaTable +
            " (table_name, column_name, ado_type, defined_size) VALUES (?1, ?2, ?3, ?4)",
        {Variant(table), Variant(c.name), Variant::I4(c.type), Variant::I4(c.definedSize)});
}

// This is a plain INSERT, so a second index of the same name in a table violates the key and the
// surrounding savepoint is rolled back. An empty sqliteName means that the index exists as the
// table's own key, with no separate SQLite index to drop. A primary key is recorded as unique even
// when its unique flag is off.
void RecordIndex(Engine& e, std::wstring_view table, const IndexImpl& ix, const std::wstring& sqliteName) {
  e.Run(
      std::string("INSERT INTO ") + kIndexMetaTable +
          " (table_name, index_name, sqlite_name, column_name, is_primary, is_unique) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {Variant(table), Variant(ix.name), Variant(sqliteName),
       Variant(ix.columns.empty() ? std::wstring() : ix.columns[0]), Variant::I4(ix.primaryKey ? 1 : 0),
       Variant::I4(ix.unique || ix.primaryKey ? 1 : 0)});
}

// Separates "the metadata tables were not created yet", which readers tolerate, from real
// failures, which they rethrow.
bool IsMissingTable(const Error& e) { return e.HResult() == DB_E_NOTABLE; }

// Embedded quotes are doubled, so O'Brien becomes 'O''Brien'. With national set the literal gets
// the N prefix, which keeps SQL Server from converting it to the database's code page.
std::wstring SqlString(std::wstring_view s, bool national) {
  std::wstring r = national ? L"N'" : L"'";
  for (wchar_t c : s) {
    if (c == L'\'') r += L'\'';
    r += c;
  }
  return r + L"'";
}

// Floating values and integers take separate paths, because ToInt64 would lose a fraction. Any
// type other than VT_R8 and VT_R4 is written as an integer.
std::wstring NumberSql(const Variant& v) {
  if (v.Type() == com::VT_R8 || v.Type() == com::VT_R4) {
    double d = v.ToDouble();
    // Infinity and NaN have no numeric literal in SQL, and printf would give a bare word for them.
    if (!std::isfinite(d)) ThrowAdo(adErrInvalidArgument, L"ADOX.Column", L"The default value is not a finite number.");
    char buf[40];
    // Seventeen significant digits are enough for a double to read back as the same value; 0.1 is
    // written as 0.10000000000000001.
    std::snprintf(buf, sizeof buf, "%.17g", d);
    return FromUtf8(buf);
  }
  return std::to_wstring(v.ToInt64());
}

// The default of a column as SQL text of the flavor; empty for none.
std::wstring DefaultLiteral(const ColumnImpl& c, Flavor flavor) {
  // A null default counts as no default, so callers test for empty text and leave out the DEFAULT
  // clause.
  if (c.defaultValue.IsNullOrEmpty()) return {};
  Variant v;
  try {
    // The value is converted to the column's type first. A default that does not fit is reported
    // under the column's name before any DDL runs, and the branches below can rely on the
    // converted type.
    v = CoerceToType(c.defaultValue, c.type);
  } catch (const com::ComError&) {
    ThrowAdo(adErrInvalidArgument, L"ADOX.Column",
             L"The default value of column '" + c.name + L"' does not fit its type.");
  }
  if (IsTextType(c.type)) return SqlString(v.RawString(), flavor == Flavor::SqlServer);
  // Dates are written as quoted text in the storage format, which ParseDefault reads back through
  // StoredToDate.
  if (IsDateType(c.type)) return SqlString(FromUtf8(DateToStored(v.ToDate())), false);
  if (c.type == adBoolean) return v.ToBool() ? L"1" : L"0";
  // Currency goes through double because NumberSql would send it down the integer path: 12.5 has
  // to stay 12.5 in the DDL.
  if (c.type == adCurrency) return NumberSql(Variant(v.ToDouble()));
  return NumberSql(v);
}

// Reads a SQLite default text ("0", "'abc'", "1.5") back into a value of the column's type.
Variant ParseDefault(const Variant& raw, DataTypeEnum type) {
  // Both an absent default and the literal word NULL yield an empty Variant, the same value that a
  // column without a default holds.
  if (raw.IsNullOrEmpty()) return Variant();
  std::wstring t = raw.ToString();
  if (EqualsNoCase(t, L"NULL")) return Variant();
  if (t.size() >= 2 && t.front() == L'(' && t.back() == L')') t = t.substr(1, t.size() - 2);  // SQL Server's ((0))
  // Numbers come back in two pairs of parentheses and strings in one, so the strip is done at most
  // twice: ((0)) gives (0), then 0.
  if (t.size() >= 2 && t.front() == L'(' && t.back() == L')') t = t.substr(1, t.size() - 2);
  // The N of N'abc' is dropped so that the quote test below sees an ordinary quoted literal.
  if (!t.empty() && (t[0] == L'N' || t[0] == L'n') && t.size() > 1 && t[1] == L'\'') t = t.substr(1);
  if (t.size() >= 2 && t.front() == L'\'' && t.back() == L'\'') {
    std::wstring s;
    // The loop runs between the outer quotes and skips one quote of each doubled pair, so
    // 'O''Brien' gives O'Brien.
    for (size_t i = 1; i + 1 < t.size(); ++i) {
      if (t[i] == L'\'' && t[i + 1] == L'\'') ++i;
      s += t[i];
    }
    // Text that is not in the stored date form falls through to the general conversion at the end.
    if (IsDateType(type)) {
      com::DATE d;
      if (StoredToDate(ToUtf8(s), d)) return Variant::Date(d);
    }
    if (IsTextType(type)) return Variant(s);
    // A quoted literal on a column that is neither text nor date, such as '5' on an integer, is
    // converted from its unquoted content.
    t = s;
  }
  try {
    // adVariant stands for a declared type that was not recognised, so its default is kept as
    // text.
    return CoerceToType(Variant(t), type == adVariant ? adVarWChar : type);
  } catch (const com::ComError&) {
    // Text that does not convert, as an expression may not, is returned as it stands, so that one
    // unusual default does not stop the whole table from loading.
    return Variant(t);
  }
}

// Names compare without regard to case, as in the collections. The pointer belongs to the table
// and holds as long as the table or another owner keeps that column.
const ColumnImpl* FindColumn(const TableImpl& t, std::wstring_view name) {
  for (const auto& c : t.columns)
    if (EqualsNoCase(c->name, name)) return c.get();
  return nullptr;
}

}  // namespace

// The declared name does two jobs: SQLite derives the column's affinity from it, and AdoTypeOfDecl
// reads it back into an ADO type. Several ADO types share one name, adTinyInt and
// adUnsignedTinyInt for example, so the exact type is kept in the column metadata. A new name here
// needs a matching entry in AdoTypeOfDecl.
std::wstring SqliteDeclType(DataTypeEnum t, long size) {
  switch (t) {
    case adInteger: return L"INTEGER";
    case adSmallInt: return L"SMALLINT";
    case adTinyInt:
    case adUnsignedTinyInt: return L"TINYINT";
    case adUnsignedSmallInt: return L"UNSIGNEDSMALLINT";
    case adUnsignedInt: return L"UNSIGNEDINT";
    case adBigInt:
    case adUnsignedBigInt: return L"BIGINT";
    case adSingle: return L"REAL";
    case adDouble: return L"DOUBLE";
    case adCurrency: return L"CURRENCY";
    case adDecimal:
    case adNumeric: return L"NUMERIC";
    case adBoolean: return L"BOOLEAN";
    case adDate: return L"DATETIME";
    case adDBTimeStamp: return L"TIMESTAMP";
    case adDBDate: return L"DATE";
    case adDBTime: return L"TIME";
    case adGUID: return L"GUID";
    case adVarWChar:
    case adWChar:
    case adVarChar:
    case adChar:
    // A missing or negative size is declared as 255, the same figure that AdoTypeOfDecl assumes
    // for a length that is not given.
    case adBSTR: return L"VARCHAR(" + std::to_wstring(size > 0 ? size : 255) + L")";
    case adLongVarWChar:
    case adLongVarChar: return L"TEXT";
    case adBinary:
    case adVarBinary:
    case adLongVarBinary: return L"BLOB";
    default:
      ThrowAdo(adErrInvalidArgument, L"ADOX.Column",
               L"The column type " + std::to_wstring(static_cast<int>(t)) + L" is not supported.");
  }
}

// Approximate inverse of SqliteDeclType that also accepts names from tables made elsewhere, such
// as INT or MONEY. For "varchar (50)" the text is raised to upper case, cut at the parenthesis and
// trimmed to VARCHAR, and size becomes 50.
DataTypeEnum AdoTypeOfDecl(std::wstring_view decl, long* size) {
  std::wstring u = platform::text::ToUpper(decl);
  *size = 0;
  size_t paren = u.find(L'(');
  // Without a parenthesis, paren is npos and substr takes the whole text.
  std::wstring base = u.substr(0, paren);
  while (!base.empty() && base.back() == L' ') base.pop_back();
  // Parsing stops at the first character that is not a digit, so NUMERIC(18,4) sets size to 18.
  // LoadTable ignores the number for types that are not text.
  if (paren != std::wstring::npos) *size = std::wcstol(u.c_str() + paren + 1, nullptr, 10);
  if (base == L"INTEGER" || base == L"INT" || base == L"LONG") return adInteger;
  if (base == L"SMALLINT") return adSmallInt;
  if (base == L"TINYINT") return adUnsignedTinyInt;
  if (base == L"UNSIGNEDSMALLINT") return adUnsignedSmallInt;
  if (base == L"UNSIGNEDINT") return adUnsignedInt;
  if (base == L"BIGINT") return adBigInt;
  if (base == L"REAL" || base == L"SINGLE") return adSingle;
  if (base == L"DOUBLE" || base == L"FLOAT") return adDouble;
  if (base == L"CURRENCY" || base == L"MONEY") return adCurrency;
  if (base == L"NUMERIC" || base == L"DECIMAL") return adNumeric;
  if (base == L"BOOLEAN" || base == L"BIT") return adBoolean;
  if (base == L"DATETIME") return adDate;
  if (base == L"TIMESTAMP") return adDBTimeStamp;
  if (base == L"DATE") return adDBDate;
  if (base == L"TIME") return adDBTime;
  if (base == L"GUID") return adGUID;
  if (base == L"VARCHAR" || base == L"NVARCHAR" || base == L"CHAR" || base == L"NCHAR") {
    if (*size <= 0) *size = 255;
    return adVarWChar;
  }
  if (base == L"TEXT" || base == L"NTEXT" || base == L"CLOB") return adLongVarWChar;
  if (base == L"BLOB") return adLongVarBinary;
  // SQLite accepts any declared type, and none at all, so an unknown or empty one is reported as
  // adVariant and not as an error.
  return adVariant;
}

// Gives the type part of a column definition, shared by CREATE TABLE and ALTER TABLE so that both
// declare a column alike.
std::wstring ColumnTypeSql(const ColumnImpl& c, Flavor flavor) {
  if (flavor == Flavor::Sqlite) {
    std::wstring t = SqliteDeclType(c.type, c.definedSize);
    // The collation becomes part of the column, so comparisons, sorting and unique indexes on it
    // ignore ASCII case: abc and ABC collide in a unique index.
    if (IsTextType(c.type)) t += L" COLLATE NOCASE";
    return t;
  }
  switch (c.type) {
    case adInteger: return L"int";
    case adSmallInt: return L"smallint";
    case adTinyInt:
    case adUnsignedTinyInt: return L"tinyint";
    // Unsigned 32-bit values reach 4294967295, which is beyond SQL Server's int, so they are
    // widened to bigint.
    case adBigInt:
    case adUnsignedInt:
    case adUnsignedBigInt: return L"bigint";
    // Unsigned 16-bit values reach 65535, which is beyond smallint, so the next wider type is
    // used.
    case adUnsignedSmallInt: return L"int";
    case adSingle: return L"real";
    case adDouble: return L"float";
    case adCurrency: return L"money";
    case adDecimal:
    case adNumeric: return L"decimal(18,4)";
    case adBoolean: return L"bit";
    case adDate:
    case adDBTimeStamp: return L"datetime";
    case adDBDate: return L"date";
    case adDBTime: return L"time";
    case adGUID: return L"uniqueidentifier";
    case adVarWChar:
    case adWChar:
    case adBSTR: return L"nvarchar(" + std::to_wstring(c.definedSize > 0 ? c.definedSize : 255) + L")";
    case adVarChar:
    case adChar: return L"varchar(" + std::to_wstring(c.definedSize > 0 ? c.definedSize : 255) + L")";
    case adLongVarWChar: return L"ntext";
    case adLongVarChar: return L"text";
    case adBinary:
    case adVarBinary:
    case adLongVarBinary: return L"varbinary(max)";
    default:
      ThrowAdo(adErrInvalidArgument, L"ADOX.Column",
               L"The column type " + std::to_wstring(static_cast<int>(c.type)) + L" is not supported.");
  }
}

// Returns one or two statements that must run in the given order. Nothing is executed here;
// CatalogImpl::AddColumn runs them as a unit and records the metadata.
std::vector<std::wstring> AddColumnDdl(std::wstring_view table, const ColumnImpl& c, Flavor fl) {
  if (c.autoincrement)
    ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Columns",
             L"An autoincrement column cannot be added to an existing table.");
  // Built before the SQL text, so a default that does not fit the type throws before any statement
  // exists.
  std::wstring def = DefaultLiteral(c, fl);
  std::wstring sql = L"ALTER TABLE " + QuoteIdent(table, fl) + (fl == Flavor::Sqlite ? L" ADD COLUMN " : L" ADD ") +
                     QuoteIdent(c.name, fl) + L" " + ColumnTypeSql(c, fl);
  std::vector<std::wstring> out;
  if (fl == Flavor::Sqlite) {
    // On a table that has rows, SQLite accepts a NOT NULL column only with a default that is not
    // null; without one the statement fails and AddColumn's savepoint is rolled back.
    if (!c.nullable) sql += L" NOT NULL";
    if (!def.empty()) sql += L" DEFAULT " + def;
    out.push_back(std::move(sql));
    // SQLite fills the rows already there with the default; a nullable column reads NULL in them.
    if (c.nullable && !def.empty())
      out.push_back(L"UPDATE " + QuoteIdent(table, fl) + L" SET " + QuoteIdent(c.name, fl) + L"=NULL");
  } else {
    // SQL Server leaves a nullable column NULL in the rows already there and gives a required one its default.
    sql += c.nullable ? L" NULL" : L" NOT NULL";
    if (!def.empty()) sql += L" DEFAULT (" + def + L")";
    out.push_back(std::move(sql));
  }
  return out;
}

// Serves indexes added to an existing table; TableDdl builds those of a new table itself. SQLite
// cannot add a primary key to an existing table, so there a primary index becomes a unique index
// and the metadata marks it as primary.
std::wstring AddIndexDdl(std::wstring_view table, const IndexImpl& ix, Flavor fl) {
  // An index without columns throws std::out_of_range here; IndexCollection::Append rejects one
  // earlier with an ADO error.
  const std::wstring& col = ix.columns.at(0);
  if (fl == Flavor::SqlServer && ix.primaryKey)
    return L"ALTER TABLE " + QuoteIdent(table, fl) + L" ADD CONSTRAINT " + QuoteIdent(ix.name, fl) + L" PRIMARY KEY (" +
           QuoteIdent(col, fl) + L")";
  const std::wstring name = fl == Flavor::Sqlite ? SqliteIndexName(table, ix.name) : ix.name;
  return std::wstring(ix.unique || ix.primaryKey ? L"CREATE UNIQUE INDEX " : L"CREATE INDEX ") + QuoteIdent(name, fl) +
         L" ON " + QuoteIdent(table, fl) + L" (" + QuoteIdent(col, fl) + L")";
}

namespace {
// Builds one column's part of CREATE TABLE. rowidKey is true for the column that TableDdl chose as
// SQLite's row id.
std::wstring ColumnDefinition(const ColumnImpl& c, Flavor flavor, bool rowidKey) {
  std::wstring d = QuoteIdent(c.name, flavor) + L" ";
  if (flavor == Flavor::Sqlite) {
    // SQLite allows AUTOINCREMENT on a column declared exactly INTEGER PRIMARY KEY, so the
    // column's own integer type, nullability and default are left out. CreateTable still records
    // the requested type in the metadata.
    if (rowidKey) return d + L"INTEGER PRIMARY KEY AUTOINCREMENT";
    d += ColumnTypeSql(c, flavor);
    if (!c.nullable) d += L" NOT NULL";
    std::wstring def = DefaultLiteral(c, flavor);
    if (!def.empty()) d += L" DEFAULT " + def;
    return d;
  }
  d += ColumnTypeSql(c, flavor);
  // Numbering starts at 1 and rises by 1.
  if (c.autoincrement) d += L" IDENTITY(1,1)";
  d += c.nullable ? L" NULL" : L" NOT NULL";
  std::wstring def = DefaultLiteral(c, flavor);
  if (!def.empty()) d += L" DEFAULT (" + def + L")";
  return d;
}

// The autoincrement column that becomes SQLite's rowid key, or null.
const ColumnImpl* RowidKey(const TableImpl& t) {
  // The first match is enough because TableDdl rejects a table with two such columns. CreateTable
  // runs TableDdl before it calls this.
  for (const auto& c : t.columns)
    if (c->autoincrement) return c.get();
  return nullptr;
}
}  // namespace

// Returns the CREATE TABLE statement first and the CREATE INDEX statements after it. That order is
// a contract: the indexes need the table, and AlterColumn takes element 0 alone. The function
// touches no database, which lets CreateTableStatements use it for either flavor.
std::vector<std::wstring> TableDdl(const TableImpl& t, Flavor flavor) {
  ValidateIdentifier(t.name);
  if (t.columns.empty()) ThrowAdo(adErrInvalidArgument, L"ADOX.Tables", L"The table '" + t.name + L"' has no columns.");
  std::vector<std::wstring> out;
  // Stays null for SQL Server, where IDENTITY does not make a column the key. The integer check
  // and the key handling below then apply to SQLite alone.
  const ColumnImpl* key = flavor == Flavor::Sqlite ? RowidKey(t) : nullptr;
  int autoCount = 0;
  for (const auto& c : t.columns) autoCount += c->autoincrement ? 1 : 0;
  if (autoCount > 1)
    ThrowAdo(adErrInvalidArgument, L"ADOX.Tables",
             L"The table '" + t.name + L"' has more than one autoincrement column.");
  if (key && !IsIntegerType(key->type))
    ThrowAdo(adErrInvalidArgument, L"ADOX.Column", L"An autoincrement column must have an integer type.");
  std::wstring sql = L"CREATE TABLE " + QuoteIdent(t.name, flavor) + L" (";
  bool first = true;
  for (const auto& c : t.columns) {
    if (!first) sql += L", ";
    first = false;
    // Comparing addresses picks out the one column object that RowidKey returned.
    sql += ColumnDefinition(*c, flavor, c.get() == key);
  }
  std::vector<std::wstring> after;
  // A table has one primary key, and an autoincrement column takes that place in SQLite from the
  // start.
  bool primaryDone = key != nullptr;
  for (const auto& ix : t.indexes) {
    const std::wstring& col = ix->columns.at(0);
    // Checked before any SQL is returned, so the error names the index and the missing column.
    if (!FindColumn(t, col))
      ThrowAdo(adErrItemNotFound, L"ADOX.Indexes",
               L"The index '" + ix->name + L"' names the unknown column '" + col + L"'.");
    if (ix->primaryKey && key && EqualsNoCase(col, key->name)) continue;  // the rowid key itself
    // The first primary index goes into the table definition and any later one becomes a unique
    // index. With an autoincrement Id and a primary index on Code, primaryDone is already true in
    // SQLite, so Code gets CREATE UNIQUE INDEX. CreateTable repeats this choice for the metadata,
    // so the two must change together.
    if (ix->primaryKey && !primaryDone) {
      sql += flavor == Flavor::SqlServer
                 ? L", CONSTRAINT " + QuoteIdent(ix->name, flavor) + L" PRIMARY KEY (" + QuoteIdent(col, flavor) + L")"
                 : L", PRIMARY KEY (" + QuoteIdent(col, flavor) + L")";
      primaryDone = true;
      continue;
    }
    const std::wstring name = flavor == Flavor::Sqlite ? SqliteIndexName(t.name, ix->name) : ix->name;
    after.push_back(std::wstring(ix->unique || ix->primaryKey ? L"CREATE UNIQUE INDEX " : L"CREATE INDEX ") +
                    QuoteIdent(name, flavor) + L" ON " + QuoteIdent(t.name, flavor) + L" (" + QuoteIdent(col, flavor) +
                    L")");
  }
  sql += L")";
  out.push_back(std::move(sql));
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

// ---- CatalogImpl ----

ConnectionImpl& CatalogImpl::Conn() const {
  // Gives every operation the same error when no connection was set or its engine is gone. Callers
  // then use Open() on the result to reach the engine.
  if (!connection || !connection->engine)
    ThrowAdo(adErrObjectClosed, L"ADOX.Catalog", L"Operation is not allowed when the object is closed.");
  return *connection;
}

std::vector<std::wstring> CatalogImpl::TableNames() {
  Engine& e = Conn().Open();
  // The underscore is a wildcard in LIKE, so it is escaped; otherwise a user table named
  // sqliteXdata would be hidden with SQLite's own tables. The layer's two metadata tables are
  // excluded by name.
  QueryResult r =
      e.GetFlavor() == Flavor::Sqlite
          ? e.Run(std::string(
                      "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                      " AND name NOT IN ('") +
                      kColumnMetaTable + "','" + kIndexMetaTable + "') ORDER BY name COLLATE NOCASE",
                  {})
          : e.Run("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='BASE TABLE' ORDER BY TABLE_NAME",
                  {});
  std::vector<std::wstring> names;
  // The query has one column, so cell i is row i.
  for (std::size_t i = 0; i < r.rowCount; ++i) names.push_back(r.cells[i].ToString());
  return names;
}

// Returns null when there is no such table, and the layer's metadata tables count as absent. The
// object carries the name as the database spells it but no columns yet; EnsureLoaded fetches those
// at first use.
std::shared_ptr<TableImpl> CatalogImpl::FindTable(std::wstring_view name) {
  Engine& e = Conn().Open();
  QueryResult r =
      e.GetFlavor() == Flavor::Sqlite
          ? e.Run(
                std::string(
                    "SELECT name FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE AND name NOT IN ('") +
                    kColumnMetaTable + "','" + kIndexMetaTable + "')",
                {Variant(name)})
          : e.Run("SELECT TABLE_NAME FROM INFORMATION_SCHEMA.TABLES WHERE TABLE_TYPE='BASE TABLE' AND TABLE_NAME=?",
                  {Variant(name)});
  if (r.rowCount == 0) return nullptr;
  auto t = std::make_shared<TableImpl>();
  t->name = r.cells[0].ToString();
  // The table keeps its catalog alive, and later loads go through it. shared_from_this requires
  // the catalog to be owned by a shared_ptr, as it is in Catalog's constructor and in AlterColumn.
  t->catalog = shared_from_this();
  return t;
}

void CatalogImpl::LoadTable(TableImpl& t) {
  Engine& e = Conn().Open();
  t.columns.clear();
  t.indexes.clear();
  auto self = shared_from_this();
  if (e.GetFlavor() == Flavor::Sqlite) {
    std::map<std::wstring, std::pair<DataTypeEnum, long>> meta;
    try {
      QueryResult m = e.Run(
          std::string("SELECT column_name, ado_type, defined_size FROM ") + kColumnMetaTable + " WHERE table_name=?1",
          {Variant(t.name)});
      for (std::size_t i = 0; i < m.rowCount; ++i)
        meta[platform::text::ToLower(m.cells[i * 3].ToString())] = {
            static_cast<DataTypeEnum>(m.cells[i * 3 + 1].ToInt32()), m.cells[i * 3 + 2].ToInt32()};
    } catch (const Error& err) {
      // A database that the layer has not written to has no metadata table. The declared types
      // then serve alone, while other errors still stop the load.
      if (!IsMissingTable(err)) throw;
    }
    QueryResult s =
        e.Run("SELECT sql FROM sqlite_master WHERE type='table' AND name=?1 COLLATE NOCASE", {Variant(t.name)});
    bool autoinc =
        s.rowCount > 0 &&
        platform::text::ToUpper(s.cells[0].IsNull() ? std::wstring() : s.cells[0].ToString()).find(L"AUTOINCREMENT") !=
            std::wstring::npos;
    QueryResult r =
        e.Run("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", {Variant(t.name)});
    for (std::size_t i = 0; i < r.rowCount; ++i) {
      // Cells are stored row after row, so with five selected columns row i starts at i * 5. A
      // change to the SELECT list must change this factor and the row[] positions too.
      const Variant* row = &r.cells[i * 5];
      auto c = std::make_shared<ColumnImpl>();
      c->name = row[0].ToString();
      long size = 0;
      c->type = AdoTypeOfDecl(row[1].IsNull() ? std::wstring() : row[1].ToString(), &size);
      c->definedSize = IsTextType(c->type) ? size : 0;
      // Metadata wins over the declared type: an adVarChar column is declared VARCHAR(50) and
      // would otherwise come back as adVarWChar.
      auto it = meta.find(platform::text::ToLower(c->name));
      if (it != meta.end()) {
        c->type = it->second.first;
        c->definedSize = it->second.second;
      }
      const bool pk = row[4].ToInt32() != 0;
      c->autoincrement = pk && autoinc && c->type == adInteger;
      c->nullable = row[2].ToInt32() == 0 && !c->autoincrement;
      c->nullableSet = true;
      c->defaultValue = ParseDefault(row[3], c->type);
      c->parentCatalog = self;
      c->table = std::weak_ptr<TableImpl>();
      t.columns.push_back(std::move(c));
    }
    try {
      // Ordering by rowid returns the indexes in the order in which they were recorded.
      QueryResult ix = e.Run(std::string("SELECT index_name, column_name, is_primary, is_unique FROM ") +
                                 kIndexMetaTable + " WHERE table_name=?1 ORDER BY rowid",
                             {Variant(t.name)});
      for (std::size_t i = 0; i < ix.rowCount; ++i) {
        auto x = std::make_shared<IndexImpl>();
        x->name = ix.cells[i * 4].ToString();
        x->columns.push_back(ix.cells[i * 4 + 1].ToString());
        x->primaryKey = ix.cells[i * 4 + 2].ToInt32() != 0;
        x->unique = ix.cells[i * 4 + 3].ToInt32() != 0;
        t.indexes.push_back(std::move(x));
      }
    } catch (const Error& err) {
      if (!IsMissingTable(err)) throw;
    }
    // A table made outside the layer: its primary key shows as an index "PrimaryKey".
    bool hasPrimary = false;
    for (const auto& x : t.indexes) hasPrimary = hasPrimary || x->primaryKey;
    for (std::size_t i = 0; i < r.rowCount && !hasPrimary; ++i) {
      // Position 1 is the first column of the key, so a key over several columns is represented by
      // its first one.
      if (r.cells[i * 5 + 4].ToInt32() != 1) continue;
      auto x = std::make_shared<IndexImpl>();
      x->name = L"PrimaryKey";
      x->columns.push_back(r.cells[i * 5].ToString());
      x->primaryKey = x->unique = true;
      t.indexes.insert(t.indexes.begin(), std::move(x));
      hasPrimary = true;
    }
  } else {
    QueryResult r = e.Run(
        "SELECT COLUMN_NAME, DATA_TYPE, CHARACTER_MAXIMUM_LENGTH, IS_NULLABLE, COLUMN_DEFAULT,"
        " COLUMNPROPERTY(OBJECT_ID(QUOTENAME(TABLE_SCHEMA) + '.' + QUOTENAME(TABLE_NAME)), COLUMN_NAME, 'IsIdentity')"
        " FROM INFORMATION_SCHEMA.COLUMNS WHERE TABLE_NAME=? ORDER BY ORDINAL_POSITION",
        {Variant(t.name)});
    for (std::size_t i = 0; i < r.rowCount; ++i) {
      // Six columns are selected here, so rows are six cells apart.
      const Variant* row = &r.cells[i * 6];
      auto c = std::make_shared<ColumnImpl>();
      c->name = row[0].ToString();
      std::wstring type = platform::text::ToLower(row[1].ToString());
      // SQL Server reports -1 as the length of the (max) types; the chain below turns those into
      // the long text types, and definedSize becomes 0 for them.
      long size = row[2].IsNull() ? 0 : row[2].ToInt32();
      if (type == L"int") c->type = adInteger;
      else if (type == L"smallint") c->type = adSmallInt;
      else if (type == L"tinyint") c->type = adUnsignedTinyInt;
      else if (type == L"bigint") c->type = adBigInt;
      else if (type == L"float") c->type = adDouble;
      else if (type == L"real") c->type = adSingle;
      else if (type == L"money") c->type = adCurrency;
      else if (type == L"bit") c->type = adBoolean;
      else if (type == L"datetime" || type == L"datetime2" || type == L"smalldatetime") c->type = adDBTimeStamp;
      else if (type == L"nvarchar" || type == L"nchar") c->type = size < 0 ? adLongVarWChar : adVarWChar;
      else if (type == L"varchar" || type == L"char") c->type = size < 0 ? adLongVarChar : adVarChar;
      else if (type == L"ntext") c->type = adLongVarWChar;
      else if (type == L"text") c->type = adLongVarChar;
      else if (type == L"uniqueidentifier") c->type = adGUID;
      else c->type = adVariant;
      c->definedSize = IsTextType(c->type) && size > 0 ? size : 0;
      c->nullable = EqualsNoCase(row[3].ToString(), L"YES");
      c->nullableSet = true;
      c->autoincrement = !row[5].IsNull() && row[5].ToInt32() == 1;
      c->defaultValue = ParseDefault(row[4], c->type);
      c->parentCatalog = self;
      t.columns.push_back(std::move(c));
    }
    // key_ordinal = 1 keeps one row per index, holding its first key column. A table without a
    // clustered index has a nameless entry in sys.indexes with no key columns, and the inner join
    // drops it.
    QueryResult ix = e.Run(
        "SELECT i.name, c.name, i.is_primary_key, i.is_unique FROM sys.indexes i"
        " JOIN sys.index_columns ic ON ic.object_id = i.object_id AND ic.index_id = i.index_id AND ic.key_ordinal = 1"
        " JOIN sys.columns c ON c.object_id = ic.object_id AND c.column_id = ic.column_id"
        " WHERE i.object_id = OBJECT_ID(?) ORDER BY i.index_id",
        {Variant(QuoteIdent(t.name, Flavor::SqlServer))});
    for (std::size_t i = 0; i < ix.rowCount; ++i) {
      auto x = std::make_shared<IndexImpl>();
      x->name = ix.cells[i * 4].ToString();
      x->columns.push_back(ix.cells[i * 4 + 1].ToString());
      x->primaryKey = ix.cells[i * 4 + 2].ToBool();
      x->unique = ix.cells[i * 4 + 3].ToBool();
      t.indexes.push_back(std::move(x));
    }
  }
  // Set last, so a load that throws leaves the flag as it was and EnsureLoaded tries again at the
  // next access.
  t.loaded = true;
}

void CatalogImpl::CreateTable(TableImpl& t) {
  Engine& e = Conn().Open();
  if (FindTable(t.name)) ThrowAdo(adErrObjectInCollection, L"ADOX.Tables", L"Table '" + t.name + L"' already exists.");
  const Flavor fl = e.GetFlavor();
  // The DDL is built before the savepoint opens, so an invalid definition fails without touching
  // the database.
  std::vector<std::wstring> ddl = TableDdl(t, fl);
  Atomically(e, [&] {
    for (const auto& s : ddl) RunSql(e, s);
    if (fl == Flavor::Sqlite) {
      EnsureMetadata(e);
      // Rows may remain from a table of this name that was dropped by plain SQL. They would give
      // the new columns old types, and old index rows would make RecordIndex fail on its key.
      e.Run(std::string("DELETE FROM ") + kColumnMetaTable + " WHERE table_name=?1", {Variant(t.name)});
      e.Run(std::string("DELETE FROM ") + kIndexMetaTable + " WHERE table_name=?1", {Variant(t.name)});
      for (const auto& c : t.columns) RecordColumn(e, t.name, *c);
      const ColumnImpl* key = RowidKey(t);
      // Follows the same choice as TableDdl to learn which index has no SQLite index of its own.
      // Without an autoincrement column, a primary index on Code is stored with an empty name,
      // while ByName in table Orders is stored as ix:Orders:ByName.
      bool primaryDone = key != nullptr;
      for (const auto& ix : t.indexes) {
        std::wstring sqliteName = SqliteIndexName(t.name, ix->name);
        if (ix->primaryKey && key && EqualsNoCase(ix->columns[0], key->name)) sqliteName.clear();
        else if (ix->primaryKey && !primaryDone) {
          sqliteName.clear();
          primaryDone = true;
        }
        RecordIndex(e, t.name, *ix, sqliteName);
      }
    }
  });
  // Reached when the whole unit has succeeded. The connection's stored translations are emptied
  // after each change to the schema.
  connection->translations.clear();
}

// The name is resolved through FindTable first, so a missing table gives the collection's own
// error and the later statements use the stored spelling.
void CatalogImpl::DropTable(std::wstring_view name) {
  Engine& e = Conn().Open();
  auto t = FindTable(name);
  if (!t) NotFound(L"ADOX.Tables");
  const Flavor fl = e.GetFlavor();
  Atomically(e, [&] {
    RunSql(e, L"DROP TABLE " + QuoteIdent(t->name, fl));
    if (fl == Flavor::Sqlite) {
      // The catch sits inside the unit: if the metadata tables do not exist, the DROP TABLE must
      // stand and not be rolled back. Dropping the table removes its indexes in SQLite, so their
      // metadata rows are all that is left to delete.
      try {
        e.Run(std::string("DELETE FROM ") + kColumnMetaTable + " WHERE table_name=?1", {Variant(t->name)});
        e.Run(std::string("DELETE FROM ") + kIndexMetaTable + " WHERE table_name=?1", {Variant(t->name)});
      } catch (const Error& err) {
        if (!IsMissingTable(err)) throw;
      }
    }
  });
  connection->translations.clear();
}

// Changes the database and the metadata but not t.columns; ColumnCollection::Append adds the
// object after this returns.
void CatalogImpl::AddColumn(TableImpl& t, const ColumnImpl& c) {
  Engine& e = Conn().Open();
  const Flavor fl = e.GetFlavor();
  std::vector<std::wstring> ddl = AddColumnDdl(t.name, c, fl);
  Atomically(e, [&] {
    for (const auto& s : ddl) RunSql(e, s);
    if (fl == Flavor::Sqlite) {
      EnsureMetadata(e);
      RecordColumn(e, t.name, c);
    }
  });
  connection->translations.clear();
}

void CatalogImpl::DropColumn(TableImpl& t, std::wstring_view name) {
  Engine& e = Conn().Open();
  const Flavor fl = e.GetFlavor();
  Atomically(e, [&] {
    // SQLite refuses to drop a column that an index or the primary key uses, so such an index has
    // to be deleted first.
    RunSql(e, L"ALTER TABLE " + QuoteIdent(t.name, fl) + L" DROP COLUMN " + QuoteIdent(name, fl));
    if (fl == Flavor::Sqlite) {
      try {
        // A row left behind would give its type to a later column of the same name that was added
        // by plain SQL.
        e.Run(std::string("DELETE FROM ") + kColumnMetaTable + " WHERE table_name=?1 AND column_name=?2",
              {Variant(t.name), Variant(name)});
      } catch (const Error& err) {
        if (!IsMissingTable(err)) throw;
      }
    }
  });
  connection->translations.clear();
}

// The table must be loaded, since the column is looked up in t.columns to tell whether it is the
// autoincrement key. As with AddColumn, the caller updates the object's own list.
void CatalogImpl::AddIndex(TableImpl& t, const IndexImpl& ix) {
  Engine& e = Conn().Open();
  const Flavor fl = e.GetFlavor();
  const std::wstring& col = ix.columns.at(0);
  const ColumnImpl* c = FindColumn(t, col);
  if (!c)
    ThrowAdo(adErrItemNotFound, L"ADOX.Indexes",
             L"The index '" + ix.name + L"' names the unknown column '" + col + L"'.");
  // A primary key on the autoincrement column is SQLite's row id itself: only the name is kept.
  const bool rowidKey = fl == Flavor::Sqlite && ix.primaryKey && c->autoincrement;
  Atomically(e, [&] {
    if (!rowidKey) RunSql(e, AddIndexDdl(t.name, ix, fl));
    if (fl == Flavor::Sqlite) {
      EnsureMetadata(e);
      // The empty name later tells DropIndex that there is no SQLite index to remove.
      RecordIndex(e, t.name, ix, rowidKey ? std::wstring() : SqliteIndexName(t.name, ix.name));
    }
  });
  connection->translations.clear();
}

void CatalogImpl::DropIndex(TableImpl& t, std::wstring_view name) {
  Engine& e = Conn().Open();
  const Flavor fl = e.GetFlavor();
  Atomically(e, [&] {
    if (fl == Flavor::SqlServer) {
      RunSql(e, L"DROP INDEX " + QuoteIdent(name, fl) + L" ON " + QuoteIdent(t.name, fl));
      // Leaves the lambda, not the method, so the translations are still cleared. SQL Server keeps
      // its own index catalog and needs no metadata row.
      return;
    }
    QueryResult r =
        e.Run(std::string("SELECT sqlite_name FROM ") + kIndexMetaTable + " WHERE table_name=?1 AND index_name=?2",
              {Variant(t.name), Variant(name)});
    // Throwing inside the unit releases the savepoint. The PrimaryKey entry that LoadTable makes
    // up for a foreign table has no metadata row, so deleting it ends here too.
    if (r.rowCount == 0) NotFound(L"ADOX.Indexes");
    std::wstring sqliteName = r.cells[0].ToString();
    // For a key that is part of the table, the metadata row alone is removed and the table keeps
    // its key.
    if (!sqliteName.empty()) RunSql(e, L"DROP INDEX " + QuoteIdent(sqliteName, fl));
    e.Run(std::string("DELETE FROM ") + kIndexMetaTable + " WHERE table_name=?1 AND index_name=?2",
          {Variant(t.name), Variant(name)});
  });
  connection->translations.clear();
}

void TableImpl::EnsureLoaded() {
  // A table that is still being defined has no catalog, so its columns in memory are left alone.
  // The column and index collections call this before they read or change the lists.
  if (catalog && !loaded) catalog->LoadTable(*this);
}

// Changing a column's type or default: SQLite cannot alter a column, so the table is rebuilt with
// the new declared type (values converted by the new column's affinity) or default, its indexes
// recreated, its autoincrement counter kept, and the metadata updated.
void AlterColumn(ConnectionImpl& conn, const Translated& change) {
  Engine& e = conn.Open();
  auto cat = std::make_shared<CatalogImpl>();
  // The deleter does nothing because the caller owns conn. The temporary catalog borrows it and is
  // used within this call.
  cat->connection = std::shared_ptr<ConnectionImpl>(&conn, [](ConnectionImpl*) {});
  auto t = cat->FindTable(change.alterTable);
  if (!t) ThrowAdo(DB_E_NOTABLE, L"SQLite", L"no such table: " + change.alterTable);
  cat->LoadTable(*t);
  // Points into the shared column objects. rebuilt.columns below copies the shared pointers, so
  // changes made through target also appear in the new table's DDL.
  ColumnImpl* target = nullptr;
  for (auto& c : t->columns)
    if (EqualsNoCase(c->name, change.alterColumnName)) target = c.get();
  if (!target) ThrowAdo(DB_E_BADCOLUMNID, L"SQLite", L"no such column: " + change.alterColumnName);
  long declSize = 0;
  // The type is read again from the table itself because LoadTable may have replaced it with the
  // metadata's. The declared type decides whether a rebuild is needed.
  QueryResult info = e.Run("SELECT type FROM pragma_table_info(?1) WHERE name=?2 COLLATE NOCASE",
                           {Variant(t->name), Variant(target->name)});
  const DataTypeEnum declared = info.rowCount ? AdoTypeOfDecl(info.cells[0].ToString(), &declSize) : adVariant;
  bool rebuild = false;
  // adEmpty means that the statement leaves the type alone.
  if (change.alterType != adEmpty) {
    const DataTypeEnum type = change.alterType;
    if (target->autoincrement && !IsIntegerType(type))
      ThrowAdo(DB_E_INTEGRITYVIOLATION, L"SQLite", L"The type of an autoincrement column cannot change.");
    // A text column keeps its size and any other column starts at 255. A VARCHAR(50) set to
    // adVarWChar again needs no rebuild, while an INTEGER column becomes VARCHAR(255) through one.
    long size = IsTextType(type) ? (target->definedSize > 0 ? target->definedSize : 255) : 0;
    rebuild = declared != type || (IsTextType(type) && declSize != size);
    target->type = type;
    target->definedSize = size;
  }
  if (change.alterSetDefault) {
    if (target->autoincrement && !change.alterDefault.IsEmpty())
      ThrowAdo(DB_E_INTEGRITYVIOLATION, L"SQLite", L"An autoincrement column cannot have a default.");
    Variant wanted = change.alterDefault;
    // An empty value asks for the default to be removed. Any other value is checked against
    // target->type, which already holds the new type when both change together.
    if (!wanted.IsEmpty()) {
      try {
        wanted = CoerceToType(wanted, target->type);
      } catch (const com::ComError&) {
        ThrowAdo(DB_E_CANTCONVERTVALUE, L"SQLite", L"The default value does not fit the column's type.");
      }
    }
    // Setting the default that the column already has does not by itself cause a rebuild.
    if (!(wanted == target->defaultValue)) rebuild = true;
    target->defaultValue = wanted;
  }
  Atomically(e, [&] {
    if (rebuild) {
      // The index texts must be read now, since DROP TABLE deletes the indexes. Those that SQLite
      // makes for PRIMARY KEY and UNIQUE constraints have no text and are handled separately.
      QueryResult idx =
          e.Run("SELECT sql FROM sqlite_master WHERE type='index' AND tbl_name=?1 COLLATE NOCASE AND sql IS NOT NULL",
                {Variant(t->name)});
      Variant seq = Variant::Null();
      try {
        // sqlite_sequence exists once a table with AUTOINCREMENT has been created, so its absence
        // means there is no counter to keep. The counter is saved here because dropping the table
        // deletes its row.
        QueryResult s = e.Run("SELECT seq FROM sqlite_sequence WHERE name=?1", {Variant(t->name)});
        if (s.rowCount) seq = s.cells[0];
      } catch (const Error& err) {
        if (!IsMissingTable(err)) throw;
      }
      // Unique constraints written into the table become unique indexes of the same columns.
      QueryResult uniques = e.Run("SELECT name FROM pragma_index_list(?1) WHERE origin='u'", {Variant(t->name)});
      std::vector<std::wstring> uniqueDdl;
      for (std::size_t u = 0; u < uniques.rowCount; ++u) {
        // Column order is part of an index, so the names are taken in seqno order. After the
        // rebuild these are ordinary indexes with stored text, so a later rebuild copies them
        // through idx and does not count them here again.
        QueryResult cols = e.Run("SELECT name FROM pragma_index_info(?1) ORDER BY seqno", {uniques.cells[u]});
        std::wstring list;
        for (std::size_t k = 0; k < cols.rowCount; ++k)
          list += (k ? L"," : L"") + QuoteIdent(cols.cells[k].ToString(), Flavor::Sqlite);
        if (!list.empty())
          uniqueDdl.push_back(L"CREATE UNIQUE INDEX " +
                              QuoteIdent(L"ix:" + t->name + L":unique" + std::to_wstring(u + 1), Flavor::Sqlite) +
                              L" ON " + QuoteIdent(t->name, Flavor::Sqlite) + L" (" + list + L")");
      }
      // The replacement is built under a temporary name, because the old table has to exist until
      // its rows are copied.
      TableImpl rebuilt;
      rebuilt.name = L"orvik_rebuild_" + t->name;
      rebuilt.columns = t->columns;
      for (const auto& ix : t->indexes)  // the primary key is part of the table itself
        if (ix->primaryKey) rebuilt.indexes.push_back(ix);
      std::vector<std::wstring> ddl = TableDdl(rebuilt, Flavor::Sqlite);
      // Only the CREATE TABLE statement is run. Index statements after it would carry the
      // temporary table's name, and the saved texts recreate those indexes properly.
      RunSql(e, ddl[0]);
      // SELECT * relies on both tables having the same columns in the same order, which holds
      // because rebuilt.columns was copied from the loaded table.
      RunSql(e, L"INSERT INTO " + QuoteIdent(rebuilt.name, Flavor::Sqlite) + L" SELECT * FROM " +
                    QuoteIdent(t->name, Flavor::Sqlite));
      // The old table must go before the rename, which needs its name to be free. The saved index
      // texts refer to that name, so they run after the rename.
      RunSql(e, L"DROP TABLE " + QuoteIdent(t->name, Flavor::Sqlite));
      RunSql(e, L"ALTER TABLE " + QuoteIdent(rebuilt.name, Flavor::Sqlite) + L" RENAME TO " +
                    QuoteIdent(t->name, Flavor::Sqlite));
      for (std::size_t i = 0; i < idx.rowCount; ++i) RunSql(e, idx.cells[i].ToString());
      for (const auto& u : uniqueDdl) RunSql(e, u);
      // Copying rows sets the new counter to the highest id present, and this raises it to the old
      // value. With a counter of 120 and 100 as the highest remaining id, the next row gets 121
      // and ids of deleted rows are not reused.
      if (!seq.IsNull()) e.Run("UPDATE sqlite_sequence SET seq=?1 WHERE name=?2 AND seq<?1", {seq, Variant(t->name)});
    }
    EnsureMetadata(e);
    // Written even without a rebuild, because two ADO types can share one declared type and the
    // metadata then holds the difference.
    RecordColumn(e, t->name, *target);
  });
  conn.translations.clear();
}

}  // namespace detail

// ---- public objects ----

Column::Column() : m_impl(std::make_shared<ColumnImpl>()) {}
const std::wstring& Column::Name() const { return m_impl->name; }
void Column::SetName(std::wstring name) {
  // Column handles share their object with the table, so a change here would make it differ from
  // the database. The back reference is weak, so it no longer blocks changes once the table object
  // is gone.
  if (!m_impl->table.expired())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Column", L"The column is in a table already.");
  m_impl->name = std::move(name);
}
DataTypeEnum Column::Type() const { return m_impl->type; }
void Column::SetType(DataTypeEnum type) {
  if (!m_impl->table.expired())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Column", L"The column is in a table already.");
  m_impl->type = type;
}
long Column::DefinedSize() const { return m_impl->definedSize; }
void Column::SetDefinedSize(long size) {
  if (!m_impl->table.expired())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Column", L"The column is in a table already.");
  m_impl->definedSize = size;
}
// SetProperty requires this call first. The reference does not keep the catalog alive, so the
// catalog must still exist when properties are set.
void Column::SetParentCatalog(const Catalog& catalog) { m_impl->parentCatalog = catalog.m_impl; }
// Derived from the nullable flag; no other attribute bit is reported.
long Column::Attributes() const { return m_impl->nullable ? adColNullable : 0; }

void Column::SetProperty(std::wstring_view name, Variant value) {
  // As in ADOX, the named properties can be set only after the column has a parent catalog.
  if (m_impl->parentCatalog.expired())
    detail::ThrowAdo(adErrItemNotFound, L"ADOX.Properties",
                     L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
  if (!m_impl->table.expired())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Column", L"The column is in a table already.");
  if (EqualsNoCase(name, L"Nullable")) {
    m_impl->nullable = value.ToBool();
    m_impl->nullableSet = true;
  } else if (EqualsNoCase(name, L"Autoincrement")) {
    m_impl->autoincrement = value.ToBool();
  } else if (EqualsNoCase(name, L"Default")) {
    // Null is stored as an empty value, so setting it removes the default, and GetProperty then
    // returns empty and not null.
    m_impl->defaultValue = value.IsNull() ? Variant() : std::move(value);
  } else {
    detail::ThrowAdo(adErrItemNotFound, L"ADOX.Properties",
                     L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
  }
}

// Reading needs no parent catalog, unlike SetProperty. An unknown name ends in the same error in
// both.
Variant Column::GetProperty(std::wstring_view name) const {
  if (EqualsNoCase(name, L"Nullable")) return Variant(m_impl->nullable);
  if (EqualsNoCase(name, L"Autoincrement")) return Variant(m_impl->autoincrement);
  if (EqualsNoCase(name, L"Default")) return m_impl->defaultValue;
  detail::ThrowAdo(adErrItemNotFound, L"ADOX.Properties",
                   L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
}
bool Column::Nullable() const { return m_impl->nullable; }
bool Column::Autoincrement() const { return m_impl->autoincrement; }
const Variant& Column::Default() const { return m_impl->defaultValue; }

Index::Index() : m_impl(std::make_shared<IndexImpl>()) {}
const std::wstring& Index::Name() const { return m_impl->name; }
void Index::SetName(std::wstring name) {
  if (!m_impl->table.expired())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Index", L"The index is in a table already.");
  m_impl->name = std::move(name);
}
// The type and size arguments are ignored, since an index takes its type from the table's column.
// Whether the column exists is checked when the index is appended to a table.
void Index::AppendColumn(std::wstring columnName, DataTypeEnum, long) {
  if (!m_impl->table.expired())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Index", L"The index is in a table already.");
  // The DDL and the index metadata hold one column per index, so a second one is refused instead
  // of being dropped silently.
  if (!m_impl->columns.empty())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Index", L"An index of this layer has one column.");
  detail::ValidateIdentifier(columnName);
  m_impl->columns.push_back(std::move(columnName));
}
const std::vector<std::wstring>& Index::ColumnNames() const { return m_impl->columns; }
bool Index::PrimaryKey() const { return m_impl->primaryKey; }
// Sets the flag on the object and sends nothing to the database. The DDL reads it when the index
// or its table is appended, so it must be set before that. Unique need not be set as well, as a
// primary key is created as unique.
void Index::SetPrimaryKey(bool primary) { m_impl->primaryKey = primary; }
bool Index::Unique() const { return m_impl->unique; }
void Index::SetUnique(bool unique) { m_impl->unique = unique; }

// ---- collections ----

long ColumnCollection::Count() const {
  m_table->EnsureLoaded();
  return static_cast<long>(m_table->columns.size());
}
Column ColumnCollection::Item(long index) const {
  m_table->EnsureLoaded();
  // Positions start at 0. The negative test comes first because the cast would turn -1 into a huge
  // unsigned number.
  if (index < 0 || static_cast<std::size_t>(index) >= m_table->columns.size()) detail::NotFound(L"ADOX.Columns");
  return Column(m_table->columns[static_cast<std::size_t>(index)]);
}
Column ColumnCollection::Item(std::wstring_view name) const {
  m_table->EnsureLoaded();
  for (const auto& c : m_table->columns)
    if (EqualsNoCase(c->name, name)) return Column(c);
  detail::NotFound(L"ADOX.Columns");
}
bool ColumnCollection::Contains(std::wstring_view name) const {
  m_table->EnsureLoaded();
  return detail::FindColumn(*m_table, name) != nullptr;
}
// For a table in the database this alters it at once; for one still being defined it adds to the
// definition that TableDdl reads later.
void ColumnCollection::Append(const Column& column) {
  auto& c = column.m_impl;
  detail::ValidateIdentifier(c->name);
  if (!c->table.expired())
    detail::ThrowAdo(adErrObjectInCollection, L"ADOX.Columns", L"The column is in a table already.");
  // Loading has to come before the duplicate check, which would otherwise search an empty list.
  m_table->EnsureLoaded();
  if (detail::FindColumn(*m_table, c->name))
    detail::ThrowAdo(adErrObjectInCollection, L"ADOX.Columns",
                     L"Column '" + c->name + L"' exists already in the table.");
  // The database changes first. If that throws, the column is neither linked to the table nor in
  // its list, and the caller can correct it and append again.
  if (m_table->InDatabase()) m_table->catalog->AddColumn(*m_table, *c);
  c->table = m_table;
  m_table->columns.push_back(c);
}
void ColumnCollection::Append(std::wstring name, DataTypeEnum type, long definedSize) {
  Column c;
  c.SetName(std::move(name));
  c.SetType(type);
  c.SetDefinedSize(definedSize);
  Append(c);
}
void ColumnCollection::Delete(std::wstring_view name) {
  m_table->EnsureLoaded();
  for (auto it = m_table->columns.begin(); it != m_table->columns.end(); ++it) {
    if (!EqualsNoCase((*it)->name, name)) continue;
    // The stored spelling is passed on, not the caller's. It is a view into the column object, so
    // the erase must wait until the drop is done.
    if (m_table->InDatabase()) m_table->catalog->DropColumn(*m_table, (*it)->name);
    (*it)->table.reset();
    m_table->columns.erase(it);
    // The erase has invalidated the iterator, so the loop must end here.
    return;
  }
  detail::NotFound(L"ADOX.Columns");
}

long IndexCollection::Count() const {
  m_table->EnsureLoaded();
  return static_cast<long>(m_table->indexes.size());
}
Index IndexCollection::Item(long index) const {
  m_table->EnsureLoaded();
  if (index < 0 || static_cast<std::size_t>(index) >= m_table->indexes.size()) detail::NotFound(L"ADOX.Indexes");
  return Index(m_table->indexes[static_cast<std::size_t>(index)]);
}
Index IndexCollection::Item(std::wstring_view name) const {
  m_table->EnsureLoaded();
  for (const auto& x : m_table->indexes)
    if (EqualsNoCase(x->name, name)) return Index(x);
  detail::NotFound(L"ADOX.Indexes");
}
bool IndexCollection::Contains(std::wstring_view name) const {
  m_table->EnsureLoaded();
  for (const auto& x : m_table->indexes)
    if (EqualsNoCase(x->name, name)) return true;
  return false;
}
// Same order of work as for columns: validate, load, check for duplicates, change the database,
// then link the object.
void IndexCollection::Append(const Index& index) {
  auto& x = index.m_impl;
  detail::ValidateIdentifier(x->name);
  if (x->columns.empty())
    detail::ThrowAdo(adErrInvalidArgument, L"ADOX.Indexes", L"The index '" + x->name + L"' has no column.");
  if (!x->table.expired())
    detail::ThrowAdo(adErrObjectInCollection, L"ADOX.Indexes", L"The index is in a table already.");
  m_table->EnsureLoaded();
  for (const auto& other : m_table->indexes)
    if (EqualsNoCase(other->name, x->name))
      detail::ThrowAdo(adErrObjectInCollection, L"ADOX.Indexes",
                       L"Index '" + x->name + L"' exists already in the table.");
  // Covers a table that exists in memory alone; for a table in the database AddIndex makes the
  // same check.
  if (!m_table->InDatabase() && !detail::FindColumn(*m_table, x->columns[0]))
    detail::ThrowAdo(adErrItemNotFound, L"ADOX.Indexes",
                     L"The index '" + x->name + L"' names the unknown column '" + x->columns[0] + L"'.");
  if (m_table->InDatabase()) m_table->catalog->AddIndex(*m_table, *x);
  x->table = m_table;
  m_table->indexes.push_back(x);
}
void IndexCollection::Delete(std::wstring_view name) {
  m_table->EnsureLoaded();
  for (auto it = m_table->indexes.begin(); it != m_table->indexes.end(); ++it) {
    if (!EqualsNoCase((*it)->name, name)) continue;
    // The database index goes first, so a failed drop leaves the list as it was.
    if (m_table->InDatabase()) m_table->catalog->DropIndex(*m_table, (*it)->name);
    (*it)->table.reset();
    m_table->indexes.erase(it);
    return;
  }
  detail::NotFound(L"ADOX.Indexes");
}

Table::Table() : m_impl(std::make_shared<TableImpl>()) {}
const std::wstring& Table::Name() const { return m_impl->name; }
void Table::SetName(std::wstring name) {
  if (m_impl->InDatabase())
    detail::ThrowAdo(adErrFeatureNotAvailable, L"ADOX.Table", L"A table in the database cannot be renamed here.");
  m_impl->name = std::move(name);
}
// The collection receives the table's shared object, so changes made through it show in every
// handle of this table.
ColumnCollection Table::Columns() const { return ColumnCollection(m_impl); }
IndexCollection Table::Indexes() const { return IndexCollection(m_impl); }

// Each call queries the database, so the count follows changes made outside this object.
long TableCollection::Count() const { return static_cast<long>(m_catalog->TableNames().size()); }
Table TableCollection::Item(long index) const {
  // The position refers to a name list read anew at each call, so adding or dropping a table can
  // shift it. Deleting by position in a loop needs care for that reason.
  auto names = m_catalog->TableNames();
  if (index < 0 || static_cast<std::size_t>(index) >= names.size()) detail::NotFound(L"ADOX.Tables");
  return Item(names[static_cast<std::size_t>(index)]);
}
Table TableCollection::Item(std::wstring_view name) const {
  auto t = m_catalog->FindTable(name);
  if (!t) detail::NotFound(L"ADOX.Tables");
  return Table(t);
}
bool TableCollection::Contains(std::wstring_view name) const { return m_catalog->FindTable(name) != nullptr; }
void TableCollection::Append(const Table& table) {
  auto& t = table.m_impl;
  if (t->InDatabase())
    detail::ThrowAdo(adErrObjectInCollection, L"ADOX.Tables", L"The table is in the database already.");
  // Creation comes before the link to the catalog. If it throws, the table stays a free definition
  // that can be corrected and appended again.
  m_catalog->CreateTable(*t);
  t->catalog = m_catalog;
  // At the next access LoadTable builds new column and index objects, so handles taken before the
  // append no longer belong to the table's lists.
  t->loaded = false;  // read back what the database holds
}
void TableCollection::Delete(std::wstring_view name) { m_catalog->DropTable(name); }

Catalog::Catalog() : m_impl(std::make_shared<CatalogImpl>()) {}
void Catalog::SetActiveConnection(const Connection& connection) {
  // A closed connection has no engine and is refused here, before any catalog operation depends on
  // it.
  if (!connection.m_impl->engine)
    detail::ThrowAdo(
        adErrInvalidConnection, L"ADOX.Catalog",
        L"The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
  m_impl->connection = connection.m_impl;
}
Connection Catalog::ActiveConnection() const {
  if (!m_impl->connection) detail::ThrowAdo(adErrObjectClosed, L"ADOX.Catalog", L"The catalog has no connection.");
  return Connection(m_impl->connection);
}
TableCollection Catalog::Tables() const {
  // Called for its check alone: it throws when the catalog has no usable connection, before a
  // collection is handed out.
  m_impl->Conn();
  return TableCollection(m_impl);
}

// Produces the statements without a connection, the table first and its indexes after it, and
// throws for the same invalid definitions as an append would.
std::vector<std::wstring> CreateTableStatements(const Table& table, Dialect dialect) {
  return detail::TableDdl(*table.m_impl, dialect == Dialect::SqlServer ? Flavor::SqlServer : Flavor::Sqlite);
}

}  // namespace platform::db
