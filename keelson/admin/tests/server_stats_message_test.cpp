// The statistics message: its eleven queries on a seeded database in both dialects (the SQL
// Server form through ODBC), its block, and its validity.
#include "keelson/admin/server_stats_message.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "keelson/admin/recordset_text.h"
#include "keelson/admin/tests/block_test_support.h"
#include "keelson/schema/tests/schema_fixture.h"

namespace {

namespace db = platform::db;
using keelson::schema::testing::SchemaTest;
using platform::com::Variant;

// Seconds are fixed at zero, so a seeded login lies exactly on the minute given.
CDateTime At(int y, int mo, int d, int h, int mi) { return CDateTime::FromParts(y, mo, d, h, mi, 0); }

// The parameter picks the dialect: true runs a test in the SQL Server form, false in the Jet form.
// Seeding, opening and the message itself must use the same ConnectionString(), or the queries
// would look at data written through another form.
class ServerStatsTest : public SchemaTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool SqlServer() const { return GetParam(); }
  // Both forms reach the fixture's database. The SQL Server form names the SQLOLEDB provider but
  // puts a SQLite3 driver behind it, so that dialect is exercised without a server.
  std::wstring ConnectionString() const {
    return SqlServer() ? L"Provider=SQLOLEDB;Driver=SQLite3;Database=" + DatabasePath() : JetConnectionString();
  }

  // Binds the values to the question marks by position, so their order must match the column list
  // in the statement. The parameter type is derived from the variant: text, date and boolean have
  // their own branch, and anything else goes out as a 4-byte integer. A new kind of value needs a
  // branch here first.
  void Exec(db::Connection& c, const wchar_t* sql, std::vector<Variant> values) {
    db::Command command;
    command.SetActiveConnection(c);
    command.SetCommandText(sql);
    for (Variant& v : values) {
      db::DataTypeEnum type = db::adInteger;
      long size = 4;
      // The size of a text parameter is its length in characters, so "a.bin" is bound with size 5.
      if (v.Type() == platform::com::VT_BSTR) type = db::adVarWChar, size = static_cast<long>(v.RawString().size());
      // The date type must suit the dialect: a timestamp for the SQL Server form, a plain date for
      // Jet.
      if (v.Type() == platform::com::VT_DATE) type = SqlServer() ? db::adDBTimeStamp : db::adDate, size = 0;
      if (v.Type() == platform::com::VT_BOOL) type = db::adBoolean, size = 0;
      command.AppendParameter(db::Command::CreateParameter(L"p", type, db::adParamInput, size, v));
    }
    command.Execute();
  }

  // Builds the schema first, then adds rows through a second connection. The expected rows in the
  // tests below are sums over exactly this data, so a changed or added row means recomputing them.
  void Seed() {
    Upgrade(ConnectionString());
    db::Connection c = Open(ConnectionString());
    const wchar_t* account =
        L"INSERT INTO Accounts (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, QUOTA_ID, RATIO_ID, NAME, PROFILE_NAME) "
        L"VALUES (?, ?, ?, ?, ?, ?, ?)";
    // NAME and PROFILE_NAME differ in case, so a result of "Ann" rather than "ann" shows that the
    // query took PROFILE_NAME.
    Exec(c, account, {Variant(1), Variant(1), Variant(0), Variant(0), Variant(0), Variant(L"ann"), Variant(L"Ann")});
    Exec(c, account, {Variant(2), Variant(1), Variant(0), Variant(0), Variant(0), Variant(L"bob"), Variant(L"Bob")});
    struct Login {
      int account;
      CDateTime when;
      int down, up;
    };
    // Downloads double from row to row (10, 20, 40 up to 320) and uploads are a tenth of them, so
    // a sum tells which rows went into it: 150 can only be 10+20+40+80. The 2008 row shares day
    // and hour with a 2009 one, which exposes a query that forgets to compare the year.
    const Login logins[] = {
        {1, At(2009, 3, 5, 10, 15), 10, 1}, {1, At(2009, 3, 5, 10, 45), 20, 2}, {2, At(2009, 3, 5, 14, 0), 40, 4},
        {2, At(2009, 3, 20, 9, 0), 80, 8},  {1, At(2009, 7, 1, 9, 0), 160, 16}, {2, At(2008, 3, 5, 10, 0), 320, 32},
    };
    // Each login counts 1 file down and 2 up. With three logins per account, the file sums of the
    // top-user queries come to 3 and 6.
    for (const Login& l : logins)
      Exec(c,
           L"INSERT INTO UserLogs (ACCOUNT_ID, LOGIN, KB_DOWNLOADED, KB_UPLOADED, FILES_DOWNLOADED, FILES_UPLOADED) "
           L"VALUES (?, ?, ?, ?, ?, ?)",
           {Variant(l.account), Variant::Date(l.when.date), Variant(l.down), Variant(l.up), Variant(1), Variant(2)});
    struct Transfer {
      const wchar_t* file;
      int direction;
      bool succeeded;
    };
    // Direction 0 is a download and 1 an upload. The failed rows must not count: b.bin has two
    // downloads but scores 1, and the failed upload of a.bin keeps it out of the upload list.
    const Transfer transfers[] = {{L"a.bin", 0, true},  {L"a.bin", 0, true}, {L"b.bin", 0, true},
                                  {L"b.bin", 0, false}, {L"c.bin", 1, true}, {L"a.bin", 1, false}};
    for (const Transfer& t : transfers)
      Exec(c,
           L"INSERT INTO TransferLogs (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, "
           L"KB_TRANSFER_SPEED, SUCCEEDED) VALUES (?, ?, ?, ?, ?, ?, ?)",
           {Variant(1), Variant(L"::1"), Variant(t.file), Variant(t.direction), Variant(1), Variant(1),
            Variant(t.succeeded)});
  }

  // A recordset text's column names and rows ("v,v,v"), rows sorted.
  static std::pair<std::vector<std::string>, std::vector<std::string>> Decode(const std::wstring& text) {
    CRecordsetTable t;
    std::wstring error;
    EXPECT_TRUE(t.FromText(text, error)) << platform::text::ToUtf8(error);
    std::vector<std::string> names, rows;
    for (const CRecordsetColumn& c : t.m_columns) names.push_back(platform::text::ToUtf8(c.name));
    for (const CRecordsetRow& r : t.m_rows) {
      std::string row;
      for (size_t i = 0; i < r.current.size(); ++i) {
        const Variant& v = r.current[i];
        // Numbers are cut to whole ones before printing, so a sum compares equal whether the
        // provider returned it as an integer or as a floating-point value.
        row += (i ? "," : "") + (v.IsNumeric() ? std::to_string(static_cast<long long>(v.ToDouble()))
                                               : platform::text::ToUtf8(v.ToString()));
      }
      rows.push_back(row);
    }
    // The sort compares text, not numbers, so "20,80,8" comes before "5,70,7". Expected rows must
    // be listed in that order, and the order the query itself returned is not checked.
    std::sort(rows.begin(), rows.end());
    return {names, rows};
  }
};

INSTANTIATE_TEST_SUITE_P(Dialects, ServerStatsTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SqlServer" : "Jet"; });

TEST_P(ServerStatsTest, TheElevenQueriesAnswerForTheReferenceDates) {
  Seed();
  CServerStatsMessage m;
  // The year, month and day queries have a reference date apiece. The day's noon must not act as a
  // limit, since logins at 10 and at 14 o'clock are both expected.
  m.m_dtYear = At(2009, 1, 1, 0, 0);
  m.m_dtMonth = At(2009, 3, 1, 0, 0);
  m.m_dtDay = At(2009, 3, 5, 12, 0);
  // Runs the queries and stores their texts in the message, so it has to come before the streams
  // and fields are read.
  m.PersistRecordset(ConnectionString());
  ASSERT_TRUE(m.IsValid());

  struct Case {
    CServerStatsMessage::QUERY_TYPE type;
    std::vector<std::string> names;
    std::vector<std::string> rows;
  };
  // Worked sums: 5 March gives 10+20+40=70, and Ann's downloads are 10+20+160=190. The overall
  // total of 630 and Bob's 440 include the 2008 login, because those queries ignore the reference
  // dates.
  const Case cases[] = {
      {CServerStatsMessage::QUERY_YEARDATA, {"Month", "kdsum", "kusum"}, {"3,150,15", "7,160,16"}},
      {CServerStatsMessage::QUERY_MONTHDATA, {"Day", "kdsum", "kusum"}, {"20,80,8", "5,70,7"}},
      {CServerStatsMessage::QUERY_DAYDATA, {"Hour", "kdsum", "kusum"}, {"10,30,3", "14,40,4"}},
      {CServerStatsMessage::QUERY_TOTALTRANSFERDATA, {"kdsum", "kusum"}, {"630,63"}},
      {CServerStatsMessage::QUERY_YEARCONNDATA, {"Month", "logincount"}, {"3,4", "7,1"}},
      {CServerStatsMessage::QUERY_MONTHCONNDATA, {"Day", "logincount"}, {"20,1", "5,3"}},
      {CServerStatsMessage::QUERY_DAYCONNDATA, {"Hour", "logincount"}, {"10,2", "14,1"}},
      {CServerStatsMessage::QUERY_TOP_DOWNLOAD_FILESDATA, {"FILENAME", "transfer_count"}, {"a.bin,2", "b.bin,1"}},
      {CServerStatsMessage::QUERY_TOP_UPLOAD_FILESDATA, {"FILENAME", "transfer_count"}, {"c.bin,1"}},
      {CServerStatsMessage::QUERY_TOP_DOWNLOAD_USERSDATA,
       {"PROFILE_NAME", "kdsum", "fdsum"},
       {"Ann,190,3", "Bob,440,3"}},
      {CServerStatsMessage::QUERY_TOP_UPLOAD_USERSDATA, {"PROFILE_NAME", "kusum", "fusum"}, {"Ann,19,6", "Bob,44,6"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.type));
    std::vector<uint8_t> stream;
    m.GetStatsIStream(k.type, stream);
    // An assertion that stops the test here, because an empty result would leave Decode nothing to
    // parse.
    ASSERT_FALSE(stream.empty());
    const auto [names, rows] = Decode(*m.Field(k.type));
    EXPECT_EQ(names, k.names);
    EXPECT_EQ(rows, k.rows);
  }

  // The block carries all of it, and a reader gets the same texts back.
  CServerStatsMessage back;
  for (bool ok : admin_test::FeedBlock(back, m.GetTransferString({5}))) EXPECT_TRUE(ok);
  EXPECT_TRUE(back.IsValid());
  // The texts are compared as they stand, not decoded, so the transfer must keep them character
  // for character.
  for (const Case& k : cases) EXPECT_EQ(*back.Field(k.type), *m.Field(k.type));
  EXPECT_EQ(back.m_dtDay, m.m_dtDay);
}

TEST_P(ServerStatsTest, AFailingQueryEndsTheRunWithTheEarlierTextsKept) {
  Seed();
  db::Connection c = Open(ConnectionString());
  c.Execute(L"DROP TABLE TRANSFERLOGS");  // the top-files queries (7 and 8) now fail
  CServerStatsMessage m;
  // No reference dates are set: this test asks whether texts exist, not which rows they hold.
  m.PersistRecordset(ConnectionString());
  // One failed query is enough to make the message invalid, although seven texts are present.
  EXPECT_FALSE(m.IsValid());
  for (int t = 0; t < 7; ++t) EXPECT_FALSE(m.Field(static_cast<CServerStatsMessage::QUERY_TYPE>(t))->empty()) << t;
  // The run stops at the first failure, so the queries behind it leave their texts empty as well.
  for (int t = 7; t < 11; ++t) EXPECT_TRUE(m.Field(static_cast<CServerStatsMessage::QUERY_TYPE>(t))->empty()) << t;
  // The block still carries the three date lines.
  const std::wstring block = m.GetTransferString({});
  for (const wchar_t* key :
       {L"SRVTOTALSTATS_YEARDATETIME", L"SRVTOTALSTATS_MONTHDATETIME", L"SRVTOTALSTATS_DAYDATETIME"})
    EXPECT_NE(block.find(key), std::wstring::npos);
  EXPECT_FALSE(Tracers().empty());
  EXPECT_EQ(Tracers().back(), "109:CServerStatsMessage::PersistRecordset");
}

// Jet declares a named date once in a PARAMETERS clause and can use it repeatedly. The SQL Server
// form has positional marks, so the date is bound again for every mark: three times for a day,
// twice for a month.
TEST(ServerStatsStatements, TheDialectsDifferInDateParametersAndTheSuccessFlag) {
  using Q = CServerStatsMessage;
  EXPECT_EQ(Q::GetQueryForm(Q::QUERY_DAYDATA, false).dateParameters, 1);
  EXPECT_EQ(Q::GetQueryForm(Q::QUERY_DAYDATA, true).dateParameters, 3);
  EXPECT_EQ(Q::GetQueryForm(Q::QUERY_MONTHCONNDATA, true).dateParameters, 2);
  EXPECT_EQ(Q::GetQueryForm(Q::QUERY_YEARDATA, true).statementId, 2034u);
  for (int t = 0; t < Q::QUERY_COUNT; ++t) {
    SCOPED_TRACE(t);
    const auto type = static_cast<Q::QUERY_TYPE>(t);
    const std::wstring sql = Q::GetStatement(type, true);
    // The number of marks must equal the count that the caller binds, or execution would fail for
    // want of a value or with one too many.
    EXPECT_EQ(static_cast<int>(std::count(sql.begin(), sql.end(), L'?')), Q::GetQueryForm(type, true).dateParameters);
    EXPECT_EQ(sql.find(L"TRUE"), std::wstring::npos);
    EXPECT_EQ(sql.find(L"PARAMETERS"), std::wstring::npos);
    // The Jet clause appears exactly when the statement takes a date; the totals and top lists
    // have none.
    EXPECT_EQ(Q::GetStatement(type, false).find(L"PARAMETERS") != std::wstring::npos,
              Q::GetQueryForm(type, false).dateParameters == 1);
  }
  EXPECT_NE(Q::GetStatement(Q::QUERY_TOP_DOWNLOAD_FILESDATA, true).find(L"SUCCEEDED=1"), std::wstring::npos);
  EXPECT_NE(Q::GetStatement(Q::QUERY_TOP_DOWNLOAD_FILESDATA, false).find(L"SUCCEEDED=TRUE"), std::wstring::npos);
}

TEST(ServerStatsBlock, ANewMessageSendsOnlyTheFrameAndTheDatesAndValidityNeedsThreePeriods) {
  CServerStatsMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2011, 1, 7, 4, 5, 9));
  m.m_dtYear = m.m_dtMonth = m.m_dtDay = CDateTime::FromParts(2009, 3, 5, 0, 0, 0);
  // Result texts that are empty get no line at all. In the date format, hours and minutes are
  // unpadded while seconds have two digits.
  EXPECT_EQ(m.GetTransferString({}),
            L"SRVTOTALSTATS_BEGIN\r\n" + admin_test::TimeLines(L"1/7/2011 4:5:09") +
                L"CLIENT_SENDER_ID \r\nSRVTOTALSTATS_YEARDATETIME 3/5/2009 0:0:00\r\n"
                L"SRVTOTALSTATS_MONTHDATETIME 3/5/2009 0:0:00\r\nSRVTOTALSTATS_DAYDATETIME 3/5/2009 0:0:00\r\n"
                L"SRVTOTALSTATS_END\r\n");
  std::vector<uint8_t> stream;
  // 11 is one past the last query type; such a value must leave the stream empty.
  m.GetStatsIStream(static_cast<CServerStatsMessage::QUERY_TYPE>(11), stream);
  EXPECT_TRUE(stream.empty());

  CServerStatsMessage r;
  EXPECT_TRUE(admin_test::FeedLine(r, L"SRVTOTALSTATS_MONTHDATA AQID\r\n"));
  EXPECT_TRUE(admin_test::FeedLine(r, L"SRVTOTALSTATS_DAYDATA AQID\r\n"));
  // Month and day alone do not make the message valid. Once the year text arrives it is, without
  // totals, connection counts or top lists.
  EXPECT_FALSE(r.IsValid());
  EXPECT_TRUE(admin_test::FeedLine(r, L"SRVTOTALSTATS_YEARDATA AQID\r\n"));
  EXPECT_TRUE(r.IsValid());
  r.Cleanup();
  EXPECT_FALSE(r.IsValid());
  EXPECT_TRUE(r.m_strYearData.empty());
}

}  // namespace
