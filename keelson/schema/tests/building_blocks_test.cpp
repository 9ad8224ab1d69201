// The building blocks every table creator and the upgrade use: adding a column with its
// properties, creating an index, and their reports.
#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

TEST_F(SchemaTest, AddColumnAppliesItsFlags) {
  TestManager m(JetConnectionString());
  m.CreateQuotasTable();
  db::Table table = m.m_pCatalog->Tables().Item(L"Quotas");
  struct Case {
    const wchar_t* column;
    db::DataTypeEnum type;
    std::uint32_t flags;
    bool nullable;
    bool expectNullable;
    std::string expectDefault;
  };
  // The flags add up: 0x01 applies the nullable argument, 0x04 names the numeric default, 0x08 the
  // string and 0x10 the boolean one. So 0x1D is 0x01 + 0x04 + 0x08 + 0x10, and 7 is expected
  // because the number is preferred. Case E applies nothing, so its nullable=false is ignored.
  const Case cases[] = {
      {L"A", db::adInteger, 0x05, false, false, "7"},   // required with a numeric default
      {L"B", db::adInteger, 0x1D, true, true, "7"},     // three defaults named: the numeric one wins
      {L"C", db::adVarWChar, 0x19, true, true, "txt"},  // string before boolean
      {L"D", db::adBoolean, 0x11, false, false, "true"},
      {L"E", db::adInteger, 0x00, false, true, ""},  // no Nullable property: the provider's default
  };
  for (const auto& k : cases) {
    // Each call passes all three defaults, so the flags alone decide which one ends up in the
    // column.
    m.AddColumn(*m.m_pCatalog, table, k.column, k.type, k.type == db::adVarWChar ? 255 : 0, k.flags, k.nullable, 7,
                L"txt", true);
  }
  // Fetched again from the catalog, so the checks look at the stored columns and not at the object
  // they were added through.
  db::Table reread = m.m_pCatalog->Tables().Item(L"Quotas");
  for (const auto& k : cases) {
    SCOPED_TRACE(Narrow(k.column));
    db::Column c = reread.Columns().Item(k.column);
    EXPECT_EQ(c.Type(), k.type);
    EXPECT_EQ(c.Nullable(), k.expectNullable);
    EXPECT_EQ(ShowDefault(c.Default()), k.expectDefault);
  }
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

TEST_F(SchemaTest, FailedColumnsAndIndexesAreReportedAndSkipped) {
  TestManager m(JetConnectionString());
  m.CreateGroupsTable();
  db::Table table = m.m_pCatalog->Tables().Item(L"Groups");
  // NAME exists already: the append fails, the next column is still added.
  m.AddColumn(*m.m_pCatalog, table, L"NAME", db::adVarWChar, 255, 0x01, true, 0, L"", false);
  m.AddColumn(*m.m_pCatalog, table, L"EXTRA", db::adInteger, 0, 0x05, true, 3, L"", false);
  m.CreateIndex(table, L"NOSUCHINDEX", L"NO_SUCH_COLUMN", db::adInteger, 0, false, true);
  m.DeleteColumn(table, L"NO_SUCH_COLUMN");
  EXPECT_TRUE(CADOManager::FieldExists(table, L"EXTRA"));
  // Types are printed as ADO numbers, 202 for adVarWChar and 3 for adInteger. EXTRA succeeded and
  // leaves no entry, and the order is that of the calls.
  EXPECT_EQ(Tracers(), (std::vector<std::string>{
                           "121:[CADOManager::AddColumn] Column[NAME] Type[202] Size[255] Flags[1]",
                           "121:[CADOManager::CreateIndex] Index[NOSUCHINDEX] Column[NO_SUCH_COLUMN] Type[3] "
                           "Size[0] Primary[false] Unique[true]",
                           "121:[CADOManager::DeleteColumn] Column[NO_SUCH_COLUMN]",
                       }));
  std::vector<std::string> types;
  for (const auto& e : Events()) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"error", "error", "warning"}));
}

TEST_F(SchemaTest, InstallationCreatesOnlyMissingTables) {
  {
    // The inner block ends the first manager before the database is changed by hand.
    TestManager m(JetConnectionString());
    m.InstallTables();
  }
  db::Connection c = OpenJet();
  Query(c, L"INSERT INTO Groups (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (1, 1, 1, ?)", {Variant(L"kept")});
  db::Catalog catalog;
  catalog.SetActiveConnection(c);
  // Leaves one table for the second run to create. The row put into Groups is the marker: it would
  // be gone if that table were created anew.
  catalog.Tables().Delete(L"GroupLimits");
  TestManager again(JetConnectionString());
  again.InstallTables();
  db::Catalog after;
  after.SetActiveConnection(OpenJet());
  // The 31 tables left over plus the recreated GroupLimits; Domains belongs to legacy databases
  // and must not appear.
  EXPECT_EQ(TableNames(after).size(), 32u);
  EXPECT_FALSE(CADOManager::TableExists(after, L"Domains"));
  EXPECT_EQ(Column(c, L"SELECT * FROM Groups", L"NAME"), std::vector<std::string>{"'kept'"});
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace keelson::schema::testing
