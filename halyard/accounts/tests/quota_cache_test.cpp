#include <gtest/gtest.h>

#include <ctime>

#include "halyard/accounts/quota_cache.h"

using namespace halyard;
namespace com = platform::com;

namespace {

std::time_t g_now = 0;
std::time_t FakeClock() { return g_now; }

std::time_t LocalTime(int year, int month, int day, int hour) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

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
  g_now = LocalTime(2026, 12, 16, 10);  // a Wednesday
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

  g_now = LocalTime(2026, 12, 19, 23);  // Saturday of the same week: the day starts again
  cache.AddDownloadedFile(a);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 0), 1);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 1), 2);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 2), 2);

  g_now = LocalTime(2026, 12, 20, 9);  // Sunday: a new week in the same month
  EXPECT_EQ(cache.GetDownloadedFiles(a, 0), 0);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 1), 0);
  EXPECT_EQ(cache.GetDownloadedFiles(a, 2), 2);
  EXPECT_EQ(cache.GetDownloadedKB(a, 2), 300);

  g_now = LocalTime(2027, 1, 1, 0);
  EXPECT_EQ(cache.GetDownloadedKB(a, 2), 0);
  EXPECT_EQ(cache.GetUploadedKB(a, 2), 0);
}

}  // namespace
