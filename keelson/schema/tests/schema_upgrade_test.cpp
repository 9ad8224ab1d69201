// An older database, built here with the earliest tables and legacy rows, upgraded and migrated.
#include <set>

#include "keelson/schema/tests/expected_schema.h"
#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

// A column of a table from an older release. It has no field for a default, so a value that a row
// leaves out is stored as NULL.
struct OldColumn {
  const wchar_t* name;
  db::DataTypeEnum type;
  bool nullable;
};

// Builds a table directly through the catalog, bypassing the manager's table builder, so that its
// columns can differ from those the manager would create. The ID column and its primary index come
// with every table, the rest from the list.
void CreateOldTable(db::Catalog& catalog, const wchar_t* name, std::vector<OldColumn> columns) {
  db::Table table;
  table.SetName(name);
  db::Column id;
  id.SetName(L"ID");
  id.SetType(db::adInteger);
  // The parent catalog has to be set before the properties: Nullable and Autoincrement belong to
  // the provider, and a column learns of them only through its catalog.
  id.SetParentCatalog(catalog);
  id.SetProperty(L"Nullable", Variant(false));
  id.SetProperty(L"Autoincrement", Variant(true));
  table.Columns().Append(id);
  for (const auto& c : columns) {
    db::Column col;
    col.SetName(c.name);
    col.SetType(c.type);
    // Only text columns have a length of their own; the others pass 0.
    col.SetDefinedSize(c.type == db::adVarWChar ? 255 : 0);
    col.SetParentCatalog(catalog);
    col.SetProperty(L"Nullable", Variant(c.nullable));
    table.Columns().Append(col);
  }
  db::Index primary;
  primary.SetName(std::wstring(name) + L"INDEX");
  primary.AppendColumn(L"ID", db::adInteger, 0);
  primary.SetPrimaryKey(true);
  primary.SetUnique(true);
  table.Indexes().Append(primary);
  // The table is appended last, when its columns and its index are complete, because this is the
  // step that creates it in the database.
  catalog.Tables().Append(table);
}

class UpgradeTest : public SchemaTest {
 protected:
  void SetUp() override {
    // The base class comes first, since the connection string contains the folder that it creates.
    SchemaTest::SetUp();
    m_connectionString = JetConnectionString();
  }
  // The earliest tables: those of the first release (their creation columns only), the legacy
  // Domains table and a ServerSettings table from before VERSION and AUTO_CREATE_FOLDERS.
  void BuildOldDatabase() {
    {
      // The block ends the manager before the rows are inserted through a connection of their own.
      // The Create functions are called one by one because UpgradeDatabase would bring the tables
      // to the current schema at once.
      TestManager old(m_connectionString);
      old.CreateAccountsTable();
      old.CreateGroupsTable();
      old.CreateSettingsTable();
      old.CreateQuotasTable();
      old.CreateRatiosTable();
      old.CreateGroupAccountTable();
      old.CreateDomainsTable();
      old.CreateUserLogsTable();
      old.CreateTransferStatsTable();
      CreateOldTable(*old.m_pCatalog, L"ServerSettings",
                     {{L"DEFAULT_PORT", db::adInteger, true},
                      {L"USE_CASE_SENSITIVE", db::adBoolean, true},
                      {L"USE_CASE_SENSITIVE_USERNAME", db::adBoolean, true},
                      {L"USE_CASE_SENSITIVE_PASSWORD", db::adBoolean, true},
                      {L"SERVER_IDENTIFIER", db::adVarWChar, true}});
    }
    db::Connection c = Open(m_connectionString);
    // Settings 1 belongs to group "staff", 2 to the stand-alone account, 3 to group "ops".
    for (int i = 0; i < 3; ++i) Query(c, L"INSERT INTO Settings (LOGIN_FILE) VALUES (?)", {Variant(L"")});
    // Quota 1, with a maximum of 500, belongs to staff; quota 2 below, with 99, is used by ops and
    // by cid. There is a single ratio row, with ID 1, that everyone shares.
    Query(c, L"INSERT INTO Quotas (QUOTA_TYPE, CURRENT_QUOTA, MAX_QUOTA, ENABLE_QUOTA) VALUES (?, ?, ?, ?)",
          {Variant(2), Variant(10), Variant(500), Variant(true)});
    Query(c,
          L"INSERT INTO Ratios (RATIO_CREDIT, RATIO_TYPE, DOWNLOAD_RATIO, UPLOAD_RATIO, RATIO_CREDIT_TYPE, "
          L"ENABLE_RATIO) VALUES (?, ?, ?, ?, ?, ?)",
          {Variant(7), Variant(1), Variant(3), Variant(4), Variant(2), Variant(true)});
    Query(c, L"INSERT INTO Quotas (MAX_QUOTA) VALUES (?)", {Variant(99)});
    const wchar_t* group = L"INSERT INTO Groups (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (?, ?, ?, ?)";
    Query(c, group, {Variant(1), Variant(1), Variant(1), Variant(L"staff")});
    Query(c, group, {Variant(3), Variant(2), Variant(1), Variant(L"ops")});
    const wchar_t* account =
        L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, "
        L"KB_DOWNLOADED) VALUES (?, ?, ?, ?, ?, ?, ?)";
    // Membership follows SETTINGS_ID: ann and bob have 1 like staff, while cid has 2, which no
    // group uses. The rows get the IDs 1, 2 and 3, deliberately different from the ACCOUNT_ID
    // values 11, 12 and 13, so a mix-up of the two keys shows in the results.
    Query(c, account, {Variant(11), Variant(1), Variant(0), Variant(1), Variant(1), Variant(L"ann"), Variant(1234)});
    Query(c, account, {Variant(12), Variant(1), Variant(0), Variant(1), Variant(1), Variant(L"bob"), Variant(0)});
    Query(c, account, {Variant(13), Variant(2), Variant(0), Variant(2), Variant(1), Variant(L"cid"), Variant(0)});
    // ann is listed under staff already; bob only under ops.
    Query(c, L"INSERT INTO GroupAccount (GROUP_ID, ACCOUNT_ID) VALUES (?, ?)", {Variant(1), Variant(1)});
    // ACCOUNT_ID in this table holds the ID of the account row, so 2 is bob. His settings say
    // staff while this row says ops, and the settings are expected to win.
    Query(c, L"INSERT INTO GroupAccount (GROUP_ID, ACCOUNT_ID) VALUES (?, ?)", {Variant(2), Variant(2)});
    const wchar_t* domain = L"INSERT INTO Domains (SETTINGS_ID, HOST_IP_MASK, RESTRICTION_TYPE) VALUES (?, ?, ?)";
    // Each row is assigned by its settings: 2 leads to cid and becomes an account rule, 1 leads to
    // staff and becomes a group rule, and 99 leads nowhere, so that row must stay in Domains.
    Query(c, domain, {Variant(2), Variant(L"10.0.0.*"), Variant(1)});
    Query(c, domain, {Variant(1), Variant(L"192.168.*"), Variant(0)});
    Query(c, domain, {Variant(99), Variant(L"orphan"), Variant(0)});
    Query(c, L"INSERT INTO UserLogs (ACCOUNT_ID, KB_DOWNLOADED) VALUES (?, ?)", {Variant(1), Variant(5)});
    Query(c, L"INSERT INTO UserLogs (ACCOUNT_ID, KB_DOWNLOADED) VALUES (?, ?)", {Variant(2), Variant(6)});
    Query(c,
          L"INSERT INTO TransferLogs (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, "
          L"KB_TRANSFER_SPEED) VALUES (?, ?, ?, ?, ?, ?)",
          {Variant(1), Variant(L"127.0.0.1"), Variant(L"a.bin"), Variant(0), Variant(1.5), Variant(3)});
    // The case-sensitivity switch carried over to the two separate ones, one row per case.
    const wchar_t* settings =
        L"INSERT INTO ServerSettings (USE_CASE_SENSITIVE, USE_CASE_SENSITIVE_USERNAME, "
        L"USE_CASE_SENSITIVE_PASSWORD, SERVER_IDENTIFIER) VALUES (?, ?, ?, ?)";
    // Expected as username and password switch: row 1 becomes true and true, row 3 false and true,
    // so the old switch decides the username only. Row 2 already has a password value and keeps
    // NULL and false. Row 4 has no old switch, keeps its username true and gets true for the
    // password.
    Query(c, settings, {Variant(true), Variant::Null(), Variant::Null(), Variant::Null()});
    Query(c, settings, {Variant(true), Variant::Null(), Variant(false), Variant(L"second")});
    Query(c, settings, {Variant(false), Variant::Null(), Variant::Null(), Variant::Null()});
    Query(c, settings, {Variant::Null(), Variant(true), Variant::Null(), Variant::Null()});
  }

  std::wstring m_connectionString;
};

// The same older database on both paths: the embedded database of the Jet providers, and ODBC
// (the SQL Server providers) through the SQLite ODBC driver.
class OlderDatabaseTest : public UpgradeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    UpgradeTest::SetUp();
    // Replaces the Jet string set by the base class. SQLOLEDB.1 starts with a SQL Server provider
    // name, so the version suffix does not matter, and the timestamp types checked below confirm
    // the path taken.
    if (GetParam()) m_connectionString = L"Provider=SQLOLEDB.1;Driver=SQLite3;Database=" + DatabasePath();
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, OlderDatabaseTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Odbc" : "Jet"; });

TEST_P(OlderDatabaseTest, IsUpgradedAndMigrated) {
  // Building and upgrading use the same connection string, so on the ODBC path the old tables,
  // too, are created through the driver.
  BuildOldDatabase();
  Upgrade(m_connectionString);
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
  db::Connection c = Open(m_connectionString);

  // Every table, every column of the current schema; Domains stays, holding only the orphan.
  db::Catalog catalog;
  catalog.SetActiveConnection(c);
  // Sets are compared because columns added to an existing table need not stand where a new table
  // has them; only the names have to agree.
  std::set<std::string> expectedAccounts;
  for (const auto& e : kExpectedColumns) {
    if (std::string(e.table) == "Accounts") expectedAccounts.insert(e.column);
  }
  std::set<std::string> accountColumns;
  auto columns = catalog.Tables().Item(L"Accounts").Columns();
  for (long i = 0; i < columns.Count(); ++i) accountColumns.insert(Narrow(columns.Item(i).Name()));
  EXPECT_EQ(accountColumns, expectedAccounts);
  // The count includes the legacy Domains table, which is not dropped even after its rows have
  // moved.
  EXPECT_EQ(TableNames(catalog).size(), 33u);
  // The column has to be a double after the upgrade, and the value 1234 expected for ann below
  // shows that its content survives.
  EXPECT_EQ(columns.Item(L"KB_DOWNLOADED").Type(), db::adDouble);
  EXPECT_EQ(columns.Item(L"EXPIRE_DATE").Type(), GetParam() ? db::adDBTimeStamp : db::adDate);
  EXPECT_EQ(catalog.Tables().Item(L"BanList").Columns().Item(L"BAN_DATE").Type(),
            GetParam() ? db::adDBTimeStamp : db::adDate);

  // One column of one query, with the values of its rows in the order the statement sorts them and
  // in the notation of Show.
  struct Expect {
    const wchar_t* sql;
    const wchar_t* column;
    std::vector<std::string> values;
  };
  // Two quotas exist before the upgrade, so the copies get the IDs 3 for ann and 4 for bob, both
  // with the 500 of quota 1. The one ratio gives copies 2 and 3 in the same way. The PROPERTIES
  // columns are 1 for these two members and 0 for cid, who keeps quota 2 and ratio 1.
  const Expect expectations[] = {
      {L"SELECT * FROM Accounts ORDER BY ID", L"ACCOUNT_TYPE", {"1", "1", "0"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"PASSWORD_FORMAT", {"null", "null", "0"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"IPRULES_PROPERTIES", {"0", "0", "1"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"PROFILE_NAME", {"'ann'", "'bob'", "'cid'"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"LOG_FILE_TRANSFERS", {"false", "false", "false"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"KB_DOWNLOADED", {"1234", "0", "0"}},
      // Each member got its own copy of the group's quota and ratio rows.
      {L"SELECT * FROM Accounts ORDER BY ID", L"QUOTA_ID", {"3", "4", "2"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"QUOTA_PROPERTIES", {"1", "1", "0"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"RATIO_ID", {"2", "3", "1"}},
      {L"SELECT * FROM Accounts ORDER BY ID", L"RATIO_PROPERTIES", {"1", "1", "0"}},
      {L"SELECT * FROM Quotas ORDER BY ID", L"MAX_QUOTA", {"500", "99", "500", "500"}},
      {L"SELECT * FROM Quotas ORDER BY ID", L"CURRENT_QUOTA", {"10", "0", "10", "10"}},
      {L"SELECT * FROM Quotas ORDER BY ID", L"ENABLE_QUOTA", {"true", "false", "true", "true"}},
      {L"SELECT * FROM Quotas ORDER BY ID", L"SHOW_QUOTA_UPDATES", {"true", "true", "true", "true"}},
      {L"SELECT * FROM Ratios ORDER BY ID", L"UPLOAD_RATIO", {"4", "4", "4"}},
      {L"SELECT * FROM Ratios ORDER BY ID", L"RATIO_CREDIT_TYPE", {"2", "2", "2"}},
      // ann stays in staff; bob moves from ops to staff.
      {L"SELECT * FROM GroupAccount ORDER BY ACCOUNT_ID, GROUP_ID", L"GROUP_ID", {"1", "1"}},
      {L"SELECT * FROM GroupAccount ORDER BY ACCOUNT_ID, GROUP_ID", L"ACCOUNT_ID", {"1", "2"}},
      {L"SELECT * FROM AccountIPRules ORDER BY ID", L"ACCOUNT_ID", {"3"}},
      {L"SELECT * FROM AccountIPRules ORDER BY ID", L"HOST_IP_MASK", {"'10.0.0.*'"}},
      {L"SELECT * FROM AccountIPRules ORDER BY ID", L"RESTRICTION_TYPE", {"1"}},
      {L"SELECT * FROM AccountIPRules ORDER BY ID", L"ENABLE", {"true"}},
      {L"SELECT * FROM GroupIPRules ORDER BY ID", L"GROUP_ID", {"1"}},
      {L"SELECT * FROM GroupIPRules ORDER BY ID", L"HOST_IP_MASK", {"'192.168.*'"}},
      {L"SELECT * FROM GroupIPRules ORDER BY ID", L"ENABLE", {"true"}},
      {L"SELECT * FROM Domains ORDER BY ID", L"HOST_IP_MASK", {"'orphan'"}},
      {L"SELECT * FROM Groups ORDER BY ID", L"SHARED_FOLDER_NAME", {"'Shared-Group'", "'Shared-Group'"}},
      {L"SELECT * FROM Groups ORDER BY ID", L"MAX_USERS_TYPE", {"0", "0"}},
      {L"SELECT * FROM Settings ORDER BY ID", L"MAX_LOGIN_ATTEMPTS", {"1", "1", "1"}},
      // The user log from before VERSION is emptied once; the transfer log is kept.
      {L"SELECT * FROM UserLogs ORDER BY ID", L"ID", {}},
      {L"SELECT * FROM TransferLogs ORDER BY ID", L"FILENAME", {"'a.bin'"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID", L"USE_CASE_SENSITIVE_USERNAME", {"true", "null", "false", "true"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID", L"USE_CASE_SENSITIVE_PASSWORD", {"true", "false", "true", "true"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID",
       L"SERVER_IDENTIFIER",
       {"'UNIVERSAL'", "'second'", "'UNIVERSAL'", "'UNIVERSAL'"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID", L"AUTO_CREATE_FOLDERS", {"true", "true", "true", "true"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID", L"SEND_BUFFER_SIZE", {"8192", "8192", "8192", "8192"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID", L"MAX_LOGIN_FAILURES", {"3", "3", "3", "3"}},
      {L"SELECT * FROM ServerSettings ORDER BY ID", L"VERSION", {"null", "null", "null", "null"}},
  };
  for (const auto& e : expectations) {
    // The statement and column are added to the message because all expectations fail on this same
    // line.
    EXPECT_EQ(Column(c, e.sql, e.column), e.values) << Narrow(e.sql) << " " << Narrow(e.column);
  }
  // The path is the one SetUp put into ORVIK_DOCUMENTS; the quotes are those that Show puts around
  // a text.
  const std::string docs = "'" + (m_dir / "docs").string() + "'";
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerSettings ORDER BY ID", L"DEFAULT_FOLDER"),
            (std::vector<std::string>{docs, docs, docs, docs}));
  for (const auto& created : Column(c, L"SELECT * FROM Accounts", L"CREATION_DATE")) {
    // The time of the upgrade is not known to the test, so it only checks that a date was filled
    // in.
    EXPECT_NE(created, "null");
  }

  // A second start finds nothing left to do.
  const std::string first = Dump(c);
  // The dump contains every row with its ID. A migration that ran again would appear as quota rows
  // 5 and 6, or as accounts pointing at other copies.
  Upgrade(m_connectionString);
  EXPECT_EQ(Dump(Open(m_connectionString)), first);
  // Events of both upgrades are in the file, so this covers the second one as well.
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

TEST_F(UpgradeTest, AutoCreateFoldersIsForcedOnlyWhenTheColumnIsNew) {
  Upgrade(JetConnectionString());
  db::Connection c = OpenJet();
  Query(c, L"INSERT INTO ServerSettings (AUTO_CREATE_FOLDERS) VALUES (?)", {Variant(false)});
  // This manager did not add the column itself, so its flag is not set and the first call has to
  // leave the stored false alone.
  TestManager manager(JetConnectionString());
  manager.UpdateServerDefaults();
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerSettings", L"AUTO_CREATE_FOLDERS"), std::vector<std::string>{"false"});
  // Setting the flag by hand stands for an upgrade that has just added the column. The same call
  // on the same row now writes true, so the flag alone makes the difference.
  manager.m_bAutoCreateFoldersAdded = true;
  manager.UpdateServerDefaults();
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerSettings", L"AUTO_CREATE_FOLDERS"), std::vector<std::string>{"true"});
}

// A ServerSettings table from before the two separate case switches: the columns arrive filled
// with their defaults, and the single switch still decides what they hold.
TEST_F(UpgradeTest, CaseSwitchCarriesOverWhenBothColumnsAreNew) {
  {
    TestManager old(JetConnectionString());
    // The table has neither of the two separate columns, unlike the one in BuildOldDatabase, where
    // they exist and hold NULL in some rows. After the upgrade a stored default can therefore not
    // be taken for a choice made earlier.
    CreateOldTable(*old.m_pCatalog, L"ServerSettings",
                   {{L"DEFAULT_PORT", db::adInteger, true}, {L"USE_CASE_SENSITIVE", db::adBoolean, true}});
  }
  {
    db::Connection c = OpenJet();
    // One row per state of the old switch. The username column must follow it as true, false and
    // false, so NULL counts as off, while the password column is true in all three.
    for (Variant v : {Variant(true), Variant(false), Variant::Null()})
      Query(c, L"INSERT INTO ServerSettings (USE_CASE_SENSITIVE) VALUES (?)", {v});
  }
  Upgrade(JetConnectionString());
  db::Connection c = OpenJet();
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerSettings ORDER BY ID", L"USE_CASE_SENSITIVE_USERNAME"),
            (std::vector<std::string>{"true", "false", "false"}));
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerSettings ORDER BY ID", L"USE_CASE_SENSITIVE_PASSWORD"),
            (std::vector<std::string>{"true", "true", "true"}));
  // Once the columns exist, what they hold is a setting: a later start leaves it alone.
  Query(c, L"UPDATE ServerSettings SET USE_CASE_SENSITIVE_USERNAME = ? WHERE USE_CASE_SENSITIVE = ?",
        {Variant(false), Variant(true)});
  // Row 1 now has the old switch on and the username switch off. Carrying the value over a second
  // time would turn it back to true, so false in that row proves that the step is tied to the
  // arrival of the columns.
  Upgrade(JetConnectionString());
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerSettings ORDER BY ID", L"USE_CASE_SENSITIVE_USERNAME"),
            (std::vector<std::string>{"false", "false", "false"}));
}

TEST_F(UpgradeTest, ExistingCommandRowsAreKept) {
  {
    TestManager m(JetConnectionString());
    // Creates the table but leaves it empty, so the row inserted below gets ID 1 and is there
    // before any built-in command.
    m.CreateFTPCommandsTable();
  }
  db::Connection c = OpenJet();
  Query(c, L"INSERT INTO ServerFTPCommands (COMMAND, INFO, ENABLE) VALUES (?, ?, ?)",
        {Variant(L"list"), Variant(L"mine"), Variant(false)});
  Upgrade(JetConnectionString());
  const auto commands = Column(c, L"SELECT * FROM ServerFTPCommands ORDER BY ID", L"COMMAND");
  // The upgrade adds 39 rows after the existing one. That row keeps its ID, its lower-case name,
  // its own text and its disabled state.
  ASSERT_EQ(commands.size(), 40u);
  EXPECT_EQ(commands[0], "'list'");
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerFTPCommands WHERE ID=1", L"ENABLE"), std::vector<std::string>{"false"});
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerFTPCommands WHERE ID=1", L"INFO"), std::vector<std::string>{"'mine'"});
  // Only the user's row is disabled, so all added commands arrived enabled.
  EXPECT_EQ(Column(c, L"SELECT * FROM ServerFTPCommands WHERE ENABLE=?", L"ID", {Variant(false)}).size(), 1u);
}

// A legacy row goes only once its copy is in place, and a copy that wrote nothing leaves the
// account pointing where it did.
TEST_F(UpgradeTest, MigrationKeepsWhatItCouldNotCopy) {
  Upgrade(JetConnectionString());
  TestManager m(JetConnectionString());
  // The schema is already current, so the legacy table is put back by hand to give the migration
  // something to move.
  m.CreateDomainsTable();
  // Without its target table, the copy of an account rule must fail, which is the first of the two
  // failures tested here.
  m.m_pCatalog->Tables().Delete(L"AccountIPRules");
  db::Connection c = OpenJet();
  // Settings 1 will tie ann to staff, and settings 2, which no group uses, makes cid a stand-alone
  // account.
  Query(c, L"INSERT INTO Settings (LOGIN_FILE) VALUES (?)", {Variant(L"")});
  Query(c, L"INSERT INTO Settings (LOGIN_FILE) VALUES (?)", {Variant(L"")});
  Query(c, L"INSERT INTO Ratios (UPLOAD_RATIO) VALUES (?)", {Variant(3)});
  // The group's quota row 77 does not exist.
  Query(c, L"INSERT INTO Groups (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (?, ?, ?, ?)",
        {Variant(1), Variant(77), Variant(1), Variant(L"staff")});
  const wchar_t* account =
      L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (?, ?, 0, ?, "
      L"?, ?)";
  Query(c, account, {Variant(1), Variant(1), Variant(77), Variant(1), Variant(L"ann")});
  // Quota 5 and ratio 5 do not exist either, but cid is in no group, so nothing is looked up and
  // both numbers must come out unchanged.
  Query(c, account, {Variant(2), Variant(2), Variant(5), Variant(5), Variant(L"cid")});
  // The rule hangs on settings 2 and so belongs to cid, which sends it to the deleted
  // AccountIPRules and not to the group rules.
  Query(c, L"INSERT INTO Domains (SETTINGS_ID, HOST_IP_MASK, RESTRICTION_TYPE) VALUES (?, ?, ?)",
        {Variant(2), Variant(L"10.*"), Variant(1)});
  // Only the migration step is called, because a whole UpgradeDatabase would create AccountIPRules
  // again and the copy would succeed.
  m.UpdateAccountTypes();

  // Copying quota 77 inserts no row, so there is no new ID to point to: ann keeps 77 and her
  // QUOTA_PROPERTIES stays 0.
  EXPECT_EQ(Column(c, L"SELECT * FROM Accounts ORDER BY ID", L"QUOTA_ID"), (std::vector<std::string>{"77", "5"}));
  EXPECT_EQ(Column(c, L"SELECT * FROM Accounts ORDER BY ID", L"QUOTA_PROPERTIES"),
            (std::vector<std::string>{"0", "0"}));
  // The ratio is handled apart from the quota. Row 1 exists and is copied to row 2, so ann moves
  // to it although her quota could not be copied.
  EXPECT_EQ(Column(c, L"SELECT * FROM Accounts ORDER BY ID", L"RATIO_ID"), (std::vector<std::string>{"2", "5"}));
  EXPECT_EQ(Column(c, L"SELECT * FROM Ratios ORDER BY ID", L"UPLOAD_RATIO"), (std::vector<std::string>{"3", "3"}));
  EXPECT_EQ(Column(c, L"SELECT * FROM Domains", L"HOST_IP_MASK"), std::vector<std::string>{"'10.*'"});
  // The failed insert of the rule is the only event; a group's quota row that does not exist is
  // passed over without one.
  EXPECT_EQ(Tracers(), std::vector<std::string>{"109:CADOManager::UpdateAccountTypes"});
}

}  // namespace
}  // namespace keelson::schema::testing
