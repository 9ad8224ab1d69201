/*
 * Exercises the database layer against real SQLite files and checks the SQL text and ODBC strings
 * it builds. The parameterised fixture runs its tests twice, once through the Jet provider name
 * and once through an ODBC driver, so both paths must give the same results. Tests build a schema
 * through a catalog, write through commands or keyset recordsets, then read back, often over
 * another connection or catalog so that cached state cannot hide a mistake. Plain tests cover file
 * modes, open options, generated DDL, lost rows and threads. Database files live in a temporary
 * directory that must outlive the connections using it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/db/db.h"
#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace db = platform::db;
using platform::com::Variant;

namespace {

// Owns a fresh directory for one test and deletes it with its contents at the end. Declare it
// before any connection in a test: locals are destroyed in reverse order, so the connections then
// close before their files are removed.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-db-XXXXXX").string();
    // mkdtemp replaces the trailing X characters in the buffer itself, so it needs the writable
    // string, and the final name is only known after the call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    m_path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    // One test takes write permission away from this directory, and entries cannot be unlinked
    // from a directory the owner may not write to. Owner rights are therefore restored before the
    // removal. The error_code overloads keep a failed cleanup from throwing out of the destructor.
    std::filesystem::permissions(m_path, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(m_path, ec);
  }
  std::filesystem::path Path(const char* name) const { return m_path / name; }
  const std::filesystem::path& Root() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

std::wstring W(const std::filesystem::path& p) { return platform::text::FromUtf8(p.string()); }

std::wstring JetString(const std::filesystem::path& file) {
  return L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + W(file);
}

// The ODBC path through the SQLite ODBC driver.
std::wstring OdbcString(const std::filesystem::path& file) {
  // The driver is found by name, so SQLite3 has to be registered with the ODBC driver manager on
  // the machine that runs the tests.
  return L"Provider=MSDASQL.1;Driver=SQLite3;Database=" + W(file);
}

// Builds a detached column; nothing reaches a database until it is appended to a table. A size of
// 0 is passed for types without a length. An Empty variant means no default at all, which differs
// from Variant(0): that one is not empty and sets a default of zero.
db::Column MakeColumn(const db::Catalog& cat, const wchar_t* name, db::DataTypeEnum type, long size, bool nullable,
                      Variant def = Variant(), bool autoinc = false) {
  db::Column c;
  c.SetName(name);
  c.SetType(type);
  c.SetDefinedSize(size);
  // The parent catalog has to be set before the SetProperty calls below. Without it they throw
  // adErrItemNotFound, as the end of the SqlServerTablesInTSql test checks.
  c.SetParentCatalog(cat);
  c.SetProperty(L"Nullable", Variant(nullable));
  if (autoinc) c.SetProperty(L"Autoincrement", Variant(true));
  if (!def.IsEmpty()) c.SetProperty(L"Default", def);
  return c;
}

// Builds an index over a single column. The type and size given to AppendColumn are the same
// whatever the column is; CreateAccounts also uses this for the text column NAME.
db::Index MakeIndex(const wchar_t* name, const wchar_t* column, bool primary, bool unique) {
  db::Index ix;
  ix.SetName(name);
  ix.AppendColumn(column, db::adInteger, 0);
  ix.SetPrimaryKey(primary);
  ix.SetUnique(unique);
  return ix;
}

// A small table in the system's conventions: ID autoincrement primary key, a text, a counter with a
// default, a flag with a default, a date.
void CreateAccounts(const db::Catalog& cat, const wchar_t* name = L"Accounts", const wchar_t* pk = L"ACCOUNTSINDEX") {
  db::Table t;
  t.SetName(name);
  t.Columns().Append(MakeColumn(cat, L"ID", db::adInteger, 0, false, Variant(), true));
  t.Columns().Append(MakeColumn(cat, L"NAME", db::adVarWChar, 255, false));
  t.Columns().Append(MakeColumn(cat, L"KB_DOWNLOADED", db::adInteger, 0, true, Variant(0)));
  t.Columns().Append(MakeColumn(cat, L"ENABLED", db::adBoolean, 0, false, Variant(true)));
  t.Columns().Append(MakeColumn(cat, L"LAST_LOGIN", db::adDate, 0, true));
  t.Indexes().Append(MakeIndex(pk, L"ID", true, true));
  t.Indexes().Append(MakeIndex(L"NAMEINDEX", L"NAME", false, true));
  // Columns and indexes are gathered on the detached table first, so this one call creates the
  // table complete with its keys.
  cat.Tables().Append(t);
}

// Adds one row to Accounts, whatever other tables exist. ID, ENABLED and LAST_LOGIN are left out
// on purpose, so they come from the autoincrement, the default and null. Values are matched to the
// question marks by the order of the AppendParameter calls, not by parameter name. NAME has a
// unique index, so repeating a name throws.
void Insert(db::Connection& c, const wchar_t* name, int kb) {
  db::Command cmd;
  cmd.SetActiveConnection(c);
  cmd.SetCommandText(L"INSERT INTO Accounts (NAME, KB_DOWNLOADED) VALUES (?, ?)");
  cmd.AppendParameter(db::Command::CreateParameter(L"name", db::adVarWChar, db::adParamInput, 255, Variant(name)));
  cmd.AppendParameter(db::Command::CreateParameter(L"kb", db::adInteger, db::adParamInput, 4, Variant(kb)));
  cmd.Execute();
}

// Fixture for the tests that must behave alike on both paths. GoogleTest makes a new fixture
// object for each test run, so each starts with an empty directory and no database file.
class DbTest : public ::testing::TestWithParam<bool> {
 protected:
  // Parameter: false = SQLite directly (Jet provider), true = SQLite behind its ODBC driver.
  std::wstring ConnString() const {
    return GetParam() ? OdbcString(dir.Path("orvik.db")) : JetString(dir.Path("orvik.mdb"));
  }
  // Each call opens a separate connection to the same file. Tests call it twice when they need a
  // second connection that shares nothing but the file with the first.
  db::Connection Open() const {
    db::Connection c;
    c.Open(ConnString());
    return c;
  }
  // Statements that differ between the dialects.
  std::wstring Sql(const wchar_t* jet, const wchar_t* tsql) const { return GetParam() ? tsql : jet; }
  // A fixture member outlives the locals of the test body, so connections opened there are closed
  // before the directory goes.
  TempDir dir;
};

}  // namespace

TEST_P(DbTest, CatalogCreatesTablesAndReadsThemBack) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  CreateAccounts(cat);
  // Index names are per table: the same names again in a second table.
  CreateAccounts(cat, L"OSUsers", L"ACCOUNTSINDEX");

  // Reading through a second connection and a new catalog shows what was stored in the file, not
  // what the first catalog remembers from creating it.
  db::Catalog fresh;
  auto c2 = Open();
  fresh.SetActiveConnection(c2);
  ASSERT_EQ(fresh.Tables().Count(), 2);
  EXPECT_TRUE(fresh.Tables().Contains(L"ACCOUNTS"));  // names without regard to case
  EXPECT_FALSE(fresh.Tables().Contains(L"Missing"));
  for (const wchar_t* tn : {L"Accounts", L"osusers"}) {
    db::Table t = fresh.Tables().Item(tn);
    struct Expect {
      const wchar_t* name;
      db::DataTypeEnum type;
      long size;
      bool nullable;
      bool autoinc;
      Variant def;
    };
    // The rows stand in creation order, because the loop below compares by position. A size of 255
    // is expected only for the text column; the others must report 0.
    const Expect cols[] = {
        {L"ID", db::adInteger, 0, false, true, Variant()},
        {L"NAME", db::adVarWChar, 255, false, false, Variant()},
        {L"KB_DOWNLOADED", db::adInteger, 0, true, false, Variant(0)},
        {L"ENABLED", db::adBoolean, 0, false, false, Variant(true)},
        {L"LAST_LOGIN", db::adDate, 0, true, false, Variant()},
    };
    // A fatal check, since the loop below would otherwise ask for columns by positions that may
    // not exist.
    ASSERT_EQ(t.Columns().Count(), 5);
    for (long i = 0; i < 5; ++i) {
      SCOPED_TRACE(platform::text::ToUtf8(cols[i].name));
      db::Column col = t.Columns().Item(i);
      EXPECT_EQ(col.Name(), cols[i].name);
      EXPECT_EQ(col.Type(), cols[i].type);
      EXPECT_EQ(col.DefinedSize(), cols[i].size);
      EXPECT_EQ(col.Nullable(), cols[i].nullable);
      EXPECT_EQ(col.Autoincrement(), cols[i].autoinc);
      EXPECT_TRUE(col.Default() == cols[i].def);
    }
    ASSERT_EQ(t.Indexes().Count(), 2);
    // 0L looks an index up by position, a string by name. The primary key was appended first and
    // must come back first.
    EXPECT_EQ(t.Indexes().Item(0L).Name(), L"ACCOUNTSINDEX");
    EXPECT_TRUE(t.Indexes().Item(0L).PrimaryKey());
    EXPECT_TRUE(t.Indexes().Item(L"nameindex").Unique());
    EXPECT_FALSE(t.Indexes().Item(L"NAMEINDEX").PrimaryKey());
    EXPECT_EQ(t.Indexes().Item(L"NAMEINDEX").ColumnNames().at(0), L"NAME");
  }
  // A second table of the same name is refused.
  try {
    CreateAccounts(cat);
    // Reached only if the call above did not throw. The same pattern is used for the expected
    // errors further down, so a missing exception is reported and not passed over.
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), db::adErrObjectInCollection);
  }
}

// Creates one column per case, writes all the values with a single parameterised insert, and
// compares what a select returns in both value and variant type.
TEST_P(DbTest, ParametersRoundTripEveryType) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  db::Table t;
  t.SetName(L"Values");
  t.Columns().Append(MakeColumn(cat, L"ID", db::adInteger, 0, false, Variant(), true));
  // The expected value is kept apart from the input because the column type decides what comes
  // back: the text "42" sent to an integer column returns as the number 42, and a plain int -7
  // sent to a small integer column returns as a two-byte integer.
  struct Case {
    const wchar_t* column;
    db::DataTypeEnum type;
    Variant in;
    Variant expected;
  };
  platform::com::DATE when;
  platform::com::PartsToDate({2026, 3, 12, 10, 0, 5}, when);
  // Builds 5052 characters: 5000 letters cycling through a to z, plus a euro sign wherever i is a
  // multiple of 97 (0, 97, up to 4947, which makes 52). This goes past the 255 limit of ordinary
  // text columns and mixes in characters outside ASCII.
  std::wstring longText;
  for (int i = 0; i < 5000; ++i)
    longText += static_cast<wchar_t>(L'a' + i % 26) + std::wstring(i % 97 == 0 ? L"€" : L"");
  // Some values sit where a narrower type would fail: 200 does not fit a signed byte, and 1
  // shifted by 40 does not fit 32 bits. The cast comes before that shift because shifting a 32-bit
  // int so far is undefined. The quotes in the text would break the statement if values were
  // pasted into it.
  const Case cases[] = {
      {L"I", db::adInteger, Variant(-123456), Variant(-123456)},
      {L"I_FROM_TEXT", db::adInteger, Variant(L"42"), Variant(42)},
      {L"D", db::adDouble, Variant(1.25), Variant(1.25)},
      {L"B_TRUE", db::adBoolean, Variant(true), Variant(true)},
      {L"B_FALSE", db::adBoolean, Variant(false), Variant(false)},
      {L"T", db::adVarWChar, Variant(L"Grüße ☃ 'quoted' \"double\""), Variant(L"Grüße ☃ 'quoted' \"double\"")},
      {L"DT", db::adDate, Variant::Date(when), Variant::Date(when)},
      {L"N", db::adInteger, Variant::Null(), Variant::Null()},
      {L"S", db::adSmallInt, Variant(-7), Variant::I2(-7)},
      {L"U1", db::adUnsignedTinyInt, Variant(200), Variant::UI1(200)},
      {L"BIG", db::adBigInt, Variant(static_cast<long long>(1) << 40), Variant::I8(static_cast<long long>(1) << 40)},
      {L"MEMO", db::adLongVarWChar, Variant(longText), Variant(longText)},
  };
  for (const auto& cs : cases)
    t.Columns().Append(MakeColumn(cat, cs.column, cs.type, cs.type == db::adVarWChar ? 255 : 0, true));
  t.Indexes().Append(MakeIndex(L"VALUESINDEX", L"ID", true, true));
  cat.Tables().Append(t);

  std::wstring names, marks;
  db::Command cmd;
  cmd.SetActiveConnection(c);
  // One loop builds the column list, the question marks and the parameters, so the three stay in
  // the same order. Two cases would give "I,I_FROM_TEXT" and "?,?". ID is not listed and is filled
  // by the autoincrement.
  for (const auto& cs : cases) {
    names += std::wstring(names.empty() ? L"" : L",") + cs.column;
    marks += std::wstring(marks.empty() ? L"" : L",") + L"?";
    cmd.AppendParameter(db::Command::CreateParameter(cs.column, cs.type, db::adParamInput, 0, cs.in));
  }
  // VALUES is an SQL keyword, so the table name has to stay in brackets here and in the select.
  cmd.SetCommandText(L"INSERT INTO [Values] (" + names + L") VALUES (" + marks + L")");
  long affected = 0;
  cmd.Execute(&affected);
  EXPECT_EQ(affected, 1);

  db::Recordset rs = c.Execute(L"SELECT * FROM [Values]");
  ASSERT_FALSE(rs.IsEOF());
  for (const auto& cs : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(cs.column));
    EXPECT_TRUE(rs.GetValue(cs.column) == cs.expected) << rs.GetValue(cs.column).Type();
    // The field must report the declared column type even where the value is null, as in column N,
    // so the type cannot be taken from the value alone.
    EXPECT_EQ(rs.Fields().Item(cs.column).Type(), cs.type);
  }
  rs.MoveNext();
  EXPECT_TRUE(rs.IsEOF());
}

// Follows four rows, user1 to user4 with 10 to 40, through an edit saved by moving, a delete, an
// edit saved by Update and an added row, then checks the table with a separate query.
TEST_P(DbTest, KeysetRecordsetUpdatesAddsAndDeletes) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  CreateAccounts(cat);
  for (int i = 1; i <= 4; ++i) Insert(c, (L"user" + std::to_wstring(i)).c_str(), i * 10);

  {
    // The select list lacks the key column: rows are still keyed.
    db::Recordset rs;
    rs.SetCursorType(db::adOpenKeyset);
    rs.SetLockType(db::adLockOptimistic);
    rs.Open(L"SELECT NAME, KB_DOWNLOADED FROM ACCOUNTS WHERE KB_DOWNLOADED > 10 ORDER BY NAME", c, db::adOpenKeyset,
            db::adLockOptimistic, db::adCmdText);
    // The filter is strictly greater than 10, so user1 is left out and user2, user3 and user4
    // remain.
    ASSERT_EQ(rs.RecordCount(), 3);
    // Whatever the recordset uses to find its rows again must not show up as an extra field.
    EXPECT_EQ(rs.Fields().Count(), 2);
    // user2 doubled and saved by moving on; user3 deleted; user4 saved by Update.
    rs.SetValue(L"kb_downloaded", Variant(40));
    rs.MoveNext();
    rs.Delete();
    // Deleting does not step on by itself; this move leaves the deleted row and lands on user4.
    rs.MoveNext();
    rs.SetValue(L"NAME", Variant(L"renamed"));
    rs.Update();
    rs.AddNew();
    rs.SetValue(L"NAME", Variant(L"added"));
    rs.Update();
    // KB_DOWNLOADED was never set on the new row, so the 0 can only come from the column default,
    // read back after the row was saved.
    EXPECT_EQ(rs.GetValue(L"KB_DOWNLOADED").ToInt32(), 0);  // the default came back
    rs.Close();
  }
  db::Recordset rs = c.Execute(L"SELECT ID, NAME, KB_DOWNLOADED, ENABLED FROM Accounts ORDER BY ID");
  struct Row {
    int id;
    const wchar_t* name;
    int kb;
  };
  // ID 3 is missing because user3 was deleted, and the added row gets 5. user2 went from 20 to 40,
  // while the renamed row keeps the 40 it had as user4.
  const Row expected[] = {{1, L"user1", 10}, {2, L"user2", 40}, {4, L"renamed", 40}, {5, L"added", 0}};
  for (const auto& r : expected) {
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetValue(L"ID").ToInt32(), r.id);
    EXPECT_EQ(rs.GetValue(L"NAME").ToString(), r.name);
    EXPECT_EQ(rs.GetValue(L"KB_DOWNLOADED").ToInt32(), r.kb);
    EXPECT_TRUE(rs.GetValue(L"ENABLED") == Variant(true));
    rs.MoveNext();
  }
  EXPECT_TRUE(rs.IsEOF());
  // A read-only result refuses writes.
  rs.MoveFirst();
  // The move back to the first row matters: the loop above ended past the last row, and the
  // refusal has to come from the result being read-only, not from having no current row.
  try {
    rs.SetValue(L"NAME", Variant(L"x"));
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), db::adErrFeatureNotAvailable);
  }

  // The identity of the last insert.
  Insert(c, L"last", 1);
  db::Recordset id = c.Execute(L"SELECT @@IDENTITY AS ID");
  ASSERT_FALSE(id.IsEOF());
  // IDs 1 to 5 were used above, counting the added row, so this insert gets 6.
  EXPECT_EQ(id.GetValue(L"ID").ToInt32(), 6);
}

TEST_P(DbTest, KeysetRecordsetFromACommandWithParameters) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  CreateAccounts(cat);
  for (int i = 1; i <= 3; ++i) Insert(c, (L"user" + std::to_wstring(i)).c_str(), i);
  db::Command cmd;
  cmd.SetActiveConnection(c);
  // The first form declares named parameters and the second uses question marks. In both, the
  // values are appended in the order low, name, which is the order of the declarations and of the
  // marks.
  cmd.SetCommandText(
      Sql(L"PARAMETERS [low] Long, [name] Text(255);\nSELECT ID, KB_DOWNLOADED FROM ACCOUNTS WHERE KB_DOWNLOADED >= "
          L"[low] AND NAME <> [name]",
          L"SELECT ID, KB_DOWNLOADED FROM ACCOUNTS WHERE KB_DOWNLOADED >= ? AND NAME <> ?"));
  cmd.AppendParameter(db::Command::CreateParameter(L"low", db::adInteger, db::adParamInput, 4, Variant(2)));
  cmd.AppendParameter(db::Command::CreateParameter(L"name", db::adVarWChar, db::adParamInput, 255, Variant(L"USER3")));
  db::Recordset rs;
  rs.Open(cmd, db::adOpenKeyset, db::adLockOptimistic);
  // Values 2 and 3 pass the lower bound, but USER3 equals user3 because text compares without
  // regard to case, so only user2 with ID 2 is left.
  ASSERT_EQ(rs.RecordCount(), 1);
  EXPECT_EQ(rs.GetValue(L"ID").ToInt32(), 2);
  rs.SetValue(L"KB_DOWNLOADED", Variant(20));
  rs.Update();
  rs.Close();
  db::Recordset check = c.Execute(L"SELECT SUM(KB_DOWNLOADED) AS S FROM Accounts");
  // Only the middle row changed, from 2 to 20, so the sum is 24. Any other total would mean that
  // the update missed its row or touched more than one.
  EXPECT_EQ(check.GetValue(L"S").ToInt32(), 1 + 20 + 3);
}

// Changes a table that already holds data. The row "old" is inserted before the new columns and
// "new" after them, so the two rows show how a default treats existing and later rows.
TEST_P(DbTest, ColumnsAddedToExistingRowsAndTypeWidening) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  CreateAccounts(cat);
  Insert(c, L"old", 7);

  // This table came from the catalog, so appending to its collections changes the stored table at
  // once, unlike appending to the detached tables built by the helpers.
  db::Table t = cat.Tables().Item(L"ACCOUNTS");
  t.Columns().Append(MakeColumn(cat, L"NULLABLE_WITH_DEFAULT", db::adInteger, 0, true, Variant(5)));
  t.Columns().Append(MakeColumn(cat, L"REQUIRED_FLAG", db::adBoolean, 0, false, Variant(true)));
  t.Columns().Append(MakeColumn(cat, L"PLAIN_TEXT", db::adVarWChar, 255, true));
  t.Indexes().Append(MakeIndex(L"KBINDEX", L"KB_DOWNLOADED", false, false));
  Insert(c, L"new", 8);

  // The type has a different name in each dialect, but both must end up as adDouble. The count
  // pointer is null because the number of affected rows is not wanted.
  c.Execute(Sql(L"ALTER TABLE Accounts ALTER COLUMN KB_DOWNLOADED Double",
                L"ALTER TABLE Accounts ALTER COLUMN KB_DOWNLOADED float"),
            nullptr, db::adExecuteNoRecords);
  // Twice changes nothing.
  c.Execute(Sql(L"ALTER TABLE Accounts ALTER COLUMN KB_DOWNLOADED Double",
                L"ALTER TABLE Accounts ALTER COLUMN KB_DOWNLOADED float"),
            nullptr, db::adExecuteNoRecords);
  db::Command up;
  up.SetActiveConnection(c);
  up.SetCommandText(L"UPDATE Accounts SET KB_DOWNLOADED = KB_DOWNLOADED + ? WHERE NAME = ?");
  // The half can only be stored if the widening took effect: "new" held 8 and must read 8.5
  // afterwards.
  up.AppendParameter(db::Command::CreateParameter(L"kb", db::adDouble, db::adParamInput, 0, Variant(0.5)));
  up.AppendParameter(db::Command::CreateParameter(L"name", db::adVarWChar, db::adParamInput, 255,
                                                  Variant(L"NEW")));  // text without regard to case
  up.Execute();

  db::Recordset rs = c.Execute(L"SELECT * FROM Accounts ORDER BY ID");
  ASSERT_FALSE(rs.IsEOF());
  // The row that existed before a nullable column was added gets null and not the default of 5. A
  // required column cannot hold null, so there the old row does take the default.
  EXPECT_TRUE(rs.GetValue(L"NULLABLE_WITH_DEFAULT").IsNull());
  EXPECT_TRUE(rs.GetValue(L"REQUIRED_FLAG") == Variant(true));
  EXPECT_TRUE(rs.GetValue(L"PLAIN_TEXT").IsNull());
  EXPECT_DOUBLE_EQ(rs.GetValue(L"KB_DOWNLOADED").ToDouble(), 7.0);
  rs.MoveNext();
  EXPECT_TRUE(rs.GetValue(L"NULLABLE_WITH_DEFAULT") == Variant(5));
  EXPECT_TRUE(rs.GetValue(L"KB_DOWNLOADED") == Variant(8.5));

  db::Catalog fresh;
  fresh.SetActiveConnection(c);
  db::Table t2 = fresh.Tables().Item(L"Accounts");
  EXPECT_EQ(t2.Columns().Item(L"KB_DOWNLOADED").Type(), db::adDouble);
  // The integer default 0 has to survive the type change and come back as a double.
  EXPECT_TRUE(t2.Columns().Item(L"KB_DOWNLOADED").Default() == Variant(0.0));
  EXPECT_TRUE(t2.Columns().Item(L"ID").Autoincrement());
  // Five original columns and three added ones. The three indexes are the primary key, NAMEINDEX
  // and KBINDEX.
  EXPECT_EQ(t2.Columns().Count(), 8);
  ASSERT_EQ(t2.Indexes().Count(), 3);
  EXPECT_FALSE(t2.Indexes().Item(L"KBINDEX").Unique());
  // The unique index survived the rebuild.
  try {
    // OLD differs from the stored "old" only in case, so this also checks that the index still
    // ignores case.
    Insert(c, L"OLD", 1);
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), db::DB_E_INTEGRITYVIOLATION);
  }
  // The identity goes on after the rebuild.
  Insert(c, L"third", 1);
  db::Recordset last = c.Execute(L"SELECT MAX(ID) AS M FROM Accounts");
  // "old" and "new" have 1 and 2, and the refused insert uses up no number, so the next row gets
  // 3.
  EXPECT_EQ(last.GetValue(L"M").ToInt32(), 3);
}

TEST_P(DbTest, FailuresMapToOleDbCodes) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  CreateAccounts(cat);
  Insert(c, L"taken", 1);
  struct Case {
    const wchar_t* sql;
    platform::com::HRESULT hr;
  };
  // The cases pair a statement with the code it must raise. The third repeats a name under the
  // unique index, the fourth leaves out a required column that has no default, and both count as
  // integrity violations.
  const Case cases[] = {
      {L"SELEC * FROM Accounts", db::DB_E_ERRORSINCOMMAND},
      {L"SELECT * FROM NoSuchTable", db::DB_E_NOTABLE},
      {L"INSERT INTO Accounts (NAME) VALUES ('taken')", db::DB_E_INTEGRITYVIOLATION},
      {L"INSERT INTO Accounts (KB_DOWNLOADED) VALUES (1)", db::DB_E_INTEGRITYVIOLATION},  // NAME is required
      {L"ALTER TABLE NoSuchTable ALTER COLUMN X float", db::DB_E_NOTABLE},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(cs.sql));
    try {
      c.Execute(cs.sql);
      ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.HResult(), cs.hr) << e.what();
      EXPECT_FALSE(e.Description().empty());
    }
  }
  // Too few parameter values.
  db::Command cmd;
  cmd.SetActiveConnection(c);
  cmd.SetCommandText(L"SELECT * FROM Accounts WHERE NAME = ?");
  try {
    // The statement has one question mark and no parameter was appended, so it must be refused and
    // not run with a null in its place.
    cmd.Execute();
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), db::DB_E_PARAMNOTOPTIONAL);
  }
  // Closed objects.
  c.Close();
  try {
    c.Execute(L"SELECT 1");
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), db::adErrObjectClosed);
  }
}

// A statement run again after another connection has changed its table's columns (the same
// number of them) names and types the columns as they are now.
TEST_P(DbTest, RepeatedStatementFollowsAnotherConnectionsSchemaChange) {
  auto c = Open();
  db::Catalog cat;
  cat.SetActiveConnection(c);
  CreateAccounts(cat);
  Insert(c, L"old", 7);
  const wchar_t* const select = L"SELECT * FROM Accounts";
  // Run twice so that the statement has already been repeated with the old columns before the
  // table changes. The recordset ends with each pass, so no earlier result is still open at that
  // point.
  for (int run = 0; run < 2; ++run) {
    db::Recordset rs = c.Execute(select);
    ASSERT_EQ(rs.Fields().Count(), 5);
    EXPECT_TRUE(rs.Fields().Contains(L"LAST_LOGIN"));
    EXPECT_EQ(rs.Fields().Item(L"LAST_LOGIN").Type(), db::adDate);
  }

  auto other = Open();
  db::Catalog otherCat;
  otherCat.SetActiveConnection(other);
  db::Table t = otherCat.Tables().Item(L"ACCOUNTS");
  // One column goes and one comes, so the count stays at 5. A check of the count alone would not
  // notice the change; the names and types below have to.
  t.Columns().Delete(L"LAST_LOGIN");
  t.Columns().Append(MakeColumn(otherCat, L"NOTE", db::adVarWChar, 255, true));

  db::Recordset rs = c.Execute(select);
  ASSERT_EQ(rs.Fields().Count(), 5);
  EXPECT_FALSE(rs.Fields().Contains(L"LAST_LOGIN"));
  ASSERT_TRUE(rs.Fields().Contains(L"NOTE"));
  EXPECT_EQ(rs.Fields().Item(L"NOTE").Type(), db::adVarWChar);
  EXPECT_TRUE(rs.GetValue(L"NOTE").IsNull());
}

// The last argument names the two runs, giving test names that end in /Sqlite and /Odbc.
// GoogleTest expands the suite at start-up, so the parameterised test defined further down is run
// both ways too.
INSTANTIATE_TEST_SUITE_P(Engines, DbTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Odbc" : "Sqlite"; });

TEST(DbOpen, NewJetDatabaseFilesAreReadableByTheOwnerOnly) {
  TempDir dir;
  // With this mask a file created with mode 0666 would end up as 0644, so the 0600 expected below
  // has to be set by the code that opens the database. The mask belongs to the whole process and
  // is put back at the end.
  const mode_t old = umask(022);
  {
    db::Connection c;
    c.Open(JetString(dir.Path("orvik.mdb")));
    c.Execute(L"CREATE TABLE T (A INTEGER)");
    c.Execute(L"INSERT INTO T (A) VALUES (1)");
    // The checks run while the connection is open, because SQLite normally removes the -wal and
    // -shm files when the last connection closes. The insert before them makes sure that there has
    // been a write.
    for (const char* name : {"orvik.mdb", "orvik.mdb-wal", "orvik.mdb-shm"}) {
      struct stat st {};
      ASSERT_EQ(stat(dir.Path(name).c_str(), &st), 0) << name;
      // The mask 07777 drops the file type bits and keeps the permission bits along with setuid,
      // setgid and sticky.
      EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    }
  }
  umask(old);
}

TEST(DbOpen, JetDatabaseIsWalAndBadFilesFail) {
  TempDir dir;
  {
    db::Connection c;
    c.Open(JetString(dir.Path("orvik.mdb")));
    EXPECT_EQ(c.Provider(), L"Microsoft.Jet.OLEDB.4.0");
    EXPECT_EQ(c.GetDialect(), db::Dialect::Jet);
    db::Recordset rs = c.Execute(L"PRAGMA journal_mode");
    EXPECT_EQ(platform::text::ToLower(rs.GetValue(0L).ToString()), L"wal");
  }
  {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // it is opened. Its 4096 bytes do not begin with the SQLite header, and the open itself must
    // report that, not the first query.
    std::ofstream(dir.Path("corrupt.mdb")) << std::string(4096, 'x');
    db::Connection c;
    try {
      c.Open(JetString(dir.Path("corrupt.mdb")));
      ADD_FAILURE() << "no error";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.HResult(), platform::com::E_FAIL);
    }
    EXPECT_FALSE(c.IsOpen());
  }
  {
    db::Connection c;
    // A string without a data source is refused, and so is a path whose folder does not exist: a
    // missing file may be created, a missing folder is not.
    EXPECT_THROW(c.Open(L"Provider=Microsoft.Jet.OLEDB.4.0"), db::Error);
    EXPECT_THROW(c.Open(JetString(dir.Path("no-such-folder/orvik.mdb"))), db::Error);
  }
}

TEST(DbOpen, ExistingOnlyModeNeverCreatesAJetFile) {
  TempDir dir;
  {
    db::Connection c;
    c.Open(JetString(dir.Path("made.mdb")));
    c.Execute(L"CREATE TABLE T (A INTEGER)");
    c.Execute(L"INSERT INTO T (A) VALUES (7)");
  }
  {
    db::Connection c;
    // Has to be set before Open; once the connection is open, changing it throws, as checked at
    // the end of this block.
    c.SetOpenExistingOnly(true);
    try {
      c.Open(JetString(dir.Path("missing.mdb")));
      ADD_FAILURE() << "a missing file opened";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.HResult(), platform::com::E_FAIL);
      EXPECT_NE(e.Description().find(L"Could not find file"), std::wstring::npos)
          << platform::text::ToUtf8(e.Description());
    }
    EXPECT_FALSE(c.IsOpen());
    // The failed open must not leave an empty file behind, or the next attempt would find one and
    // succeed.
    EXPECT_FALSE(std::filesystem::exists(dir.Path("missing.mdb")));
    EXPECT_THROW(c.Open(JetString(dir.Path("no-such-folder/made.mdb"))), db::Error);

    // The same object is used after two failed opens, so a failure must leave it able to open
    // again. Reading 7 then shows that the existing file was opened with its data.
    c.Open(JetString(dir.Path("made.mdb")));
    EXPECT_EQ(c.Execute(L"SELECT A FROM T").GetValue(0L).ToInt32(), 7);
    EXPECT_THROW(c.SetOpenExistingOnly(false), db::Error);
  }
  {
    db::Connection c;  // the default still creates a new database
    EXPECT_FALSE(c.OpenExistingOnly());
    c.Open(JetString(dir.Path("fresh.mdb")));
    EXPECT_TRUE(std::filesystem::exists(dir.Path("fresh.mdb")));
  }
}

TEST_P(DbTest, InTransactionFollowsBeginCommitAndRollback) {
  db::Connection c = Open();
  c.Execute(L"CREATE TABLE T (A INTEGER)");
  EXPECT_FALSE(c.InTransaction());
  c.BeginTrans();
  // The flag must be set by BeginTrans alone, before any statement has run. The second round adds
  // an insert, which must not end the transaction.
  EXPECT_TRUE(c.InTransaction());
  c.CommitTrans();
  EXPECT_FALSE(c.InTransaction());
  c.BeginTrans();
  c.Execute(L"INSERT INTO T (A) VALUES (1)");
  EXPECT_TRUE(c.InTransaction());
  c.RollbackTrans();
  EXPECT_FALSE(c.InTransaction());
  c.Close();
  EXPECT_FALSE(c.InTransaction());
}

// A provider counts as SQL Server when its name begins with SQLOLEDB or MSDASQL, in either case
// and with or without a version suffix. XSQLOLEDB contains the name but does not begin with it, so
// it is refused.
TEST(DbProvider, ProviderRule) {
  struct Case {
    const wchar_t* provider;
    bool sql;
  };
  const Case cases[] = {{L"SQLOLEDB.1", true},
                        {L"sqloledb", true},
                        {L"MSDASQL.1", true},
                        {L"msdasql", true},
                        {L"Microsoft.Jet.OLEDB.4.0", false},
                        {L"XSQLOLEDB", false},
                        {L"", false}};
  for (const auto& cs : cases)
    EXPECT_EQ(db::IsSqlServerProvider(cs.provider), cs.sql) << platform::text::ToUtf8(cs.provider);
}

TEST(DbDdl, SqlServerTablesInTSql) {
  // Building blocks as the schema uses them, on a catalog without a connection.
  db::Catalog cat;
  db::Table t;
  t.SetName(L"BanList");
  t.Columns().Append(MakeColumn(cat, L"ID", db::adInteger, 0, false, Variant(), true));
  t.Columns().Append(MakeColumn(cat, L"ACCOUNT_ID", db::adInteger, 0, false, Variant(0)));
  t.Columns().Append(MakeColumn(cat, L"BANNED_IP", db::adVarWChar, 255, true));
  t.Columns().Append(MakeColumn(cat, L"BAN_TYPE", db::adInteger, 0, true, Variant(0)));
  t.Columns().Append(MakeColumn(cat, L"NOTE", db::adVarWChar, 255, true, Variant(L"it's")));
  t.Columns().Append(MakeColumn(cat, L"ENABLED", db::adBoolean, 0, false, Variant(true)));
  t.Columns().Append(MakeColumn(cat, L"RATIO", db::adDouble, 0, true, Variant(1.5)));
  t.Columns().Append(MakeColumn(cat, L"BAN_DATE", db::adDBTimeStamp, 0, true));
  t.Indexes().Append(MakeIndex(L"BANLISTINDEX", L"ID", true, true));
  t.Indexes().Append(MakeIndex(L"ACCOUNTIDINDEX", L"ACCOUNT_ID", false, false));
  t.Indexes().Append(MakeIndex(L"IPINDEX", L"BANNED_IP", false, true));

  // The primary key becomes a constraint inside CREATE TABLE, which leaves one statement for each
  // of the other two indexes. In defaults a quote is doubled, so it's becomes N'it''s', and true
  // is written as 1.
  const std::vector<std::wstring> tsql = {
      L"CREATE TABLE [BanList] ([ID] int IDENTITY(1,1) NOT NULL, [ACCOUNT_ID] int NOT NULL DEFAULT (0), "
      L"[BANNED_IP] nvarchar(255) NULL, [BAN_TYPE] int NULL DEFAULT (0), [NOTE] nvarchar(255) NULL DEFAULT (N'it''s'), "
      L"[ENABLED] bit NOT NULL DEFAULT (1), [RATIO] float NULL DEFAULT (1.5), [BAN_DATE] datetime NULL, "
      L"CONSTRAINT [BANLISTINDEX] PRIMARY KEY ([ID]))",
      L"CREATE INDEX [ACCOUNTIDINDEX] ON [BanList] ([ACCOUNT_ID])",
      L"CREATE UNIQUE INDEX [IPINDEX] ON [BanList] ([BANNED_IP])",
  };
  EXPECT_EQ(db::CreateTableStatements(t, db::Dialect::SqlServer), tsql);

  // SQLite: the key is the row id; index names carry their table, as SQLite's are database-wide.
  const std::vector<std::wstring> sqlite = {
      L"CREATE TABLE \"BanList\" (\"ID\" INTEGER PRIMARY KEY AUTOINCREMENT, \"ACCOUNT_ID\" INTEGER NOT NULL DEFAULT 0, "
      L"\"BANNED_IP\" VARCHAR(255) COLLATE NOCASE, \"BAN_TYPE\" INTEGER DEFAULT 0, \"NOTE\" VARCHAR(255) COLLATE "
      L"NOCASE DEFAULT 'it''s', "
      L"\"ENABLED\" BOOLEAN NOT NULL DEFAULT 1, \"RATIO\" DOUBLE DEFAULT 1.5, \"BAN_DATE\" TIMESTAMP)",
      L"CREATE INDEX \"ix:BanList:ACCOUNTIDINDEX\" ON \"BanList\" (\"ACCOUNT_ID\")",
      L"CREATE UNIQUE INDEX \"ix:BanList:IPINDEX\" ON \"BanList\" (\"BANNED_IP\")",
  };
  // The Jet dialect produces SQLite's SQL. BANLISTINDEX does not appear in it, because the key is
  // declared on the ID column itself.
  EXPECT_EQ(db::CreateTableStatements(t, db::Dialect::Jet), sqlite);

  // Names that could change a statement are refused.
  for (const wchar_t* bad : {L"", L"a]b", L"x\"y", L"new\nline"}) {
    // A closing bracket would end a quoted name in T-SQL and a double quote would end one in
    // SQLite. Both are refused here under the SQL Server dialect, so the rule does not depend on
    // the dialect asked for.
    db::Table b;
    b.SetName(bad);
    b.Columns().Append(L"ID", db::adInteger);
    try {
      db::CreateTableStatements(b, db::Dialect::SqlServer);
      ADD_FAILURE() << "accepted";
    } catch (const db::Error& e) {
      EXPECT_EQ(e.HResult(), db::adErrInvalidArgument);
    }
  }
  // Provider properties need the parent catalog first.
  db::Column loose;
  try {
    loose.SetProperty(L"Nullable", Variant(true));
    ADD_FAILURE() << "accepted";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), db::adErrItemNotFound);
  }
}

TEST(DbOpen, ReadOnlyFileOpensButRefusesWrites) {
  // Root may write whatever the mode bits say, so the refusal expected below would not happen.
  if (geteuid() == 0) GTEST_SKIP() << "root ignores file modes";
  TempDir dir;
  {
    db::Connection c;
    c.Open(JetString(dir.Path("orvik.mdb")));
    db::Catalog cat;
    cat.SetActiveConnection(c);
    CreateAccounts(cat);
    Insert(c, L"kept", 1);
  }
  chmod(dir.Path("orvik.mdb").c_str(), 0444);
  // Removing a file that is not there is no error for this call. It has to come before the
  // directory loses write permission, since unlinking needs that permission.
  std::filesystem::remove(dir.Path("orvik.mdb-wal"));
  std::filesystem::remove(dir.Path("orvik.mdb-shm"));
  // With the directory read-only, SQLite cannot create its side files next to the database, so
  // opening has to work without them.
  chmod(dir.Root().c_str(), 0555);
  db::Connection c;
  c.Open(JetString(dir.Path("orvik.mdb")));
  db::Recordset rs = c.Execute(L"SELECT NAME FROM Accounts");
  EXPECT_EQ(rs.GetValue(L"NAME").ToString(), L"kept");
  try {
    Insert(c, L"refused", 1);
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), platform::com::E_FAIL);
  }
}

// Two connections share one file. The first holds a recordset on row "one" while the second
// deletes that row, so the later save finds nothing to update and must say so.
TEST(DbRecordset, SavingARowDeletedMeanwhileFails) {
  TempDir dir;
  db::Connection a, b;
  a.Open(JetString(dir.Path("orvik.mdb")));
  b.Open(JetString(dir.Path("orvik.mdb")));
  db::Catalog cat;
  cat.SetActiveConnection(a);
  CreateAccounts(cat);
  Insert(a, L"one", 1);
  Insert(a, L"two", 2);
  db::Recordset rs;
  rs.Open(L"SELECT * FROM Accounts ORDER BY ID", a, db::adOpenKeyset, db::adLockOptimistic);
  b.Execute(L"DELETE FROM Accounts WHERE NAME = 'one'");
  // This only changes the pending copy of the row; the error is due at Update, when the row is
  // looked up in the table.
  rs.SetValue(L"KB_DOWNLOADED", Variant(5));
  try {
    rs.Update();
    ADD_FAILURE() << "no error";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), platform::com::E_FAIL);
  }
  // Moving on saves pending changes, so without this the next line would try to save the deleted
  // row again. The recordset must stay usable, which the edit of row "two" shows.
  rs.CancelUpdate();
  rs.MoveNext();
  rs.SetValue(L"KB_DOWNLOADED", Variant(6));
  rs.MoveNext();  // saved on the way
  EXPECT_TRUE(rs.IsEOF());
  db::Recordset check = b.Execute(L"SELECT KB_DOWNLOADED FROM Accounts");
  ASSERT_EQ(check.RecordCount(), 1);
  // One row is left, and its value went from 2 to 6 through the save made by moving past the end.
  EXPECT_EQ(check.GetValue(0L).ToInt32(), 6);
}

TEST(DbOpen, SqlServerConnectionStringsMapToTheDriver) {
  struct Case {
    const wchar_t* in;
    const wchar_t* user;
    const wchar_t* password;
    const wchar_t* odbc;
  };
  // In the SQLOLEDB cases a host,port pair is split into Server and Port, while a host\instance
  // name stays whole. An unquoted semicolon ends a value, so the first password is just p. Values
  // holding a space, a semicolon or a closing brace are wrapped in braces, and a closing brace
  // inside them is doubled. MSDASQL strings keep their own keys and lose only the Provider.
  const Case cases[] = {
      {L"Provider=SQLOLEDB.1;Data Source=db.example,1433;Initial Catalog=orvik;User ID=sa;Password=p;w", L"", L"",
       L"Driver=FreeTDS;Server=db.example;Port=1433;Database=orvik;UID=sa;PWD=p;ClientCharset=UTF-8"},
      {L"Provider=SQLOLEDB;Data Source=host\\INST;Initial Catalog=\"my db\";Password='a;b'", L"", L"",
       L"Driver=FreeTDS;Server=host\\INST;Database={my db};PWD={a;b};ClientCharset=UTF-8"},
      {L"Provider=SQLOLEDB;Data Source=h;User ID=ignored;Password=ignored", L"admin", L"s}e",
       L"Driver=FreeTDS;Server=h;UID=admin;PWD={s}}e};ClientCharset=UTF-8"},
      {L"Provider=MSDASQL.1;DSN=Orvik;UID=u;PWD=p", L"", L"", L"dsn=Orvik;UID=u;PWD=p"},
      {L"Provider=MSDASQL;Driver={SQLite3};Database=orvik.db", L"", L"", L"driver=SQLite3;database=orvik.db"},
  };
  for (const auto& cs : cases) {
    auto keys = db::detail::ParseConnectionString(cs.in);
    // In the third case the user and password passed as arguments replace the ones written in the
    // string.
    EXPECT_EQ(db::detail::OdbcConnectionString(keys, cs.user, cs.password), cs.odbc) << platform::text::ToUtf8(cs.in);
  }
  // An unreachable server fails the open with the driver's reason.
  db::Connection c;
  try {
    c.Open(L"Provider=MSDASQL;Driver=NoSuchDriverHere;Server=127.0.0.1");
    ADD_FAILURE() << "opened";
  } catch (const db::Error& e) {
    EXPECT_EQ(e.HResult(), platform::com::E_FAIL);
    // The source tells a caller that the message comes from the ODBC layer. As with the file-based
    // failures, the connection must be left closed.
    EXPECT_EQ(e.Source(), L"ODBC");
  }
  EXPECT_FALSE(c.IsOpen());
}

TEST(DbDdl, ColumnsAndIndexesAddedToExistingTables) {
  using db::detail::Flavor;
  struct ColumnCase {
    const wchar_t* name;
    db::DataTypeEnum type;
    long size;
    bool nullable;
    Variant def;
    std::vector<std::wstring> tsql, sqlite;
  };
  // T-SQL leaves null in existing rows when a nullable column with a default is added, but SQLite
  // shows them the default. The SQLite form therefore adds an UPDATE that sets them to null, only
  // for columns that are both nullable and have a default: BANDWIDTH_CAP and VERSION.
  // MODE_Z_SUPPORT is required, so its existing rows keep the default.
  const ColumnCase cases[] = {
      {L"BANDWIDTH_CAP",
       db::adInteger,
       0,
       true,
       Variant(1),
       {L"ALTER TABLE [ServerSettings] ADD [BANDWIDTH_CAP] int NULL DEFAULT (1)"},
       {L"ALTER TABLE \"ServerSettings\" ADD COLUMN \"BANDWIDTH_CAP\" INTEGER DEFAULT 1",
        L"UPDATE \"ServerSettings\" SET \"BANDWIDTH_CAP\"=NULL"}},
      {L"MODE_Z_SUPPORT",
       db::adBoolean,
       0,
       false,
       Variant(true),
       {L"ALTER TABLE [ServerSettings] ADD [MODE_Z_SUPPORT] bit NOT NULL DEFAULT (1)"},
       {L"ALTER TABLE \"ServerSettings\" ADD COLUMN \"MODE_Z_SUPPORT\" BOOLEAN NOT NULL DEFAULT 1"}},
      {L"PASSIVE_IP",
       db::adVarWChar,
       255,
       true,
       Variant(),
       {L"ALTER TABLE [ServerSettings] ADD [PASSIVE_IP] nvarchar(255) NULL"},
       {L"ALTER TABLE \"ServerSettings\" ADD COLUMN \"PASSIVE_IP\" VARCHAR(255) COLLATE NOCASE"}},
      {L"EXPIRE_DATE",
       db::adDBTimeStamp,
       0,
       true,
       Variant(),
       {L"ALTER TABLE [ServerSettings] ADD [EXPIRE_DATE] datetime NULL"},
       {L"ALTER TABLE \"ServerSettings\" ADD COLUMN \"EXPIRE_DATE\" TIMESTAMP"}},
      {L"VERSION",
       db::adDouble,
       0,
       true,
       Variant(0),
       {L"ALTER TABLE [ServerSettings] ADD [VERSION] float NULL DEFAULT (0)"},
       {L"ALTER TABLE \"ServerSettings\" ADD COLUMN \"VERSION\" DOUBLE DEFAULT 0",
        L"UPDATE \"ServerSettings\" SET \"VERSION\"=NULL"}},
  };
  for (const auto& cs : cases) {
    // The internal struct is filled directly, so no parent catalog is needed here as it is for a
    // public Column.
    db::detail::ColumnImpl c;
    c.name = cs.name;
    c.type = cs.type;
    c.definedSize = cs.size;
    c.nullable = cs.nullable;
    c.defaultValue = cs.def;
    EXPECT_EQ(db::detail::AddColumnDdl(L"ServerSettings", c, Flavor::SqlServer), cs.tsql);
    EXPECT_EQ(db::detail::AddColumnDdl(L"ServerSettings", c, Flavor::Sqlite), cs.sqlite);
  }
  db::detail::IndexImpl pk;
  pk.name = L"SERVERSETTINGSINDEX";
  pk.columns = {L"ID"};
  // A primary key is added to an existing table as a named constraint and not with CREATE INDEX.
  pk.primaryKey = pk.unique = true;
  EXPECT_EQ(db::detail::AddIndexDdl(L"ServerSettings", pk, Flavor::SqlServer),
            L"ALTER TABLE [ServerSettings] ADD CONSTRAINT [SERVERSETTINGSINDEX] PRIMARY KEY ([ID])");
  db::detail::IndexImpl ix;
  ix.name = L"SERVERIDINDEX";
  ix.columns = {L"SERVER_IDENTIFIER"};
  EXPECT_EQ(db::detail::AddIndexDdl(L"ServerSettings", ix, Flavor::SqlServer),
            L"CREATE INDEX [SERVERIDINDEX] ON [ServerSettings] ([SERVER_IDENTIFIER])");
  // The table name is built into the SQLite index name because index names there are shared by the
  // whole database, so two tables could otherwise not use the same one.
  EXPECT_EQ(db::detail::AddIndexDdl(L"ServerSettings", ix, Flavor::Sqlite),
            L"CREATE INDEX \"ix:ServerSettings:SERVERIDINDEX\" ON \"ServerSettings\" (\"SERVER_IDENTIFIER\")");
}

// Per-thread connections on one database file: writers wait for each other instead of failing.
TEST(DbConcurrency, ConnectionsOnThreadsShareOneFile) {
  TempDir dir;
  {
    db::Connection c;
    c.Open(JetString(dir.Path("orvik.mdb")));
    db::Catalog cat;
    cat.SetActiveConnection(c);
    CreateAccounts(cat);
  }
  constexpr int kThreads = 8, kRows = 100;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it while the thread runs. The rest is captured
    // by reference, which holds because the threads are joined before those variables go out of
    // scope.
    threads.emplace_back([&, t] {
      try {
        db::Connection c;
        c.Open(JetString(dir.Path("orvik.mdb")));
        for (int i = 0; i < kRows; ++i) {
          // Rows 0, 10, 20 and so on use an explicit transaction, ten per thread, so the write
          // lock is also held across an insert and a query and not just for single statements.
          const bool inTransaction = i % 10 == 0;
          if (inTransaction) c.BeginTrans();
          // Names such as t3_17 combine thread and row, so the unique index on NAME never rejects
          // one and any error comes from the sharing.
          Insert(c, (L"t" + std::to_wstring(t) + L"_" + std::to_wstring(i)).c_str(), i);
          db::Recordset rs = c.Execute(L"SELECT COUNT(*) AS N FROM Accounts");
          // The thread has just inserted a row itself, so a count below 1 would mean that it
          // cannot see its own write.
          if (rs.GetValue(L"N").ToInt32() < 1) ++failures;
          if (inTransaction) c.CommitTrans();
        }
      } catch (const db::Error& e) {
        // The error is caught inside the thread, because an exception leaving a thread function
        // ends the whole process.
        ADD_FAILURE() << e.what();
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  db::Connection c;
  c.Open(JetString(dir.Path("orvik.mdb")));
  db::Recordset rs = c.Execute(L"SELECT COUNT(*) AS N, COUNT(DISTINCT ID) AS D FROM Accounts");
  // 8 threads with 100 rows give 800. The distinct count must match it, so no insert was lost and
  // no ID was given out twice.
  EXPECT_EQ(rs.GetValue(L"N").ToInt32(), kThreads * kRows);
  EXPECT_EQ(rs.GetValue(L"D").ToInt32(), kThreads * kRows);
}
