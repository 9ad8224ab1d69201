#pragma once
// Running transfer totals per account for the current day, week and month, shared by every
// session of the process, so that quota and limit tests need not sum the transfer log. A period
// starts again from zero when the local calendar moves on (a week starts on Sunday).
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <string>

#include "platform/com/variant.h"

namespace halyard {

class CQuotaCache {
 public:
  // Periods: 0 day, 1 week, 2 month; any other period reads 0.
  int64_t GetUploadedFiles(const platform::com::Variant& accountID, int32_t period);
  int64_t GetDownloadedFiles(const platform::com::Variant& accountID, int32_t period);
  int64_t GetUploadedKB(const platform::com::Variant& accountID, int32_t period);
  int64_t GetDownloadedKB(const platform::com::Variant& accountID, int32_t period);

  void AddUploadedFile(const platform::com::Variant& accountID);
  void AddDownloadedFile(const platform::com::Variant& accountID);
  void AddUploadedKB(const platform::com::Variant& accountID, int64_t kb);
  void AddDownloadedKB(const platform::com::Variant& accountID, int64_t kb);

  // The local time that the cache takes as now (tests move it; unset: the clock).
  void SetClockForTesting(std::time_t (*clock)());

 private:
  enum Field { kFilesUp, kFilesDown, kKBUp, kKBDown, kFieldCount };
  struct Totals {
    int64_t values[3][kFieldCount] = {};
    int64_t stamps[3] = {-1, -1, -1};  // the period each row belongs to
  };

  int64_t Get(const platform::com::Variant& accountID, int32_t period, Field field);
  void Add(const platform::com::Variant& accountID, Field field, int64_t amount);
  // The record of an account with every period brought to the current one.
  Totals& Current(const platform::com::Variant& accountID);
  static std::wstring Key(const platform::com::Variant& accountID);

  std::mutex m_lock;
  std::map<std::wstring, Totals> m_totals;
  std::time_t (*m_clock)() = nullptr;
};

// The process-wide cache, created on first use.
CQuotaCache& GetQuotaCache();

}  // namespace halyard
