// The provider rule, the statement helpers, the stored queries and the manager's copies.
#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

// The last two names hold SQLOLEDB and MSDASQL behind other letters, so a search anywhere in the
// provider would take them for SQL Server ones; expecting false pins the match to the start.
TEST_F(SchemaTest, ProviderRuleLooksAtTheStartOfTheUpperCasedProvider) {
  // Providers that are not SQL Server ones are served by the embedded database.
  const wchar_t* providers[] = {L"Microsoft.Jet.OLEDB.4.0", L"XSQLOLEDB", L"Jet.MSDASQL"};
  for (const wchar_t* provider : providers) {
    db::Connection c = Open(std::wstring(L"Provider=") + provider + L";Data Source=" + DatabasePath());
    EXPECT_FALSE(IsSQLConnection(&c)) << Narrow(provider);
  }
  // ADD_FAILURE is reached only when the call returns, so a quiet return fails the test; an
  // exception that is not a ComError escapes the catch and fails it too.
  try {
    IsSQLConnection(nullptr);
    ADD_FAILURE() << "a null connection must raise";
  } catch (const platform::com::ComError& e) {
    EXPECT_EQ(e.HResult(), platform::com::E_POINTER);
  }
}

TEST_F(SchemaTest, ParametersArePassedInKeyOrder) {
  TestManager m(JetConnectionString());
  m.CreateQuotasTable();
  CADOManager::ParameterMap parameters;
  // Key 5 is filled in before key 2, yet ordering by key binds 1 to [a] and 2 to [b]; passing them
  // in order of insertion would store QUOTA_TYPE 2 and MAX_QUOTA 1.
  parameters[5] = {L"b", Variant::I4(2), db::adInteger, 4};
  parameters[2] = {L"a", Variant::I4(1), db::adInteger, 4};
  EXPECT_TRUE(ExecuteParameterizedQuery(&*m.m_pConnection,
                                        L"PARAMETERS [a] Long, [b] Long;\n"
                                        L"INSERT INTO Quotas (QUOTA_TYPE, MAX_QUOTA) VALUES ([a], [b])",
                                        parameters, L"test"));
  db::Connection c = OpenJet();
  EXPECT_EQ(Column(c, L"SELECT * FROM Quotas", L"QUOTA_TYPE"), std::vector<std::string>{"1"});
  EXPECT_EQ(Column(c, L"SELECT * FROM Quotas", L"MAX_QUOTA"), std::vector<std::string>{"2"});
  // The identity is asked of the manager's connection, which ran the insert, and not of c; the
  // first row of the new table gives 1.
  EXPECT_EQ(CHelper::GetInsertIdentityValue(&*m.m_pConnection).ToInt32(), 1);

  // A failing statement is reported under the caller's name and not thrown.
  EXPECT_FALSE(ExecuteParameterizedQuery(&*m.m_pConnection, L"DELETE FROM NoSuchTable", parameters, L"the caller"));
  ExecuteStatement(&*m.m_pConnection, L"DELETE FROM NoSuchTable", db::adCmdText, L"another caller");
  ExecuteStatement(nullptr, L"DELETE FROM NoSuchTable", db::adCmdText, L"no connection");
  ExecuteStatement(&*m.m_pConnection, L"DELETE FROM Quotas WHERE MAX_QUOTA=2", db::adCmdText, L"runs");
  EXPECT_EQ(Column(c, L"SELECT * FROM Quotas", L"ID"), std::vector<std::string>{});
  // Four calls followed the insert, but only the two failing deletes on an open connection left an
  // event: the null connection and the successful delete add none.
  EXPECT_EQ(Tracers(), (std::vector<std::string>{"109:the caller", "109:another caller"}));
  EXPECT_TRUE(CHelper::GetInsertIdentityValue(nullptr).IsEmpty());
}

TEST_F(SchemaTest, StoredQueriesCopyRows) {
  TestManager m(JetConnectionString());
  m.CreateRatiosTable();
  m.CreateQuotasTable();
  db::Connection c = OpenJet();
  Query(c, L"INSERT INTO Ratios (RATIO_CREDIT, DOWNLOAD_RATIO, UPLOAD_RATIO) VALUES (?, ?, ?)",
        {Variant(3), Variant(2), Variant(5)});
  CADOManager::ParameterMap ratio;
  ratio[0] = {L"old_ratio_id", Variant::I4(1), db::adInteger, 4};
  // Query 2022 reads row 1 and inserts its values as a second row, which is why each column below
  // shows the same value twice.
  m.ExecStoredProc(2022, ratio);
  EXPECT_EQ(Column(c, L"SELECT * FROM Ratios ORDER BY ID", L"UPLOAD_RATIO"), (std::vector<std::string>{"5", "5"}));
  EXPECT_EQ(Column(c, L"SELECT * FROM Ratios ORDER BY ID", L"RATIO_CREDIT"), (std::vector<std::string>{"3", "3"}));

  // No such row: nothing is copied and nothing reported; no such entry: nothing at all.
  ratio[0].value = Variant::I4(42);
  m.ExecStoredProc(2022, ratio);
  m.ExecStoredProc(2001, ratio);
  EXPECT_EQ(Column(c, L"SELECT * FROM Ratios", L"ID").size(), 2u);
  EXPECT_EQ(Tracers(), std::vector<std::string>{});

  // The quota copy needs SHOW_QUOTA_UPDATES, which only the upgrade adds: the failure names the
  // whole statement.
  CADOManager::ParameterMap quota;
  quota[0] = {L"old_quota_id", Variant::I4(1), db::adInteger, 4};
  m.ExecStoredProc(2020, quota);
  // A failing stored query is logged with id 121 and its statement text as the tracer, where the
  // statement helpers log 109 with the caller's name.
  EXPECT_EQ(Tracers(), std::vector<std::string>{"121:[CADOManager::ExecStoredProc] [" +
                                                Narrow(keelson::schema::StoredQueryText(2020, false)) + "]"});
}

TEST_F(SchemaTest, StoredQueryTableSpeaksBothDialects) {
  struct Case {
    std::uint32_t id;
    bool sqlServer;
    const char* contains;
  };
  const Case cases[] = {
      {2036, false, "SUCCEEDED=TRUE"},
      {2036, true, "SUCCEEDED=1"},
      {2037, true, "DIRECTION=1 AND SUCCEEDED=1"},
      {2023, true, "UPLOAD_RATIO"},
      {2021, true, "WHERE Quotas.ID=?;"},
      {2003, false, "PARAMETERS [CheckDate] DateTime;\n"},
      {2006, true, "FROM USERLOGS;"},
      {2039, false, "ORDER BY Sum(B.KB_DOWNLOADED) DESC"},
  };
  for (const auto& k : cases) {
    const wchar_t* text = keelson::schema::StoredQueryText(k.id, k.sqlServer);
    // A null entry has to stop the test here, because Narrow would otherwise build a std::wstring
    // from a null pointer.
    ASSERT_NE(text, nullptr) << k.id;
    EXPECT_NE(Narrow(text).find(k.contains), std::string::npos) << k.id << " " << Narrow(text);
  }
  // An id without a stored query gives a null pointer and not an empty text, so callers have to
  // test for it.
  for (std::uint32_t unused : {2000u, 2010u, 2024u, 2035u, 2043u}) {
    EXPECT_EQ(keelson::schema::StoredQueryText(unused, false), nullptr);
  }
}

TEST_F(SchemaTest, CopiesShareTheConnection) {
  auto m = std::make_unique<TestManager>(JetConnectionString());
  {
    // The copy dies at the end of this block, and the check after it shows that its destructor
    // leaves the shared connection open for the manager it came from.
    TestManager copy(*m);
    // Self-assignment must not let go of the connection before taking it over again.
    copy = copy;
    EXPECT_TRUE(copy.m_pConnection->SameObject(*m->m_pConnection));
  }
  EXPECT_TRUE(m->m_pConnection->IsOpen());
  TestManager other(JetConnectionString());
  // The assignment replaces the connection that other opened for itself. Once m is gone, other has
  // to keep the shared one open alone, and creating a table through it shows that its catalog
  // still works as well.
  other = *m;
  m.reset();
  EXPECT_TRUE(other.m_pConnection->IsOpen());
  other.CreateGroupsTable();
  EXPECT_TRUE(CADOManager::TableExists(*other.m_pCatalog, L"Groups"));
}

}  // namespace
}  // namespace keelson::schema::testing
