/*
 * Exercises the database core on real databases, in a program folder of its own for each test that
 * needs one. The tests cover the settings read from config.xml, opening a connection and choosing
 * its dialect, reading the last inserted ID, and running a statement in a new or an already open
 * transaction. The schema has to be made before a connection can be opened on a default database,
 * and a second connection is used to tell committed rows from pending ones. The ID and random-text
 * tests need no database; some of them swap the random source for the length of a scope.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <set>

#include "bowsprit/data/database_core.h"
#include "bowsprit/data/tests/data_fixture.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace text = platform::text;
using platform::com::ComError;
using platform::com::Variant;

class DatabaseCoreTest : public testing::ProgramFolderTest {};

// Spells the expected default out in full, including the space after the semicolon, because the
// whole string is compared.
std::wstring JetDefault(const std::wstring& home) {
  return L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + home + L"/orvik.mdb";
}

TEST_F(DatabaseCoreTest, ConfigurationVariants) {
  struct Case {
    const char* name;
    const char* xml;            // null: no config.xml at all
    const wchar_t* connection;  // null: the Jet default beside the program
    const wchar_t* server;
  };
  // Missing, malformed, empty and "default" settings, in three spellings, all fall back to the
  // default. Only the first DATABASE element in document order counts: in the last case it has no
  // attributes, and the complete element after it is still ignored.
  const Case cases[] = {
      {"no file", nullptr, nullptr, L"UNIVERSAL"},
      {"malformed file", "<CONFIG><DATABASE ConnectionString=\"x\"", nullptr, L"UNIVERSAL"},
      {"no DATABASE element", "<CONFIG><LOGS ServerLogFolder=\"/x\"/></CONFIG>", nullptr, L"UNIVERSAL"},
      {"element name is exact",
       "<CONFIG><database ConnectionString=\"Provider=MSDASQL;DSN=a\" ServerIdentifier=\"S\"/></CONFIG>", nullptr,
       L"UNIVERSAL"},
      {"no attributes", "<CONFIG><DATABASE/></CONFIG>", nullptr, L"UNIVERSAL"},
      {"empty values", "<CONFIG><DATABASE ConnectionString=\"\" ServerIdentifier=\"\"/></CONFIG>", nullptr,
       L"UNIVERSAL"},
      {"Default", "<CONFIG><DATABASE ConnectionString=\"Default\"/></CONFIG>", nullptr, L"UNIVERSAL"},
      {"DEFAULT", "<CONFIG><DATABASE ConnectionString=\"DEFAULT\"/></CONFIG>", nullptr, L"UNIVERSAL"},
      {"default", "<CONFIG><DATABASE ConnectionString=\"default\"/></CONFIG>", nullptr, L"UNIVERSAL"},
      {"given values",
       "<CONFIG><DATABASE ConnectionString=\"Provider=SQLOLEDB.1;Data Source=db\" "
       "ServerIdentifier=\"Site2\"/></CONFIG>",
       L"Provider=SQLOLEDB.1;Data Source=db", L"Site2"},
      {"nested, first in document order",
       "<CONFIG><A><B><DATABASE ConnectionString=\"first\" ServerIdentifier=\"One\"/></B></A>"
       "<DATABASE ConnectionString=\"second\" ServerIdentifier=\"Two\"/></CONFIG>",
       L"first", L"One"},
      {"first element without the attribute wins",
       "<CONFIG><DATABASE/><DATABASE ConnectionString=\"second\" ServerIdentifier=\"Two\"/></CONFIG>", nullptr,
       L"UNIVERSAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file first keeps a case without xml independent of its place in the list. The
    // settings are read again for each case in the same process, so a value cached from an earlier
    // one would fail here.
    std::filesystem::remove(Path("config.xml"));
    if (c.xml) WriteConfig(c.xml);
    EXPECT_EQ(GetConnectionString(), c.connection ? std::wstring(c.connection) : JetDefault(Home()));
    EXPECT_EQ(GetServerIdentifier(), c.server);
  }
}

TEST_F(DatabaseCoreTest, DefaultDatabaseOpensOnlyWhenItsFileExists) {
  // No database yet: the default connection fails and leaves no empty file behind.
  EXPECT_THROW(OpenDatabaseConnection(GetConnectionString()), db::Error);
  EXPECT_FALSE(std::filesystem::exists(Path("orvik.mdb")));
  // The name orivk.mdb has two letters swapped: a mistyped path must give an error, not a new
  // empty database under the wrong name.
  WriteConfig("<CONFIG><DATABASE ConnectionString=\"Provider=Microsoft.Jet.OLEDB.4.0; data source=" +
              Path("orivk.mdb").string() + "\"/></CONFIG>");
  EXPECT_THROW(OpenDatabaseConnection(GetConnectionString()), db::Error);
  EXPECT_FALSE(std::filesystem::exists(Path("orivk.mdb")));

  // Without config.xml the default string applies again, so the schema goes into the very file
  // whose absence made the first open fail.
  std::filesystem::remove(Path("config.xml"));
  MakeDatabase(GetConnectionString());
  db::Connection c = OpenDatabaseConnection(GetConnectionString());
  EXPECT_TRUE(c.IsOpen());
  EXPECT_EQ(c.GetDialect(), db::Dialect::Jet);
  EXPECT_FALSE(IsSQLOLEDBConnection(&c));
  // Any count will do; the query itself fails unless the ACCOUNTS table exists.
  EXPECT_TRUE(c.Execute(L"SELECT COUNT(*) AS N FROM ACCOUNTS").GetValue(L"N").ToInt32() >= 0);
}

TEST_F(DatabaseCoreTest, OnlySqloledbDotOneIsTheSqlServerDialect) {
  const std::wstring file = WPath("odbc.db");
  MakeDatabase(L"Provider=SQLOLEDB.1;Driver=SQLite3;Database=" + file);
  struct Case {
    const wchar_t* provider;
    bool sqlServer;
  };
  // Driver and file are the same in all four cases, so only the provider name can make the
  // difference. Its letter case is ignored, but SQLOLEDB without ".1" does not count.
  for (const Case& c :
       {Case{L"SQLOLEDB.1", true}, Case{L"sqloledb.1", true}, Case{L"SQLOLEDB", false}, Case{L"MSDASQL", false}}) {
    SCOPED_TRACE(text::ToUtf8(c.provider));
    db::Connection conn =
        OpenDatabaseConnection(std::wstring(L"Provider=") + c.provider + L";Driver=SQLite3;Database=" + file);
    EXPECT_EQ(IsSQLOLEDBConnection(&conn), c.sqlServer);
    // The SQL Server dialect's connection is reopened with the client cursor location.
    EXPECT_EQ(conn.CursorLocation(), c.sqlServer ? db::adUseClient : db::adUseServer);
    EXPECT_TRUE(conn.IsOpen());
  }
  // A null connection is an error here, whereas GetLastIdentity answers it with an empty value and
  // ExecuteInTransaction does nothing.
  try {
    IsSQLOLEDBConnection(nullptr);
    ADD_FAILURE() << "no error for a missing connection";
  } catch (const ComError& e) {
    EXPECT_EQ(e.HResult(), platform::com::E_POINTER);
  }
}

// Inserts a ratio under an ID the caller picks, so that a test can provoke a key collision. The
// parameters are appended in the order of the placeholders, ID before credit.
void InsertRatio(db::Connection& c, const Variant& id) {
  db::Command cmd;
  cmd.SetActiveConnection(c);
  cmd.SetCommandText(L"INSERT INTO RATIOS (ID, RATIO_CREDIT) VALUES (?, ?)");
  cmd.AppendParameter(db::Command::CreateParameter(L"id", db::adInteger, db::adParamInput, 4, id));
  cmd.AppendParameter(db::Command::CreateParameter(L"credit", db::adInteger, db::adParamInput, 4, Variant(0)));
  cmd.Execute();
}

TEST_F(DatabaseCoreTest, LastIdentity) {
  MakeDatabase(GetConnectionString());
  // Declared outside the block because the second connection reuses this ID as the key already
  // taken.
  Variant first;
  {
    db::Connection c = OpenDatabaseConnection(GetConnectionString());
    c.Execute(L"INSERT INTO RATIOS (RATIO_CREDIT) VALUES (5)");
    first = GetLastIdentity(&c);
    ASSERT_FALSE(first.IsNullOrEmpty());
    // Reading the credit back by the returned ID proves that the ID names the new row and is not
    // just some number.
    EXPECT_EQ(c.Execute(L"SELECT RATIO_CREDIT FROM RATIOS WHERE ID = " + FormatIDText(first)).GetValue(0L).ToInt32(),
              5);
  }
  {
    // The insert fails on a key already taken: there is no new row, and no ID.
    db::Connection c = OpenDatabaseConnection(GetConnectionString());
    EXPECT_THROW(InsertRatio(c, first), db::Error);
    // The row from the first block exists, but this connection has inserted nothing, so that row's
    // ID must not turn up here.
    Variant id = GetLastIdentity(&c);
    EXPECT_TRUE(id.IsNullOrEmpty()) << text::ToUtf8(id.ToString());
    EXPECT_EQ(FormatIDText(id), L"");
    c.Close();
    EXPECT_TRUE(GetLastIdentity(&c).IsEmpty());  // the error is dropped
  }
  EXPECT_TRUE(GetLastIdentity(nullptr).IsEmpty());
}

TEST_F(DatabaseCoreTest, IdText) {
  struct Case {
    Variant value;
    const wchar_t* text;
  };
  // Empty and NULL give empty text, numeric text passes through, and the double 3.0 loses its
  // decimal point. Text that is no number throws instead of giving an empty ID.
  const Case cases[] = {
      {Variant(), L""},        {Variant::Null(), L""}, {Variant(42), L"42"}, {Variant(-1), L"-1"},
      {Variant(L"17"), L"17"}, {Variant::I2(7), L"7"}, {Variant(3.0), L"3"}, {Variant(2147483647), L"2147483647"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatIDText(c.value), c.text) << text::ToUtf8(c.value.ToString());
  EXPECT_THROW(FormatIDText(Variant(L"not a number")), ComError);
}

// Opens its own connection, so it counts committed rows only. Each test gives its rows a distinct
// credit, which serves as their marker.
long CountRatios(const std::wstring& connectionString, int credit) {
  db::Connection c = OpenDatabaseConnection(connectionString);
  return c.Execute(L"SELECT COUNT(*) AS N FROM RATIOS WHERE RATIO_CREDIT = " + std::to_wstring(credit))
      .GetValue(L"N")
      .ToInt32();
}

TEST_F(DatabaseCoreTest, ExecuteInTransactionCommitsOrRollsBack) {
  const std::wstring cs = GetConnectionString();
  MakeDatabase(cs);
  db::Connection c = OpenDatabaseConnection(cs);

  ExecuteInTransaction(&c, L"INSERT INTO RATIOS (RATIO_CREDIT) VALUES (11)", L"insert");
  EXPECT_FALSE(c.InTransaction());
  EXPECT_EQ(CountRatios(cs, 11), 1);  // committed: another connection sees it

  // A failing statement: its transaction is rolled back, nothing is left open to hold the lock.
  ExecuteInTransaction(&c, L"INSERT INTO RATIOS (NO_SUCH_COLUMN) VALUES (12)", L"insert");
  EXPECT_FALSE(c.InTransaction());
  db::Connection other = OpenDatabaseConnection(cs);
  other.Execute(L"INSERT INTO RATIOS (RATIO_CREDIT) VALUES (13)");
  EXPECT_EQ(CountRatios(cs, 13), 1);

  // A null connection must neither throw nor insert anything.
  ExecuteInTransaction(nullptr, L"INSERT INTO RATIOS (RATIO_CREDIT) VALUES (14)", L"insert");
  EXPECT_EQ(CountRatios(cs, 14), 0);
}

TEST_F(DatabaseCoreTest, ExecuteInTransactionUsesTheOpenTransaction) {
  const std::wstring cs = GetConnectionString();
  MakeDatabase(cs);
  db::Connection c = OpenDatabaseConnection(cs);
  // Each pass inserts one row directly and one through ExecuteInTransaction. The owner's ending
  // decides for both: 0 rows remain after the rollback, 2 after the commit.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "owner commits" : "owner rolls back");
    const int credit = commit ? 22 : 21;
    c.BeginTrans();
    c.Execute(L"INSERT INTO RATIOS (RATIO_CREDIT) VALUES (" + std::to_wstring(credit) + L")");
    ExecuteInTransaction(&c, L"INSERT INTO RATIOS (RATIO_CREDIT) VALUES (" + std::to_wstring(credit) + L")", L"insert");
    ASSERT_TRUE(c.InTransaction());  // still the owner's
    // Counted on the owner's connection, which sees its own pending rows; CountRatios would not
    // see them yet.
    EXPECT_EQ(c.Execute(L"SELECT COUNT(*) AS N FROM RATIOS WHERE RATIO_CREDIT = " + std::to_wstring(credit))
                  .GetValue(L"N")
                  .ToInt32(),
              2);
    // A failing statement inside leaves the owner's transaction and its rows as they were.
    ExecuteInTransaction(&c, L"INSERT INTO RATIOS (NO_SUCH_COLUMN) VALUES (1)", L"insert");
    ASSERT_TRUE(c.InTransaction());
    if (commit) c.CommitTrans();
    else c.RollbackTrans();
    EXPECT_EQ(CountRatios(cs, credit), commit ? 2 : 0);
  }
}

// A random source that gives fixed bytes, or fails.
const unsigned char* g_bytes = nullptr;
// Copies as many bytes as are asked for, so g_bytes must point to an array at least that long.
bool FixedSource(void* buffer, std::size_t size) {
  std::memcpy(buffer, g_bytes, size);
  return true;
}
bool FailingSource(void*, std::size_t) { return false; }

// Installs a random source and puts the previous one back at the end of the scope, even when an
// ASSERT leaves the test early. Otherwise later tests would draw fixed bytes or fail.
class RandomSourceScope {
 public:
  explicit RandomSourceScope(detail::RandomSource s) : m_previous(detail::SetRandomSource(s)) {}
  ~RandomSourceScope() { detail::SetRandomSource(m_previous); }

 private:
  detail::RandomSource m_previous;
};

TEST(InternalID, FormatWithLowerCaseThirdGroup) {
  const std::wregex form(L"^[0-9A-F]{8}-[0-9A-F]{4}-4[0-9a-f]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$");
  std::set<std::wstring> seen;
  bool letterInThirdGroup = false;
  for (int i = 0; i < 500; ++i) {
    std::wstring id = MakeInternalID();
    ASSERT_TRUE(std::regex_match(id, form)) << text::ToUtf8(id);
    // The third group starts at 14, after 8 digits, a dash, 4 digits and a dash. Digits alone
    // would also match the pattern, so at least one letter must turn up to prove the lower case.
    letterInThirdGroup = letterInThirdGroup || id.substr(14, 4).find_first_of(L"abcdef") != std::wstring::npos;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 500u);
  EXPECT_TRUE(letterInThirdGroup);

  // The arrays are static because g_bytes still points to one after the test returns. Here 0x4A
  // already starts with 4 and 0x9D already lies in the range 8 to B, so no digit changes and the
  // result shows the bytes in their given order.
  static const unsigned char bytes[16] = {0x12, 0x34, 0xAB, 0xCD, 0xEF, 0x01, 0x4A, 0xBC,
                                          0x9D, 0xEF, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  g_bytes = bytes;
  RandomSourceScope scope(&FixedSource);
  EXPECT_EQ(MakeInternalID(), L"1234ABCD-EF01-4abc-9DEF-A1B2C3D4E5F6");
  // With zero bytes only the forced digits stand out: 4 at the start of the third group and 8 at
  // the start of the fourth.
  static const unsigned char zeros[64] = {};
  g_bytes = zeros;
  EXPECT_EQ(MakeInternalID(), L"00000000-0000-4000-8000-000000000000");  // never the null GUID
}

TEST(InternalID, NoRandomSourceNoID) {
  RandomSourceScope scope(&FailingSource);
  EXPECT_THROW(MakeInternalID(), ComError);
  EXPECT_THROW(MakeRandomText(8), ComError);
  // Empty text needs no random bytes, so the failing source must not matter.
  EXPECT_EQ(MakeRandomText(0), L"");
}

TEST(RandomText, AlphabetAndLength) {
  // The alphabet has 61 characters: 10 digits, 26 capitals and the small letters a to y, without
  // z.
  const std::wstring alphabet = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
  EXPECT_EQ(MakeRandomText(0), L"");
  for (int i = 0; i < 50; ++i) {
    std::wstring t = MakeRandomText(8);
    ASSERT_EQ(t.size(), 8u);
    EXPECT_EQ(t.find_first_not_of(alphabet), std::wstring::npos) << text::ToUtf8(t);
  }
  // An even draw gives each of the 61 characters about 328 places in 20000, so a missing character
  // or a stray z would point to a wrong mapping and not to chance.
  std::wstring many = MakeRandomText(20000);
  ASSERT_EQ(many.size(), 20000u);
  EXPECT_EQ(many.find(L'z'), std::wstring::npos);
  EXPECT_EQ(many.find_first_not_of(alphabet), std::wstring::npos);
  for (wchar_t ch : alphabet) EXPECT_NE(many.find(ch), std::wstring::npos) << static_cast<char>(ch);
  // Drawn afresh each call: two calls in a row differ.
  EXPECT_NE(MakeRandomText(32), MakeRandomText(32));
}

}  // namespace
}  // namespace bowsprit
