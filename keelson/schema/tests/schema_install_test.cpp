// A new database brought to the full schema, compared column by column with the written-out
// expectation; the row defaults and unique indexes the database enforces; a second run.
#include <map>

#include "keelson/schema/tests/expected_schema.h"
#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

// The same schema on both paths: the embedded database of the Jet providers, and ODBC (the
// SQL Server providers) through the SQLite ODBC driver; only the date type differs.
class FullSchemaTest : public SchemaTest, public ::testing::WithParamInterface<bool> {
 protected:
  // The test parameter selects the path: false is the embedded database, true is ODBC.
  bool SqlServer() const { return GetParam(); }
  std::wstring ConnectionString() const {
    // The provider name alone makes IsSQLConnection answer true, while the driver still writes a
    // SQLite file at the same path. The SQL Server branches of the manager can thus run without a
    // server.
    return SqlServer() ? L"Provider=MSDASQL;Driver=SQLite3;Database=" + DatabasePath() : JetConnectionString();
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, FullSchemaTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Odbc" : "Jet"; });

TEST_P(FullSchemaTest, NewDatabaseGetsTheFullSchema) {
  // The temporary folder is still empty, so this run has to create the database file as well as
  // all tables.
  Upgrade(ConnectionString());
  EXPECT_EQ(Tracers(), std::vector<std::string>{});

  db::Connection connection = Open(ConnectionString());
  EXPECT_EQ(IsSQLConnection(&connection), SqlServer());
  db::Catalog catalog;
  catalog.SetActiveConnection(connection);

  // Expected columns are grouped by table. push_back keeps their order within a table, so entry i
  // of a list belongs to the column at position i. The pointers refer to entries of
  // kExpectedColumns itself, not to copies.
  std::map<std::string, std::vector<const ExpectedColumn*>> columns;
  for (const auto& c : kExpectedColumns) columns[c.table].push_back(&c);
  std::vector<std::wstring> expectedTables;
  for (const auto& [table, list] : columns) expectedTables.push_back(platform::text::FromUtf8(table));
  // TableNames sorts wide strings, so the expected names are sorted the same way after their
  // conversion; the two lists can then be compared directly, and a surplus table fails as much as
  // an absent one.
  std::sort(expectedTables.begin(), expectedTables.end());
  EXPECT_EQ(TableNames(catalog), expectedTables);

  for (const auto& [tableName, expected] : columns) {
    SCOPED_TRACE(tableName);
    db::Table table = catalog.Tables().Item(platform::text::FromUtf8(tableName));
    auto actual = table.Columns();
    // The count has to stop the test on a mismatch, because the loop below indexes expected with
    // the positions of the actual columns.
    ASSERT_EQ(actual.Count(), static_cast<long>(expected.size()));
    for (long i = 0; i < actual.Count(); ++i) {
      const ExpectedColumn& e = *expected[i];
      db::Column c = actual.Item(i);
      SCOPED_TRACE(e.column);
      EXPECT_EQ(Narrow(c.Name()), e.column);
      // The expected table is written for the Jet path. On the ODBC path a date column reports
      // adDBTimeStamp in place of adDate, and all other types must be equal on both.
      EXPECT_EQ(static_cast<int>(c.Type()), e.type == db::adDate && SqlServer() ? db::adDBTimeStamp : e.type);
      // Text columns are 255 characters wide; other types report a size of 0.
      EXPECT_EQ(c.DefinedSize(), e.type == db::adVarWChar ? 255 : 0);
      EXPECT_EQ(c.Nullable(), !e.required);
      EXPECT_EQ(c.Autoincrement(), e.autoIncrement);
      EXPECT_EQ(ShowDefault(c.Default()), e.defaultValue);
    }
  }

  // Unlike columns, indexes are looked up by name, so their order does not matter. The equal count
  // is what catches an additional index.
  std::map<std::string, std::vector<const ExpectedIndex*>> indexes;
  for (const auto& x : kExpectedIndexes) indexes[x.table].push_back(&x);
  for (const auto& [tableName, expected] : indexes) {
    SCOPED_TRACE(tableName);
    auto actual = catalog.Tables().Item(platform::text::FromUtf8(tableName)).Indexes();
    ASSERT_EQ(actual.Count(), static_cast<long>(expected.size()));
    for (const ExpectedIndex* e : expected) {
      SCOPED_TRACE(e->name);
      db::Index x = actual.Item(platform::text::FromUtf8(e->name));
      // Checked with ASSERT because the next line reads the first column name, which an index
      // without columns would not have.
      ASSERT_EQ(x.ColumnNames().size(), 1u);
      EXPECT_EQ(Narrow(x.ColumnNames()[0]), e->column);
      EXPECT_EQ(x.PrimaryKey(), e->primary);
      EXPECT_EQ(x.Unique(), e->unique);
    }
  }

  // The built-in command table, in table order, every command enabled.
  std::vector<std::string> commands;
  std::vector<std::string> expectedCommands;
  // IDs are handed out in order of insertion, so sorting by ID shows whether the commands were
  // inserted in the order of saFTPCommands.
  db::Recordset rs = connection.Execute(L"SELECT * FROM ServerFTPCommands ORDER BY ID");
  while (!rs.IsEOF()) {
    commands.push_back(Show(rs.GetValue(L"COMMAND")) + " " + Show(rs.GetValue(L"INFO")) + " " +
                       Show(rs.GetValue(L"ENABLE")));
    rs.MoveNext();
  }
  for (const auto& c : CADOManager::saFTPCommands) {
    expectedCommands.push_back("'" + Narrow(c.command) + "' '" + Narrow(c.info) + "' true");
  }
  EXPECT_EQ(commands, expectedCommands);
  // Up to here the rows were compared with the manager's own table, which would also agree if that
  // table were cut short. The literal first and last entries pin its two ends.
  EXPECT_EQ(expectedCommands.front(), "'USER' 'user login name' true");
  EXPECT_EQ(expectedCommands.back(), "'XSHA1' 'calculate the sha1 value of a file' true");
}

TEST_P(FullSchemaTest, SecondRunChangesNothing) {
  // Three upgrades run in this test. The first builds the schema, the second treats the rows
  // inserted in between, and the third is the one that must leave everything as it was.
  Upgrade(ConnectionString());
  {
    // Rows of every kind the later steps visit, so that a second run has something to change.
    db::Connection c = Open(ConnectionString());
    Query(c, L"INSERT INTO ServerSettings (SERVERNAME) VALUES (?)", {Variant(L"main")});
    Query(c, L"INSERT INTO ServerInterfaces (GUID, INTERFACE) VALUES (?, ?)", {Variant(L"g1"), Variant(L"lo")});
    // The group and the account below share SETTINGS_ID 7, which makes ann a member of staff. Both
    // also point at quota 1 and ratio 1, the rows that the migration copies for a member; copying
    // them again on a later run would add rows and so change the dump.
    Query(c, L"INSERT INTO Groups (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (?, ?, ?, ?)",
          {Variant(7), Variant(1), Variant(1), Variant(L"staff")});
    Query(c, L"INSERT INTO Quotas (MAX_QUOTA) VALUES (?)", {Variant(100)});
    Query(c, L"INSERT INTO Ratios (RATIO_CREDIT) VALUES (?)", {Variant(5)});
    Query(c,
          L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME) "
          L"VALUES (?, ?, ?, ?, ?, ?)",
          {Variant(1), Variant(7), Variant(0), Variant(1), Variant(1), Variant(L"ann")});
  }
  Upgrade(ConnectionString());
  // The reference is taken after the second upgrade, since that one may still fill in values for
  // the rows inserted above.
  const std::string first = Dump(Open(ConnectionString()));
  // The shared folder name was not part of the insert, so finding it proves that the second run
  // did work on these rows. Without this check, equal dumps could also mean that no step ever
  // touched them.
  EXPECT_NE(first.find("'Shared-Group'"), std::string::npos);
  Upgrade(ConnectionString());
  EXPECT_EQ(Dump(Open(ConnectionString())), first);
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

// Rows inserted with only their required columns take the defaults of the schema.
TEST_F(SchemaTest, RowsTakeTheSchemaDefaults) {
  Upgrade(JetConnectionString());
  db::Connection c = OpenJet();
  // The insert names a few columns, its values follow the placeholders, and expected lists columns
  // that the insert left out with the text that Show gives for them.
  struct Case {
    const wchar_t* insert;
    std::vector<Variant> values;
    const wchar_t* table;
    std::vector<std::pair<const wchar_t*, std::string>> expected;
  };
  // An expected "null" means that the column has no default, which is different from a default of
  // "0" or "false". For example, a new account starts with ACCOUNT_TYPE 0 but with a NULL
  // EXPIRE_DATE.
  const Case cases[] = {
      {L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME) "
       L"VALUES (?, ?, ?, ?, ?, ?)",
       {Variant(1), Variant(2), Variant(3), Variant(4), Variant(5), Variant(L"ann")},
       L"Accounts",
       {{L"ACCOUNT_ENABLED", "true"},
        {L"FIRST_LOGIN", "false"},
        {L"USE_EXPIRE_DATE", "false"},
        {L"FILES_DOWNLOADED", "0"},
        {L"KB_UPLOADED", "0"},
        {L"PASSWORD", "null"},
        {L"LAST_LOGIN_IP", "null"},
        {L"LAST_LOGIN_DATE", "null"},
        {L"EXPIRE_DATE", "null"},
        {L"ACCOUNT_TYPE", "0"},
        {L"IPRULES_PROPERTIES", "1"},
        {L"ENABLE_IP_RULES", "true"},
        {L"LIMITS_PROPERTIES", "1"}}},
      {L"INSERT INTO Settings (LOGIN_FILE) VALUES (?)",
       {Variant(L"")},
       L"Settings",
       {{L"BAN_INTERVAL", "300"},
        {L"IDLE_TIMEOUT", "300"},
        {L"MAX_MULTI_LOGIN", "1"},
        {L"MAX_LOGINS", "200"},
        {L"RETRY_INTERVAL", "15"},
        {L"HIDE_HIDDEN_FILES", "true"},
        {L"ENABLE_ALLOW_IDLING", "true"},
        {L"ENABLE_BLOCK_FXP", "true"},
        {L"ENABLE_MAX_LOGIN", "true"},
        {L"ENABLE_GLOBAL_PERM_BAN", "true"},
        {L"ALLOW_ANONYMOUS", "false"},
        {L"ENABLE_RETRY_BAN", "false"},
        {L"MAX_LOGIN_ATTEMPTS", "1"},
        {L"DOWNLOAD_BANDWIDTH_CAP", "1"}}},
      {L"INSERT INTO Ratios (RATIO_CREDIT) VALUES (?)",
       {Variant(0)},
       L"Ratios",
       {{L"DOWNLOAD_RATIO", "1"}, {L"UPLOAD_RATIO", "1"}, {L"ENABLE_RATIO", "false"}}},
      {L"INSERT INTO Folders (ACCOUNT_ID, ROOT_ID, NAME) VALUES (?, ?, ?)",
       {Variant(1), Variant(0), Variant(L"/srv")},
       L"Folders",
       {{L"FILE_PERMISSION_READ", "true"},
        {L"FILE_PERMISSION_APPEND", "true"},
        {L"FOLDER_PERMISSION_LIST", "true"},
        {L"PASS_DOWN_FLAGS", "true"},
        {L"FILE_PERMISSION_WRITE", "false"},
        {L"FOLDER_PERMISSION_DENY", "false"},
        {L"USE_MAPNETWORK_DRIVE", "false"},
        {L"TYPE", "0"},
        {L"NETWORK_DRIVE", "0"},
        {L"NETWORK_PASSWORD_LENGTH", "0"}}},
      {L"INSERT INTO ServerSettings (SERVERNAME) VALUES (?)",
       {Variant(L"s")},
       L"ServerSettings",
       {{L"DEFAULT_PORT", "21"},
        {L"SERVER_MAX_USERS", "200"},
        {L"ACITVE_DAYS", "0"},
        {L"BANDWIDTH_CAP", "1"},
        {L"VERSION", "1"},
        {L"PRIORITY_CLASS", "32"},
        {L"AUTO_ACTIVATE", "true"},
        {L"USE_DEFAULT_PORT", "true"},
        {L"USE_DATE_INTERVAL", "false"},
        {L"FROM_DATE", "null"},
        {L"PASSWORD_HASH", "null"},
        {L"DEFAULT_FOLDER_FLAGS", "549"},
        {L"MAX_DATAPORT", "65535"},
        {L"DNS_CACHE_TIME", "3600"}}},
      {L"INSERT INTO ServerLogSettings (SERVER_IDENTIFIER) VALUES (?)",
       {Variant(L"x")},
       L"ServerLogSettings",
       {{L"LOG_SERVER_UPTIME", "true"},
        {L"TRACK_CLIENT_LOGIN", "true"},
        {L"LOG_FILE_TRANSFERS", "true"},
        {L"ENABLE_SERVERFILELOG_LIMIT", "false"},
        {L"SERVERFILELOG_LIMIT", "10"},
        {L"TRANSFERLOG_DELETION", "0"},
        {L"CLIENTFILELOG_DATEPREFIX", "null"}}},
      {L"INSERT INTO AccountIPRules (ACCOUNT_ID, HOST_IP_MASK) VALUES (?, ?)",
       {Variant(1), Variant(L"10.*")},
       L"AccountIPRules",
       {{L"RESTRICTION_TYPE", "0"}, {L"ENABLE", "false"}}},
      {L"INSERT INTO ServerFTPCommands (COMMAND, INFO) VALUES (?, ?)",
       {Variant(L"XYZ"), Variant(L"test")},
       L"ServerFTPCommands",
       {{L"ENABLE", "true"}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.table));
    Query(c, k.insert, k.values);
    // The highest ID is the row just inserted. This matters for ServerFTPCommands, which the
    // upgrade has already filled with the built-in commands; the first row in ascending order
    // would be one of those.
    db::Recordset rs = c.Execute(std::wstring(L"SELECT * FROM ") + k.table + L" ORDER BY ID DESC");
    // Reading a column needs a current row, so an empty result has to end the test here.
    ASSERT_FALSE(rs.IsEOF());
    for (const auto& [column, value] : k.expected) {
      EXPECT_EQ(Show(rs.GetValue(column)), value) << Narrow(column);
    }
  }
}

TEST_F(SchemaTest, UniqueIndexesRefuseDuplicates) {
  Upgrade(JetConnectionString());
  db::Connection c = OpenJet();
  // The first insert must succeed, since an error there is not caught and fails the test. The
  // second one differs in some values only, and refused tells whether an index has to reject it.
  struct Case {
    const wchar_t* insert;
    std::vector<Variant> first;
    std::vector<Variant> second;
    bool refused;
  };
  const wchar_t* account =
      L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (?, 1, 1, 1, "
      L"1, ?)";
  // GUID and FILENAME are the two parameters, so that one case can repeat the GUID with a new file
  // name and the next the file name with a new GUID. Each index is thus tested by itself.
  const wchar_t* script = L"INSERT INTO Scripts (GUID, TYPE, START_TYPE, NAME, FILENAME) VALUES (?, 0, 0, 'n', ?)";
  // All cases write to the same database, so each brings its own ids and names and collides only
  // where it means to. In the second case ACCOUNT_ID 3 repeats while bob and cid differ; in the
  // third both differ and only SETTINGS_ID 1 is common, which no index forbids.
  const Case cases[] = {
      {account, {Variant(1), Variant(L"ann")}, {Variant(2), Variant(L"ANN")}, true},   // NAME, any case
      {account, {Variant(3), Variant(L"bob")}, {Variant(3), Variant(L"cid")}, true},   // ACCOUNT_ID
      {account, {Variant(4), Variant(L"dan")}, {Variant(5), Variant(L"eve")}, false},  // settings shared
      {L"INSERT INTO Groups (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (1, 1, 1, ?)",
       {Variant(L"staff")},
       {Variant(L"staff")},
       true},
      {script, {Variant(L"g1"), Variant(L"a.js")}, {Variant(L"g1"), Variant(L"b.js")}, true},
      {script, {Variant(L"g2"), Variant(L"c.js")}, {Variant(L"g3"), Variant(L"c.js")}, true},
      {L"INSERT INTO ServerDomains (GUID, HOST_IP_MASK) VALUES (?, '*')", {Variant(L"d1")}, {Variant(L"d1")}, true},
      {L"INSERT INTO ServerInterfaces (GUID, INTERFACE) VALUES (?, 'lo')", {Variant(L"i1")}, {Variant(L"i1")}, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.insert));
    Query(c, k.insert, k.first);
    bool refused = false;
    try {
      Query(c, k.insert, k.second);
    } catch (const db::Error& e) {
      refused = true;
      // A mistyped statement would raise a db::Error too; the code shows that the refusal came
      // from a unique index.
      EXPECT_EQ(e.HResult(), db::DB_E_INTEGRITYVIOLATION);
    }
    EXPECT_EQ(refused, k.refused);
  }
}

}  // namespace
}  // namespace keelson::schema::testing
