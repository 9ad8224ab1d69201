/*
 * Keeps each account's running day, week and month totals in m_totals, guarded by m_lock, and
 * works out the local-time window of a period. The getters go through Get and the adders through
 * Add. Both take the lock, read the time once and call Find, which seeds a record on first use.
 * They then call Check on a record that already existed, so a finished period is zeroed before its
 * figure is read or raised. BookTransfer sits on top and decides whether a transfer counts at all.
 */
#include "halyard/accounts/quota_cache.h"

#include <cmath>

#include "halyard/accounts/ftp_user_data.h"
#include "halyard/common/diagnostics.h"
#include "halyard/accounts/server_values.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace halyard {

using platform::com::DATE;
using platform::com::DateParts;
using platform::com::Variant;

namespace {

bool PartsOf(const COleDateTimeValue& v, DateParts& parts) {
  return v.valid && platform::com::DateToParts(v.date, parts);
}

// Midnight of a calendar date, whole days later (or earlier) moved by `days`.
bool Midnight(const DateParts& day, int days, DATE& out) {
  // Only year, month and day are copied, so the time of day of `day` is dropped.
  DateParts p;
  p.year = day.year;
  p.month = day.month;
  p.day = day.day;
  if (!platform::com::PartsToDate(p, out)) return false;
  out += days;  // OLE dates after 1899 run linearly in days
  return true;
}

}  // namespace

bool GetQuotaWindow(int32_t period, DATE now, DATE& start, DATE& end) {
  DateParts parts;
  if (!platform::com::DateToParts(now, parts)) return false;
  switch (period) {
    case kQuotaDay:
      if (!Midnight(parts, 0, start)) return false;
      end = start + 1;
      return true;
    case kQuotaWeek:
      // dayOfWeek counts from Sunday as 0: on a Wednesday (3) the window starts three days back,
      // on a Sunday it starts the same day.
      if (!Midnight(parts, -parts.dayOfWeek, start)) return false;
      end = start + 7;
      return true;
    case kQuotaMonth: {
      DateParts first;
      first.year = parts.year;
      first.month = parts.month;
      first.day = 1;
      DateParts next = first;
      // December becomes month 13 here, so it wraps to January and the year moves on with it.
      if (++next.month > 12) next.month = 1, ++next.year;
      return platform::com::PartsToDate(first, start) && platform::com::PartsToDate(next, end);
    }
    default: return false;
  }
}

// ---- period checks ----

bool CQuotaCache::IsSameDay(const COleDateTimeValue& date, const COleDateTimeValue& other) {
  DateParts a, b;
  if (!PartsOf(date, a) || !PartsOf(other, b)) return false;
  return a.year == b.year && a.month == b.month && a.day == b.day;
}

bool CQuotaCache::IsSameWeek(const COleDateTimeValue& date, const COleDateTimeValue& other) {
  DATE start, end;
  if (!date.valid || !other.valid || !GetQuotaWindow(kQuotaWeek, date.date, start, end)) return false;
  // Dates from the clock are whole seconds; half a second keeps rounding from moving a boundary.
  constexpr double kHalfSecond = 0.5 / 86400.0;
  // Both edges move down by the same half second, so the window stays seven days long and a stamp
  // rounded just below Sunday midnight still falls in the new week.
  return other.date >= start - kHalfSecond && other.date < end - kHalfSecond;
}

bool CQuotaCache::IsSameMonth(const COleDateTimeValue& date, const COleDateTimeValue& other) {
  DateParts a, b;
  if (!PartsOf(date, a) || !PartsOf(other, b)) return false;
  return a.year == b.year && a.month == b.month;
}

// ---- the cache ----

namespace {

int64_t SeedFromServer(const Variant& accountID, bool download, int32_t period, bool kb, DATE now) {
  const CServerValueSource* server = ServerValueSource();
  return server ? server->quotaTotal(accountID, download, period, kb, now) : 0;
}

}  // namespace

CQuotaCache::CQuotaCache() : m_seed(SeedFromServer) {}

CQuotaCache::CQuotaCache(SeedSource seed) : m_seed(std::move(seed)) {}

void CQuotaCache::SetClockForTesting(DATE (*clock)()) {
  CLockResource lock(m_lock);
  m_clock = clock;
}

// Reads m_clock without locking; Get and Add call it with m_lock already held.
COleDateTimeValue CQuotaCache::Now() const {
  if (m_clock) return {m_clock(), true};
  return {platform::com::NowLocal(), true};
}

// An invalid stamp or one from any other period, even a later one after the clock was set back,
// restarts the period. Both directions are cleared together because they share one stamp. An
// unknown period returns before it can be used as an index.
void CQuotaCache::Check(CQuotaTotals& t, int32_t period, const COleDateTimeValue& now) {
  bool same = false;
  switch (period) {
    case kQuotaDay: same = IsSameDay(now, t.stamps[period]); break;
    case kQuotaWeek: same = IsSameWeek(now, t.stamps[period]); break;
    case kQuotaMonth: same = IsSameMonth(now, t.stamps[period]); break;
    default: return;
  }
  if (same) return;
  t.stamps[period] = now;
  for (int d = 0; d < 2; ++d) t.files[period][d] = t.kb[period][d] = 0;
}

// Call with m_lock held, and use the reference only while it is held. An unreadable record is
// reported as created too, because it is wiped and seeded afresh; its stamps are then `now`, so
// callers skip Check.
CQuotaTotals& CQuotaCache::Find(const Variant& accountID, const COleDateTimeValue& now, bool& created) {
  const CAccountKey key = CAccountKey::Of(accountID);
  auto it = m_totals.find(key);
  created = it == m_totals.end() || it->second.unreadable;
  if (!created) return it->second;
  CQuotaTotals& t = m_totals[key];
  t = CQuotaTotals{};
  for (auto& stamp : t.stamps) stamp = now;
  // Seeded under the cache lock, so that two first uses of one account never seed twice.
  if (m_seed) {
    // Twelve seed calls per record: three periods, two directions, files and kilobytes. One
    // negative answer marks the whole record unreadable, and the remaining seeds are still asked
    // for. Other accounts wait on the lock meanwhile.
    for (int32_t p = 0; p < 3; ++p) {
      for (int d = 0; d < 2; ++d) {
        const bool download = d == 0;
        t.files[p][d] = m_seed(accountID, download, p, false, now.date);
        t.kb[p][d] = m_seed(accountID, download, p, true, now.date);
        t.unreadable = t.unreadable || t.files[p][d] < 0 || t.kb[p][d] < 0;
      }
    }
  }
  return t;
}

// Find runs before the period test so that an unknown period still seeds a new account. That test
// precedes the unreadable one, so such a period reads 0 in either case.
int64_t CQuotaCache::Get(const Variant& accountID, int32_t period, bool kb, int direction) {
  CLockResource lock(m_lock);
  const COleDateTimeValue now = Now();
  bool created = false;
  CQuotaTotals& t = Find(accountID, now, created);
  if (period < 0 || period > 2) return 0;
  if (t.unreadable) return kQuotaUnreadable;
  if (!created) Check(t, period, now);
  return kb ? t.kb[period][direction] : t.files[period][direction];
}

// Each period is checked before the amount goes in; otherwise the first booking of a new day would
// be added to yesterday's total. What is added to an unreadable record lasts only until the next
// Find, which seeds it again.
void CQuotaCache::Add(const Variant& accountID, bool kb, int direction, int64_t amount) {
  CLockResource lock(m_lock);
  const COleDateTimeValue now = Now();
  bool created = false;
  CQuotaTotals& t = Find(accountID, now, created);
  for (int32_t p = 0; p < 3; ++p) {
    if (!created) Check(t, p, now);
    (kb ? t.kb : t.files)[p][direction] += amount;
  }
}

int64_t CQuotaCache::GetUploadedFiles(Variant id, int32_t period) { return Get(id, period, false, 1); }
int64_t CQuotaCache::GetDownloadedFiles(Variant id, int32_t period) { return Get(id, period, false, 0); }
int64_t CQuotaCache::GetUploadedKB(Variant id, int32_t period) { return Get(id, period, true, 1); }
int64_t CQuotaCache::GetDownloadedKB(Variant id, int32_t period) { return Get(id, period, true, 0); }
void CQuotaCache::AddUploadedFile(Variant id) { Add(id, false, 1, 1); }
void CQuotaCache::AddDownloadedFile(Variant id) { Add(id, false, 0, 1); }
void CQuotaCache::AddUploadedKB(Variant id, int64_t kb) { Add(id, true, 1, kb); }
void CQuotaCache::AddDownloadedKB(Variant id, int64_t kb) { Add(id, true, 0, kb); }

bool CQuotaCache::BookTransfer(const CFTPUserData& account, bool upload, int64_t fileBytes, int32_t replyCode,
                               bool freeFile) {
  if (replyCode != 226 || freeFile || !account.HasAccountID() || fileBytes < 0) return false;
  // Period limits read these totals as the quota does: an account with such a limit books even
  // while its quota is off, or the limit would only ever see the log of earlier runs.
  bool matters = account.ENABLE_QUOTA != 0;
  for (const CTransferLimit& limit : account.GetLimits()) matters = matters || (limit.TYPE >= 3 && limit.TYPE <= 5);
  if (!matters) return false;
  const Variant id = account.GetAccountID();
  // Rounded down for each transfer, with no remainder carried over: 1023 bytes book one file and 0
  // KB, 2500 bytes book 2 KB.
  const int64_t kb = fileBytes / 1024;
  // The two calls lock separately, so another session can briefly see the file counted without its
  // kilobytes.
  if (upload) {
    AddUploadedFile(id);
    AddUploadedKB(id, kb);
  } else {
    AddDownloadedFile(id);
    AddDownloadedKB(id, kb);
  }
  return true;
}

namespace {
// constinit has the slot ready before any dynamic initialiser runs, so its use does not depend on
// the order of static construction.
constinit CSingleton<CQuotaCache> g_quotaCacheSlot;
}  // namespace

std::shared_ptr<CQuotaCache> GetQuotaCache() {
  return g_quotaCacheSlot.Get([] { return new CQuotaCache(); });
}

void ReleaseQuotaCache() { g_quotaCacheSlot.Detach(); }

}  // namespace halyard
