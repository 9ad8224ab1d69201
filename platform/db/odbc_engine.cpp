// The ODBC engine: SQL Server through unixODBC (FreeTDS), or any driver a DSN names. A SQLite
// database behind its ODBC driver is recognised by the DBMS name and spoken to in SQLite's SQL.
#include <sql.h>
#include <sqlext.h>

#include <cstring>
#include <list>

#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace platform::db::detail {
namespace {

using platform::text::FromUtf8;
using platform::text::ToUtf8;

// The state is the SQLSTATE of the first diagnostic record; the message joins the text of up to
// four. Both stay empty when the handle has no diagnostics, and MapState and Fail allow for that.
struct Diag {
  std::string state;
  std::wstring message;
};

// Walks the handle's records, which ODBC numbers from 1, and stops at the first number that has
// none. ODBC ranks record 1 highest, so the state comes from there and later records add just
// their text.
Diag ReadDiag(SQLSMALLINT type, SQLHANDLE h) {
  Diag d;
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR msg[1024];
  SQLSMALLINT len = 0;
  for (SQLSMALLINT i = 1; i <= 4; ++i) {
    if (!SQL_SUCCEEDED(SQLGetDiagRec(type, h, i, state, &native, msg, sizeof msg, &len))) break;
    if (i == 1) d.state = reinterpret_cast<char*>(state);
    if (!d.message.empty()) d.message += L" ";
    // A driver reports the full length of a message it had to cut, so len is held between 0 and
    // 1023, the bytes that fit before the terminator. A message of 1500 bytes gives 1023.
    d.message += FromUtf8(
        std::string_view(reinterpret_cast<char*>(msg),
                         static_cast<size_t>(std::max<SQLSMALLINT>(0, std::min<SQLSMALLINT>(len, sizeof msg - 1)))));
  }
  return d;
}

// Turns a SQLSTATE into the OLE DB code an ADO caller expects. The message is searched only if no
// state matched, so a 42000 stays a command error even when its text speaks of a missing table.
HRESULT MapState(const Diag& d) {
  const std::string& s = d.state;
  if (s.rfind("23", 0) == 0) return DB_E_INTEGRITYVIOLATION;
  // S0002 is the ODBC 2 spelling of 42S02, as S0022 is of 42S22 and 37000 of 42000, so drivers of
  // either age map alike.
  if (s == "42S02" || s == "S0002") return DB_E_NOTABLE;
  // An unknown column shares its code with a missing parameter value, because Jet takes a name it
  // cannot resolve for a parameter.
  if (s == "42S22" || s == "S0022") return DB_E_PARAMNOTOPTIONAL;
  if (s == "42000" || s == "37000") return DB_E_ERRORSINCOMMAND;
  if (s == "07002") return DB_E_PARAMNOTOPTIONAL;
  // Drivers that answer HY000 for everything: look at the text.
  std::string m = ToUtf8(d.message);
  if (m.find("no such table") != std::string::npos) return DB_E_NOTABLE;
  if (m.find("constraint failed") != std::string::npos || m.find("UNIQUE constraint") != std::string::npos)
    return DB_E_INTEGRITYVIOLATION;
  if (m.find("no such column") != std::string::npos) return DB_E_PARAMNOTOPTIONAL;
  if (m.find("syntax error") != std::string::npos || m.find("incomplete input") != std::string::npos)
    return DB_E_ERRORSINCOMMAND;
  return DB_E_GENERAL;
}

// Throws what the driver reported on h, with the state in front, as in "[42S02] no such table: t".
// The text in what is used when the driver gave no message.
[[noreturn]] void Fail(SQLSMALLINT type, SQLHANDLE h, const wchar_t* what) {
  Diag d = ReadDiag(type, h);
  std::wstring msg = d.message.empty() ? std::wstring(what) : d.message;
  if (!d.state.empty()) msg = L"[" + FromUtf8(d.state) + L"] " + msg;
  ThrowAdo(MapState(d), L"ODBC", msg);
}

std::string Utf16(std::wstring_view s) { return platform::text::ToUtf16Le(s); }

// Sets outSize for the bounded text types and leaves it 0 for the rest. Fixed and variable text
// both become adVarWChar, and a type not listed gives adVariant.
DataTypeEnum AdoTypeOfSql(SQLSMALLINT t, SQLULEN size, long* outSize) {
  *outSize = 0;
  switch (t) {
    case SQL_INTEGER: return adInteger;
    case SQL_SMALLINT: return adSmallInt;
    case SQL_TINYINT: return adUnsignedTinyInt;
    case SQL_BIGINT: return adBigInt;
    case SQL_BIT: return adBoolean;
    case SQL_DOUBLE:
    case SQL_FLOAT: return adDouble;
    case SQL_REAL: return adSingle;
    case SQL_NUMERIC:
    case SQL_DECIMAL: return adNumeric;
    case SQL_TYPE_TIMESTAMP:
    case SQL_TIMESTAMP:
    case SQL_DATETIME: return adDBTimeStamp;
    case SQL_TYPE_DATE: return adDBDate;
    case SQL_TYPE_TIME: return adDBTime;
    case SQL_GUID: return adGUID;
    case SQL_CHAR:
    case SQL_VARCHAR:
    case SQL_WCHAR:
    case SQL_WVARCHAR: *outSize = static_cast<long>(size); return adVarWChar;
    case SQL_LONGVARCHAR:
    case SQL_WLONGVARCHAR: return adLongVarWChar;
    case SQL_BINARY:
    case SQL_VARBINARY:
    case SQL_LONGVARBINARY: return adLongVarBinary;
    default: return adVariant;
  }
}

// Owns one ODBC handle and frees it on destruction. Copying is deleted because two owners would
// free the same handle twice. Children must go before parents: statements before the connection,
// the connection before the environment.
struct Handle {
  SQLSMALLINT type;
  SQLHANDLE h = SQL_NULL_HANDLE;
  Handle(SQLSMALLINT t, SQLHANDLE parent) : type(t) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(t, parent, &h))) {
      h = SQL_NULL_HANDLE;
      // A failed allocation leaves no handle to ask, so the reason is read from the parent: the
      // connection for a statement, the environment for a connection. An environment has no parent
      // and gets the fixed message.
      if (parent != SQL_NULL_HANDLE)
        Fail(t == SQL_HANDLE_STMT ? SQL_HANDLE_DBC : SQL_HANDLE_ENV, parent, L"Could not allocate an ODBC handle.");
      ThrowAdo(DB_E_GENERAL, L"ODBC", L"Could not allocate an ODBC handle.");
    }
  }
  ~Handle() {
    if (h != SQL_NULL_HANDLE) SQLFreeHandle(type, h);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
};

// Holds one connection with its prepared statements and transaction flag. Run takes a statement
// the whole way: markers are made positional, the text is prepared or found in the cache, values
// are bound, and the rows are read into a QueryResult before the cursor closes. No cursor outlives
// a call, and LastInsertId is simply another Run. Nothing here locks, so two threads must not use
// one engine at the same time.
class OdbcEngine final : public Engine {
 public:
  explicit OdbcEngine(const std::wstring& connectionString) : m_env(SQL_HANDLE_ENV, SQL_NULL_HANDLE) {
    // ODBC wants the version set before a connection handle is allocated from the environment.
    // That is why m_dbc is a pointer filled here and not a member built in the initialiser list.
    SQLSetEnvAttr(m_env.h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    m_dbc = std::make_unique<Handle>(SQL_HANDLE_DBC, m_env.h);
    SQLSetConnectAttr(m_dbc->h, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(15), 0);
    std::string cs = ToUtf8(connectionString);
    SQLCHAR out[1024];
    SQLSMALLINT outLen = 0;
    // SQL_DRIVER_NOPROMPT makes an incomplete connection string fail instead of opening a dialog.
    // The completed string that comes back in out is not used.
    SQLRETURN rc = SQLDriverConnect(m_dbc->h, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()),
                                    static_cast<SQLSMALLINT>(cs.size()), out, sizeof out, &outLen, SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
      Diag d = ReadDiag(SQL_HANDLE_DBC, m_dbc->h);
      m_dbc.reset();
      ThrowAdo(DB_E_GENERAL, L"ODBC",
               L"Could not connect" + (d.message.empty() ? std::wstring(L".") : L": " + d.message));
    }
    m_connected = true;
    SQLCHAR name[128] = {0};
    SQLSMALLINT nlen = 0;
    SQLGetInfo(m_dbc->h, SQL_DBMS_NAME, name, sizeof name, &nlen);
    std::wstring dbms = platform::text::ToUpper(FromUtf8(reinterpret_cast<char*>(name)));
    m_flavor = dbms.find(L"SQLITE") != std::wstring::npos ? Flavor::Sqlite : Flavor::SqlServer;
    if (m_flavor == Flavor::Sqlite) {
      // The wait of 10000 milliseconds, ten seconds, is set first so that it already covers the
      // switch to WAL, which may find the database locked. m_flavor must be set before this point
      // because Run branches on it.
      Run("PRAGMA busy_timeout=10000", {});
      Run("PRAGMA journal_mode=WAL", {});
    }
  }

  // Statements are freed first because SQLDisconnect drops those still allocated, and their Handle
  // destructors would then free them again. An open transaction is rolled back because ODBC
  // refuses to disconnect during one.
  ~OdbcEngine() override {
    m_cache.clear();
    if (m_connected) {
      if (m_inTransaction) SQLEndTran(SQL_HANDLE_DBC, m_dbc->h, SQL_ROLLBACK);
      SQLDisconnect(m_dbc->h);
    }
  }

  Flavor GetFlavor() const override { return m_flavor; }

  // The SQLite driver describes a statement's columns when it prepares it, from the schema the
  // connection last read: a read of the schema table first makes it notice a change that
  // another connection made.
  void RefreshSchema() {
    // The probe has its own handle, so it never enters the cache. Its rows are fetched to the end
    // so that the read finishes. A failing probe is ignored and the caller's statement goes ahead.
    Handle probe(SQL_HANDLE_STMT, m_dbc->h);
    static const char kProbe[] = "SELECT count(*) FROM sqlite_master";
    if (SQL_SUCCEEDED(SQLExecDirect(probe.h, reinterpret_cast<SQLCHAR*>(const_cast<char*>(kProbe)), SQL_NTS))) {
      while (SQL_SUCCEEDED(SQLFetch(probe.h))) {
      }
    }
  }

  QueryResult Run(const std::string& sql, const std::vector<Variant>& numbered) override {
    if (m_flavor == Flavor::Sqlite) RefreshSchema();
    std::vector<Variant> params;
    std::string text = Positional(sql, numbered, params);
    // The reference stays good for the whole run: std::list does not move its elements, and
    // entries are dropped only by the next Prepare.
    Prepared& prepared = Prepare(text);
    Handle& stmt = *prepared.stmt;
    // The cursor is closed and the parameters released after every run, whatever happens, so the
    // statement can run again and the connection is free for the next one.
    struct Release {
      SQLHSTMT h;
      ~Release() {
        SQLFreeStmt(h, SQL_CLOSE);
        SQLFreeStmt(h, SQL_RESET_PARAMS);
      }
    } release{stmt.h};
    // The driver's own count decides how many values are bound. Extra values are ignored, and too
    // few raise an error before the statement runs. With a count of -1 all the values are bound.
    SQLSMALLINT expected = prepared.params < 0 ? static_cast<SQLSMALLINT>(params.size()) : prepared.params;
    if (static_cast<size_t>(expected) > params.size())
      ThrowAdo(DB_E_PARAMNOTOPTIONAL, L"ODBC", L"No value given for one or more required parameters.");

    // Buffers live until the statement has run.
    std::vector<std::string> buffers(static_cast<size_t>(expected));
    std::vector<SQLLEN> indicators(static_cast<size_t>(expected));
    for (SQLSMALLINT i = 0; i < expected; ++i)
      Bind(stmt.h, i, params[static_cast<size_t>(i)], buffers[static_cast<size_t>(i)],
           indicators[static_cast<size_t>(i)]);

    SQLRETURN rc = SQLExecute(stmt.h);
    // SQL_NO_DATA is not a failure: ODBC 3 returns it for an UPDATE or DELETE that matched no row,
    // and it becomes changes = 0 below.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) Fail(SQL_HANDLE_STMT, stmt.h, L"The statement failed.");

    QueryResult r;
    SQLSMALLINT ncol = 0;
    SQLNumResultCols(stmt.h, &ncol);
    r.returnsRows = ncol > 0;
    if (ncol == 0) {
      SQLLEN count = -1;
      if (rc != SQL_NO_DATA && SQL_SUCCEEDED(SQLRowCount(stmt.h, &count))) r.changes = static_cast<long>(count);
      else r.changes = rc == SQL_NO_DATA ? 0 : -1;
      return r;
    }
    r.columns.resize(static_cast<size_t>(ncol));
    std::vector<SQLSMALLINT> sqlTypes(static_cast<size_t>(ncol));
    for (SQLSMALLINT c = 0; c < ncol; ++c) {
      SQLCHAR name[256];
      SQLSMALLINT nameLen = 0, type = 0, digits = 0, nullable = 0;
      SQLULEN size = 0;
      SQLDescribeCol(stmt.h, static_cast<SQLUSMALLINT>(c + 1), name, sizeof name, &nameLen, &type, &size, &digits,
                     &nullable);
      auto& col = r.columns[static_cast<size_t>(c)];
      col.name = FromUtf8(reinterpret_cast<char*>(name));
      col.baseTable = Attr(stmt.h, c, SQL_DESC_BASE_TABLE_NAME);
      col.baseColumn = Attr(stmt.h, c, SQL_DESC_BASE_COLUMN_NAME);
      col.type = AdoTypeOfSql(type, size, &col.size);
      // SQLite ties types to values, not columns, so the type in the table's declaration wins over
      // the one the driver reports. A declaration that maps to adVariant leaves the driver's type
      // in place.
      if (m_flavor == Flavor::Sqlite) {
        long declSize = 0;
        DataTypeEnum decl = AdoTypeOfDecl(Attr(stmt.h, c, SQL_DESC_TYPE_NAME), &declSize);
        if (decl != adVariant) {
          col.type = decl;
          col.size = declSize;
        }
      }
      sqlTypes[static_cast<size_t>(c)] = type;
    }
    for (;;) {
      rc = SQLFetch(stmt.h);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, stmt.h, L"Reading the result failed.");
      // Cells form one flat list, row after row, so column c of row n is at n * ncol + c. Columns
      // are read left to right and once each, because many drivers let SQLGetData move only
      // forward.
      for (SQLSMALLINT c = 0; c < ncol; ++c)
        r.cells.push_back(Cell(stmt.h, c, r.columns[static_cast<size_t>(c)], sqlTypes[static_cast<size_t>(c)]));
      ++r.rowCount;
    }
    return r;
  }

  // Null means that no insert has given an id: SQLite says so with 0, SQL Server with a null
  // @@IDENTITY. An id that fits 32 bits comes back as I4, a larger one such as 3000000000 as I8.
  Variant LastInsertId() override {
    QueryResult r = Run(m_flavor == Flavor::Sqlite ? "SELECT last_insert_rowid()" : "SELECT @@IDENTITY", {});
    if (r.rowCount == 0 || r.cells[0].IsNull()) return Variant::Null();
    std::int64_t id = r.cells[0].ToInt64();
    if (m_flavor == Flavor::Sqlite && id == 0) return Variant::Null();
    if (id >= INT32_MIN && id <= INT32_MAX) return Variant::I4(static_cast<std::int32_t>(id));
    return Variant::I8(id);
  }

  // With autocommit off, the next statement opens the transaction. There is no nesting count: a
  // second Begin changes nothing, and the first Commit or Rollback ends it.
  void Begin() override {
    if (!SQL_SUCCEEDED(
            SQLSetConnectAttr(m_dbc->h, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0)))
      Fail(SQL_HANDLE_DBC, m_dbc->h, L"Could not begin a transaction.");
    m_inTransaction = true;
  }
  void Commit() override { End(SQL_COMMIT); }
  void Rollback() override { End(SQL_ROLLBACK); }
  bool InTransaction() const override { return m_inTransaction; }

 private:
  struct Prepared {
    std::string sql;
    std::unique_ptr<Handle> stmt;
    SQLSMALLINT params = 0;  // -1 when the driver cannot tell
  };
  static constexpr std::size_t kCacheSize = 32;

  // A statement text seen before runs on its prepared handle. Not so for the SQLite driver, which
  // keeps the column list of the schema it prepared against: there every run prepares anew.
  Prepared& Prepare(std::string& text) {
    if (m_flavor == Flavor::Sqlite) m_cache.clear();
    for (auto it = m_cache.begin(); it != m_cache.end(); ++it) {
      if (it->sql == text) {
        // A hit moves to the front, so the list runs from most to least recently used and the
        // entry dropped from the back is the one unused for longest.
        m_cache.splice(m_cache.begin(), m_cache, it);
        return m_cache.front();
      }
    }
    Prepared p;
    p.sql = text;
    p.stmt = std::make_unique<Handle>(SQL_HANDLE_STMT, m_dbc->h);
    if (!SQL_SUCCEEDED(
            SQLPrepare(p.stmt->h, reinterpret_cast<SQLCHAR*>(text.data()), static_cast<SQLINTEGER>(text.size()))))
      Fail(SQL_HANDLE_STMT, p.stmt->h, L"The statement could not be prepared.");
    if (!SQL_SUCCEEDED(SQLNumParams(p.stmt->h, &p.params))) p.params = -1;  // unknown: bind what is given
    m_cache.push_front(std::move(p));
    if (m_cache.size() > kCacheSize) m_cache.pop_back();
    return m_cache.front();
  }

  // ODBC knows only plain '?' markers: "?N" markers become '?' with their values in marker order.
  static std::string Positional(const std::string& sql, const std::vector<Variant>& in, std::vector<Variant>& out) {
    // With the values {x, y}, "a = ?2 AND b = ?1" becomes "a = ? AND b = ?" and out becomes {y,
    // x}. A ?1 used twice copies its value twice. A plain marker takes the value at its own place
    // among all the markers.
    std::string r;
    r.reserve(sql.size());
    size_t next = 0;
    bool numbered = false;
    for (size_t i = 0; i < sql.size(); ++i) {
      char c = sql[i];
      // Quoted text and bracketed names are copied whole, so a '?' inside them is no marker. A
      // doubled quote needs no case of its own: 'it''s' is read as two literals side by side.
      if (c == '\'' || c == '"' || c == '[') {
        char close = c == '[' ? ']' : c;
        size_t e = sql.find(close, i + 1);
        if (e == std::string::npos) e = sql.size() - 1;
        r.append(sql, i, e - i + 1);
        i = e;
        continue;
      }
      if (c != '?') {
        r += c;
        continue;
      }
      size_t j = i + 1;
      while (j < sql.size() && sql[j] >= '0' && sql[j] <= '9') ++j;
      size_t index = next++;
      if (j > i + 1) {
        numbered = true;
        // Markers count from 1 and values from 0. For ?0 the subtraction wraps to the largest
        // size_t, which the range check below refuses.
        index = static_cast<size_t>(std::stoul(sql.substr(i + 1, j - i - 1))) - 1;
      }
      if (index >= in.size())
        ThrowAdo(DB_E_PARAMNOTOPTIONAL, L"ODBC", L"No value given for one or more required parameters.");
      out.push_back(in[index]);
      r += '?';
      i = j - 1;
    }
    if (!numbered && out.size() < in.size()) out = in;
    return r;
  }

  void End(SQLSMALLINT how) {
    if (!m_inTransaction) ThrowAdo(DB_E_GENERAL, L"ODBC", L"No transaction is active.");
    SQLRETURN rc = SQLEndTran(SQL_HANDLE_DBC, m_dbc->h, how);
    // The flag is cleared and autocommit turned back on before rc is looked at, so InTransaction
    // answers false even when ending the transaction failed.
    m_inTransaction = false;
    SQLSetConnectAttr(m_dbc->h, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_DBC, m_dbc->h, L"The transaction could not end.");
  }

  static std::wstring Attr(SQLHSTMT h, SQLSMALLINT c, SQLUSMALLINT field) {
    SQLCHAR buf[256] = {0};
    SQLSMALLINT len = 0;
    if (!SQL_SUCCEEDED(SQLColAttribute(h, static_cast<SQLUSMALLINT>(c + 1), field, buf, sizeof buf, &len, nullptr)))
      return {};
    return FromUtf8(reinterpret_cast<char*>(buf));
  }

  // Picks a C type and a SQL type for the value, puts its bytes in buf and gives the driver the
  // addresses of buf and ind. The driver reads them when SQLExecute runs, so the caller must keep
  // both unchanged until then.
  void Bind(SQLHSTMT h, SQLSMALLINT i, const Variant& v, std::string& buf, SQLLEN& ind) {
    SQLSMALLINT ctype, sqltype;
    SQLULEN columnSize = 0;
    SQLSMALLINT digits = 0;
    ind = 0;
    switch (v.Type()) {
      case com::VT_EMPTY:
      case com::VT_NULL:
        ctype = SQL_C_WCHAR;
        sqltype = SQL_WVARCHAR;
        columnSize = 1;
        buf.assign(2, '\0');
        // A null has no type of its own, so it travels as wide text of one character; this
        // indicator, not the zero bytes in buf, is what makes it null.
        ind = SQL_NULL_DATA;
        break;
      case com::VT_R4:
      case com::VT_R8:
      case com::VT_CY: {
        double d = v.ToDouble();
        buf.assign(reinterpret_cast<const char*>(&d), sizeof d);
        ctype = SQL_C_DOUBLE;
        sqltype = SQL_DOUBLE;
        columnSize = 15;
        break;
      }
      case com::VT_DATE: {
        // SQLite has no date type, so the date goes as 19 characters of text such as "2024-03-05
        // 14:07:09", which StoredToDate reads back in Cell.
        if (m_flavor == Flavor::Sqlite) {
          buf = DateToStored(v.RawDouble());
          if (buf.empty()) ThrowAdo(DB_E_CANTCONVERTVALUE, L"ODBC", L"Date value out of range.");
          ind = static_cast<SQLLEN>(buf.size());
          ctype = SQL_C_CHAR;
          sqltype = SQL_VARCHAR;
          columnSize = buf.size();
          break;
        }
        com::DateParts p;
        if (!com::DateToParts(v.RawDouble(), p)) ThrowAdo(DB_E_CANTCONVERTVALUE, L"ODBC", L"Date value out of range.");
        SQL_TIMESTAMP_STRUCT ts{};
        ts.year = static_cast<SQLSMALLINT>(p.year);
        ts.month = static_cast<SQLUSMALLINT>(p.month);
        ts.day = static_cast<SQLUSMALLINT>(p.day);
        ts.hour = static_cast<SQLUSMALLINT>(p.hour);
        ts.minute = static_cast<SQLUSMALLINT>(p.minute);
        ts.second = static_cast<SQLUSMALLINT>(p.second);
        buf.assign(reinterpret_cast<const char*>(&ts), sizeof ts);
        ctype = SQL_C_TYPE_TIMESTAMP;
        sqltype = SQL_TYPE_TIMESTAMP;
        // 23 is the length of "2024-03-05 14:07:09.000", with its three digits after the point.
        // The fraction in ts stays 0, so whole seconds are sent.
        columnSize = 23;
        digits = 3;
        break;
      }
      case com::VT_BSTR: {
        buf = Utf16(v.RawString());
        // The length is taken before the two-byte terminator is added, so the terminator is not
        // sent as data. For "abc" ind is 6, buf grows to 8 and chars is (8 - 2) / 2 = 3. An empty
        // string still gets a column size of 1.
        ind = static_cast<SQLLEN>(buf.size());
        buf.append(2, '\0');
        ctype = SQL_C_WCHAR;
        size_t chars = std::max<size_t>(1, (buf.size() - 2) / 2);
        // A sized nvarchar in SQL Server ends at 4000 characters, so longer text is bound as the
        // long type.
        sqltype = chars > 4000 ? SQL_WLONGVARCHAR : SQL_WVARCHAR;
        columnSize = chars;
        break;
      }
      case com::VT_I8:
      case com::VT_UI4:
      case com::VT_UINT:
      case com::VT_UI8: {
        SQLBIGINT n = v.ToInt64();
        buf.assign(reinterpret_cast<const char*>(&n), sizeof n);
        ctype = SQL_C_SBIGINT;
        sqltype = SQL_BIGINT;
        columnSize = 19;
        break;
      }
      default: {
        if (!v.IsNumeric())
          ThrowAdo(DB_E_CANTCONVERTVALUE, L"ODBC", L"A parameter value of this type cannot be bound.");
        // A VARIANT holds true as -1, so a Boolean is brought to 1 or 0 for SQL_BIT. The other
        // numeric types that reach this case go as 32-bit integers.
        SQLINTEGER n = v.Type() == com::VT_BOOL ? (v.RawInt() ? 1 : 0) : static_cast<SQLINTEGER>(v.ToInt32());
        buf.assign(reinterpret_cast<const char*>(&n), sizeof n);
        ctype = SQL_C_SLONG;
        sqltype = v.Type() == com::VT_BOOL ? SQL_BIT : SQL_INTEGER;
        columnSize = v.Type() == com::VT_BOOL ? 1 : 10;
        break;
      }
    }
    SQLRETURN rc = SQLBindParameter(h, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, ctype, sqltype, columnSize,
                                    digits, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
    if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, h, L"A parameter could not be bound.");
  }

  Variant Cell(SQLHSTMT h, SQLSMALLINT c, const ResultColumn& col, SQLSMALLINT sqlType) {
    SQLUSMALLINT n = static_cast<SQLUSMALLINT>(c + 1);
    SQLLEN ind = 0;
    const bool dateCol = IsDateType(col.type);
    if (dateCol && m_flavor == Flavor::SqlServer) {
      SQL_TIMESTAMP_STRUCT ts{};
      if (!SQL_SUCCEEDED(SQLGetData(h, n, SQL_C_TYPE_TIMESTAMP, &ts, sizeof ts, &ind)))
        Fail(SQL_HANDLE_STMT, h, L"Reading a value failed.");
      if (ind == SQL_NULL_DATA) return Variant::Null();
      com::DateParts p;
      p.year = ts.year;
      p.month = ts.month;
      p.day = ts.day;
      p.hour = ts.hour;
      p.minute = ts.minute;
      p.second = ts.second;
      com::DATE d = 0;
      if (!com::PartsToDate(p, d)) return Variant::Null();
      return Variant::Date(d);
    }
    const bool integral = IsIntegerType(col.type) || col.type == adBoolean;
    const bool real = col.type == adDouble || col.type == adSingle || col.type == adNumeric || col.type == adCurrency ||
                      col.type == adDecimal;
    if (integral || real) {
      // Read as text first when the declared type may hold something else (SQLite keeps any value).
      std::wstring text = ReadText(h, n, &ind);
      if (ind == SQL_NULL_DATA) return Variant::Null();
      try {
        Variant t(text);
        if (col.type == adBoolean) return Variant(t.ToDouble() != 0.0);
        if (real) return Variant(t.ToDouble());
        std::int64_t v = t.ToInt64();
        if (col.type == adBigInt) return Variant::I8(v);
        // A value too big for its column type widens instead of failing: 40000 in a smallint
        // column comes back as I4, and 5000000000 as I8.
        if (col.type == adSmallInt && v >= -32768 && v <= 32767) return Variant::I2(static_cast<std::int16_t>(v));
        if (col.type == adUnsignedTinyInt && v >= 0 && v <= 255) return Variant::UI1(static_cast<std::uint8_t>(v));
        if (v >= INT32_MIN && v <= INT32_MAX) return Variant::I4(static_cast<std::int32_t>(v));
        return Variant::I8(v);
      } catch (const com::ComError&) {
        // A widened column may hold a fraction; anything else is returned as text.
        try {
          return Variant(Variant(text).ToDouble());
        } catch (const com::ComError&) {
          return Variant(text);
        }
      }
    }
    (void)sqlType;
    std::wstring text = ReadText(h, n, &ind);
    if (ind == SQL_NULL_DATA) return Variant::Null();
    if (dateCol) {
      com::DATE d;
      if (StoredToDate(ToUtf8(text), d)) return Variant::Date(d);
    }
    return Variant(std::move(text));
  }

  // Reads a value of any length by calling SQLGetData until nothing is left. The UTF-16LE bytes
  // are decoded once complete, so a surrogate pair split between two chunks comes out whole.
  static std::wstring ReadText(SQLHSTMT h, SQLUSMALLINT n, SQLLEN* ind) {
    std::string bytes;
    char chunk[4096];
    for (;;) {
      SQLLEN got = 0;
      SQLRETURN rc = SQLGetData(h, n, SQL_C_WCHAR, chunk, sizeof chunk, &got);
      if (rc == SQL_NO_DATA) break;
      if (!SQL_SUCCEEDED(rc)) Fail(SQL_HANDLE_STMT, h, L"Reading a value failed.");
      if (got == SQL_NULL_DATA) {
        *ind = SQL_NULL_DATA;
        return {};
      }
      size_t avail = sizeof chunk - 2;  // the driver keeps room for a terminator
      // got tells what was left before this call, not what was copied. For a value of 10000 bytes
      // the calls report 10000, 5906 and 1812, and 4094, 4094 and 1812 bytes are appended.
      if (got == SQL_NO_TOTAL || static_cast<size_t>(got) > avail) {
        bytes.append(chunk, avail);
        if (rc == SQL_SUCCESS) break;
        continue;
      }
      bytes.append(chunk, static_cast<size_t>(got));
      if (rc == SQL_SUCCESS) break;
    }
    *ind = static_cast<SQLLEN>(bytes.size());
    return platform::text::FromUtf16Le(bytes);
  }

  Handle m_env;
  std::unique_ptr<Handle> m_dbc;
  std::list<Prepared> m_cache;  // statements go before the connection (declared after it)
  bool m_connected = false;
  bool m_inTransaction = false;
  Flavor m_flavor = Flavor::SqlServer;
};

}  // namespace

// Connecting happens in the constructor, so the caller gets a connected engine or an exception.
std::unique_ptr<Engine> OpenOdbc(const std::wstring& odbcConnectionString) {
  return std::make_unique<OdbcEngine>(odbcConnectionString);
}

}  // namespace platform::db::detail
