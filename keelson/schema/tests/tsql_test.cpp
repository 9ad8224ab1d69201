// On the SQL Server providers the same table definitions become T-SQL; no SQL Server runs here,
// so the connection goes through the SQLite ODBC driver and the generated text is compared.
#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

// The provider name can be varied while the driver stays SQLite3, so provider detection can be
// tried on several spellings against one database file.
class SqlServerTest : public SchemaTest {
 protected:
  std::wstring OdbcConnectionString(const wchar_t* provider = L"MSDASQL") const {
    return std::wstring(L"Provider=") + provider + L";Driver=SQLite3;Database=" + DatabasePath();
  }
};

// The provider must be recognised whatever its letter case and with or without the ".1" version
// suffix, and the connection must then use a client cursor. The Jet connection is the
// counter-check: it must be neither recognised nor switched.
TEST_F(SqlServerTest, ProvidersOfSqlServerReopenWithAClientCursor) {
  for (const wchar_t* provider : {L"MSDASQL", L"msdasql.1", L"MSDASQL.1"}) {
    TestManager m(OdbcConnectionString(provider));
    // This one is an ASSERT because the next two checks dereference the connection.
    ASSERT_TRUE(m.m_pConnection && m.m_pConnection->IsOpen()) << Narrow(provider);
    EXPECT_TRUE(m.IsSQLProvider(&*m.m_pConnection)) << Narrow(provider);
    EXPECT_EQ(m.m_pConnection->CursorLocation(), db::adUseClient) << Narrow(provider);
  }
  TestManager jet(JetConnectionString());
  EXPECT_FALSE(jet.IsSQLProvider(&*jet.m_pConnection));
  EXPECT_NE(jet.m_pConnection->CursorLocation(), db::adUseClient);
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

// The statements are generated and compared as text, not executed, so types such as IDENTITY
// columns need no database that understands them.
TEST_F(SqlServerTest, TablesBecomeTSql) {
  TestManager m(OdbcConnectionString());
  // Statements are expected in the order they would have to run: the table first, then its
  // indexes.
  struct Case {
    const wchar_t* table;
    std::vector<std::string> statements;
  };
  // Between them the four tables cover identity keys, nullable and required columns, bit defaults
  // of 0 and 1, a plain index, and two unique indexes on one table.
  const Case cases[] = {
      {L"AccountLimits",
       {"CREATE TABLE [AccountLimits] ([ID] int IDENTITY(1,1) NOT NULL, [ACCOUNT_ID] int NOT NULL, [TYPE] int NOT "
        "NULL, [DIRECTION] int NOT NULL, [UNITS] int NOT NULL, [LIMIT] float NOT NULL, [ENABLED] bit NOT NULL "
        "DEFAULT (0), CONSTRAINT [ACCOUNTLIMIT_INDEX] PRIMARY KEY ([ID]))"}},
      {L"ServerFTPCommands",
       {"CREATE TABLE [ServerFTPCommands] ([ID] int IDENTITY(1,1) NOT NULL, [COMMAND] nvarchar(255) NOT NULL, "
        "[INFO] nvarchar(255) NOT NULL, [ENABLE] bit NOT NULL DEFAULT (1), CONSTRAINT [SERVERFTPCOMMANDSINDEX] "
        "PRIMARY KEY ([ID]))"}},
      {L"BanList",
       {"CREATE TABLE [BanList] ([ID] int IDENTITY(1,1) NOT NULL, [ACCOUNT_ID] int NOT NULL, [BANNED_IP] "
        "nvarchar(255) NULL, [BAN_TYPE] int NULL DEFAULT (0), [BAN_DATE] datetime NULL, CONSTRAINT [BANLISTINDEX] "
        "PRIMARY KEY ([ID]))",
        "CREATE INDEX [ACCOUNTIDINDEX] ON [BanList] ([ACCOUNT_ID])"}},
      {L"Scripts",
       {"CREATE TABLE [Scripts] ([ID] int IDENTITY(1,1) NOT NULL, [GUID] nvarchar(255) NOT NULL, [TYPE] int NOT "
        "NULL, [START_TYPE] int NOT NULL, [NAME] nvarchar(255) NOT NULL, [FILENAME] nvarchar(255) NOT NULL, "
        "[ENABLE] bit NOT NULL DEFAULT (0), CONSTRAINT [SCRIPTS_INDEX] PRIMARY KEY ([ID]))",
        "CREATE UNIQUE INDEX [SCRIPTSGUID_INDEX] ON [Scripts] ([GUID])",
        "CREATE UNIQUE INDEX [SCRIPTSFILENAME_INDEX] ON [Scripts] ([FILENAME])"}},
  };
  for (const auto& k : cases) {
    // The looked-up definition is dereferenced at once, so a name in the list above must be one
    // the schema defines.
    db::Table table = m.BuildTable(*keelson::schema::FindTableDef(k.table));
    std::vector<std::string> statements;
    for (const auto& s : db::CreateTableStatements(table, db::Dialect::SqlServer)) statements.push_back(Narrow(s));
    // Whole vectors are compared, so a missing, additional or reordered statement fails as well as
    // a changed one.
    EXPECT_EQ(statements, k.statements) << Narrow(k.table);
  }
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace keelson::schema::testing
