// The transfer log, the user log and the logout accounting against a seeded database.
#include <gtest/gtest.h>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/accounts/tests/local_date.h"
#include "halyard/server/db_logs.h"
#include "halyard/server/ftp_server.h"

namespace halyard {
namespace {

using halyard::testing_support::LocalDate;
using platform::com::DATE;
using platform::com::Variant;

class DatabaseLogTest : public testing_support::SeededServerTest {
 protected:
  // A logged-in session user of the account.
  std::unique_ptr<CFTPUser> LogIn(const std::wstring& name) {
    // Goes through the server's own login, so the account must have been created with the password
    // "pw". The login it counts is given back by RecordUserLogout.
    auto user = std::make_unique<CFTPUser>();
    std::wstring error;
    EXPECT_TRUE(server->GetUser(name, L"pw", client, *user, error)) << platform::text::ToUtf8(error);
    return user;
  }
  // Builds what a session reports at its end. `user` may be null, for a session without a login;
  // the login time is then left at its default.
  CLogoutRecord Record(CFTPUser* user, int64_t filesUp, int64_t kbUp, int64_t filesDown, int64_t kbDown, uint32_t maxUp,
                       uint32_t maxDown) {
    CLogoutRecord r;
    r.address = client;
    r.user = user;
    r.filesUploaded = filesUp;
    r.kbUploaded = kbUp;
    r.filesDownloaded = filesDown;
    r.kbDownloaded = kbDown;
    r.maxUploadRate = maxUp;
    r.maxDownloadRate = maxDown;
    r.loginTime = user ? user->LAST_LOGIN_DATE : COleDateTimeValue{};
    r.sessionID = L"4711";
    return r;
  }
  // Expects at least one row and stays on the first. A query that may find nothing has to count
  // instead, since an aggregate always answers a row.
  platform::db::Recordset Row(const std::wstring& sql) {
    // The log rows are written in batches: what was queued is read once written.
    server->FlushLogRows();
    platform::db::Recordset rs = db.Connection().Execute(sql);
    EXPECT_FALSE(rs.IsEOF()) << platform::text::ToUtf8(sql);
    return rs;
  }
  // The query must name its figure N, whether it is a count, a sum or a plain column.
  int64_t Count(const std::wstring& sql) { return Row(sql).GetValue(L"N").ToInt64(); }
};

TEST_F(DatabaseLogTest, LogoutAddsTheSessionFiguresToWhatIsStoredNow) {
  const int id = Account(L"adder", L"pw",
                         L"FILES_UPLOADED=10;KB_UPLOADED=100;FILES_DOWNLOADED=3;KB_DOWNLOADED=30;"
                         L"HIGHEST_UPLOAD_RATE=50;HIGHEST_DOWNLOAD_RATE=60;USE_EXPIRE_DATE=1;"
                         L"EXPIRE_DATE='2030-01-01 00:00:00'");
  const std::wstring where = L" FROM ACCOUNTS WHERE ID = " + std::to_wstring(id);
  // The login comes before the administrator's change, so this user object holds figures and an
  // expiry date that are out of date at logout.
  auto user = LogIn(L"adder");
  // Meanwhile the administrator extends the account and resets its download total.
  db.Exec(
      L"UPDATE ACCOUNTS SET EXPIRE_DATE = '2031-06-30 12:00:00', KB_DOWNLOADED = 0, FILES_DOWNLOADED = 0 "
      L"WHERE ID = " +
      std::to_wstring(id));
  // Uploads add to the stored 10 and 100: 10 + 2 = 12 files and 100 + 5 = 105 KB. Downloads start
  // from the reset zeros, giving 1 and 7 rather than 4 and 37. Rates are compared, not added: 50
  // stays over 40, and 90 replaces 60.
  server->RecordUserLogout(Record(user.get(), 2, 5, 1, 7, 40, 90));

  platform::db::Recordset rs = Row(L"SELECT *" + where);
  EXPECT_EQ(rs.GetValue(L"FILES_UPLOADED").ToInt64(), 12);
  EXPECT_EQ(rs.GetValue(L"KB_UPLOADED").ToInt64(), 105);
  EXPECT_EQ(rs.GetValue(L"FILES_DOWNLOADED").ToInt64(), 1);
  EXPECT_EQ(rs.GetValue(L"KB_DOWNLOADED").ToInt64(), 7);
  EXPECT_EQ(rs.GetValue(L"HIGHEST_UPLOAD_RATE").ToInt64(), 50);  // the stored rate was higher
  EXPECT_EQ(rs.GetValue(L"HIGHEST_DOWNLOAD_RATE").ToInt64(), 90);
  // The logout must not write back the expiry date the session loaded at its login.
  EXPECT_DOUBLE_EQ(rs.GetValue(L"EXPIRE_DATE").ToDate(), LocalDate(2031, 6, 30, 12));
  // Dates count in days, so 1.0 / 86400 allows a difference of one second.
  EXPECT_NEAR(rs.GetValue(L"LAST_LOGIN_DATE").ToDate(), user->LAST_LOGIN_DATE.date, 1.0 / 86400);
  EXPECT_EQ(rs.GetValue(L"LAST_LOGIN_IP").ToString(), L"127.0.0.1");

  // A second session of the account adds its own figures; the highest rates keep the larger.
  auto second = LogIn(L"adder");
  // Adds to the result of the first logout: 12 + 1 = 13 files up and 7 + 1 = 8 KB down. The upload
  // rate rises from 50 to 70, while 90 stays over 10 for downloads.
  server->RecordUserLogout(Record(second.get(), 1, 1, 1, 1, 70, 10));
  rs = Row(L"SELECT *" + where);
  EXPECT_EQ(rs.GetValue(L"FILES_UPLOADED").ToInt64(), 13);
  EXPECT_EQ(rs.GetValue(L"KB_DOWNLOADED").ToInt64(), 8);
  EXPECT_EQ(rs.GetValue(L"HIGHEST_UPLOAD_RATE").ToInt64(), 70);
  EXPECT_EQ(rs.GetValue(L"HIGHEST_DOWNLOAD_RATE").ToInt64(), 90);

  // The cached account the next login starts from carries the totals too.
  auto third = LogIn(L"adder");
  EXPECT_EQ(third->FILES_UPLOADED, 13);
  // All figures are zero; the logout is made to give back the third login before the count is
  // checked.
  server->RecordUserLogout(Record(third.get(), 0, 0, 0, 0, 0, 0));
  // Logouts gave back their logins.
  ASSERT_NE(server->GetLoginManager(), nullptr);
  // Three logins and three logouts of this account from the same address leave nothing counted.
  EXPECT_EQ(server->GetLoginManager()->GetLoginCount(Variant(id), L"127.0.0.1"), 0);
}

TEST_F(DatabaseLogTest, UserLogRowsAndWhenThereIsNone) {
  const int id = Account(L"logged", L"pw");
  auto user = LogIn(L"logged");
  // Six different figures, so that a value written to the wrong column shows up below.
  server->RecordUserLogout(Record(user.get(), 2, 20, 3, 30, 11, 22));
  platform::db::Recordset rs = Row(L"SELECT * FROM USERLOGS WHERE ACCOUNT_ID = " + std::to_wstring(id));
  EXPECT_EQ(rs.GetValue(L"IP_ADDRESS").ToString(), L"127.0.0.1");
  EXPECT_EQ(rs.GetValue(L"FILES_UPLOADED").ToInt64(), 2);
  EXPECT_EQ(rs.GetValue(L"KB_UPLOADED").ToInt64(), 20);
  EXPECT_EQ(rs.GetValue(L"FILES_DOWNLOADED").ToInt64(), 3);
  EXPECT_EQ(rs.GetValue(L"KB_DOWNLOADED").ToInt64(), 30);
  EXPECT_EQ(rs.GetValue(L"MAX_UPLOAD_RATE").ToInt64(), 11);
  EXPECT_EQ(rs.GetValue(L"MAX_DOWNLOAD_RATE").ToInt64(), 22);
  EXPECT_EQ(rs.GetValue(L"SESSION_ID").ToString(), L"4711");
  EXPECT_NEAR(rs.GetValue(L"LOGIN").ToDate(), user->LAST_LOGIN_DATE.date, 1.0 / 86400);
  // The logout time is not part of the record passed in, so only its order after the login can be
  // checked.
  EXPECT_GE(rs.GetValue(L"LOGOUT").ToDate(), rs.GetValue(L"LOGIN").ToDate());

  // With the login log off the totals still change, and no row is written.
  server->TRACK_CLIENT_LOGIN = false;
  auto quiet = LogIn(L"logged");
  server->RecordUserLogout(Record(quiet.get(), 1, 0, 0, 0, 0, 0));
  // Still the one row of the first session.
  EXPECT_EQ(Count(L"SELECT COUNT(*) AS N FROM USERLOGS WHERE ACCOUNT_ID = " + std::to_wstring(id)), 1);
  // The account's total moved on without a log row: 2 + 1 = 3.
  EXPECT_EQ(Count(L"SELECT FILES_UPLOADED AS N FROM ACCOUNTS WHERE ID = " + std::to_wstring(id)), 3);
  server->TRACK_CLIENT_LOGIN = true;

  // An account deleted during the session leaves no row.
  const int gone = Account(L"gone", L"pw");
  // The login has to precede the deletion; the logout then finds a user object whose account row
  // is gone.
  auto late = LogIn(L"gone");
  db.Exec(L"DELETE FROM ACCOUNTS WHERE ID = " + std::to_wstring(gone));
  server->RecordUserLogout(Record(late.get(), 1, 1, 1, 1, 1, 1));
  EXPECT_EQ(Count(L"SELECT COUNT(*) AS N FROM USERLOGS WHERE ACCOUNT_ID = " + std::to_wstring(gone)), 0);

  // A session that never logged in writes nothing.
  const int64_t rows = Count(L"SELECT COUNT(*) AS N FROM USERLOGS");
  // Never went through GetUser, so it stands for a client that left before logging in; the null
  // user after it is the other form of that case.
  CFTPUser nobody;
  server->RecordUserLogout(Record(&nobody, 5, 5, 5, 5, 5, 5));
  server->RecordUserLogout(Record(nullptr, 5, 5, 5, 5, 5, 5));
  EXPECT_EQ(Count(L"SELECT COUNT(*) AS N FROM USERLOGS"), rows);
  // The 3 belong to the first account, and the deleted one no longer counts. Any of the 5s added
  // to some account would change the sum.
  EXPECT_EQ(Count(L"SELECT SUM(FILES_UPLOADED) AS N FROM ACCOUNTS"), 3);
}

TEST_F(DatabaseLogTest, TransferLogRowKeepsEveryValue) {
  struct Case {
    const wchar_t* file;
    int direction;
    bool succeeded;
  };
  // The names hold quotes, a semicolon with a statement behind it, and letters outside ASCII; each
  // must come back as plain text, unchanged. Both directions and both outcomes occur.
  const Case cases[] = {
      {L"/pub/o'brien's notes.txt", 0, true},
      {L"/in/upload; DROP TABLE TRANSFERLOGS;--", 1, false},
      {L"/in/\u00e9t\u00e9.bin", 1, true},
  };
  for (const Case& c : cases) {
    CTransferRecord r;
    r.accountID = Variant(77);
    r.fileName = c.file;
    r.clientAddress = L"127.0.0.1";
    // Larger than a 32-bit integer can hold, so a narrowed value would not survive the round trip.
    // A double represents it exactly, which allows the comparison below.
    r.kbTransferred = 5000000000LL;
    r.kbPerSecond = 321;
    r.direction = Variant(c.direction);
    r.succeeded = c.succeeded;
    r.startTime = {LocalDate(2026, 12, 16, 9, 0, 0), true};
    r.endTime = {LocalDate(2026, 12, 16, 9, 0, 42), true};
    r.sessionID = L"123";
    server->LogFileTransfer(r);
  }
  // Ordered by ID so that the rows come back in the order they were logged and can be matched with
  // the cases one by one.
  platform::db::Recordset rs = Row(L"SELECT * FROM TRANSFERLOGS WHERE ACCOUNT_ID = 77 ORDER BY ID");
  for (const Case& c : cases) {
    ASSERT_FALSE(rs.IsEOF());
    EXPECT_EQ(rs.GetValue(L"FILENAME").ToString(), c.file);
    EXPECT_EQ(rs.GetValue(L"IP_ADDRESS").ToString(), L"127.0.0.1");
    EXPECT_DOUBLE_EQ(rs.GetValue(L"KB_TRANSFERRED").ToDouble(), 5000000000.0);
    EXPECT_EQ(rs.GetValue(L"KB_TRANSFER_SPEED").ToInt32(), 321);
    EXPECT_EQ(rs.GetValue(L"DIRECTION").ToInt32(), c.direction);
    EXPECT_EQ(rs.GetValue(L"SUCCEEDED").ToBool(), c.succeeded);
    EXPECT_DOUBLE_EQ(rs.GetValue(L"START_TIME").ToDate(), LocalDate(2026, 12, 16, 9, 0, 0));
    EXPECT_DOUBLE_EQ(rs.GetValue(L"END_TIME").ToDate(), LocalDate(2026, 12, 16, 9, 0, 42));
    EXPECT_EQ(rs.GetValue(L"SESSION_ID").ToString(), L"123");
    rs.MoveNext();
  }
  // No row beyond those of the cases: each transfer was logged once.
  EXPECT_TRUE(rs.IsEOF());
}

TEST_F(DatabaseLogTest, OperatingSystemUsersKeepARowEach) {
  const int id = Account(L"template", L"pw", L"ACCOUNT_TYPE=2");
  db.Exec(
      L"INSERT INTO OSUSERS (ACCOUNT_ID, USERNAME, FILES_UPLOADED, KB_UPLOADED, MAX_UPLOAD_RATE, LOGIN_COUNT) "
      L"VALUES (" +
      std::to_wstring(id) + L", 'four', 10, 100, 9, 4)");
  db.Exec(L"INSERT INTO OSUSERS (ACCOUNT_ID, USERNAME, LOGIN_COUNT) VALUES (" + std::to_wstring(id) +
          L", 'unset', NULL)");
  struct Case {
    const wchar_t* name;
    int64_t loginCount, filesUploaded, kbUploaded, maxUpload;
  };
  // Every case saves the same session of 1 file, 2 KB and rate 3. For "four" that makes 4 + 1 = 5
  // logins, 10 + 1 = 11 files and 100 + 2 = 102 KB, while the stored rate 9 stays over 3. For
  // "unset" the NULL count is taken as 1 and becomes 2, and its unset figures count as zero.
  const Case cases[] = {
      {L"four", 5, 11, 102, 9},  // stored figures plus the session's
      {L"unset", 2, 1, 2, 3},    // a NULL count counts as one
      {L"fresh", 1, 1, 2, 3},    // first logout: a new row
  };
  CAccountDeltas d;
  d.filesUploaded = 1;
  d.kbUploaded = 2;
  d.maxUploadRate = 3;
  for (const Case& c : cases) {
    CFTPUser u;
    ASSERT_TRUE(u.LoadDatabaseUser(db.Connection(), Variant(id), nullptr));
    // Set after loading: the ID remains the template's, while the name decides which OSUSERS row
    // the save updates or creates.
    u.SetAccountName(c.name);
    u.LAST_LOGIN_IP = L"127.0.0.9";
    // Called directly, without a login or logout through the server, so no login count or user log
    // is involved.
    u.SaveDatabaseUser(db.Connection(), d);
  }
  for (const Case& c : cases) {
    platform::db::Recordset rs =
        Row(L"SELECT * FROM OSUSERS WHERE ACCOUNT_ID = " + std::to_wstring(id) + L" AND USERNAME = '" + c.name + L"'");
    EXPECT_EQ(rs.GetValue(L"LOGIN_COUNT").ToInt64(), c.loginCount) << platform::text::ToUtf8(c.name);
    EXPECT_EQ(rs.GetValue(L"FILES_UPLOADED").ToInt64(), c.filesUploaded);
    EXPECT_EQ(rs.GetValue(L"KB_UPLOADED").ToInt64(), c.kbUploaded);
    EXPECT_EQ(rs.GetValue(L"MAX_UPLOAD_RATE").ToInt64(), c.maxUpload);
    EXPECT_EQ(rs.GetValue(L"LAST_LOGIN_IP").ToString(), L"127.0.0.9");
    EXPECT_FALSE(rs.GetValue(L"LAST_LOGIN_DATE").IsNullOrEmpty());
  }
  // The template's own row is not touched.
  EXPECT_EQ(Count(L"SELECT FILES_UPLOADED AS N FROM ACCOUNTS WHERE ID = " + std::to_wstring(id)), 0);
}

TEST_F(DatabaseLogTest, DatabaseTypeHintChoosesTheDialect) {
  struct Case {
    int32_t hint;
    bool sqlServer;
  };
  // The test database is an embedded (Jet) one: detection finds Jet.
  const Case cases[] = {{2, true}, {1, false}, {2, true}, {0, false}};
  for (const Case& c : cases) {
    server->SetDatabaseTypeHint(c.hint);
    EXPECT_EQ(server->IsSQLServer(), c.sqlServer) << c.hint;
  }
}

}  // namespace
}  // namespace halyard
