#pragma once
// Open logins per account and client address: the count that MAX_MULTI_LOGIN limits, the times
// that the retry-ban rule reads, and a sweep (every 10 s) that drops records and accounts that
// no longer count anything. One per process, created with the server.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "halyard/engine/engine_base.h"
#include "platform/com/variant.h"

namespace halyard {

class CFTPUser;

// Account IDs as map keys: text IDs compare as text, every other ID as a number.
struct CAccountKey {
  bool isText = false;
  std::wstring text;
  int64_t number = 0;
  static CAccountKey Of(const platform::com::Variant& id);
  bool operator<(const CAccountKey& o) const {
    if (isText != o.isText) return !isText;
    return isText ? text < o.text : number < o.number;
  }
};

struct CLoginRecord {
  int32_t count = 0;                      // open logins (0 for a record made by the retry check alone)
  int64_t lastTime = 0;                   // of the latest login or of the retry check that made the record
  std::map<int32_t, int64_t> loginTimes;  // n -> time of the login that raised the count to n + 1
};

// The account settings the retry-ban rule reads.
struct CRetryBanRule {
  bool enabled = false;           // ENABLE_RETRY_BAN equal to 1
  uint32_t maxLoginAttempts = 1;  // MAX_LOGIN_ATTEMPTS
  int64_t retryInterval = 15;     // RETRY_INTERVAL, seconds
};

class CLoginManager : public CEngineBase {
 public:
  static constexpr int32_t kSweepTimerEvent = 900;
  // Seconds on a clock that only moves forward.
  using Clock = std::function<int64_t()>;
  // The server's BAN_INTERVAL, read at each sweep.
  using BanInterval = std::function<int64_t()>;

  // As the server makes it: registered with the engine registry and its sweep timer running.
  CLoginManager();
  // For tests: neither registered nor timed; the clock and interval given.
  CLoginManager(Clock clock, BanInterval banInterval);
  ~CLoginManager() override;

  // By account ID and dotted client address.
  int32_t GetLoginCount(const platform::com::Variant& accountID, const std::wstring& address);
  void AddLogin(const platform::com::Variant& accountID, const std::wstring& address);
  void RemoveLogin(const platform::com::Variant& accountID, const std::wstring& address);
  // True when the address logs in again too quickly and must be banned for the account (the
  // caller adds the ban, outside this lock).
  bool CheckRetryBan(const platform::com::Variant& accountID, const std::wstring& address, const CRetryBanRule& rule);
  void ExpireEntries(int32_t userValue = 0);

  // The session user's forms. AddLogin also sets the user's last-login date and address;
  // CheckRetryBan adds the account ban itself.
  int32_t GetLoginCount(const CFTPUser& user, const std::wstring& address);
  void AddLogin(CFTPUser& user, const std::wstring& address);
  void RemoveLogin(const CFTPUser& user, const std::wstring& address);
  void CheckRetryBan(const CFTPUser& user, const std::wstring& address);

  size_t AccountCount();
  size_t RecordCount();

  // Engine slots.
  void Destroy() override;
  void AbortPendingOperations() override;
  void CleanUp() override;
  bool HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) override;
  bool HookSocketEvents(CSocketEngineSource* source, bool hook) override;
  bool OnTimerEvent(int32_t timerEventId, int32_t userValue) override;

 private:
  Clock m_clock;
  BanInterval m_banInterval;
  bool m_engine = false;
  std::mutex m_lock;  // "CLoginManager::7005715E-A945"
  std::map<CAccountKey, std::map<std::wstring, CLoginRecord>> m_accounts;
  uint32_t m_timerId = 0;
};

}  // namespace halyard
