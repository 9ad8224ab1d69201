// The quota totals of an account read from the transfer log, which seed the quota cache.
#include "halyard/server/ftp_server.h"

#include <cmath>

#include "halyard/accounts/quota_cache.h"
#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"

namespace halyard {

using platform::com::DATE;
using platform::com::Variant;

int64_t CFTPServer::CalculateTransferTotal(const Variant& accountID, bool download, int32_t period, bool kb, DATE now) {
  static const wchar_t* const kRoutines[3][2] = {
      {L"CFTPServer::CalculateDailyFiles", L"CFTPServer::CalculateDailyKB"},
      {L"CFTPServer::CalculateWeeklyFiles", L"CFTPServer::CalculateWeeklyKB"},
      {L"CFTPServer::CalculateMonthlyFiles", L"CFTPServer::CalculateMonthlyKB"}};
  static const wchar_t* const kNames[3][2] = {
      {L"daystart", L"dayend"}, {L"startweek", L"endweek"}, {L"startmonth", L"endmonth"}};
  DATE start, end;
  if (!GetQuotaWindow(period, now, start, end)) return 0;
  const wchar_t* routine = kRoutines[period][kb ? 1 : 0];
  // Only transfers that completed count, as only those are booked while the server runs; the
  // window is half-open so that no moment of the period's last second is lost.
  const wchar_t* sql = kb ? L"SELECT SUM(KB_TRANSFERRED) AS K_SUM FROM TRANSFERLOGS WHERE ACCOUNT_ID=? AND "
                            L"DIRECTION=? AND SUCCEEDED=? AND END_TIME>=? AND END_TIME<?"
                          : L"SELECT COUNT(*) AS F_COUNT FROM TRANSFERLOGS WHERE ACCOUNT_ID=? AND DIRECTION=? AND "
                            L"SUCCEEDED=? AND END_TIME>=? AND END_TIME<?";
  int32_t id;
  try {
    id = accountID.ToInt32();
  } catch (const platform::com::ComError&) {
    return 0;  // no log row carries an ID that is no number
  }
  const platform::db::DataTypeEnum dateType = IsSQLServer() ? platform::db::adDBTimeStamp : platform::db::adDate;
  CCommandParameterMap parameters;
  parameters[0] = IntParameter(L"accountid", id);
  parameters[1] = IntParameter(L"direction", download ? 0 : 1);
  parameters[2] = BoolParameter(L"succeeded", true);
  parameters[3] = CCommandParameter{kNames[period][0], Variant::Date(start), dateType, 0};
  parameters[4] = CCommandParameter{kNames[period][1], Variant::Date(end), dateType, 0};
  auto rs = ExecuteParameterizedCommand(ThreadConnection(), sql, parameters, routine);
  if (!rs || !rs->IsOpen()) return kQuotaUnreadable;  // the failed query wrote its own line
  int64_t result = 0;
  try {
    if (!rs->IsEOF()) {
      const Variant& v = rs->GetValue(kb ? L"K_SUM" : L"F_COUNT");
      if (!v.IsNullOrEmpty()) {
        const double d = v.ToDouble();
        if (std::isfinite(d)) result = static_cast<int64_t>(d);
      }
    }
    rs->Close();
  } catch (const platform::com::ComError& e) {
    // Counted as none, the figure would let every transfer past the rule: the caller refuses.
    RecordComException(e, routine, false);
    return kQuotaUnreadable;
  }
  return result;
}

int64_t CFTPServer::CalculateDailyFiles(Variant accountID, bool download) {
  return CalculateTransferTotal(accountID, download, kQuotaDay, false, platform::com::NowLocal());
}
int64_t CFTPServer::CalculateDailyKB(Variant accountID, bool download) {
  return CalculateTransferTotal(accountID, download, kQuotaDay, true, platform::com::NowLocal());
}
int64_t CFTPServer::CalculateWeeklyFiles(Variant accountID, bool download) {
  return CalculateTransferTotal(accountID, download, kQuotaWeek, false, platform::com::NowLocal());
}
int64_t CFTPServer::CalculateWeeklyKB(Variant accountID, bool download) {
  return CalculateTransferTotal(accountID, download, kQuotaWeek, true, platform::com::NowLocal());
}
int64_t CFTPServer::CalculateMonthlyFiles(Variant accountID, bool download) {
  return CalculateTransferTotal(accountID, download, kQuotaMonth, false, platform::com::NowLocal());
}
int64_t CFTPServer::CalculateMonthlyKB(Variant accountID, bool download) {
  return CalculateTransferTotal(accountID, download, kQuotaMonth, true, platform::com::NowLocal());
}

}  // namespace halyard
