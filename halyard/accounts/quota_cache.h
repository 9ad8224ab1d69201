#pragma once
// Running transfer totals per account for the current day, week and month, shared by every
// session of the process, so that quota and limit tests need not sum the transfer log. The first
// time an account is met its totals are seeded from TRANSFERLOGS; afterwards a period starts
// again from zero when the local calendar moves on. Periods are local time and begin at their
// first second: the day at 00:00:00, the week on Sunday at 00:00:00, the month on its first day.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "halyard/accounts/login_manager.h"
#include "halyard/engine/engine_base.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/com/variant.h"

namespace halyard {

class CFTPUserData;

// Period numbers of the getters and of the seeding windows.
enum : int32_t { kQuotaDay = 0, kQuotaWeek = 1, kQuotaMonth = 2 };

// The totals of one account. [period][0 download, 1 upload].
struct CQuotaTotals {
  int64_t files[3][2] = {};
  int64_t kb[3][2] = {};
  COleDateTimeValue stamps[3];  // when each period's totals were started
  bool unreadable = false;      // a seed could not be read: seeded again at the next use
};

// What a seed and the getters answer for a figure that could not be read.
constexpr int64_t kQuotaUnreadable = -1;

// The first second of the period that holds `now` and the first second of the next one (local
// time). False for an invalid date or period.
bool GetQuotaWindow(int32_t period, platform::com::DATE now, platform::com::DATE& start, platform::com::DATE& end);

class CQuotaCache {
 public:
  // Where a new record's totals come from: the transfer log's files (kb false) or kilobytes
  // (kb true) of one direction in the period holding `now`. By default the server's seeding
  // routines on the calling thread's database connection; 0 without a server.
  using SeedSource = std::function<int64_t(const platform::com::Variant& accountID, bool download, int32_t period,
                                           bool kb, platform::com::DATE now)>;

  CQuotaCache();
  explicit CQuotaCache(SeedSource seed);

  // Periods: 0 day, 1 week, 2 month; any other period reads 0 (after seeding a new account).
  // kQuotaUnreadable while the account's totals cannot be read from the transfer log.
  int64_t GetUploadedFiles(platform::com::Variant accountID, int32_t period);
  int64_t GetDownloadedFiles(platform::com::Variant accountID, int32_t period);
  int64_t GetUploadedKB(platform::com::Variant accountID, int32_t period);
  int64_t GetDownloadedKB(platform::com::Variant accountID, int32_t period);

  // Each adds to the day, week and month totals of its kind.
  void AddUploadedFile(platform::com::Variant accountID);
  void AddDownloadedFile(platform::com::Variant accountID);
  void AddUploadedKB(platform::com::Variant accountID, int64_t kb);
  void AddDownloadedKB(platform::com::Variant accountID, int64_t kb);

  // Books one finished file transfer of the account: one file and its kilobytes (file bytes,
  // after inflation of a compressed upload and before deflation of a download, divided by 1024)
  // in its direction. Only a transfer that completed (reply 226) counts, a free file never does,
  // and only an account whose totals matter (quota on, or a day, week or month limit). Answers
  // whether it booked.
  bool BookTransfer(const CFTPUserData& account, bool upload, int64_t fileBytes, int32_t replyCode, bool freeFile);

  // True when `other` lies in the week (Sunday 00:00:00 to the next Sunday) of `date`.
  static bool IsSameWeek(const COleDateTimeValue& date, const COleDateTimeValue& other);
  // True when both have the same year and month.
  static bool IsSameMonth(const COleDateTimeValue& date, const COleDateTimeValue& other);
  static bool IsSameDay(const COleDateTimeValue& date, const COleDateTimeValue& other);

  // The local time that the cache takes as now (tests move it; null: the clock).
  void SetClockForTesting(platform::com::DATE (*clock)());

 private:
  int64_t Get(const platform::com::Variant& accountID, int32_t period, bool kb, int direction);
  void Add(const platform::com::Variant& accountID, bool kb, int direction, int64_t amount);
  // The account's record, created and seeded when new (`created` tells).
  CQuotaTotals& Find(const platform::com::Variant& accountID, const COleDateTimeValue& now, bool& created);
  // Rolls the period over when its stamp is not in the period of now.
  static void Check(CQuotaTotals& totals, int32_t period, const COleDateTimeValue& now);
  COleDateTimeValue Now() const;

  CManagedCriticalSection m_lock{L"CQuotaCache::80425B93-3473"};
  std::map<CAccountKey, CQuotaTotals> m_totals;
  SeedSource m_seed;
  platform::com::DATE (*m_clock)() = nullptr;
};

// The process-wide cache, created on first use. A user keeps the reference while it reads or
// books, so the unload's release never frees the cache under it.
std::shared_ptr<CQuotaCache> GetQuotaCache();
// Called by the unload once no session is left; a later use starts a fresh cache.
void ReleaseQuotaCache();

}  // namespace halyard
