// Connection, Command and Recordset.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/db/internal.h"
#include "platform/text/text.h"
#include "platform/threading/blocking_region.h"

namespace platform::db {

using detail::ConnectionImpl;
using detail::RecordsetImpl;
using detail::ThrowAdo;
using platform::text::EqualsNoCase;

// Compares only the start of the name, without regard to case, so a versioned name such as
// "sqloledb.1" counts too. Connection::Open sends the names that match to ODBC and opens
// everything else as a SQLite file.
bool IsSqlServerProvider(std::wstring_view provider) {
  std::wstring u = platform::text::ToUpper(provider);
  return u.rfind(L"SQLOLEDB", 0) == 0 || u.rfind(L"MSDASQL", 0) == 0;
}

namespace detail {

namespace {

// For tests that need database reads that take long: ORVIK_TEST_DB_HOLD="<text>:<ms>" holds every
// statement that binds that text as a parameter for that long, inside its round trip. Unset (as
// always outside tests) it costs one look at a flag.
struct TestHold {
  std::wstring text;
  std::chrono::milliseconds duration{0};
};
// The lambda runs once, on the first call, so later changes to the environment have no effect. The
// result is null when the variable is unset, has no text before the colon or gives no positive
// number of milliseconds. The object is kept until the process ends, so the pointer can be held
// freely.
const TestHold* TestHoldSetting() {
  static const TestHold* const hold = []() -> const TestHold* {
    const char* value = std::getenv("ORVIK_TEST_DB_HOLD");
    if (!value || !*value) return nullptr;
    const std::string s(value);
    // The last colon splits the setting, so the text itself may contain colons: "a:b:250" gives
    // the text "a:b" and 250 ms.
    const std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return nullptr;
    const long ms = std::strtol(s.c_str() + colon + 1, nullptr, 10);
    if (ms <= 0) return nullptr;
    return new TestHold{platform::text::FromUtf8(s.substr(0, colon)), std::chrono::milliseconds(ms)};
  }();
  return hold;
}
void HoldForTests(const std::vector<Variant>& params) {
  const TestHold* hold = TestHoldSetting();
  if (!hold) return;
  // Sleeps at most once per statement, even when several parameters carry the text. Only string
  // parameters are compared, and the whole string must be equal.
  for (const Variant& p : params)
    if (p.Type() == com::VT_BSTR && p.RawString() == hold->text) {
      std::this_thread::sleep_for(hold->duration);
      return;
    }
}

// Every call into an engine is a round trip to the database (or a wait for its file lock): the
// thread says so, so that a thread set that serves many clients can stand in for it meanwhile.
class MarkedEngine final : public Engine {
 public:
  explicit MarkedEngine(std::unique_ptr<Engine> inner) : m_inner(std::move(inner)) {}
  Flavor GetFlavor() const override { return m_inner->GetFlavor(); }
  QueryResult Run(const std::string& sqlUtf8, const std::vector<Variant>& params) override {
    // The region lasts until the function returns, so it covers both the test hold and the real
    // call. It has to be a named local: an unnamed temporary would end before the engine is
    // called.
    threading::BlockingRegion wait;
    HoldForTests(params);
    return m_inner->Run(sqlUtf8, params);
  }
  Variant LastInsertId() override {
    threading::BlockingRegion wait;
    return m_inner->LastInsertId();
  }
  void Begin() override {
    threading::BlockingRegion wait;
    m_inner->Begin();
  }
  void Commit() override {
    threading::BlockingRegion wait;
    m_inner->Commit();
  }
  void Rollback() override {
    threading::BlockingRegion wait;
    m_inner->Rollback();
  }
  bool InTransaction() const override { return m_inner->InTransaction(); }

 private:
  std::unique_ptr<Engine> m_inner;
};

}  // namespace

constexpr HRESULT DB_E_DELETEDROW = com::MakeHResult(0x80040E23u);
// Number of distinct statement texts Translate keeps for one connection before it starts over with
// an empty cache.
constexpr std::size_t kTranslationCacheSize = 256;

// This must never return normally: FieldIndex ends with a call to it and has no return statement
// after that.
void ThrowAdo(HRESULT hr, const wchar_t* source, std::wstring description) {
  throw Error(hr, source, std::move(description));
}

bool IsDateType(DataTypeEnum t) { return t == adDate || t == adDBTimeStamp || t == adDBDate || t == adDBTime; }
// GUIDs count as text here, so CoerceToType turns a GUID field or parameter into a string.
bool IsTextType(DataTypeEnum t) {
  return t == adVarWChar || t == adLongVarWChar || t == adWChar || t == adVarChar || t == adLongVarChar ||
         t == adChar || t == adBSTR || t == adGUID;
}
bool IsIntegerType(DataTypeEnum t) {
  return t == adInteger || t == adSmallInt || t == adTinyInt || t == adUnsignedTinyInt || t == adBigInt ||
         t == adUnsignedSmallInt || t == adUnsignedInt || t == adUnsignedBigInt;
}

// Brings a value to the variant type this layer uses for an ADO type. Null and empty both become
// Null before the switch, so no conversion sees them. Several ADO types share one result:
// adUnsignedSmallInt widens to I4, adUnsignedInt to I8, and adDecimal and adNumeric become
// doubles. Conversion errors pass to the caller, and both CoerceParameter and SetCell rewrap them.
Variant CoerceToType(const Variant& v, DataTypeEnum type) {
  if (v.IsNullOrEmpty()) return Variant::Null();
  switch (type) {
    case adInteger:
    case adUnsignedSmallInt: return Variant::I4(v.ToInt32());
    case adSmallInt: return Variant::I2(v.ToInt16());
    case adUnsignedTinyInt:
    case adTinyInt: return Variant::UI1(v.ToUInt8());
    case adBigInt:
    case adUnsignedInt:
    case adUnsignedBigInt: return Variant::I8(v.ToInt64());
    case adBoolean: return Variant(v.ToBool());
    case adDouble:
    case adDecimal:
    case adNumeric: return Variant(v.ToDouble());
    case adSingle: return v.ChangeType(com::VT_R4);
    case adCurrency: return Variant::Cy(v.ToCurrency());
    case adDate:
    case adDBTimeStamp:
    case adDBDate:
    case adDBTime: return Variant::Date(v.ToDate());
    default:
      // A value that is already a string is returned as it is. Types that no case covers and that
      // are not text pass through unconverted.
      if (IsTextType(type)) return v.Type() == com::VT_BSTR ? v : Variant(v.ToString());
      return v;
  }
}

// A parameter without a definite type (adEmpty or adVariant) keeps the type of its value, except
// that an empty value becomes Null. Others are converted to the declared type, and a failed
// conversion is reported under the parameter's name with the original HRESULT.
Variant CoerceParameter(const Parameter& p) {
  try {
    if (p.type == adEmpty || p.type == adVariant) return p.value.IsEmpty() ? Variant::Null() : p.value;
    return CoerceToType(p.value, p.type);
  } catch (const com::ComError& e) {
    throw Error(e.HResult(), L"ADODB.Parameter", L"The value of parameter '" + p.name + L"' does not fit its type.");
  }
}

// ---- connection strings ----

std::vector<std::pair<std::wstring, std::wstring>> ParseConnectionString(std::wstring_view s) {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  size_t i = 0;
  auto trim = [](std::wstring_view v) {
    size_t b = 0, e = v.size();
    while (b < e && (v[b] == L' ' || v[b] == L'\t')) ++b;
    while (e > b && (v[e - 1] == L' ' || v[e - 1] == L'\t')) --e;
    return std::wstring(v.substr(b, e - b));
  };
  while (i < s.size()) {
    size_t eq = s.find(L'=', i);
    size_t semi = s.find(L';', i);
    // The next '=' belongs to this part only if no ';' comes before it. In "a;b=1" the first '='
    // is at 3 and the first ';' at 1, so "a" is skipped and reading goes on at 2.
    if (eq == std::wstring_view::npos || (semi != std::wstring_view::npos && semi < eq)) {
      if (semi == std::wstring_view::npos) break;
      i = semi + 1;  // a part without '=' is skipped
      continue;
    }
    std::wstring key = platform::text::ToLower(trim(s.substr(i, eq - i)));
    size_t v = eq + 1;
    while (v < s.size() && (s[v] == L' ' || s[v] == L'\t')) ++v;
    std::wstring value;
    // A value may be enclosed in double quotes, single quotes or braces, and may then contain ';'
    // and outer spaces, which are kept. A doubled closing character stands for one: "x;y""z" in
    // double quotes yields x;y"z.
    if (v < s.size() && (s[v] == L'"' || s[v] == L'\'' || s[v] == L'{')) {
      wchar_t close = s[v] == L'{' ? L'}' : s[v];
      size_t k = v + 1;
      for (; k < s.size(); ++k) {
        if (s[k] == close) {
          if (k + 1 < s.size() && s[k + 1] == close) {
            value += close;
            ++k;
            continue;
          }
          break;
        }
        value += s[k];
      }
      // Whatever stands between the closing character and the next ';' is ignored. If the closing
      // character is missing, k has reached the end of the string, the search finds nothing and
      // the loop ends with the rest taken as the value.
      size_t next = s.find(L';', k);
      i = next == std::wstring_view::npos ? s.size() : next + 1;
    } else {
      size_t end = s.find(L';', v);
      value = trim(s.substr(v, end == std::wstring_view::npos ? std::wstring_view::npos : end - v));
      i = end == std::wstring_view::npos ? s.size() : end + 1;
    }
    if (!key.empty()) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

namespace {
// Encloses a value in braces when it holds a character with a meaning in an ODBC connection
// string, or a space. A closing brace inside is doubled so that it does not end the value early:
// a}b becomes {a}}b}.
std::wstring OdbcValue(const std::wstring& v) {
  if (v.find_first_of(L";{}= ") == std::wstring::npos) return v;
  std::wstring r = L"{";
  for (wchar_t c : v) {
    if (c == L'}') r += L'}';
    r += c;
  }
  return r + L"}";
}
}  // namespace

// Builds the ODBC string from parsed pairs, whose keys must already be lower case. For example,
// provider=SQLOLEDB, data source=db1,1433 and initial catalog=Shop with user id u and no password
// give Driver=FreeTDS;Server=db1;Port=1433;Database=Shop;UID=u;ClientCharset=UTF-8.
std::wstring OdbcConnectionString(const std::vector<std::pair<std::wstring, std::wstring>>& keys,
                                  std::wstring_view userId, std::wstring_view password) {
  // A string that names its own DSN or driver is passed through: other keys are copied unchanged,
  // and neither the FreeTDS driver nor the client charset is added. This needs its own loop
  // because the deciding key may come after keys that depend on it.
  bool passThrough = false;
  for (const auto& [k, v] : keys)
    if (k == L"dsn" || k == L"driver" || k == L"filedsn") passThrough = true;
  std::wstring out;
  auto add = [&](const std::wstring& k, const std::wstring& v) {
    if (!out.empty()) out += L';';
    out += k + L"=" + OdbcValue(v);
  };
  bool haveUser = false, havePwd = false;
  if (!passThrough) add(L"Driver", L"FreeTDS");
  for (const auto& [k, v] : keys) {
    // These keys are meant for OLE DB rather than for the ODBC driver, so they are left out in
    // both modes.
    if (k == L"provider" || k == L"persist security info" || k == L"integrated security" || k == L"extended properties")
      continue;
    if (passThrough) {
      if (k == L"uid" || k == L"user id") {
        // A user id given as an argument replaces the one in the string. The key is skipped here
        // and the argument is added after the loop, so UID does not appear twice on its account.
        // The password works the same way.
        if (!userId.empty()) continue;
        haveUser = true;
        add(L"UID", v);
        continue;
      }
      if (k == L"pwd" || k == L"password") {
        if (!password.empty()) continue;
        havePwd = true;
        add(L"PWD", v);
        continue;
      }
      add(k, v);
      continue;
    }
    if (k == L"data source" || k == L"server" || k == L"address" || k == L"addr") {
      // SQL Server addresses may carry the port after a comma, while the driver is given it as a
      // separate Port key.
      size_t comma = v.find(L',');
      if (comma != std::wstring::npos) {
        add(L"Server", v.substr(0, comma));
        add(L"Port", v.substr(comma + 1));
      } else {
        add(L"Server", v);
      }
    } else if (k == L"initial catalog" || k == L"database") {
      add(L"Database", v);
    } else if (k == L"user id" || k == L"uid") {
      if (userId.empty()) {
        add(L"UID", v);
        haveUser = true;
      }
    } else if (k == L"password" || k == L"pwd") {
      if (password.empty()) {
        add(L"PWD", v);
        havePwd = true;
      }
    } else if (k == L"port") {
      add(L"Port", v);
    }
  }
  if (!userId.empty()) add(L"UID", std::wstring(userId));
  if (!password.empty()) add(L"PWD", std::wstring(password));
  (void)haveUser;
  (void)havePwd;
  if (!passThrough) add(L"ClientCharset", L"UTF-8");
  return out;
}

// ---- ConnectionImpl ----

Engine& ConnectionImpl::Open() const {
  // Gives the engine or throws when the connection is closed. Despite its name it opens nothing;
  // callers also use it just for the check.
  if (!engine) ThrowAdo(adErrObjectClosed, L"ADODB.Connection", L"Operation is not allowed when the object is closed.");
  return *engine;
}

// Looks up or creates the engine's form of a statement, with the exact text as the key. It uses
// the engine without checking it, so the connection must be open, as Run makes sure. The returned
// reference points into the cache and is good only until the cache is next cleared.
const Translated& ConnectionImpl::Translate(const std::wstring& sql) {
  auto it = translations.find(sql);
  if (it != translations.end()) return it->second;
  // A full cache is emptied as a whole instead of dropping single entries: with 256 texts held,
  // the next new one clears them all and is then stored alone.
  if (translations.size() >= kTranslationCacheSize) translations.clear();
  Translated t = engine->GetFlavor() == Flavor::Sqlite ? TranslateForSqlite(sql, dialect) : TranslateForSqlServer(sql);
  return translations.emplace(sql, std::move(t)).first->second;
}

// The common path for Command::Execute and Recordset::OpenWith: translate the text, put the
// parameters in the order the translated statement wants, convert them and run it.
QueryResult ConnectionImpl::Run(const std::wstring& sql, const std::vector<Parameter>& params, long* affected) {
  Engine& e = Open();
  // Set before anything can fail after the open check, so the caller sees -1 if translation or
  // execution throws, and also after a column alteration, which reports no count.
  if (affected) *affected = -1;
  const Translated& t = Translate(sql);
  if (t.alterColumn) {
    const Translated change = t;  // the alteration empties the translation cache
    AlterColumn(*this, change);
    return QueryResult{};
  }
  std::vector<Variant> values;
  values.reserve(t.paramOrder.size());
  // paramOrder holds zero-based indexes into params, and one index may occur more than once. With
  // the order 1, 0, 1 the engine receives the second, first and second parameter. An index past
  // the end means the caller supplied too few; surplus parameters that no index names are not
  // looked at.
  for (std::size_t idx : t.paramOrder) {
    if (idx >= params.size())
      ThrowAdo(DB_E_PARAMNOTOPTIONAL, L"ADODB.Command", L"No value given for one or more required parameters.");
    values.push_back(CoerceParameter(params[idx]));
  }
  QueryResult r = e.Run(t.sql, values);
  if (affected) *affected = r.changes;
  return r;
}

// ---- RecordsetImpl ----

void RecordsetImpl::CheckOpen() const {
  if (!open) ThrowAdo(adErrObjectClosed, L"ADODB.Recordset", L"Operation is not allowed when the object is closed.");
}

// Names match without regard to case. If two columns have the same name, the first one is found,
// and the others can be reached only by index.
std::size_t RecordsetImpl::FieldIndex(std::wstring_view name) const {
  CheckOpen();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (EqualsNoCase(columns[i].name, name)) return i;
  ThrowAdo(adErrItemNotFound, L"ADODB.Fields",
           L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
}

// Reads a field of the current row. The result is a reference into pending or cells, so saving a
// new row, reloading or closing can invalidate it; copy the value to keep it longer.
const Variant& RecordsetImpl::Cell(std::size_t field) const {
  CheckOpen();
  if (field >= columns.size())
    ThrowAdo(adErrItemNotFound, L"ADODB.Fields",
             L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
  // During an edit the unsaved values are shown. This comes before the position checks because a
  // row being added has no position in cells yet.
  if (editing) return pending[field];
  if (position < 0 || static_cast<std::size_t>(position) >= rowCount)
    ThrowAdo(adErrNoCurrentRecord, L"ADODB.Field",
             L"Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
             L"current record.");
  if (deleted[static_cast<std::size_t>(position)])
    ThrowAdo(DB_E_DELETEDROW, L"ADODB.Field", L"Row handle referred to a deleted row or a row marked for deletion.");
  // Cells lie row after row in one vector: with 5 columns, field 3 of the row at position 2 is
  // cell 2 * 5 + 3 = 13.
  return cells[static_cast<std::size_t>(position) * columns.size() + field];
}

// Writes go to pending, a copy of the row, and reach cells and the database only through
// SavePending. The first write to an existing row makes that copy; after AddNew the copy is
// already there.
void RecordsetImpl::SetCell(std::size_t field, Variant v) {
  CheckOpen();
  if (!updatable)
    ThrowAdo(adErrFeatureNotAvailable, L"ADODB.Recordset",
             L"Current Recordset does not support updating. This may be a limitation of the provider, or of the "
             L"selected locktype.");
  if (field >= columns.size())
    ThrowAdo(adErrItemNotFound, L"ADODB.Fields",
             L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
  if (!editing) {
    (void)Cell(field);  // a current, undeleted row is needed
    std::size_t base = static_cast<std::size_t>(position) * columns.size();
    pending.assign(cells.begin() + static_cast<long>(base), cells.begin() + static_cast<long>(base + columns.size()));
    changed.assign(columns.size(), false);
    editing = true;
  }
  Variant value;
  try {
    // Converts before touching pending, so a value that does not fit leaves the field and its
    // changed flag as they were.
    value = CoerceToType(v, columns[field].type);
  } catch (const com::ComError& e) {
    throw Error(e.HResult(), L"ADODB.Field", L"Multiple-step operation generated errors. Check each status value.");
  }
  pending[field] = std::move(value);
  changed[field] = true;
}

// Takes over a query result and puts the cursor on the first row. With withKey, column 0 of the
// result is the row key that OpenWith added; it goes to keys and is hidden from the fields. The
// caller sets connection, updatable and table, which are not touched here.
void RecordsetImpl::Load(QueryResult&& r, bool withKey) {
  rowCount = r.rowCount;
  if (withKey) {
    std::size_t w = r.columns.size();
    columns.assign(r.columns.begin() + 1, r.columns.end());
    keys.clear();
    keys.reserve(rowCount);
    cells.clear();
    cells.reserve(rowCount * (w - 1));
    for (std::size_t row = 0; row < rowCount; ++row) {
      // With w = 4 columns in the result, row 2 starts at cell 8: cell 8 becomes the key, and
      // cells 9 to 11 become the three visible fields.
      auto first = r.cells.begin() + static_cast<long>(row * w);
      keys.push_back(std::move(*first));
      std::move(first + 1, first + static_cast<long>(w), std::back_inserter(cells));
    }
  } else {
    columns = std::move(r.columns);
    cells = std::move(r.cells);
    keys.clear();
  }
  deleted.assign(rowCount, false);
  position = 0;
  open = true;
  editing = adding = false;
}

// Writes the pending row to the database, as an INSERT after AddNew and otherwise as an UPDATE,
// and then brings the loaded rows into line. Without an edit it does nothing, so the Move methods
// can call it each time. If a statement throws before the flags are cleared, the edit stays
// pending and can be saved again or cancelled.
void RecordsetImpl::SavePending() {
  if (!editing) return;
  // The recordset keeps the connection's state alive, but Connection::Close destroys the engine
  // inside it, so both have to be checked.
  if (!connection || !connection->engine)
    ThrowAdo(adErrObjectClosed, L"ADODB.Recordset", L"Operation is not allowed when the object is closed.");
  Engine& e = *connection->engine;
  const Flavor fl = e.GetFlavor();
  // SQL Server rows are identified by a column named ID, so a table must have one to be updated
  // through a recordset; SQLite uses its built-in rowid.
  const std::wstring key = fl == Flavor::Sqlite ? L"rowid" : L"[ID]";
  // n is the one-based number of the parameter. Each caller that builds a list pushes the value
  // first and then passes values.size(), which keeps markers and values in step.
  auto ph = [&](std::size_t n) { return fl == Flavor::Sqlite ? L"?" + std::to_wstring(n) : std::wstring(L"?"); };
  std::vector<Variant> values;
  std::wstring sql;
  const std::wstring qt = QuoteIdent(table, fl);
  if (adding) {
    std::wstring names, marks;
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // Fields that were not set are left out of the INSERT, so the database fills in their
      // defaults instead of receiving Null.
      if (!changed[i]) continue;
      if (!names.empty()) {
        names += L",";
        marks += L",";
      }
      names += QuoteIdent(columns[i].baseColumn, fl);
      values.push_back(pending[i]);
      marks += ph(values.size());
    }
    sql = names.empty() ? L"INSERT INTO " + qt + L" DEFAULT VALUES"
                        : L"INSERT INTO " + qt + L" (" + names + L") VALUES (" + marks + L")";
    e.Run(platform::text::ToUtf8(sql), values);
    Variant id;
    if (fl == Flavor::Sqlite) {
      id = e.LastInsertId();
    } else {
      QueryResult idr = e.Run("SELECT @@IDENTITY AS ID", {});
      if (idr.rowCount > 0) id = idr.cells[0];
    }
    // Read the new row back, so its identity and defaults show.
    std::wstring cols = key;
    for (const auto& c : columns) cols += L"," + QuoteIdent(c.baseColumn, fl);
    QueryResult row =
        e.Run(platform::text::ToUtf8(L"SELECT " + cols + L" FROM " + qt + L" WHERE " + key + L"=" + ph(1)), {id});
    editing = adding = false;
    if (row.rowCount == 1) {
      std::size_t w = row.columns.size();
      // keys, cells, deleted and rowCount must grow together, since they are all indexed by the
      // same row number. Column 0 of the row read back is the key, so field i - 1 takes its value
      // from cell i.
      keys.push_back(row.cells[0]);
      for (std::size_t i = 1; i < w; ++i) cells.push_back(CoerceToType(row.cells[i], columns[i - 1].type));
      deleted.push_back(false);
      ++rowCount;
      // The cursor moves to the new row, which is last in the recordset whatever the order of the
      // query.
      position = static_cast<long>(rowCount - 1);
    }
    return;
  }
  std::wstring sets;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!changed[i]) continue;
    if (!sets.empty()) sets += L",";
    values.push_back(pending[i]);
    sets += QuoteIdent(columns[i].baseColumn, fl) + L"=" + ph(values.size());
  }
  std::size_t row = static_cast<std::size_t>(position);
  if (!sets.empty()) {
    // The key is bound after the new values. With two changed fields on SQLite, they are ?1 and ?2
    // and the key is ?3.
    values.push_back(keys[row]);
    sql = L"UPDATE " + qt + L" SET " + sets + L" WHERE " + key + L"=" + ph(values.size());
    QueryResult done = e.Run(platform::text::ToUtf8(sql), values);
    if (done.changes == 0)  // another connection deleted the row meanwhile
      ThrowAdo(DB_E_GENERAL, fl == Flavor::Sqlite ? L"SQLite" : L"ODBC",
               L"Row cannot be located for updating. Some values may have been changed since it was last read.");
  }
  // Done only after the UPDATE has succeeded, so cells never show values that the database
  // refused. The values are moved out of pending, which is not read again until the next edit
  // fills it.
  std::move(pending.begin(), pending.end(), cells.begin() + static_cast<long>(row * columns.size()));
  editing = false;
}

}  // namespace detail

// ---- Connection ----

Connection::Connection() : m_impl(std::make_shared<ConnectionImpl>()) {}

// Picks the engine from the provider: SQLOLEDB and MSDASQL go to ODBC, any other name opens the
// data source as a SQLite file. The user id and password are used only for ODBC.
void Connection::Open(std::wstring_view connectionString, std::wstring_view userId, std::wstring_view password, long) {
  if (m_impl->engine)
    ThrowAdo(adErrObjectOpen, L"ADODB.Connection", L"Operation is not allowed when the object is open.");
  auto keys = detail::ParseConnectionString(connectionString);
  // A string without a provider is treated as an ODBC one. If a key is repeated, the last value
  // counts.
  std::wstring provider = L"MSDASQL";
  std::wstring dataSource;
  for (const auto& [k, v] : keys) {
    if (k == L"provider") provider = v;
    else if (k == L"data source") dataSource = v;
  }
  m_impl->connectionString = std::wstring(connectionString);
  m_impl->provider = provider;
  m_impl->dialect = IsSqlServerProvider(provider) ? Dialect::SqlServer : Dialect::Jet;
  m_impl->translations.clear();
  if (m_impl->dialect == Dialect::Jet) {
    if (dataSource.empty())
      ThrowAdo(DB_E_GENERAL, L"SQLite", L"The connection string names no database file (Data Source).");
    // Opening can block as well, and the wrapper that marks later calls does not exist until the
    // engine has been opened, so the wait is marked here.
    threading::BlockingRegion wait;
    m_impl->engine = std::make_unique<detail::MarkedEngine>(detail::OpenSqlite(dataSource, m_impl->openExistingOnly));
  } else {
    threading::BlockingRegion wait;
    m_impl->engine =
        std::make_unique<detail::MarkedEngine>(detail::OpenOdbc(detail::OdbcConnectionString(keys, userId, password)));
  }
}

// Recordsets already loaded keep their rows and can still be read and moved through, but saving an
// edit or deleting a row in them throws from now on.
void Connection::Close() {
  if (!m_impl->engine)
    ThrowAdo(adErrObjectClosed, L"ADODB.Connection", L"Operation is not allowed when the object is closed.");
  m_impl->engine.reset();
  m_impl->translations.clear();
}

ObjectStateEnum Connection::State() const { return m_impl->engine ? adStateOpen : adStateClosed; }
std::wstring Connection::Provider() const { return m_impl->provider; }
std::wstring Connection::ConnectionString() const { return m_impl->connectionString; }
// The ADO release whose behaviour this layer keeps; setup checks it against its minimum.
std::wstring Connection::Version() const { return L"2.8"; }
Dialect Connection::GetDialect() const {
  return IsSqlServerProvider(m_impl->provider) ? Dialect::SqlServer : Dialect::Jet;
}
CursorLocationEnum Connection::CursorLocation() const { return m_impl->cursorLocation; }
void Connection::SetCursorLocation(CursorLocationEnum location) {
  if (m_impl->engine)
    ThrowAdo(adErrObjectOpen, L"ADODB.Connection", L"Operation is not allowed when the object is open.");
  m_impl->cursorLocation = location;
}

Recordset Connection::Execute(std::wstring_view commandText, long* recordsAffected, long options) {
  // Called only for its check, so a closed connection is reported as a closed object and not as
  // the invalid connection that Command::Execute would report.
  m_impl->Open();
  Command c;
  c.SetActiveConnection(*this);
  c.SetCommandText(std::wstring(commandText));
  return c.Execute(recordsAffected, options);
}

// Must be set before Open. It is handed to the SQLite engine only and has no effect on an ODBC
// connection.
void Connection::SetOpenExistingOnly(bool existingOnly) {
  if (m_impl->engine)
    ThrowAdo(adErrObjectOpen, L"ADODB.Connection", L"Operation is not allowed when the object is open.");
  m_impl->openExistingOnly = existingOnly;
}
bool Connection::OpenExistingOnly() const { return m_impl->openExistingOnly; }
// A closed connection answers false here, whereas the three transaction calls below throw.
bool Connection::InTransaction() const { return m_impl->engine && m_impl->engine->InTransaction(); }

void Connection::BeginTrans() { m_impl->Open().Begin(); }  // SQLite: BEGIN IMMEDIATE, so two writers never deadlock
void Connection::CommitTrans() { m_impl->Open().Commit(); }
void Connection::RollbackTrans() { m_impl->Open().Rollback(); }

// ---- Command ----

Parameter Command::CreateParameter(std::wstring name, DataTypeEnum type, ParameterDirectionEnum direction, long size,
                                   Variant value) {
  if (direction != adParamInput)
    ThrowAdo(adErrFeatureNotAvailable, L"ADODB.Command", L"Only input parameters are supported.");
  return Parameter{std::move(name), type, direction, size, std::move(value)};
}

// Runs the command and returns a loaded, forward-filled recordset, or a closed one when the
// statement returns no rows or the caller asked for none. The statement runs in either case.
// recordsAffected may be null.
Recordset Command::Execute(long* recordsAffected, long options) {
  if (!m_hasConnection || !m_connection.m_impl->engine)
    ThrowAdo(
        adErrInvalidConnection, L"ADODB.Command",
        L"The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
  std::wstring text = m_text;
  // Text wins when both bits are set, as in an option value of -1, which has every bit set. Only a
  // plain table request is turned into a SELECT, and the name is validated first because it is put
  // between the brackets as it stands.
  if ((options & adCmdTable) && !(options & adCmdText)) {
    detail::ValidateIdentifier(m_text);
    text = L"SELECT * FROM [" + m_text + L"]";  // brackets name a table in Jet SQL and T-SQL alike
  }
  detail::QueryResult r = m_connection.m_impl->Run(text, m_parameters, recordsAffected);
  Recordset rs;
  if (r.returnsRows && !(options & adExecuteNoRecords)) {
    rs.m_impl->connection = m_connection.m_impl;
    rs.m_impl->Load(std::move(r), false);
  }
  return rs;
}

// ---- Recordset ----

Recordset::Recordset() : m_impl(std::make_shared<RecordsetImpl>()) {}

void Recordset::SetCursorType(CursorTypeEnum type) {
  if (m_impl->open) ThrowAdo(adErrObjectOpen, L"ADODB.Recordset", L"Operation is not allowed when the object is open.");
  m_impl->cursorType = type;
}
CursorTypeEnum Recordset::CursorType() const { return m_impl->cursorType; }
void Recordset::SetLockType(LockTypeEnum type) {
  if (m_impl->open) ThrowAdo(adErrObjectOpen, L"ADODB.Recordset", L"Operation is not allowed when the object is open.");
  m_impl->lockType = type;
}
LockTypeEnum Recordset::LockType() const { return m_impl->lockType; }

void Recordset::Open(std::wstring_view source, const Connection& connection, CursorTypeEnum cursorType,
                     LockTypeEnum lockType, long options) {
  OpenWith(source, connection, {}, cursorType, lockType, options);
}

void Recordset::Open(const Command& command, CursorTypeEnum cursorType, LockTypeEnum lockType) {
  if (!command.m_hasConnection)
    ThrowAdo(
        adErrInvalidConnection, L"ADODB.Recordset",
        L"The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
  OpenWith(command.m_text, command.m_connection, command.m_parameters, cursorType, lockType, command.m_type);
}

// Loads the whole result into memory. When the lock type allows writing and the query reads a
// single table, a hidden key column is added so that SavePending and Delete can find the rows
// again; otherwise the recordset is read-only.
void Recordset::OpenWith(std::wstring_view source, const Connection& connection,
                         const std::vector<Parameter>& parameters, CursorTypeEnum cursorType, LockTypeEnum lockType,
                         long options) {
  auto& rs = *m_impl;
  if (rs.open) ThrowAdo(adErrObjectOpen, L"ADODB.Recordset", L"Operation is not allowed when the object is open.");
  auto conn = connection.m_impl;
  if (!conn->engine)
    ThrowAdo(
        adErrInvalidConnection, L"ADODB.Recordset",
        L"The connection cannot be used to perform this operation. It is either closed or invalid in this context.");
  // The unspecified values leave in place what SetCursorType and SetLockType chose earlier.
  if (cursorType != adOpenUnspecified) rs.cursorType = cursorType;
  if (lockType != adLockUnspecified) rs.lockType = lockType;
  const detail::Flavor fl = conn->GetFlavor();
  std::wstring sql(source);
  if ((options & adCmdTable) && !(options & adCmdText)) {
    detail::ValidateIdentifier(source);
    sql = L"SELECT * FROM [" + std::wstring(source) + L"]";
  }

  size_t afterSelect = 0;
  std::optional<std::wstring> table;
  if (rs.lockType != adLockReadOnly) table = detail::SingleTableOf(sql, afterSelect);
  if (table) {
    // If afterSelect is 6, "SELECT Name FROM T" on SQLite becomes "SELECT [T].rowid AS
    // ORVIK_ROW_KEY, Name FROM T". The key must come first, because Load takes it from column 0.
    const std::wstring keyExpr = L"[" + *table + L"]." + (fl == detail::Flavor::Sqlite ? L"rowid" : L"[ID]");
    std::wstring keyed = sql.substr(0, afterSelect) + L" " + keyExpr + L" AS ORVIK_ROW_KEY," + sql.substr(afterSelect);
    detail::QueryResult r = conn->Run(keyed, parameters, nullptr);
    // Writable only when every field is a column of that table.
    bool allBase = true;
    // Starts at 1 to pass over the key column. It must run before Load, which copies these column
    // descriptions, since SavePending later builds its SQL from baseColumn.
    for (std::size_t i = 1; i < r.columns.size(); ++i) {
      auto& c = r.columns[i];
      // SQL Server results may arrive without a base column; the result name is then taken to be
      // the column's name.
      if (c.baseColumn.empty() && fl == detail::Flavor::SqlServer) c.baseColumn = c.name;
      if (c.baseColumn.empty() || (!c.baseTable.empty() && !EqualsNoCase(c.baseTable, *table))) allBase = false;
    }
    rs.connection = conn;
    rs.Load(std::move(r), true);
    rs.updatable = allBase;
    rs.table = *table;
    // The lock type is lowered so that LockType tells the caller what was really granted.
    if (!allBase) rs.lockType = adLockReadOnly;
  } else {
    detail::QueryResult r = conn->Run(sql, parameters, nullptr);
    if (!r.returnsRows) {
      // A statement without a result set has run, but the recordset stays closed, so the caller
      // should look at State before reading.
      rs.open = false;
      return;
    }
    rs.connection = conn;
    rs.Load(std::move(r), false);
    rs.updatable = false;
    rs.lockType = adLockReadOnly;
  }
}

// Unsaved changes are dropped, not written. The cursor and lock types stay for the next Open, and
// the reference to the connection's state is released.
void Recordset::Close() {
  m_impl->CheckOpen();
  auto& rs = *m_impl;
  rs.open = false;
  rs.editing = rs.adding = false;
  rs.cells.clear();
  rs.keys.clear();
  rs.deleted.clear();
  rs.columns.clear();
  rs.pending.clear();
  rs.rowCount = 0;
  rs.position = 0;
  rs.connection.reset();
}

ObjectStateEnum Recordset::State() const { return m_impl->open ? adStateOpen : adStateClosed; }

// position runs from -1, before the first row, to rowCount, after the last one. An empty recordset
// sits at 0 and is at both ends at once.
bool Recordset::IsEOF() const {
  m_impl->CheckOpen();
  return m_impl->position >= static_cast<long>(m_impl->rowCount);
}
bool Recordset::IsBOF() const {
  m_impl->CheckOpen();
  return m_impl->position < 0 || m_impl->rowCount == 0;
}

// A pending edit is saved before the cursor moves, so a failed save throws and leaves the cursor
// on its row. Deleted rows are stepped over: from position 1 of 4 rows with row 2 deleted, the
// cursor goes to 3.
void Recordset::MoveNext() {
  auto& rs = *m_impl;
  rs.CheckOpen();
  if (rs.position >= static_cast<long>(rs.rowCount))
    ThrowAdo(adErrNoCurrentRecord, L"ADODB.Recordset",
             L"Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
             L"current record.");
  rs.SavePending();
  do {
    ++rs.position;
  } while (rs.position < static_cast<long>(rs.rowCount) && rs.deleted[static_cast<std::size_t>(rs.position)]);
}

void Recordset::MovePrevious() {
  auto& rs = *m_impl;
  rs.CheckOpen();
  if (rs.position < 0)
    ThrowAdo(adErrNoCurrentRecord, L"ADODB.Recordset",
             L"Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
             L"current record.");
  rs.SavePending();
  do {
    --rs.position;
  } while (rs.position >= 0 && rs.deleted[static_cast<std::size_t>(rs.position)]);
}

// If every row is deleted, or there are none, the cursor ends up at rowCount, which is EOF.
void Recordset::MoveFirst() {
  auto& rs = *m_impl;
  rs.CheckOpen();
  rs.SavePending();
  rs.position = 0;
  while (rs.position < static_cast<long>(rs.rowCount) && rs.deleted[static_cast<std::size_t>(rs.position)])
    ++rs.position;
}

void Recordset::MoveLast() {
  auto& rs = *m_impl;
  rs.CheckOpen();
  rs.SavePending();
  rs.position = static_cast<long>(rs.rowCount) - 1;
  while (rs.position >= 0 && rs.deleted[static_cast<std::size_t>(rs.position)]) --rs.position;
  // With no row left to stand on, the cursor goes to EOF rather than staying at -1, the same place
  // where MoveFirst ends.
  if (rs.position < 0) rs.position = static_cast<long>(rs.rowCount);
}

// Deleted rows stay in the vectors and are left out only here: 5 loaded rows with 2 deleted give
// 3. A row being added counts once it has been saved and read back.
long Recordset::RecordCount() const {
  m_impl->CheckOpen();
  return static_cast<long>(std::count(m_impl->deleted.begin(), m_impl->deleted.end(), false));
}

FieldCollection Recordset::Fields() const {
  m_impl->CheckOpen();
  return FieldCollection(m_impl);
}

const Variant& Recordset::GetValue(std::wstring_view field) const { return m_impl->Cell(m_impl->FieldIndex(field)); }
const Variant& Recordset::GetValue(long index) const {
  // Checked before the cast, which would turn a negative index into a huge unsigned one; Cell
  // checks the upper bound.
  if (index < 0)
    ThrowAdo(adErrItemNotFound, L"ADODB.Fields",
             L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return m_impl->Cell(static_cast<std::size_t>(index));
}
void Recordset::SetValue(std::wstring_view field, Variant value) {
  m_impl->SetCell(m_impl->FieldIndex(field), std::move(value));
}

// Saves any edit in progress and then starts an empty row in pending. The cursor and the loaded
// rows do not change until SavePending has inserted the row.
void Recordset::AddNew() {
  auto& rs = *m_impl;
  rs.CheckOpen();
  if (!rs.updatable)
    ThrowAdo(adErrFeatureNotAvailable, L"ADODB.Recordset",
             L"Current Recordset does not support updating. This may be a limitation of the provider, or of the "
             L"selected locktype.");
  rs.SavePending();
  rs.pending.assign(rs.columns.size(), Variant::Null());
  rs.changed.assign(rs.columns.size(), false);
  rs.editing = rs.adding = true;
}

void Recordset::Update() {
  m_impl->CheckOpen();
  m_impl->SavePending();
}

// Clearing the flags is enough, because cells are not changed before a save. The next edit refills
// pending and changed.
void Recordset::CancelUpdate() {
  m_impl->CheckOpen();
  m_impl->editing = m_impl->adding = false;
}

// Deletes the current row in the database at once, with no Update needed.
void Recordset::Delete(AffectEnum affect) {
  auto& rs = *m_impl;
  rs.CheckOpen();
  if (affect != adAffectCurrent)
    ThrowAdo(adErrFeatureNotAvailable, L"ADODB.Recordset", L"Only the current record can be deleted.");
  if (!rs.updatable)
    ThrowAdo(adErrFeatureNotAvailable, L"ADODB.Recordset",
             L"Current Recordset does not support updating. This may be a limitation of the provider, or of the "
             L"selected locktype.");
  if (rs.adding) {  // deleting a row being added just drops it
    rs.editing = rs.adding = false;
    return;
  }
  // Changes pending on the row are thrown away, so that no later move tries to save them.
  rs.editing = false;
  if (rs.position < 0 || rs.position >= static_cast<long>(rs.rowCount) ||
      rs.deleted[static_cast<std::size_t>(rs.position)])
    ThrowAdo(adErrNoCurrentRecord, L"ADODB.Recordset",
             L"Either BOF or EOF is True, or the current record has been deleted. Requested operation requires a "
             L"current record.");
  if (!rs.connection || !rs.connection->engine)
    ThrowAdo(adErrObjectClosed, L"ADODB.Recordset", L"Operation is not allowed when the object is closed.");
  auto& e = *rs.connection->engine;
  const auto fl = e.GetFlavor();
  std::wstring sql = L"DELETE FROM " + detail::QuoteIdent(rs.table, fl) +
                     (fl == detail::Flavor::Sqlite ? L" WHERE rowid=?1" : L" WHERE [ID]=?");
  e.Run(platform::text::ToUtf8(sql), {rs.keys[static_cast<std::size_t>(rs.position)]});
  // The row is only marked, so the positions of the other rows in keys and cells stay valid. The
  // cursor remains on it, and reading a field throws DB_E_DELETEDROW until the cursor moves. The
  // mark is set last, so it is not made if the statement throws.
  rs.deleted[static_cast<std::size_t>(rs.position)] = true;
}

// ---- Field ----

const std::wstring& Field::Name() const {
  m_rs->CheckOpen();
  return m_rs->columns[m_index].name;
}
DataTypeEnum Field::Type() const {
  m_rs->CheckOpen();
  return m_rs->columns[m_index].type;
}
long Field::DefinedSize() const {
  m_rs->CheckOpen();
  return m_rs->columns[m_index].size;
}
// A Field holds a column index and no value, so the same Field shows the new row's value after the
// cursor has moved.
const Variant& Field::Value() const { return m_rs->Cell(m_index); }
void Field::SetValue(Variant value) const { m_rs->SetCell(m_index, std::move(value)); }

long FieldCollection::Count() const {
  m_rs->CheckOpen();
  return static_cast<long>(m_rs->columns.size());
}
Field FieldCollection::Item(long index) const {
  m_rs->CheckOpen();
  if (index < 0 || static_cast<std::size_t>(index) >= m_rs->columns.size())
    ThrowAdo(adErrItemNotFound, L"ADODB.Fields",
             L"Item cannot be found in the collection corresponding to the requested name or ordinal.");
  return Field(m_rs, static_cast<std::size_t>(index));
}
Field FieldCollection::Item(std::wstring_view name) const { return Field(m_rs, m_rs->FieldIndex(name)); }
// Lets a caller test for a column without the exception that Item throws for an unknown name; a
// closed recordset still throws.
bool FieldCollection::Contains(std::wstring_view name) const {
  m_rs->CheckOpen();
  for (const auto& c : m_rs->columns)
    if (EqualsNoCase(c.name, name)) return true;
  return false;
}

}  // namespace platform::db
