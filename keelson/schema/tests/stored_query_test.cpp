// The statistics texts of the query table run on an upgraded database, in the Jet form on the
// embedded database and in the SQL Server form through ODBC, and give the same figures.
#include <algorithm>

#include "keelson/schema/tests/schema_fixture.h"

namespace keelson::schema::testing {
namespace {

using platform::com::DATE;

// Seconds are fixed at zero, so the logins and the check date below are exact to the minute.
DATE At(int year, int month, int day, int hour, int minute) {
  platform::com::DateParts p;
  p.year = year;
  p.month = month;
  p.day = day;
  p.hour = hour;
  p.minute = minute;
  p.second = 0;
  DATE d = 0;
  platform::com::PartsToDate(p, d);
  return d;
}

// The parameter picks the dialect: false runs the Jet texts on the embedded database, true the SQL
// Server texts through ODBC. Run and the test body both branch on it through SqlServer(), so
// connection, text and parameter type stay in step.
class StatisticsTest : public SchemaTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool SqlServer() const { return GetParam(); }
  std::wstring ConnectionString() const {
    // The provider name selects the SQL Server side while the driver is SQLite's, so the SQL
    // Server texts run against the fixture's own database file.
    return SqlServer() ? L"Provider=SQLOLEDB;Driver=SQLite3;Database=" + DatabasePath() : JetConnectionString();
  }

  // Runs entry id as the statistics message does: the Jet form takes the date once, the SQL
  // Server form once per placeholder. Each row as "label:value,value", sorted.
  std::vector<std::string> Run(db::Connection c, std::uint32_t id, DATE checkDate) {
    const wchar_t* text = keelson::schema::StoredQueryText(id, SqlServer());
    EXPECT_NE(text, nullptr) << id;
    // EXPECT_NE lets the function go on, so the null text must be turned away here, before the
    // string view below reads it.
    if (text == nullptr) return {};
    db::Command command;
    command.SetActiveConnection(c);
    command.SetCommandText(text);
    const std::wstring_view sql(text);
    // ODBC placeholders have no names, so the date is bound as often as '?' occurs; the Jet text
    // names [CheckDate] and gets one parameter however often it repeats the name. A text without a
    // date gets none.
    const std::size_t placeholders = SqlServer() ? static_cast<std::size_t>(std::count(sql.begin(), sql.end(), L'?'))
                                                 : (sql.find(L"[CheckDate]") != std::wstring_view::npos ? 1u : 0u);
    for (std::size_t i = 0; i < placeholders; ++i) {
      command.AppendParameter(db::Command::CreateParameter(L"CheckDate", SqlServer() ? db::adDBTimeStamp : db::adDate,
                                                           db::adParamInput, 0, Variant::Date(checkDate)));
    }
    db::Recordset rs = command.Execute(nullptr, db::adCmdText);
    std::vector<std::string> rows;
    while (!rs.IsEOF()) {
      auto fields = rs.Fields();
      std::string row;
      for (long i = 0; i < fields.Count(); ++i) {
        const Variant v = fields.Item(i).Value();
        // Numbers are cut to whole ones, so a sum that comes back as 150.0 from one path and 150
        // from the other gives the same "150".
        std::string cell = v.IsNumeric() ? std::to_string(static_cast<long long>(v.ToDouble())) : Show(v);
        // The colon follows the first column only when there are more than two: 3, 150, 15 gives
        // "3:150,15", while the two columns 630, 63 give "630,63".
        row += (i == 0 ? "" : i == 1 && fields.Count() > 2 ? ":" : ",") + cell;
      }
      rows.push_back(row);
      rs.MoveNext();
    }
    // The sort compares text and not numbers, and the expected rows below are listed in that
    // order. It also keeps the test independent of the order in which each database returns its
    // groups.
    std::sort(rows.begin(), rows.end());
    return rows;
  }
};

INSTANTIATE_TEST_SUITE_P(Paths, StatisticsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Odbc" : "Jet"; });

TEST_P(StatisticsTest, QueriesGiveTheSameFiguresInBothDialects) {
  Upgrade(ConnectionString());
  db::Connection c = Open(ConnectionString());
  // The ids are given explicitly because the logins and transfers below refer to accounts 1 and 2.
  // NAME and PROFILE_NAME differ in case, so the expected 'Ann' shows that the figures are
  // labelled with the profile name.
  Query(c,
        L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, PROFILE_NAME) "
        L"VALUES (?, ?, ?, ?, ?, ?, ?)",
        {Variant(1), Variant(1), Variant(0), Variant(0), Variant(0), Variant(L"ann"), Variant(L"Ann")});
  Query(c,
        L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, PROFILE_NAME) "
        L"VALUES (?, ?, ?, ?, ?, ?, ?)",
        {Variant(2), Variant(1), Variant(0), Variant(0), Variant(0), Variant(L"bob"), Variant(L"Bob")});
  struct Login {
    int account;
    DATE when;
    int down;
    int up;
  };
  // The amounts double from row to row, so a sum tells which logins it contains: 70 is 10+20+40,
  // the three of 12 March 2026. The login of March 2025 must stay out of the dated figures but
  // counts in the whole log, which makes 630 and 63.
  const Login logins[] = {
      {1, At(2026, 3, 12, 10, 15), 10, 1}, {1, At(2026, 3, 12, 10, 45), 20, 2}, {2, At(2026, 3, 12, 14, 0), 40, 4},
      {2, At(2026, 3, 20, 9, 0), 80, 8},   {1, At(2026, 7, 1, 9, 0), 160, 16},  {2, At(2025, 3, 12, 10, 0), 320, 32},
  };
  // File counts are the same for each login, one down and two up, so an account with three logins
  // shows 3 files downloaded and 6 uploaded.
  for (const auto& l : logins) {
    Query(c,
          L"INSERT INTO UserLogs (ACCOUNT_ID, LOGIN, KB_DOWNLOADED, KB_UPLOADED, FILES_DOWNLOADED, FILES_UPLOADED) "
          L"VALUES (?, ?, ?, ?, ?, ?)",
          {Variant(l.account), Variant::Date(l.when), Variant(l.down), Variant(l.up), Variant(1), Variant(2)});
  }
  struct Transfer {
    const wchar_t* file;
    int direction;
    bool succeeded;
  };
  // Direction 0 is a download and 1 an upload. Failed transfers must not count: b.bin is
  // downloaded three times but succeeds once, and the failed upload of a.bin leaves c.bin as the
  // one uploaded file.
  const Transfer transfers[] = {
      {L"a.bin", 0, true},  {L"a.bin", 0, true}, {L"b.bin", 0, true},  {L"b.bin", 0, false},
      {L"b.bin", 0, false}, {L"c.bin", 1, true}, {L"a.bin", 1, false},
  };
  for (const auto& t : transfers) {
    Query(c,
          L"INSERT INTO TransferLogs (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, "
          L"KB_TRANSFER_SPEED, SUCCEEDED) VALUES (?, ?, ?, ?, ?, ?, ?)",
          {Variant(1), Variant(L"::1"), Variant(t.file), Variant(t.direction), Variant(1.0), Variant(1),
           Variant(t.succeeded)});
  }

  // Noon matches the hour of no login, so the hourly figures must come from the whole day around
  // the check date, with 10 o'clock before it and 14 after it.
  const DATE check = At(2026, 3, 12, 12, 0);
  // Texts that need dialect-specific SQL have two ids; where both ids are equal the entry is
  // looked up under one number for both dialects.
  struct Case {
    std::uint32_t jet;
    std::uint32_t sqlServer;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {2003, 2034, {"3:150,15", "7:160,16"}},        // per month of the year
      {2004, 2032, {"12:70,7", "20:80,8"}},          // per day of the month
      {2005, 2030, {"10:30,3", "14:40,4"}},          // per hour of the day
      {2006, 2006, {"630,63"}},                      // the whole log
      {2009, 2033, {"3,4", "7,1"}},                  // logins per month
      {2008, 2031, {"12,3", "20,1"}},                // logins per day
      {2007, 2029, {"10,2", "14,1"}},                // logins per hour
      {2036, 2036, {"'a.bin',2", "'b.bin',1"}},      // successful downloads
      {2037, 2037, {"'c.bin',1"}},                   // successful uploads
      {2038, 2038, {"'Ann':19,6", "'Bob':44,6"}},    // kilobytes and files uploaded
      {2039, 2039, {"'Ann':190,3", "'Bob':440,3"}},  // kilobytes and files downloaded
  };
  for (const auto& k : cases) {
    const std::uint32_t id = SqlServer() ? k.sqlServer : k.jet;
    SCOPED_TRACE(id);
    // A statement the database refuses is recorded as a failure of its own id, and the loop goes
    // on to the remaining entries.
    try {
      EXPECT_EQ(Run(c, id, check), k.rows);
    } catch (const platform::com::ComError& e) {
      ADD_FAILURE() << Narrow(e.Description());
    }
  }
}

}  // namespace
}  // namespace keelson::schema::testing
