// Log pruning: exactly the user-log and transfer-log rows older than the limit go.
#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

using platform::com::DATE;

// Takes today's local date and replaces only the time of day with 23:59:59. Row times are counted
// back from this fixed point, so the rows that go do not depend on the hour at which the test
// runs.
DATE EndOfToday() {
  platform::com::DateParts parts;
  platform::com::DateToParts(platform::com::NowLocal(), parts);
  parts.hour = 23;
  parts.minute = 59;
  parts.second = 59;
  DATE d = 0;
  platform::com::PartsToDate(parts, d);
  return d;
}

// A DATE is a double that counts days, so one second is 1/86400 of its unit.
constexpr DATE kSecond = 1.0 / 86400.0;

TEST_F(SchemaTest, PruningDeletesOnlyRowsOlderThanTheLimit) {
  struct Case {
    int userDays;
    int transferDays;
    // Row times as offsets in days from today 23:59:59; the rows that stay, by offset index.
    std::vector<std::string> userLeft;
    std::vector<std::string> transferLeft;
  };
  // Rows at: 7 days and a second back, 7 days back, 1 day and a second back, 1 day back, now-ish, NULL.
  const std::vector<DATE> offsets = {-7 - kSecond, -7, -1 - kSecond, -1, -0.5};
  // Rows get the IDs 1 to 5 in the order of the offsets, and 6 for the NULL one. A limit of 1 day
  // removes rows 1, 2 and 3, but keeps row 4 at exactly one day; a limit of 7 days removes row 1
  // alone. Zero and negative limits, as in the last case, prune nothing.
  const Case cases[] = {
      {1, 7, {"4", "5", "6"}, {"2", "3", "4", "5", "6"}},
      {7, 1, {"2", "3", "4", "5", "6"}, {"4", "5", "6"}},
      {0, -5, {"1", "2", "3", "4", "5", "6"}, {"1", "2", "3", "4", "5", "6"}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::to_string(k.userDays) + "/" + std::to_string(k.transferDays));
    // Every case needs a new file so that IDs start at 1 again. The -wal and -shm files are
    // SQLite's companions of the database and have to go with it, or an old log would lie beside
    // the new file.
    std::filesystem::remove(m_dir / "orvik.mdb");
    std::filesystem::remove(m_dir / "orvik.mdb-wal");
    std::filesystem::remove(m_dir / "orvik.mdb-shm");
    Upgrade(JetConnectionString());
    db::Connection c = OpenJet();
    const DATE end = EndOfToday();
    for (DATE offset : offsets) {
      Query(c, L"INSERT INTO UserLogs (ACCOUNT_ID, LOGIN) VALUES (?, ?)", {Variant(1), Variant::Date(end + offset)});
      Query(c,
            L"INSERT INTO TransferLogs (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, "
            L"KB_TRANSFER_SPEED, START_TIME) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {Variant(1), Variant(L"::1"), Variant(L"f"), Variant(0), Variant(1.0), Variant(1),
             Variant::Date(end + offset)});
    }
    // This sixth row has no time at all. In SQL a comparison with NULL is not true, so an age
    // condition never selects it and it stays in each case.
    Query(c, L"INSERT INTO UserLogs (ACCOUNT_ID) VALUES (?)", {Variant(1)});
    Query(c,
          L"INSERT INTO TransferLogs (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, "
          L"KB_TRANSFER_SPEED) VALUES (?, ?, ?, ?, ?, ?)",
          {Variant(1), Variant(L"::1"), Variant(L"f"), Variant(0), Variant(1.0), Variant(1)});

    // PruneLogs is called without an object and without a connection string, so it works on the
    // database of a manager constructed earlier, here the one inside Upgrade.
    CADOManager::PruneLogs(k.userDays, k.transferDays);
    EXPECT_EQ(Column(c, L"SELECT ID FROM UserLogs ORDER BY ID", L"ID"), k.userLeft);
    EXPECT_EQ(Column(c, L"SELECT ID FROM TransferLogs ORDER BY ID", L"ID"), k.transferLeft);
  }
  EXPECT_EQ(Tracers(), std::vector<std::string>{});
}

TEST_F(SchemaTest, PruningGoesOnWithoutTheUserLog) {
  {
    // This manager creates TransferLogs but not UserLogs, and also tells the later PruneLogs call
    // which database to use. The delete on the user log then fails and is logged once, while the
    // 30 days old transfer row must still go.
    TestManager m(JetConnectionString());
    m.CreateTransferStatsTable();
  }
  db::Connection c = OpenJet();
  Query(c,
        L"INSERT INTO TransferLogs (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, "
        L"KB_TRANSFER_SPEED, START_TIME) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {Variant(1), Variant(L"::1"), Variant(L"f"), Variant(0), Variant(1.0), Variant(1),
         Variant::Date(EndOfToday() - 30)});
  CADOManager::PruneLogs(1, 1);
  EXPECT_EQ(Column(c, L"SELECT ID FROM TransferLogs", L"ID"), std::vector<std::string>{});
  EXPECT_EQ(Tracers(), std::vector<std::string>{"109:CADOManager::PruneLogs"});
}

TEST_F(SchemaTest, PruningAnUnreachableDatabaseIsReportedOnce) {
  // The folder "missing" is never created, so opening fails in the constructor and again in
  // PruneLogs. The pruning adds one event for the failed connection and not one for each log
  // table.
  TestManager m(L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" +
                platform::text::FromUtf8((m_dir / "missing" / "orvik.mdb").string()));
  CADOManager::PruneLogs(1, 1);
  EXPECT_EQ(Tracers(), (std::vector<std::string>{"121:CADOManager::CADOManager", "121:CADOManager::PruneLogs"}));
}

}  // namespace
}  // namespace keelson::schema::testing
