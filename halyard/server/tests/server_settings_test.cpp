// The settings record loaded from the settings tables: defaults, NULL columns, the rows it
// creates, the special columns and the weekly bandwidth table.
#include <gtest/gtest.h>

#include <functional>

#include "halyard/server/ftp_server_data.h"
#include "halyard/server/tests/server_test_support.h"
#include "platform/sysinfo/priority.h"

namespace halyard {
namespace {

using platform::com::Variant;
using testing::ProgramFolder;

// Checks how CFTPServerData fills itself from the settings tables of a temporary database. SetUp
// seeds one row per table, a test alters columns with SetColumn or Sql, and Load then reads
// settings and weekly bandwidth into a record that the test inspects. The record starts with its
// own defaults, so a test can tell a loaded value from one that was left alone. Changes to the
// rows last until the test ends, and a priority class that is loaded acts on the whole process.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tables must exist before rows go in, and the rows must exist before SetColumn, whose
    // UPDATE would otherwise change nothing and report no error.
    folder.Upgrade();
    // The rows a first load would create.
    folder.Sql(L"INSERT INTO ServerSettings (SERVER_IDENTIFIER) VALUES ('UNIVERSAL')");
    folder.Sql(L"INSERT INTO ServerLogSettings (SERVER_IDENTIFIER) VALUES ('UNIVERSAL')");
  }
  // Loads the record on a fresh connection.
  void Load(CFTPServerData& record) {
    platform::db::Connection c = folder.Open();
    record.LoadSettingsDatabase(&c);
    record.LoadDynamicBandwidthDatabase(&c);
  }
  int Rows(const wchar_t* table) {
    return folder.Scalar(std::wstring(L"SELECT COUNT(*) FROM ") + table + L" WHERE SERVER_IDENTIFIER = 'UNIVERSAL'")
        .ToInt32();
  }
  // The column name becomes part of the statement, but the value is bound as a parameter, so NULL,
  // booleans and doubles need no SQL spelling.
  void SetColumn(const std::wstring& column, const Variant& value) {
    folder.Sql(L"UPDATE ServerSettings SET " + column + L" = ? WHERE SERVER_IDENTIFIER = 'UNIVERSAL'", {value});
  }
  ProgramFolder folder;
};

TEST_F(SettingsTest, MissingRowsAreCreatedOnceAndReadBackWithTheDatabaseDefaults) {
  folder.Sql(L"DELETE FROM ServerSettings");
  folder.Sql(L"DELETE FROM ServerLogSettings");
  CFTPServerData record;
  // Taken from the record before loading, because the test has no fixed date to compare with.
  const double fromDate = record.FROM_DATE.date;
  Load(record);
  // The second load must find the rows the first one inserted; if it inserted again, the counts
  // below would be 2.
  Load(record);
  EXPECT_EQ(Rows(L"ServerSettings"), 1);
  EXPECT_EQ(Rows(L"ServerLogSettings"), 1);
  // Columns with a database default take it; columns without one stay NULL and keep the
  // record's default.
  EXPECT_EQ(record.AUTO_ACTIVATE, 1);
  EXPECT_EQ(record.DEFAULT_PORT, 21);
  EXPECT_EQ(record.PRIORITY_CLASS, 32);
  EXPECT_EQ(record.SERVERFILELOG_LIMIT, 10);
  EXPECT_TRUE(record.LOG_SERVER_UPTIME);
  EXPECT_TRUE(record.PASSIVE_IP.empty());
  EXPECT_DOUBLE_EQ(record.FROM_DATE.date, fromDate);
  EXPECT_EQ(record.CLIENTFILELOG_DATEPREFIX, L"%A %H:%M:%S -");
}

TEST_F(SettingsTest, ColumnValuesReachTheirFieldsWithTheSpecialRules) {
  struct Case {
    const wchar_t* column;
    Variant value;
    std::function<bool(const CFTPServerData&)> check;
  };
  // Some values are replaced on loading: priority class 12345 is not accepted and becomes 32, a
  // DNS cache time of 10 is raised to 300 while -1 passes unchanged, and version 0.0 reads as 1.2.
  const Case cases[] = {
      {L"DEFAULT_PORT", Variant(2121), [](const CFTPServerData& r) { return r.DEFAULT_PORT == 2121; }},
      {L"PRIORITY_CLASS", Variant(12345), [](const CFTPServerData& r) { return r.PRIORITY_CLASS == 32; }},
      {L"PRIORITY_CLASS", Variant(16384), [](const CFTPServerData& r) { return r.PRIORITY_CLASS == 16384; }},
      {L"DNS_CACHE_TIME", Variant(10), [](const CFTPServerData& r) { return r.DNS_CACHE_TIME == 300; }},
      {L"DNS_CACHE_TIME", Variant(3600), [](const CFTPServerData& r) { return r.DNS_CACHE_TIME == 3600; }},
      {L"DNS_CACHE_TIME", Variant(-1), [](const CFTPServerData& r) { return r.DNS_CACHE_TIME == -1; }},
      {L"VERSION", Variant(0.0), [](const CFTPServerData& r) { return r.VERSION == 1.2; }},
      {L"VERSION", Variant(2.5), [](const CFTPServerData& r) { return r.VERSION == 2.5; }},
      {L"USE_SERVER_MAX", Variant(false), [](const CFTPServerData& r) { return r.USE_SERVER_MAX == 0; }},
      {L"SERVER_MAX_USERS", Variant(7), [](const CFTPServerData& r) { return r.SERVER_MAX_USERS == 7; }},
      {L"SITE_SERVER_STATE", Variant(true), [](const CFTPServerData& r) { return r.SITE_SERVER_STATE; }},
      {L"PASSIVE_IP", Variant(L"192.0.2.7"), [](const CFTPServerData& r) { return r.PASSIVE_IP == L"192.0.2.7"; }},
      {L"FROM_DATE", Variant(L"2003-03-04 14:00:00"),
       [](const CFTPServerData& r) {
         platform::com::DATE d = 0;
         // 4 March 2003 is a Tuesday, so the key for day 2 (counting from Sunday as 0) and hour 14
         // equals the stored 2003-03-04 14:00.
         return CFTPServerData::DynamicBandwidthKey(2, 14, d) && r.FROM_DATE.valid && r.FROM_DATE.date == d;
       }},
  };
  // Each case gets a new record but the same database row, so columns set by earlier cases keep
  // their values in later loads.
  for (const Case& c : cases) {
    SetColumn(c.column, c.value);
    CFTPServerData record;
    Load(record);
    EXPECT_TRUE(c.check(record)) << platform::text::ToUtf8(c.column) << " = "
                                 << platform::text::ToUtf8(c.value.ToString());
  }
  // The row still holds priority class 16384 from its last case, so the final load has left the
  // process at nice 10.
  EXPECT_EQ(platform::sysinfo::CurrentNice(), 10);
  // Priority belongs to the process, so it is set back for the tests that run after this one.
  platform::sysinfo::SetProcessPriorityClass(platform::sysinfo::kPriorityNormal);
}

TEST_F(SettingsTest, NullColumnsKeepTheFieldsPreviousValue) {
  SetColumn(L"DEFAULT_PORT", Variant::Null());
  SetColumn(L"ADMIN_INTERFACE", Variant::Null());
  SetColumn(L"PRIORITY_CLASS", Variant::Null());
  CFTPServerData record;
  // These differ from what a new record holds (the port default is 21), so finding them after the
  // load shows that NULL did not overwrite them.
  record.DEFAULT_PORT = 4021;
  record.ADMIN_INTERFACE = L"10.0.0.1";
  record.PRIORITY_CLASS = 12345;
  Load(record);
  EXPECT_EQ(record.DEFAULT_PORT, 4021);
  EXPECT_EQ(record.ADMIN_INTERFACE, L"10.0.0.1");
  // The class is checked and applied also when its column is NULL.
  EXPECT_EQ(record.PRIORITY_CLASS, 32);
}

TEST_F(SettingsTest, LoginGridIsReadDayByDayAndAShortTextLeavesTheRest) {
  // The text holds one character per hour, at position day * 24 + hour. Here positions 0 to 23
  // close day 0, position 24 opens day 1 at hour 0 and position 25 closes hour 1.
  SetColumn(L"SERVERLOGIN_RESTRICTIONS", Variant(std::wstring(24, L'0') + L"10"));
  CFTPServerData record;
  Load(record);
  for (int h = 0; h < 24; ++h) EXPECT_EQ(record.ServerLoginAllowed(0, h), 0) << h;
  EXPECT_EQ(record.ServerLoginAllowed(1, 0), 1);
  EXPECT_EQ(record.ServerLoginAllowed(1, 1), 0);
  // Position 26 lies past the end of the 26 characters, so this hour keeps the record's default of
  // 1, as does every later one up to day 6, hour 23.
  EXPECT_EQ(record.ServerLoginAllowed(1, 2), 1);
  EXPECT_EQ(record.ServerLoginAllowed(6, 23), 1);
}

TEST_F(SettingsTest, DynamicBandwidthRowsFillTheirHourAndOthersAreIgnored) {
  folder.Sql(
      L"INSERT INTO ServerDynamicBandwidth (ENABLED, USE_DOWNLOAD_CAP, DOWNLOAD_CAP, USE_UPLOAD_CAP, "
      L"UPLOAD_CAP, TIME_PERIOD, SERVER_IDENTIFIER) VALUES (1, 1, 50, 0, 9, '2003-03-04 14:00:00', 'UNIVERSAL')");
  folder.Sql(
      L"INSERT INTO ServerDynamicBandwidth (ENABLED, USE_DOWNLOAD_CAP, DOWNLOAD_CAP, TIME_PERIOD, "
      L"SERVER_IDENTIFIER) VALUES (1, 1, 70, '2003-03-04 15:30:00', 'UNIVERSAL')");
  CFTPServerData record;
  Load(record);
  // One entry for each hour of the week, 7 * 24 = 168, however many rows the table has.
  EXPECT_EQ(record.DynamicBandwidthEntries(), 168u);

  // 15 December 2026 is also a Tuesday. The row dated 2003 applies to it because only weekday and
  // hour count, and the ten minutes past 14:00 are dropped.
  platform::com::DateParts tuesday2pm{2026, 12, 15, 14, 10, 0};
  platform::com::DateParts tuesday3pm{2026, 12, 15, 15, 45, 0};
  platform::com::DATE at2 = 0, at3 = 0;
  ASSERT_TRUE(platform::com::PartsToDate(tuesday2pm, at2));
  ASSERT_TRUE(platform::com::PartsToDate(tuesday3pm, at3));

  // Switched off: the default period whatever the table holds.
  DynamicBandwidthPeriod off = record.GetDynamicBandwidth(at2);
  EXPECT_FALSE(off.ENABLED);
  EXPECT_EQ(off.DOWNLOAD_CAP, 1);

  record.USE_DYNAMIC_BANDWIDTH = true;
  DynamicBandwidthPeriod p = record.GetDynamicBandwidth(at2);
  EXPECT_TRUE(p.ENABLED);
  EXPECT_TRUE(p.USE_DOWNLOAD_CAP);
  EXPECT_EQ(p.DOWNLOAD_CAP, 50);
  EXPECT_FALSE(p.USE_UPLOAD_CAP);
  // The cap is loaded even though its switch is 0, so callers have to look at USE_UPLOAD_CAP
  // before using the number.
  EXPECT_EQ(p.UPLOAD_CAP, 9);
  EXPECT_EQ(p.dayOfWeek, 2);
  EXPECT_EQ(p.hour, 14);
  // The half-hour row matched no hour.
  DynamicBandwidthPeriod q = record.GetDynamicBandwidth(at3);
  EXPECT_FALSE(q.ENABLED);
  EXPECT_EQ(q.DOWNLOAD_CAP, 1);
  // An hour without a row still reports its own position, with the default caps and ENABLED false.
  EXPECT_EQ(q.hour, 15);
}

TEST_F(SettingsTest, AFailedLoadKeepsTheDefaultsAndStillReadsTheLogSettings) {
  folder.Sql(L"UPDATE ServerLogSettings SET TRANSFERLOG_DELETION = 12");
  CFTPServerData record;
  // Opened before the table is dropped, so the failure comes from the missing table and not from
  // connecting.
  platform::db::Connection c = folder.Open();
  folder.Sql(L"DROP TABLE ServerSettings");
  record.LoadSettingsDatabase(&c);
  EXPECT_EQ(record.DEFAULT_PORT, 21);
  // The value 12 can only come from ServerLogSettings, so that table was read although the one
  // before it failed.
  EXPECT_EQ(record.TRANSFERLOG_DELETION, 12);
  // A null connection is tolerated and leaves the record as it was.
  record.LoadSettingsDatabase(nullptr);
  EXPECT_EQ(record.DEFAULT_PORT, 21);
}

}  // namespace
}  // namespace halyard
