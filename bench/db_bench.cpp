// The database layer's hot paths: a parameterised statement that repeats (prepared once per
// connection), a keyed read, and the translation of a Jet statement.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/db/db.h"
#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace db = platform::db;
using platform::com::Variant;

namespace {

// Gives a benchmark its own database in a new temporary folder. The constructor throws if the
// folder cannot be made, and the destructor removes everything again.
struct Database {
  Database() {
    // mkdtemp replaces the six X characters inside this string, so tmpl holds the real path only
    // after the call.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    conn.Open(L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" +
              platform::text::FromUtf8((dir / "orvik.mdb").string()));
    conn.Execute(
        L"CREATE TABLE TRANSFERLOGS (ID INTEGER PRIMARY KEY AUTOINCREMENT, ACCOUNT_ID INTEGER, FILENAME VARCHAR(255) "
        L"COLLATE NOCASE, "
        L"DIRECTION INTEGER, END_TIME DATETIME, KB_TRANSFERRED DOUBLE)");
    // Matches the ACCOUNT_ID=? condition of the sum below, so that read can go by key instead of
    // scanning the table.
    conn.Execute(L"CREATE INDEX ix_account ON TRANSFERLOGS (ACCOUNT_ID)");
  }
  // The connection is closed before its file is deleted. The error_code overload keeps a failed
  // removal from throwing out of the destructor.
  ~Database() {
    conn.Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::filesystem::path dir;
  db::Connection conn;
};

// Builds a new Command for each row, so reuse of a prepared statement has to come from the
// connection and not from this object.
void InsertRow(db::Connection& c, int i) {
  db::Command cmd;
  cmd.SetActiveConnection(c);
  cmd.SetCommandText(
      L"INSERT INTO TRANSFERLOGS (ACCOUNT_ID, FILENAME, DIRECTION, END_TIME, KB_TRANSFERRED) VALUES (?, ?, ?, ?, ?)");
  // The ? marks have no names, so parameters must be appended in the order of the column list.
  cmd.AppendParameter(db::Command::CreateParameter(L"a", db::adInteger, db::adParamInput, 4, Variant(i % 100)));
  cmd.AppendParameter(
      db::Command::CreateParameter(L"f", db::adVarWChar, db::adParamInput, 255, Variant(L"/pub/file.bin")));
  cmd.AppendParameter(db::Command::CreateParameter(L"d", db::adInteger, db::adParamInput, 4, Variant(i & 1)));
  // Dates count in days, so row i lies i seconds after noon of day 46000; row 9999 is at about
  // 46000.616.
  cmd.AppendParameter(
      db::Command::CreateParameter(L"t", db::adDate, db::adParamInput, 0, Variant::Date(46000.5 + i / 86400.0)));
  cmd.AppendParameter(db::Command::CreateParameter(L"k", db::adDouble, db::adParamInput, 0, Variant(1024.0)));
  cmd.Execute(nullptr, db::adCmdText | db::adExecuteNoRecords);
}

void BM_RepeatedInsertInTransaction(benchmark::State& state) {
  Database d;
  int i = 0;
  // One transaction spans the timed loop, and the commit comes after it, so the figure is the cost
  // of an insert without a commit per row.
  d.conn.BeginTrans();
  for (auto _ : state) InsertRow(d.conn, i++);
  d.conn.CommitTrans();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedInsertInTransaction);

void BM_RepeatedSumByAccount(benchmark::State& state) {
  Database d;
  d.conn.BeginTrans();
  for (int i = 0; i < 10000; ++i) InsertRow(d.conn, i);
  d.conn.CommitTrans();
  int i = 0;
  for (auto _ : state) {
    db::Command cmd;
    cmd.SetActiveConnection(d.conn);
    cmd.SetCommandText(
        L"SELECT SUM(KB_TRANSFERRED) AS K_SUM FROM TRANSFERLOGS WHERE ACCOUNT_ID=? AND DIRECTION=? AND END_TIME "
        L"BETWEEN ? AND ?");
    // Cycles through accounts 0 to 99, each of which has 100 of the 10000 rows.
    cmd.AppendParameter(db::Command::CreateParameter(L"a", db::adInteger, db::adParamInput, 4, Variant(i++ % 100)));
    cmd.AppendParameter(db::Command::CreateParameter(L"d", db::adInteger, db::adParamInput, 4, Variant(0)));
    cmd.AppendParameter(db::Command::CreateParameter(L"s", db::adDate, db::adParamInput, 0, Variant::Date(46000.0)));
    cmd.AppendParameter(db::Command::CreateParameter(L"e", db::adDate, db::adParamInput, 0, Variant::Date(46001.0)));
    db::Recordset rs = cmd.Execute();
    const Variant& sum = rs.GetValue(L"K_SUM");
    benchmark::DoNotOptimize(sum.IsNull() ? 0.0 : sum.ToDouble());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatedSumByAccount);

// Works on text alone and opens no database. The statement combines a PARAMETERS clause, bracketed
// names and DatePart with quoted arguments.
void BM_TranslateJetStatement(benchmark::State& state) {
  const std::wstring sql =
      L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"m\",LOGIN) AS [Month], Sum(USERLOGS.KB_DOWNLOADED) AS "
      L"kdsum, "
      L"Sum(USERLOGS.KB_UPLOADED) AS kusum\nFROM USERLOGS\nWHERE "
      L"DatePart(\"yyyy\",[LOGIN])=DatePart(\"yyyy\",[CheckDate])\n"
      L"GROUP BY DatePart(\"m\",LOGIN);";
  for (auto _ : state) benchmark::DoNotOptimize(db::detail::TranslateForSqlite(sql, db::Dialect::Jet));
}
BENCHMARK(BM_TranslateJetStatement);

}  // namespace

BENCHMARK_MAIN();
