// Shared pieces of the schema tests: a temporary folder per test with its own database file and
// event capture file, readers for the captured events and a full dump of a database.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

namespace keelson::schema::testing {

namespace db = platform::db;
using platform::com::Variant;

// The manager with its protected steps opened up for the tests.
class TestManager : public CADOManager {
 public:
  using CADOManager::AlterDataTypes;
  using CADOManager::BuildTable;
  using CADOManager::CADOManager;
  using CADOManager::ExecStoredProc;
  using CADOManager::InstallTables;
  using CADOManager::m_bAutoCreateFoldersAdded;
  using CADOManager::m_pCatalog;
  using CADOManager::m_pConnection;
  using CADOManager::UpdateAccountTypes;
  using CADOManager::UpdateServerDefaults;
};

// One line of the capture file, its five tab-separated fields in the order in which they stand
// there. Both strings are already unescaped.
struct Event {
  std::string type;
  int category = 0;
  int id = 0;
  std::string source;
  std::string text;
};

// Each test gets its own folder, and two environment variables point the event log and the
// documents folder into it. Tests therefore share no database and no events, and an empty
// Tracers() means that nothing was logged since SetUp.
class SchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and holds the real folder name after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-schema-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    m_events = m_dir / "events.log";
    // The last argument 1 overwrites a value left by an earlier test or by the shell. This has to
    // happen before a test builds its first manager, so that events reach the file that Events()
    // reads.
    setenv("ORVIK_EVENTLOG", m_events.c_str(), 1);
    // The folder is only named here. The upgrade test expects this same path as the DEFAULT_FOLDER
    // of server settings that had none.
    setenv("ORVIK_DOCUMENTS", (m_dir / "docs").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("ORVIK_EVENTLOG");
    std::error_code ec;
    // The overload with an error code does not throw when something in the folder cannot be
    // removed.
    std::filesystem::remove_all(m_dir, ec);
  }

  std::wstring DatabasePath() const { return platform::text::FromUtf8((m_dir / "orvik.mdb").string()); }
  std::wstring JetConnectionString() const {
    return L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + DatabasePath();
  }

  db::Connection Open(const std::wstring& connectionString) const {
    db::Connection c;
    c.Open(connectionString);
    return c;
  }
  db::Connection OpenJet() const { return Open(JetConnectionString()); }

  // The manager lives for this call only, so calling Upgrade twice acts like two program starts:
  // no state held in the first object reaches the second.
  void Upgrade(const std::wstring& connectionString) {
    CADOManager manager(connectionString);
    manager.UpgradeDatabase();
  }

  // The captured events, in the order they were written.
  std::vector<Event> Events() const {
    std::vector<Event> out;
    // While nothing has been logged the file may not exist; the stream then yields no line and the
    // result is empty.
    std::ifstream in(m_events);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> fields;
      std::string cur;
      // A real tab ends a field, while a backslash followed by t, r or n stands for that control
      // character inside a field. A backslash before another character yields that character, so a
      // doubled one becomes a single backslash.
      for (std::size_t i = 0; i < line.size(); ++i) {
        char ch = line[i];
        if (ch == '\t') {
          fields.push_back(cur);
          cur.clear();
        } else if (ch == '\\' && i + 1 < line.size()) {
          char n = line[++i];
          cur += n == 't' ? '\t' : n == 'r' ? '\r' : n == 'n' ? '\n' : n;
        } else {
          cur += ch;
        }
      }
      fields.push_back(cur);
      // Lines with fewer than five fields are dropped and fields after the fifth are ignored, so
      // the indexes below are always valid.
      if (fields.size() < 5) continue;
      out.push_back({fields[0], std::atoi(fields[1].c_str()), std::atoi(fields[2].c_str()), fields[3], fields[4]});
    }
    return out;
  }

  // The tracer of each event, in order ("id:tracer").
  std::vector<std::string> Tracers() const {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      // The marker is 10 characters long, line break included, hence the offset at + 10. An event
      // without it still yields an entry such as "109:", so that unexpected events are not lost
      // from a comparison.
      auto at = e.text.find("\r\nTracer: ");
      std::string tracer = at == std::string::npos ? std::string() : e.text.substr(at + 10);
      while (!tracer.empty() && (tracer.back() == '\n' || tracer.back() == '\r')) tracer.pop_back();
      out.push_back(std::to_string(e.id) + ":" + tracer);
    }
    return out;
  }

  std::filesystem::path m_dir;
  std::filesystem::path m_events;
};

inline std::string Narrow(const std::wstring& s) { return platform::text::ToUtf8(s); }

// A value as text with its kind, so that 1, true and "1" differ.
inline std::string Show(const Variant& v) {
  // Strings are quoted, which keeps the text 'null' apart from a NULL. Booleans are tested for
  // non-zero because a COM true is stored as -1 and not as 1.
  switch (v.Type()) {
    case platform::com::VT_EMPTY: return "empty";
    case platform::com::VT_NULL: return "null";
    case platform::com::VT_BOOL: return v.RawInt() ? "true" : "false";
    case platform::com::VT_BSTR: return "'" + Narrow(v.RawString()) + "'";
    default: return Narrow(v.ToString());
  }
}

// A column default as the expected-schema table writes it.
inline std::string ShowDefault(const Variant& v) {
  // A column without a default gives an empty text. Strings stay unquoted here, unlike in Show, to
  // match the expected-schema table.
  if (v.IsNullOrEmpty()) return "";
  if (v.Type() == platform::com::VT_BOOL) return v.RawInt() ? "true" : "false";
  return Narrow(v.ToString());
}

inline std::vector<std::wstring> TableNames(db::Catalog& catalog) {
  std::vector<std::wstring> names;
  auto tables = catalog.Tables();
  for (long i = 0; i < tables.Count(); ++i) names.push_back(tables.Item(i).Name());
  // Sorting makes the result independent of the order in which the catalog lists its tables.
  std::sort(names.begin(), names.end());
  return names;
}

// Everything a database holds: every table with its columns and indexes, and every row.
inline std::string Dump(db::Connection connection) {
  db::Catalog catalog;
  catalog.SetActiveConnection(connection);
  std::string out;
  // Sorted table names, together with the ORDER BY ID below, give two databases of equal content
  // the same text. The tests rely on that when they compare dumps before and after another
  // upgrade.
  for (const auto& name : TableNames(catalog)) {
    db::Table table = catalog.Tables().Item(name);
    out += "table " + Narrow(name) + "\n";
    auto columns = table.Columns();
    for (long i = 0; i < columns.Count(); ++i) {
      db::Column c = columns.Item(i);
      out += "  column " + Narrow(c.Name()) + " " + std::to_string(c.Type()) + " " + std::to_string(c.DefinedSize()) +
             (c.Nullable() ? " null" : " required") + (c.Autoincrement() ? " auto" : "") +
             " default=" + ShowDefault(c.Default()) + "\n";
    }
    auto indexes = table.Indexes();
    for (long i = 0; i < indexes.Count(); ++i) {
      db::Index x = indexes.Item(i);
      out += "  index " + Narrow(x.Name());
      for (const auto& col : x.ColumnNames()) out += " " + Narrow(col);
      // The std::string is needed because two plain character pointers cannot be added.
      out += std::string(x.PrimaryKey() ? " primary" : "") + (x.Unique() ? " unique" : "") + "\n";
    }
    // Each table must have an ID column. The name goes into the statement unquoted, so it also has
    // to be a plain identifier.
    db::Recordset rs = connection.Execute(L"SELECT * FROM " + name + L" ORDER BY ID");
    while (!rs.IsEOF()) {
      out += "  row";
      auto fields = rs.Fields();
      for (long i = 0; i < fields.Count(); ++i) out += " " + Show(fields.Item(i).Value());
      out += "\n";
      rs.MoveNext();
    }
  }
  return out;
}

// Runs a statement with positional values (Jet placeholders are written as "?").
inline db::Recordset Query(db::Connection connection, const std::wstring& sql, std::vector<Variant> values = {}) {
  db::Command command;
  command.SetActiveConnection(connection);
  command.SetCommandText(sql);
  for (auto& v : values) {
    // The parameter type follows the kind of the value. Kinds not listed, NULL among them, are
    // bound as integers, which is also how a NULL for a text or boolean column is passed.
    db::DataTypeEnum type = v.Type() == platform::com::VT_BSTR   ? db::adVarWChar
                            : v.Type() == platform::com::VT_BOOL ? db::adBoolean
                            : v.Type() == platform::com::VT_R8   ? db::adDouble
                            : v.Type() == platform::com::VT_DATE ? db::adDate
                                                                 : db::adInteger;
    // All parameters carry the same name, since the "?" placeholders are matched by position;
    // values must come in the order of the placeholders.
    command.AppendParameter(db::Command::CreateParameter(L"p", type, db::adParamInput, 0, v));
  }
  return command.Execute();
}

// The values of one column over all rows of a query.
inline std::vector<std::string> Column(db::Connection connection, const std::wstring& sql, const wchar_t* column,
                                       std::vector<Variant> values = {}) {
  std::vector<std::string> out;
  db::Recordset rs = Query(connection, sql, std::move(values));
  while (!rs.IsEOF()) {
    // Values go through Show, so expectations must be written its way: "'ann'" for a text, "true"
    // for a boolean and "1" for a number.
    out.push_back(Show(rs.GetValue(column)));
    rs.MoveNext();
  }
  return out;
}

}  // namespace keelson::schema::testing
