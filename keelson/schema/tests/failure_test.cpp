// Every schema failure is reported as event 121 with the tracer of its phase, and the run goes on.
#include <functional>

#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

// What a run reports when no connection can be opened at all: the constructor, the table
// installation, the column walk and each later step and phase once.
const std::vector<std::string> kNoDatabase = {
    "121:CADOManager::CADOManager",
    "121:65A6334D-EB3F",
    "121:ABD1D430-A90B",
    "121:5E57E918-D899",
    "121:CADOManager::AlterDataTypes",
    "121:D0BC3F91-E7CC",
    "121:E5E560FB-4F75",
    "121:610F5AFE-0B4D",
    "121:AB1EAE7F-BD74",
    "121:57745F5C-6406",
    "121:73B686FB-9E45",
};

TEST_F(SchemaTest, UnusableDatabaseIsReportedPhaseByPhase) {
  struct Case {
    const char* name;
    std::function<std::wstring()> prepare;
  };
  const Case cases[] = {
      {"missing folder",
       [&] {
         return L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" +
                platform::text::FromUtf8((m_dir / "missing" / "orvik.mdb").string());
       }},
      {"corrupt file",
       [&] {
         std::ofstream(m_dir / "orvik.mdb") << std::string(4096, 'x');
         return JetConnectionString();
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove(m_events);
    Upgrade(k.prepare());
    EXPECT_EQ(Tracers(), kNoDatabase);
    for (const auto& e : Events()) {
      EXPECT_EQ(e.source, "Maintenance");
      EXPECT_EQ(e.category, 4);
      EXPECT_EQ(e.text.rfind("COM Exception Recorded\r\n", 0), 0u);
    }
  }
  // The types: errors from the constructor, the walk, the migration and the widening; warnings
  // from the installation and the defaults.
  std::vector<std::string> types;
  for (const auto& e : Events()) types.push_back(e.type);
  EXPECT_EQ(types, (std::vector<std::string>{"error", "warning", "error", "error", "error", "warning", "warning",
                                             "warning", "warning", "warning", "warning"}));
}

TEST_F(SchemaTest, CounterWideningReportsAMissingTableAndKeepsWhatItChanged) {
  TestManager m(JetConnectionString());
  m.CreateUserLogsTable();
  m.CreateAccountsTable();
  m.AlterDataTypes();
  db::Connection c = OpenJet();
  db::Catalog catalog;
  catalog.SetActiveConnection(c);
  for (const wchar_t* table : {L"UserLogs", L"Accounts"}) {
    for (const wchar_t* column : {L"KB_DOWNLOADED", L"KB_UPLOADED"}) {
      EXPECT_EQ(catalog.Tables().Item(table).Columns().Item(column).Type(), db::adDouble);
    }
  }
  EXPECT_EQ(Tracers(),
            std::vector<std::string>{
                "121:[CADOManager::AlterDataTypes] [ALTER TABLE OSUsers ALTER COLUMN KB_DOWNLOADED Double]"});
}

TEST_F(SchemaTest, ExistenceTestsReportNothing) {
  TestManager m(JetConnectionString());
  m.CreateGroupsTable();
  db::Table groups = m.m_pCatalog->Tables().Item(L"GROUPS");
  EXPECT_TRUE(CADOManager::TableExists(*m.m_pCatalog, L"groups"));
  EXPECT_FALSE(CADOManager::TableExists(*m.m_pCatalog, L"Debug"));
  EXPECT_TRUE(CADOManager::FieldExists(groups, L"quota_id"));
  EXPECT_FALSE(CADOManager::FieldExists(groups, L"HOME_FOLDER_ID"));
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace keelson::schema::testing
