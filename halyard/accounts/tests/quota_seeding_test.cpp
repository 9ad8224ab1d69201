// The running totals seeded from the transfer log of a seeded database, the booking of finished
// transfers, and the quota and limit decisions that read them.
#include <gtest/gtest.h>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/quota_cache.h"
#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/accounts/tests/local_date.h"
#include "halyard/ftp/command_texts.h"

namespace halyard {
namespace {

using platform::com::DATE;
using platform::com::Variant;
namespace db = platform::db;
using halyard::testing_support::LocalDate;

// The moment FakeClock hands to the cache. It is shared by the tests of this program and keeps its
// value from one to the next, so a test that installs FakeClock sets its own moment first.
DATE g_now = 0;
DATE FakeClock() { return g_now; }

class QuotaSeedingTest : public testing_support::SeededServerTest {
 protected:
  // Adds one row to the transfer log. Direction 0 is a download and 1 an upload, and kb may carry
  // a fraction, as the log column does.
  void Log(int account, int direction, DATE end, double kb, bool succeeded = true) {
    db::Command cmd;
    cmd.SetActiveConnection(db.Connection());
    cmd.SetCommandText(
        L"INSERT INTO TRANSFERLOGS (ACCOUNT_ID, IP_ADDRESS, FILENAME, DIRECTION, KB_TRANSFERRED, KB_TRANSFER_SPEED, "
        L"SUCCEEDED, START_TIME, END_TIME) VALUES (?, '127.0.0.1', 'f.bin', ?, ?, 10, ?, ?, ?)");
    // The SQL marks its parameters with bare question marks, so they bind by position and the
    // names given here play no part. The calls must keep the order of the marks: account,
    // direction, kilobytes, success, start, end.
    cmd.AppendParameter(db::Command::CreateParameter(L"a", db::adInteger, db::adParamInput, 4, Variant(account)));
    cmd.AppendParameter(db::Command::CreateParameter(L"d", db::adInteger, db::adParamInput, 4, Variant(direction)));
    cmd.AppendParameter(db::Command::CreateParameter(L"k", db::adDouble, db::adParamInput, 8, Variant(kb)));
    cmd.AppendParameter(db::Command::CreateParameter(L"s", db::adBoolean, db::adParamInput, 1, Variant(succeeded)));
    // Start and end get the same moment, so a logged transfer can't straddle the edge of a day,
    // week or month.
    cmd.AppendParameter(db::Command::CreateParameter(L"b", db::adDate, db::adParamInput, 0, Variant::Date(end)));
    cmd.AppendParameter(db::Command::CreateParameter(L"e", db::adDate, db::adParamInput, 0, Variant::Date(end)));
    cmd.Execute();
  }
};

// Checks the edges of the three windows to the second, using rows placed on either side of each
// edge.
TEST_F(QuotaSeedingTest, FirstUseSeedsEachPeriodFromItsFirstSecond) {
  const int a = 41, other = 42;
  g_now = LocalDate(2026, 12, 16, 10);  // Wednesday; the week began on Sunday the 13th
  struct Row {
    DATE end;
    double kb;
    bool succeeded;
    int direction;
    int account;
  };
  // The download sizes are powers of two, so a total tells exactly which rows went into it: 7 can
  // only be 1 + 2 + 4. A row counted wrongly or left out changes the sum in a way that names it.
  const Row rows[] = {
      {LocalDate(2026, 12, 16, 0, 0, 0), 1, true, 0, a},      // the day's first second: day, week, month
      {LocalDate(2026, 12, 15, 23, 59, 59), 2, true, 0, a},   // yesterday: week, month
      {LocalDate(2026, 12, 13, 0, 0, 0), 4, true, 0, a},      // Sunday's first second: week, month
      {LocalDate(2026, 12, 12, 23, 59, 59), 8, true, 0, a},   // Saturday before: month only
      {LocalDate(2026, 12, 1, 0, 0, 0), 16, true, 0, a},      // the month's first second
      {LocalDate(2026, 11, 30, 23, 59, 59), 32, true, 0, a},  // last month
      {LocalDate(2027, 1, 1, 0, 0, 0), 64, true, 0, a},       // next month's first second
      {LocalDate(2026, 12, 16, 9), 128, false, 0, a},         // failed: never counted
      {LocalDate(2026, 12, 16, 9), 256, true, 0, other},      // another account
      {LocalDate(2026, 12, 16, 9, 30), 7.9, true, 1, a},      // an upload today
  };
  // The rows are in the table before the cache is asked for anything and no transfer is booked in
  // this test, so the totals can come only from the log.
  for (const Row& r : rows) Log(r.account, r.direction, r.end, r.kb, r.succeeded);

  CQuotaCache cache;
  cache.SetClockForTesting(FakeClock);
  const Variant id(a);
  struct Expect {
    int32_t period;
    int64_t files, kb;
  };
  // The month holds five files and 31 KB. The 32 of 30 November and the 64 of 1 January fall just
  // outside it, one second before its start and on the first second after its end.
  const Expect downloads[] = {{kQuotaDay, 1, 1}, {kQuotaWeek, 3, 1 + 2 + 4}, {kQuotaMonth, 5, 1 + 2 + 4 + 8 + 16}};
  for (const Expect& e : downloads) {
    EXPECT_EQ(cache.GetDownloadedFiles(id, e.period), e.files) << e.period;
    EXPECT_EQ(cache.GetDownloadedKB(id, e.period), e.kb) << e.period;
    // The one upload was made today, so it lies in all three periods. Its 7.9 KB count as 7,
    // because the fraction is dropped and not rounded.
    EXPECT_EQ(cache.GetUploadedFiles(id, e.period), 1) << e.period;
    EXPECT_EQ(cache.GetUploadedKB(id, e.period), 7) << e.period;
  }
  EXPECT_EQ(cache.GetDownloadedKB(Variant(other), kQuotaDay), 256);
  // A period number that is none of the three answers 0 instead of failing.
  EXPECT_EQ(cache.GetDownloadedKB(id, 3), 0);

  // The server's own routines read the real clock: rows of now are in every window.
  Log(43, 0, platform::com::NowLocal(), 5);
  // The flag picks downloads when true and uploads when false. Only a download was logged for
  // account 43, so the monthly upload total stays 0.
  EXPECT_EQ(server->CalculateDailyFiles(Variant(43), true), 1);
  EXPECT_EQ(server->CalculateWeeklyKB(Variant(43), true), 5);
  EXPECT_EQ(server->CalculateMonthlyKB(Variant(43), false), 0);
}

// Passes the reference moment in directly, so neither the fake clock nor a cache takes part. The
// two uploads lie one second apart, on either side of the month's end.
TEST_F(QuotaSeedingTest, LeapFebruaryWindowEndsWithItsTwentyNinthDay) {
  Log(51, 1, LocalDate(2028, 2, 29, 23, 59, 59), 3);
  Log(51, 1, LocalDate(2028, 3, 1, 0, 0, 0), 5);
  // The second flag asks for kilobytes, not files: each month holds a single file, so a file count
  // would be 1 both times. Asking from 10 February gives the 3 KB of the 29th and leaves out the 5
  // KB of 1 March.
  EXPECT_EQ(server->CalculateTransferTotal(Variant(51), false, kQuotaMonth, true, LocalDate(2028, 2, 10)), 3);
  EXPECT_EQ(server->CalculateTransferTotal(Variant(51), false, kQuotaMonth, true, LocalDate(2028, 3, 1)), 5);
}

// Runs BookTransfer over the outcomes of a transfer, then compares the totals of three accounts
// that differ only in whether something reads their totals.
TEST_F(QuotaSeedingTest, FinishedTransfersAreBookedOnlyWhenTheyCount) {
  g_now = LocalDate(2026, 12, 16, 10);
  CQuotaCache cache;
  cache.SetClockForTesting(FakeClock);
  const int quotaOn = Account(L"quotaon", L"pw");
  const int quotaOff = Account(L"quotaoff", L"pw");
  const int limited = Account(L"limited", L"pw");
  // Account() creates each quota row switched off, so only this account is switched on. This
  // update and the limit below must come before the users are loaded, as the loaded objects are
  // what BookTransfer is given.
  db.Exec(L"UPDATE QUOTAS SET ENABLE_QUOTA = 1 WHERE ID = (SELECT QUOTA_ID FROM ACCOUNTS WHERE ID = " +
          std::to_wstring(quotaOn) + L")");
  db.Exec(L"INSERT INTO ACCOUNTLIMITS (ACCOUNT_ID, TYPE, DIRECTION, UNITS, LIMIT, ENABLED) VALUES (" +
          std::to_wstring(limited) + L", 3, 0, 0, 10, TRUE)");
  // Uses EXPECT_TRUE because the ASSERT macros return without a value and so can't stand in a
  // lambda that returns a user.
  auto load = [&](int id) {
    CFTPUser u;
    EXPECT_TRUE(u.LoadDatabaseUser(db.Connection(), Variant(id), nullptr));
    return u;
  };
  const CFTPUser on = load(quotaOn), off = load(quotaOff), lim = load(limited);
  // Stops here if the quota switch did not reach the loaded user, since the table below would then
  // fail for a reason that has nothing to do with booking.
  ASSERT_TRUE(on.ENABLE_QUOTA);

  struct Case {
    const CFTPUser* user;
    bool upload;
    int64_t bytes;
    int32_t reply;
    bool freeFile;
    bool booked;
    int64_t kb;
  };
  // A transfer is booked when it ended with reply 226, is not a free file, and belongs to a user
  // with a quota or a period limit. Bytes are divided by 1024 and rounded down: 3000 gives 2, and
  // 1023 gives 0 but still counts as a file.
  const Case cases[] = {
      {&on, false, 3000, 226, false, true, 2},                                              // kilobytes rounded down
      {&on, false, 1023, 226, false, true, 0},                                              // a file, no whole kilobyte
      {&on, true, 5120, 226, false, true, 5},    {&on, false, 9000, 426, false, false, 0},  // aborted
      {&on, true, 9000, 451, false, false, 0},                                              // failed upload
      {&on, false, 9000, 226, true, false, 0},                                              // free file
      {&off, false, 9000, 226, false, false, 0},  // quota off, no period limit
      {&lim, false, 2048, 226, false, true, 2},   // quota off, but a day limit reads the totals
  };
  // The expected totals, summed up from the booked cases. They end with two downloads of 2 KB and
  // one upload of 5 KB for the first user, nothing for the second, and one download of 2 KB for
  // the third.
  int64_t files[3][2] = {}, kb[3][2] = {};  // [user][0 down 1 up]
  // Matches users by address, so the cases must point at these three objects and not at copies.
  auto index = [&](const CFTPUser* u) { return u == &on ? 0 : u == &off ? 1 : 2; };
  for (const Case& c : cases) {
    EXPECT_EQ(cache.BookTransfer(*c.user, c.upload, c.bytes, c.reply, c.freeFile), c.booked)
        << c.bytes << " " << c.reply;
    if (c.booked) {
      files[index(c.user)][c.upload ? 1 : 0] += 1;
      kb[index(c.user)][c.upload ? 1 : 0] += c.kb;
    }
  }
  const CFTPUser* users[3] = {&on, &off, &lim};
  for (int u = 0; u < 3; ++u) {
    // The clock stands still, so each booking falls in the current day, week and month alike and
    // the three periods must agree.
    for (int32_t p = 0; p < 3; ++p) {
      const Variant id = users[u]->GetAccountID();
      EXPECT_EQ(cache.GetDownloadedFiles(id, p), files[u][0]) << u << " " << p;
      EXPECT_EQ(cache.GetDownloadedKB(id, p), kb[u][0]) << u << " " << p;
      EXPECT_EQ(cache.GetUploadedFiles(id, p), files[u][1]) << u << " " << p;
      EXPECT_EQ(cache.GetUploadedKB(id, p), kb[u][1]) << u << " " << p;
    }
  }
}

// Carries totals from the log through the cache into the two decision functions, with limits set
// just at and just beyond what has been used.
TEST_F(QuotaSeedingTest, QuotaAndLimitDecisionsReadTheSeededTotals) {
  g_now = LocalDate(2026, 12, 16, 10);
  const int a = 61;
  // Seen from Wednesday the 16th, the rows add up to 100 KB for the day, 400 for the week and 1000
  // for the month, in one, two and three files.
  Log(a, 0, LocalDate(2026, 12, 16, 8), 100);  // today
  Log(a, 0, LocalDate(2026, 12, 14, 8), 300);  // this week
  Log(a, 0, LocalDate(2026, 12, 2, 8), 600);   // this month
  CQuotaCache cache;
  cache.SetClockForTesting(FakeClock);
  CQuotaFigures f;
  f.enableQuota = true;
  const Variant id(a);
  // The decision functions get figures, not the cache, so the totals are copied into the slot of
  // their period first.
  for (int32_t p = 0; p < 3; ++p) {
    f.periodFilesDownloaded[p] = cache.GetDownloadedFiles(id, p);
    f.periodKBDownloaded[p] = cache.GetDownloadedKB(id, p);
  }
  struct Case {
    int32_t quotaType;  // 3 day files down, 5 day KB down, 9 week KB down, 13 month KB down
    int32_t maximum;
    uint32_t kb;
    bool refused;
  };
  // Reaching the maximum exactly is allowed and passing it is not: 100 KB used today plus 50 makes
  // 150 and passes, plus 51 makes 151 and is refused. For files, one download today already fills
  // a maximum of 1, while a maximum of 2 leaves room for the next.
  const Case cases[] = {
      {3, 1, 0, true},    {3, 2, 0, false},  {5, 150, 50, false},  {5, 150, 51, true},
      {9, 400, 0, false}, {9, 400, 1, true}, {13, 1000, 0, false}, {13, 1000, 1, true},
  };
  for (const Case& c : cases) {
    f.quotaType = c.quotaType;
    f.maxQuota = c.maximum;
    // A new string for each case, since the reply must hold text exactly when the transfer is
    // refused.
    std::wstring reply;
    EXPECT_EQ(QuotaExceeded(f, 1, c.kb, reply), c.refused) << c.quotaType << " " << c.maximum << " " << c.kb;
    EXPECT_EQ(!reply.empty(), c.refused);
  }
  // A week file limit of two with two files this week refuses the next one.
  CTransferLimit week;
  week.Set(4, 0, 0, 2);
  std::wstring reply;
  EXPECT_TRUE(LimitExceeded(f, week, 0, reply));
  // With a limit of three, the two files of this week leave room for one more.
  week.Set(4, 0, 0, 3);
  reply.clear();
  EXPECT_FALSE(LimitExceeded(f, week, 0, reply));
}

}  // namespace
}  // namespace halyard
