/*
 * Checks how Jet SQL and T-SQL become SQLite SQL, first as text and then by what the statements do
 * to a database file. The first test calls the translator directly and needs no connection; the
 * other three open one with a Jet connection string on a file in a fresh temporary directory and
 * judge values, row counts and errors. Statements with bound values mostly go through a small
 * helper that fills a command and returns its recordset. The directory object is declared before
 * the connection, so that the connection is destroyed first and the directory removed after it.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "platform/db/db.h"
#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace db = platform::db;
using platform::com::Variant;

namespace {

// Owns a whole directory rather than one file, so whatever is written next to the database goes
// with it. Nothing here creates orvik.mdb; the tests count on the connection to do that.
struct TempFile {
  TempFile() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-jet-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs a writable buffer, and tmpl holds the
    // real name only after this call.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
    dir = tmpl;
  }
  ~TempFile() {
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing, since an exception
    // leaving a destructor would end the test program.
    std::filesystem::remove_all(dir, ec);
  }
  std::wstring ConnString() const {
    return L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + platform::text::FromUtf8((dir / "orvik.mdb").string());
  }
  std::filesystem::path dir;
};

// Uses EXPECT because the ASSERT macros return without a value and so compile only in void
// functions. Impossible parts are recorded as a failure, and the caller goes on with whatever out
// holds.
platform::com::DATE MakeDate(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  platform::com::DATE out = 0;
  EXPECT_TRUE(platform::com::PartsToDate({y, mo, d, h, mi, s}, out));
  return out;
}

db::Parameter Param(const wchar_t* name, db::DataTypeEnum type, Variant v) {
  return db::Command::CreateParameter(name, type, db::adParamInput, 0, std::move(v));
}

// Takes the parameters by value so that each can be moved into the command. They are appended in
// list order, which is what ties them to ? markers. The command is gone when the function returns,
// so callers rely on the recordset outliving it.
db::Recordset Exec(db::Connection& c, const std::wstring& sql, std::vector<db::Parameter> params = {}) {
  db::Command cmd;
  cmd.SetActiveConnection(c);
  cmd.SetCommandText(sql);
  for (auto& p : params) cmd.AppendParameter(std::move(p));
  return cmd.Execute();
}

}  // namespace

TEST(JetSql, TranslatesToSqlite) {
  struct Case {
    const wchar_t* jet;
    const char* sqlite;
    // Expected parameter positions, counted from zero while the SQL text counts from ?1. A
    // parameter used twice is still listed once.
    std::vector<std::size_t> order;
  };
  // Declared names are numbered by their place in PARAMETERS, not by first use, and match without
  // regard to case: with [a], [B] declared, X=[b] AND Y=[A] gives ?2 and then ?1. Undeclared
  // brackets become quoted identifiers, while Jet's double-quoted text becomes a single-quoted
  // string. Dates between # signs are read month first and always get a time, so that stored text
  // compares correctly. A bare LIMIT is quoted because it is a SQLite keyword; after a dot it may
  // stay. The nullif turns SQLite's 0 for "nothing inserted yet" into NULL.
  const Case cases[] = {
      {L"PARAMETERS [enddate] DateTime; delete from userlogs where login < [enddate]",
       "delete from userlogs where login < ?1",
       {0}},
      {L"PARAMETERS [a] Long, [B] Text (255);\nSELECT * FROM T WHERE X=[b] AND Y=[A] AND Z=[b]",
       "SELECT * FROM T WHERE X=?2 AND Y=?1 AND Z=?2",
       {0, 1}},
      {L"SELECT [Month], [B].[ACCOUNT_ID] FROM [My Table]",
       "SELECT \"Month\", \"B\".\"ACCOUNT_ID\" FROM \"My Table\"",
       {}},
      {L"SELECT * FROM T WHERE A=? AND B=?", "SELECT * FROM T WHERE A=?1 AND B=?2", {0, 1}},
      {L"SELECT * FROM T WHERE D < #3/12/2026 10:00:05# AND E = #2026-01-02#",
       "SELECT * FROM T WHERE D < '2026-03-12 10:00:05' AND E = '2026-01-02 00:00:00'",
       {}},
      {L"UPDATE T SET F=TRUE, G=false WHERE H=True", "UPDATE T SET F=1, G=0 WHERE H=1", {}},
      {L"SELECT LIMIT, A.LIMIT FROM AccountLimits AS A", "SELECT \"LIMIT\", A.LIMIT FROM AccountLimits AS A", {}},
      {L"SELECT @@IDENTITY AS ID", "SELECT nullif(last_insert_rowid(),0) AS ID", {}},
      {L"SELECT DatePart(\"m\",LOGIN), UCase(NAME) & 'x', Date() FROM U",
       "SELECT jet_datepart('m',LOGIN), jet_ucase(NAME) || 'x', jet_date() FROM U",
       {}},
      {L"SELECT 'it''s \"here\"', \"say \"\"hi\"\" it's\" FROM T",
       "SELECT 'it''s \"here\"', 'say \"hi\" it''s' FROM T",
       {}},
      {L"SELECT Date, Left FROM T", "SELECT Date, Left FROM T", {}},  // names, not calls
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(cs.jet));
    auto t = db::detail::TranslateForSqlite(cs.jet, db::Dialect::Jet);
    EXPECT_EQ(t.sql, cs.sqlite);
    EXPECT_EQ(t.paramOrder, cs.order);
  }
  // T-SQL spoken to a SQLite database behind ODBC.
  auto t = db::detail::TranslateForSqlite(L"INSERT INTO T (A,B) VALUES (N'x''y', ?); SELECT \"C\" FROM [D] WHERE E=?",
                                          db::Dialect::SqlServer);
  // Unlike in Jet, double quotes mark an identifier here and stay as they are. The N prefix is
  // dropped, and numbering runs on across the semicolon, so the second statement starts at ?2.
  EXPECT_EQ(t.sql, "INSERT INTO T (A,B) VALUES ('x''y', ?1); SELECT \"C\" FROM \"D\" WHERE E=?2");
  // Its DatePart names the part as a bare word; a part SQLite cannot give is left to fail there.
  t = db::detail::TranslateForSqlite(L"SELECT DatePart(mm,L), DatePart(yyyy, Max(L, ?)), DatePart(wk,L) FROM T",
                                     db::Dialect::SqlServer);
  // strftime yields text such as '03', and the cast makes it the number 3. The comma inside Max(L,
  // ?) must not be taken for the end of DatePart's second argument.
  EXPECT_EQ(t.sql,
            "SELECT CAST(strftime('%m',L) AS INTEGER), CAST(strftime('%Y', Max(L, ?1)) AS INTEGER), "
            "DatePart(wk,L) FROM T");

  // SQLite has no statement that changes a column's type, so the translator reports table, column
  // and type as separate fields. Names arrive without their brackets, and a closing semicolon or
  // NOT NULL does not disturb the parsing.
  struct Alter {
    const wchar_t* sql;
    const wchar_t* table;
    const wchar_t* column;
    db::DataTypeEnum type;
  };
  const Alter alters[] = {
      {L"ALTER TABLE Userlogs ALTER COLUMN KB_DOWNLOADED Double", L"Userlogs", L"KB_DOWNLOADED", db::adDouble},
      {L"ALTER TABLE [OSUsers] ALTER COLUMN [KB_UPLOADED] float;", L"OSUsers", L"KB_UPLOADED", db::adDouble},
      {L"alter table T alter column C nvarchar(40) NOT NULL", L"T", L"C", db::adVarWChar},
  };
  for (const auto& a : alters) {
    auto r = db::detail::TranslateForSqlite(a.sql, db::Dialect::Jet);
    EXPECT_TRUE(r.alterColumn);
    EXPECT_EQ(r.alterTable, a.table);
    EXPECT_EQ(r.alterColumnName, a.column);
    EXPECT_EQ(r.alterType, a.type);
  }
  // Three literals or names left open, a date that is none, a PARAMETERS clause without its
  // semicolon and an unknown column type. Each must be refused by the translator itself, before
  // any database is involved.
  for (const wchar_t* bad : {L"SELECT 'open", L"SELECT [open", L"SELECT #1/2/2026", L"SELECT #not a date#",
                             L"PARAMETERS [x] Long SELECT 1", L"ALTER TABLE T ALTER COLUMN C Nonsense"}) {
    // Caught by hand rather than with EXPECT_THROW, because the error code matters as well as the
    // type. ADD_FAILURE is reached only if the translator accepted the text.
    try {
      db::detail::TranslateForSqlite(bad, db::Dialect::Jet);
      ADD_FAILURE() << platform::text::ToUtf8(bad);
    } catch (const db::Error& e) {
      EXPECT_EQ(e.HResult(), db::DB_E_ERRORSINCOMMAND);
    }
  }
}

// Runs each expression as a one-row SELECT without a table, so translation and the functions
// behind it are tested together.
TEST(JetSql, FunctionsAnswerAsJetDoes) {
  TempFile f;
  db::Connection c;
  c.Open(f.ConnString());
  struct Case {
    const wchar_t* expr;
    Variant expected;
  };
  // Several rows pin down Jet's counting rules. Day 61 of 2024 is 31 + 29 + 1, a leap year;
  // weekdays count from Sunday as 1, so Thursday is 5; week 1 holds 1 January and a new week
  // starts on Sunday. DateAdd falls back to the last day of a shorter month, so 31 January 2024
  // plus one month is 29 February. DateDiff counts boundaries crossed, not time elapsed: two
  // seconds around midnight are one day. InStr ignores case and counts from the start of the text
  // even when given a later starting point, hence 5 and not 2.
  const Case cases[] = {
      {L"DatePart(\"yyyy\", #3/12/2026 10:20:30#)", Variant(2026)},
      {L"DatePart(\"q\", #8/12/2026#)", Variant(3)},
      {L"DatePart(\"m\", #3/12/2026#)", Variant(3)},
      {L"DatePart(\"d\", '2026-03-12 10:20:30')", Variant(12)},
      {L"DatePart(\"y\", #3/1/2024#)", Variant(61)},
      {L"DatePart(\"w\", #3/12/2026#)", Variant(5)},  // a Thursday
      {L"DatePart(\"ww\", #1/4/2026#)", Variant(2)},  // 1 January 2026 is a Thursday; 4 January a Sunday
      {L"DatePart(\"h\", #3/12/2026 10:20:30#)", Variant(10)},
      {L"DatePart(\"n\", #3/12/2026 10:20:30#)", Variant(20)},
      {L"DatePart(\"s\", #3/12/2026 10:20:30#)", Variant(30)},
      {L"DateAdd(\"d\", -1, #3/1/2026 23:59:59#)", Variant::Date(MakeDate(2026, 2, 28, 23, 59, 59))},
      {L"DateAdd(\"m\", 1, #1/31/2024#)", Variant::Date(MakeDate(2024, 2, 29))},
      {L"DateAdd(\"yyyy\", -1, #2/29/2024#)", Variant::Date(MakeDate(2023, 2, 28))},
      {L"DateAdd(\"h\", 25, #12/31/2025 23:00:00#)", Variant::Date(MakeDate(2026, 1, 2, 0, 0, 0))},
      {L"DateAdd(\"n\", -90, #1/1/1899 01:00:00#)", Variant::Date(MakeDate(1898, 12, 31, 23, 30, 0))},
      {L"DateDiff(\"d\", #3/11/2026 23:59:59#, #3/12/2026 00:00:01#)", Variant(1)},
      {L"DateDiff(\"m\", #12/31/2025#, #1/1/2026#)", Variant(1)},
      {L"DateDiff(\"yyyy\", #1/1/2026#, #12/31/2025#)", Variant(-1)},
      {L"DateDiff(\"s\", #3/12/2026 10:00:00#, #3/12/2026 10:01:05#)", Variant(65)},
      {L"DateDiff(\"h\", #3/12/2026 10:59:59#, #3/12/2026 11:00:00#)", Variant(1)},
      {L"IIf(1 = 2, 'yes', 'no')", Variant(L"no")},
      {L"IIf(NULL, 'yes', 'no')", Variant(L"no")},
      {L"Nz(NULL, 5)", Variant(5)},
      {L"Nz(3, 5)", Variant(3)},
      {L"Nz(NULL)", Variant(L"")},
      {L"UCase('abcÄ')", Variant(L"ABCÄ")},
      {L"LCase('ABC')", Variant(L"abc")},
      {L"Len('Grüße')", Variant(5)},
      {L"Len(NULL)", Variant::Null()},
      {L"Mid('abcdef', 2, 3)", Variant(L"bcd")},
      {L"Mid('abcdef', 4)", Variant(L"def")},
      {L"Mid('abc', 10, 2)", Variant(L"")},
      {L"Left('abcdef', 2)", Variant(L"ab")},
      {L"Right('abcdef', 2)", Variant(L"ef")},
      {L"Right('ab', 5)", Variant(L"ab")},
      {L"InStr('abcabc', 'CA')", Variant(3)},
      {L"InStr(4, 'abcabc', 'b')", Variant(5)},
      {L"InStr('abc', 'z')", Variant(0)},
      {L"'a' & 'b'", Variant(L"ab")},
      {L"TRUE", Variant(1)},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(cs.expr));
    db::Recordset rs = c.Execute(std::wstring(L"SELECT ") + cs.expr + L" AS V");
    // Fatal on purpose: without a row there would be no value to read below.
    ASSERT_FALSE(rs.IsEOF());
    const Variant& v = rs.GetValue(L"V");
    if (cs.expected.Type() == platform::com::VT_DATE) {
      // Expressions carry no column type: dates come back in the stored text form.
      platform::com::DATE d = v.ToDate();
      // Compares with a tolerance of a few last-place units, since the date has been through text
      // and back.
      EXPECT_DOUBLE_EQ(d, cs.expected.RawDouble()) << platform::text::ToUtf8(v.ToString());
    } else {
      EXPECT_TRUE(v == cs.expected) << platform::text::ToUtf8(v.IsNull() ? L"NULL" : v.ToString()) << " vt "
                                    << v.Type();
    }
  }
  // Well-formed statements with arguments the functions cannot accept, hence the general error
  // instead of the one for malformed commands. Mid refuses a start of 0, although a start past the
  // end merely gives an empty string.
  for (const wchar_t* bad : {L"DatePart('x', #1/1/2026#)", L"DateAdd('d', 1, 'not a date')", L"Mid('abc', 0)"}) {
    try {
      // The recordset is never read: the error has to come out of Execute itself, not at the first
      // access to a value.
      c.Execute(std::wstring(L"SELECT ") + bad);
      ADD_FAILURE() << platform::text::ToUtf8(bad);
    } catch (const db::Error& e) {
      EXPECT_EQ(e.HResult(), db::DB_E_GENERAL);
    }
  }
}

// The system's own Jet statements run as written: dated parameters, date parts, row copies,
// aliases and boolean literals.
TEST(JetSql, SystemStatementsRun) {
  TempFile f;
  db::Connection c;
  c.Open(f.ConnString());
  // The declared column types matter beyond storage: the checks below expect a DATETIME column to
  // come back as a date and a BOOLEAN column as a boolean.
  c.Execute(
      L"CREATE TABLE USERLOGS (ID INTEGER PRIMARY KEY AUTOINCREMENT, ACCOUNT_ID INTEGER, LOGIN DATETIME, KB_DOWNLOADED "
      L"DOUBLE, KB_UPLOADED DOUBLE)");
  c.Execute(
      L"CREATE TABLE Quotas (ID INTEGER PRIMARY KEY AUTOINCREMENT, ENABLE_QUOTA BOOLEAN, QUOTA_TYPE INTEGER, "
      L"CURRENT_QUOTA DOUBLE, MAX_QUOTA DOUBLE, SHOW_QUOTA_UPDATES BOOLEAN)");
  c.Execute(
      L"CREATE TABLE TRANSFERLOGS (ID INTEGER PRIMARY KEY AUTOINCREMENT, FILENAME VARCHAR(255) COLLATE NOCASE, "
      L"DIRECTION INTEGER, SUCCEEDED BOOLEAN)");
  // Three logins lie around the later cut-off of 11 March 23:59:59: one second before, exactly on
  // it, and the next morning. The fourth falls in another month. Each amount uses its own decimal
  // place, so a sum shows which rows went into it.
  const struct {
    platform::com::DATE login;
    double down, up;
  } logs[] = {
      {MakeDate(2026, 3, 11, 23, 59, 58), 1, 2},
      {MakeDate(2026, 3, 11, 23, 59, 59), 10, 20},
      {MakeDate(2026, 3, 12, 9, 0, 0), 100, 200},
      {MakeDate(2026, 2, 1, 9, 30, 0), 1000, 2000},
  };
  for (const auto& l : logs)
    Exec(c, L"INSERT INTO USERLOGS (ACCOUNT_ID, LOGIN, KB_DOWNLOADED, KB_UPLOADED) VALUES (?, ?, ?, ?)",
         {Param(L"a", db::adInteger, Variant(1)), Param(L"l", db::adDate, Variant::Date(l.login)),
          Param(L"d", db::adDouble, Variant(l.down)), Param(L"u", db::adDouble, Variant(l.up))});

  // Kilobytes per month of the year of the given date.
  db::Recordset rs = Exec(c,
                          L"PARAMETERS [CheckDate] DateTime;\nSELECT DatePart(\"m\",LOGIN) AS [Month], "
                          L"Sum(USERLOGS.KB_DOWNLOADED) AS kdsum, "
                          L"Sum(USERLOGS.KB_UPLOADED) AS kusum\nFROM USERLOGS\nWHERE "
                          L"DatePart(\"yyyy\",[LOGIN])=DatePart(\"yyyy\",[CheckDate])\n"
                          L"GROUP BY DatePart(\"m\",LOGIN);",
                          {Param(L"CheckDate", db::adDate, Variant::Date(MakeDate(2026, 6, 1)))});
  // Of the bound date, 1 June 2026, only the year counts, so all four rows qualify and form two
  // groups, February and March. [CheckDate] is declared and becomes a parameter; [LOGIN] is not
  // and stays a column.
  ASSERT_EQ(rs.RecordCount(), 2);
  EXPECT_EQ(rs.GetValue(L"Month").ToInt32(), 2);
  EXPECT_EQ(rs.GetValue(L"kdsum").ToDouble(), 1000);
  rs.MoveNext();
  EXPECT_EQ(rs.GetValue(L"Month").ToInt32(), 3);
  // 2 + 20 + 200, the three March rows.
  EXPECT_EQ(rs.GetValue(L"kusum").ToDouble(), 222);

  // Rows strictly older than the cut-off go.
  long affected = 0;
  // Built by hand because Exec has no way to return the number of affected rows.
  db::Command prune;
  prune.SetActiveConnection(c);
  prune.SetCommandText(L"PARAMETERS [enddate] DateTime; delete from userlogs where login < [enddate]");
  prune.AppendParameter(Param(L"enddate", db::adDate, Variant::Date(MakeDate(2026, 3, 11, 23, 59, 59))));
  prune.Execute(&affected);
  // The February row and the one at 23:59:58. The row exactly on the cut-off stays, which also
  // shows that a bound date and a stored one compare equal to the second.
  EXPECT_EQ(affected, 2);
  rs = c.Execute(L"SELECT LOGIN FROM USERLOGS ORDER BY LOGIN");
  ASSERT_EQ(rs.RecordCount(), 2);
  // A plain column has a declared type, so the value is a real date here, unlike the expression
  // results in the test above.
  EXPECT_EQ(rs.GetValue(L"LOGIN").Type(), platform::com::VT_DATE);
  EXPECT_DOUBLE_EQ(rs.GetValue(L"LOGIN").RawDouble(), MakeDate(2026, 3, 11, 23, 59, 59));

  // A row copy with a declared parameter and Jet's parentheses.
  Exec(c,
       L"INSERT INTO Quotas (ENABLE_QUOTA, QUOTA_TYPE, CURRENT_QUOTA, MAX_QUOTA, SHOW_QUOTA_UPDATES) VALUES (TRUE, 2, "
       L"1.5, 100, NULL)");
  // Copies row 1, the only one in Quotas so far. The new row takes its ID from the table, as the
  // column list leaves ID out.
  db::Command copy;
  copy.SetActiveConnection(c);
  copy.SetCommandText(
      L"PARAMETERS [old_quota_id] Long;\nINSERT INTO Quotas ( ENABLE_QUOTA, QUOTA_TYPE, CURRENT_QUOTA, MAX_QUOTA, "
      L"SHOW_QUOTA_UPDATES )\n"
      L"SELECT Quotas.ENABLE_QUOTA, Quotas.QUOTA_TYPE, Quotas.CURRENT_QUOTA, "
      L"Quotas.MAX_QUOTA,Quotas.SHOW_QUOTA_UPDATES\nFROM Quotas\n"
      L"WHERE (((Quotas.ID)=[old_quota_id]));");
  copy.AppendParameter(db::Command::CreateParameter(L"old_quota_id", db::adInteger, db::adParamInput, 4, Variant(1)));
  copy.Execute();
  // SQLite keeps the last inserted ID per connection, so this must run on the connection that made
  // the copy, before any other insert.
  rs = c.Execute(L"SELECT @@IDENTITY AS ID");
  EXPECT_TRUE(rs.GetValue(L"ID") == Variant(2));
  rs = c.Execute(L"SELECT * FROM Quotas WHERE ID = 2");
  ASSERT_FALSE(rs.IsEOF());
  EXPECT_TRUE(rs.GetValue(L"ENABLE_QUOTA") == Variant(true));
  EXPECT_TRUE(rs.GetValue(L"CURRENT_QUOTA") == Variant(1.5));
  // An unknown boolean must survive the copy as NULL and not turn into false.
  EXPECT_TRUE(rs.GetValue(L"SHOW_QUOTA_UPDATES").IsNull());

  // Top list with an alias and a boolean literal; text compared without regard to case.
  for (const wchar_t* name : {L"a.txt", L"A.TXT", L"b.txt"})
    Exec(c, L"INSERT INTO TRANSFERLOGS (FILENAME, DIRECTION, SUCCEEDED) VALUES (?, 0, TRUE)",
         {Param(L"f", db::adVarWChar, Variant(name))});
  // A failed transfer that the query must leave out; counted in, it would bring b.txt level with
  // a.txt at two.
  Exec(c, L"INSERT INTO TRANSFERLOGS (FILENAME, DIRECTION, SUCCEEDED) VALUES ('b.txt', 0, FALSE)");
  rs = c.Execute(
      L"SELECT A.FILENAME, Count(*) AS transfer_count FROM TRANSFERLOGS AS A WHERE DIRECTION=0 AND SUCCEEDED=TRUE "
      L"GROUP BY A.FILENAME ORDER BY Count(*) DESC");
  // a.txt and A.TXT fall into one group through the column's NOCASE collation, leaving that group
  // with 2 and b.txt with 1.
  ASSERT_EQ(rs.RecordCount(), 2);
  // Which spelling stands for the merged group is up to SQLite, so either is accepted.
  EXPECT_TRUE(platform::text::EqualsNoCase(rs.GetValue(L"FILENAME").ToString(), L"a.txt"));
  EXPECT_EQ(rs.GetValue(L"transfer_count").ToInt32(), 2);

  // The connection check of the service.
  rs = c.Execute(L"Select NULL");
  // Read by position, because the statement gives its column no name.
  EXPECT_TRUE(rs.GetValue(0L).IsNull());
}

// Changes column defaults on a table that already holds a row, then checks that old rows keep
// their values, new rows get the new defaults, and numbering and constraints carry on.
TEST(JetSql, ColumnDefaultsChange) {
  TempFile f;
  db::Connection c;
  c.Open(f.ConnString());
  c.Execute(
      L"CREATE TABLE Folders (ID INTEGER PRIMARY KEY AUTOINCREMENT, NAME VARCHAR(255) COLLATE NOCASE UNIQUE, "
      L"FILE_PERMISSION_READ BOOLEAN NOT NULL DEFAULT 0, LEVEL INTEGER)");
  Exec(c, L"INSERT INTO Folders (NAME) VALUES ('before')");
  struct Case {
    const wchar_t* sql;
    const wchar_t* column;
    // An empty Variant stands for a column without a default.
    Variant def;
  };
  // The cases run in order on one table, so their effects add up: at the end FILE_PERMISSION_READ
  // and LEVEL have new defaults, and NAME has none again.
  const Case cases[] = {
      {L"ALTER TABLE Folders ALTER COLUMN FILE_PERMISSION_READ SET DEFAULT true", L"FILE_PERMISSION_READ",
       Variant(true)},
      {L"ALTER TABLE Folders ALTER COLUMN FILE_PERMISSION_READ SET DEFAULT true", L"FILE_PERMISSION_READ",
       Variant(true)},  // again: no change
      {L"ALTER TABLE Folders ALTER COLUMN LEVEL SET DEFAULT -3", L"LEVEL", Variant(-3)},
      {L"ALTER TABLE Folders ALTER COLUMN NAME SET DEFAULT \"it's\"", L"NAME", Variant(L"it's")},
      {L"ALTER TABLE Folders ALTER COLUMN NAME DROP DEFAULT", L"NAME", Variant()},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(cs.sql));
    c.Execute(cs.sql, nullptr, db::adCmdText | db::adExecuteNoRecords);
    // A new catalog in each round, so that the default is looked up after the change and not taken
    // from an object made before it.
    db::Catalog cat;
    cat.SetActiveConnection(c);
    EXPECT_TRUE(cat.Tables().Item(L"folders").Columns().Item(cs.column).Default() == cs.def);
  }
  Exec(c, L"INSERT INTO Folders (NAME) VALUES ('after')");
  db::Recordset rs = c.Execute(L"SELECT * FROM Folders ORDER BY ID");
  ASSERT_EQ(rs.RecordCount(), 2);
  // The row from before the changes keeps false and NULL; a default applies only to rows inserted
  // later.
  EXPECT_TRUE(rs.GetValue(L"FILE_PERMISSION_READ") == Variant(false));
  EXPECT_TRUE(rs.GetValue(L"LEVEL").IsNull());
  rs.MoveNext();
  EXPECT_TRUE(rs.GetValue(L"FILE_PERMISSION_READ") == Variant(true));
  EXPECT_TRUE(rs.GetValue(L"LEVEL") == Variant(-3));
  EXPECT_TRUE(rs.GetValue(L"ID") == Variant(2));
  // The unique constraint written into the table survives.
  EXPECT_THROW(Exec(c, L"INSERT INTO Folders (NAME) VALUES ('AFTER')"), db::Error);
  // Text is no valid default for an INTEGER column and must be refused.
  EXPECT_THROW(c.Execute(L"ALTER TABLE Folders ALTER COLUMN LEVEL SET DEFAULT 'text'"), db::Error);
}
