#include <gtest/gtest.h>

#include <ctime>

#include "halyard/accounts/quota_cache.h"
#include "halyard/accounts/tests/local_date.h"

using namespace halyard;
namespace com = platform::com;
using halyard::testing_support::LocalDate;

namespace {

platform::com::DATE g_now = 0;
platform::com::DATE FakeClock() { return g_now; }

TEST(QuotaCache, AccountIdsBeyondThirtyTwoBitsKeepTheirOwnTotals) {
  // Account ids are 64-bit numbers: two large ids must not share one record, and the same
  // number read as 32 or 64 bits is the same account.
  CQuotaCache cache;
  const com::Variant big = com::Variant::I8(5000000000), bigger = com::Variant::I8(6000000000);
  cache.AddDownloadedKB(big, 300);
  cache.AddDownloadedKB(bigger, 7);
  EXPECT_EQ(cache.GetDownloadedKB(big, 0), 300);
  EXPECT_EQ(cache.GetDownloadedKB(bigger, 0), 7);
  cache.AddUploadedFile(com::Variant::I4(9));
  EXPECT_EQ(cache.GetUploadedFiles(com::Variant::I8(9), 0), 1);
}

TEST(QuotaCache, TotalsPerAccountAndPeriodRollOver) {
  CQuotaCache cache;
  cache.SetClockForTesting(FakeClock);
  const com::Variant a = com::Variant::I4(7), b = com::Variant(std::wstring(L"7"));
  g_now = LocalDate(2026, 12, 16, 10);  // a Wednesday
  cache.AddDownloadedFile(a);
  cache.AddDownloadedKB(a, 300);
  cache.AddUploadedFile(a);
  cache.AddUploadedKB(a, 5);
  for (int p = 0; p < 3; ++p) {
    EXPECT_EQ(cache.GetDownloadedFiles(a, p), 1);
    EXPECT_EQ(cache.GetDownloadedKB(a, p), 300);
    EXPECT_EQ(cache.GetUploadedFiles(a, p), 1);
    EXPECT_EQ(cache.GetUploadedKB(a, p), 5);
    EXPECT_EQ(cache.GetDownloadedFiles(b, p), 0);  // a text key is another account
  }
  EXPECT_EQ(cache.GetDownloadedKB(a, 3), 0);
  EXPECT_EQ(cache.GetDownloadedKB(a, -1), 0);

  g_now = LocalDate(2026, 12, 19, 23);  // Saturday of the same week: the day starts again
  cache.AddDownloadedFile(a);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 0), 1);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 1), 2);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 2), 2);

  g_now = LocalDate(2026, 12, 20, 9);  // Sunday: a new week in the same month
  EXPECT_EQ(cache.GetDownloadedFiles(a, 0), 0);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 1), 0);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 2), 2);
  EXPECT_EQ(cache.GetDownloadedKB(a, 2), 300);

  g_now = LocalDate(2027, 1, 1, 0);
  EXPECT_EQ(cache.GetDownloadedKB(a, 2), 0);
  EXPECT_EQ(cache.GetUploadedKB(a, 2), 0);
}

}  // namespace

namespace {

TEST(QuotaCache, PeriodsRunFromTheirFirstSecondToTheNextPeriod) {
  CQuotaCache cache;
  cache.SetClockForTesting(FakeClock);
  const com::Variant a = com::Variant::I4(11);
  g_now = LocalDate(2026, 12, 13, 0, 0, 0);  // Sunday, the week's first second
  cache.AddUploadedFile(a);
  struct Step {
    com::DATE now;
    int64_t day, week, month;
  };
  const Step steps[] = {
      {LocalDate(2026, 12, 13, 0, 0, 30), 1, 1, 1},    // same moment of the week: nothing rolls
      {LocalDate(2026, 12, 19, 23, 59, 59), 0, 1, 1},  // Saturday: a new day in the same week
      {LocalDate(2026, 12, 20, 0, 0, 0), 0, 0, 1},     // next Sunday: a new week
      {LocalDate(2027, 1, 1, 0, 0, 0), 0, 0, 0},       // a new month
  };
  for (const Step& s : steps) {
    g_now = s.now;
    EXPECT_EQ(cache.GetUploadedFiles(a, 0), s.day);
    EXPECT_EQ(cache.GetUploadedFiles(a, 1), s.week);
    EXPECT_EQ(cache.GetUploadedFiles(a, 2), s.month);
  }
  // The same date a year later is another day.
  g_now = LocalDate(2027, 1, 5, 9);
  cache.AddUploadedFile(a);
  g_now = LocalDate(2028, 1, 5, 9);
  EXPECT_EQ(cache.GetUploadedFiles(a, 0), 0);
}

TEST(QuotaCache, WindowsOfThePeriods) {
  struct Case {
    int32_t period;
    com::DATE now, start, end;
  };
  const Case cases[] = {
      {0, LocalDate(2026, 12, 16, 10), LocalDate(2026, 12, 16, 0), LocalDate(2026, 12, 17, 0)},
      {1, LocalDate(2026, 12, 16, 10), LocalDate(2026, 12, 13, 0), LocalDate(2026, 12, 20, 0)},
      {1, LocalDate(2026, 12, 13, 0), LocalDate(2026, 12, 13, 0), LocalDate(2026, 12, 20, 0)},
      {1, LocalDate(2027, 1, 2, 23), LocalDate(2026, 12, 27, 0), LocalDate(2027, 1, 3, 0)},
      {2, LocalDate(2026, 12, 31, 23), LocalDate(2026, 12, 1, 0), LocalDate(2027, 1, 1, 0)},
      {2, LocalDate(2028, 2, 29, 12), LocalDate(2028, 2, 1, 0), LocalDate(2028, 3, 1, 0)},
  };
  for (const Case& c : cases) {
    com::DATE start = 0, end = 0;
    ASSERT_TRUE(GetQuotaWindow(c.period, c.now, start, end));
    EXPECT_DOUBLE_EQ(start, c.start) << c.period;
    EXPECT_DOUBLE_EQ(end, c.end) << c.period;
  }
  com::DATE start, end;
  EXPECT_FALSE(GetQuotaWindow(3, LocalDate(2026, 12, 16, 10), start, end));
  // An invalid stamp never matches.
  EXPECT_FALSE(CQuotaCache::IsSameWeek({LocalDate(2026, 12, 16, 10), true}, {LocalDate(2026, 12, 16, 10), false}));
  EXPECT_FALSE(CQuotaCache::IsSameMonth({LocalDate(2026, 12, 16, 10), true}, {0, false}));
}

TEST(QuotaCache, ProcessCacheOutlivesItsReleaseForAUserThatHoldsIt) {
  std::shared_ptr<CQuotaCache> held = GetQuotaCache();
  ASSERT_TRUE(held);
  EXPECT_EQ(GetQuotaCache(), held);
  ReleaseQuotaCache();
  // The holder still reads its cache; the next use is served by a fresh one.
  EXPECT_EQ(held->GetUploadedFiles(com::Variant::I4(1), 5), 0);
  std::shared_ptr<CQuotaCache> fresh = GetQuotaCache();
  EXPECT_NE(fresh, held);
  ReleaseQuotaCache();
}

}  // namespace

namespace {

// A seed that cannot be read is not taken for 0: the account's figures read kQuotaUnreadable
// until a later use seeds them from a readable log.
TEST(QuotaCache, UnreadableSeedIsNoZeroAndIsSeededAgain) {
  bool readable = false;
  int seeds = 0;
  CQuotaCache cache([&](const com::Variant&, bool, int32_t, bool, com::DATE) -> int64_t {
    ++seeds;
    return readable ? 4 : kQuotaUnreadable;
  });
  const com::Variant id = com::Variant::I4(3);
  EXPECT_EQ(cache.GetUploadedKB(id, kQuotaDay), kQuotaUnreadable);
  EXPECT_EQ(cache.GetDownloadedFiles(id, kQuotaMonth), kQuotaUnreadable);
  readable = true;
  EXPECT_EQ(cache.GetUploadedKB(id, kQuotaDay), 4);
  const int seeded = seeds;
  cache.AddUploadedKB(id, 2);
  EXPECT_EQ(cache.GetUploadedKB(id, kQuotaWeek), 6);
  EXPECT_EQ(seeds, seeded) << "a readable record is seeded once";
}

}  // namespace
