#include "halyard/accounts/quota_cache.h"

namespace halyard {

namespace {

// Period numbers of a local time: days since the epoch, the day of the week's Sunday, and
// year * 12 + month.
void PeriodsOf(std::time_t now, int64_t (&periods)[3]) {
  std::tm local{};
  localtime_r(&now, &local);
  // Days since 1970-01-01 of the local calendar date (civil-from-days inverse).
  const int64_t y = local.tm_year + 1900 - (local.tm_mon < 2 ? 1 : 0);
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t m = local.tm_mon + 1;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + local.tm_mday - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  periods[0] = days;
  periods[1] = days - local.tm_wday;
  periods[2] = (local.tm_year + 1900) * 12 + local.tm_mon;
}

}  // namespace

std::wstring CQuotaCache::Key(const platform::com::Variant& accountID) {
  if (accountID.Type() == platform::com::VT_BSTR) return L"s:" + accountID.RawString();
  try {
    return L"n:" + std::to_wstring(accountID.ToInt64());
  } catch (...) {
    return L"?";
  }
}

void CQuotaCache::SetClockForTesting(std::time_t (*clock)()) {
  std::lock_guard<std::mutex> guard(m_lock);
  m_clock = clock;
}

CQuotaCache::Totals& CQuotaCache::Current(const platform::com::Variant& accountID) {
  Totals& t = m_totals[Key(accountID)];
  int64_t periods[3];
  PeriodsOf(m_clock ? m_clock() : std::time(nullptr), periods);
  for (int p = 0; p < 3; ++p) {
    if (t.stamps[p] != periods[p]) {
      for (int64_t& v : t.values[p]) v = 0;
      t.stamps[p] = periods[p];
    }
  }
  return t;
}

int64_t CQuotaCache::Get(const platform::com::Variant& accountID, int32_t period, Field field) {
  if (period < 0 || period > 2) return 0;
  std::lock_guard<std::mutex> guard(m_lock);
  return Current(accountID).values[period][field];
}

void CQuotaCache::Add(const platform::com::Variant& accountID, Field field, int64_t amount) {
  std::lock_guard<std::mutex> guard(m_lock);
  Totals& t = Current(accountID);
  for (auto& row : t.values) row[field] += amount;
}

int64_t CQuotaCache::GetUploadedFiles(const platform::com::Variant& id, int32_t period) { return Get(id, period, kFilesUp); }
int64_t CQuotaCache::GetDownloadedFiles(const platform::com::Variant& id, int32_t period) { return Get(id, period, kFilesDown); }
int64_t CQuotaCache::GetUploadedKB(const platform::com::Variant& id, int32_t period) { return Get(id, period, kKBUp); }
int64_t CQuotaCache::GetDownloadedKB(const platform::com::Variant& id, int32_t period) { return Get(id, period, kKBDown); }
void CQuotaCache::AddUploadedFile(const platform::com::Variant& id) { Add(id, kFilesUp, 1); }
void CQuotaCache::AddDownloadedFile(const platform::com::Variant& id) { Add(id, kFilesDown, 1); }
void CQuotaCache::AddUploadedKB(const platform::com::Variant& id, int64_t kb) { Add(id, kKBUp, kb); }
void CQuotaCache::AddDownloadedKB(const platform::com::Variant& id, int64_t kb) { Add(id, kKBDown, kb); }

CQuotaCache& GetQuotaCache() {
  static CQuotaCache cache;
  return cache;
}

}  // namespace halyard
