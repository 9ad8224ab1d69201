/*
 * Keeps a two-level table, account key to client address to login record, behind one mutex, and
 * answers from it how many logins are open and whether an address is coming back too fast. Adding
 * a login stores its time under the current count, and the retry check counts back through those
 * times. The overloads taking a user unpack its account ID and settings and leave the locking to
 * the overloads taking an ID. The mutex is not recursive, so code holding it must not call another
 * method that locks.
 */
#include "halyard/accounts/login_manager.h"
#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/server_values.h"

#include <chrono>
#include <vector>

#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/waitable_timer_engine_manager.h"

namespace halyard {

namespace {

int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// A text ID stays text even when it looks like a number, so the text 42 and the number 42 are two
// accounts. Adding and removing a login must use the same form.
CAccountKey CAccountKey::Of(const platform::com::Variant& id) {
  CAccountKey k;
  if (id.Type() == platform::com::VT_BSTR) {
    k.isText = true;
    k.text = id.ToString();
    return k;
  }
  try {
    k.number = id.ToInt64();
  } catch (...) {
    k.isText = true;  // an ID that is no number: keyed by its text
    try {
      k.text = id.ToString();
    } catch (...) {
    }
  }
  return k;
}

// Delegates with two empty functions, which the other constructor replaces by its defaults.
// Registration and the timer come afterwards, when the members that a sweep uses are ready.
CLoginManager::CLoginManager() : CLoginManager(Clock(), BanInterval()) {
  m_engine = true;
  CServiceBaseManager::GetSingleton()->RegisterObject(this, L"CLoginManager::1DE77344-8A08");
  m_timerId = CWaitableTimerEngineManager::GetSingleton()->CreateTimer(this, kSweepTimerEvent, 10000, 10000, 0);
}

CLoginManager::CLoginManager(Clock clock, BanInterval banInterval)
    : m_clock(clock ? std::move(clock) : Clock(&SteadySeconds)),
      m_banInterval(banInterval ? std::move(banInterval) : BanInterval([] {
        const CServerValueSource* server = ServerValueSource();
        return server ? server->banInterval() : int64_t{300};
      })) {}

CLoginManager::~CLoginManager() = default;

int32_t CLoginManager::GetLoginCount(const platform::com::Variant& accountID, const std::wstring& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto account = m_accounts.find(CAccountKey::Of(accountID));
  if (account == m_accounts.end()) return 0;
  auto record = account->second.find(address);
  return record == account->second.end() ? 0 : record->second.count;
}

void CLoginManager::AddLogin(const platform::com::Variant& accountID, const std::wstring& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t now = m_clock();
  // Creates the account and record on a first login. The time goes in under the count before it
  // grows: the third open login lands at index 2, overwriting a time left there by a login since
  // removed.
  CLoginRecord& r = m_accounts[CAccountKey::Of(accountID)][address];
  r.loginTimes[r.count] = now;
  r.lastTime = now;
  ++r.count;
}

void CLoginManager::RemoveLogin(const platform::com::Variant& accountID, const std::wstring& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto account = m_accounts.find(CAccountKey::Of(accountID));
  if (account == m_accounts.end()) return;
  auto record = account->second.find(address);
  if (record == account->second.end()) return;
  // Removing the last login erases the record with its times, so the retry rule starts afresh for
  // that address. An account left without records stays until the next sweep.
  if (--record->second.count < 1) account->second.erase(record);
}

bool CLoginManager::CheckRetryBan(const platform::com::Variant& accountID, const std::wstring& address,
                                  const CRetryBanRule& rule) {
  if (!rule.enabled) return false;
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t now = m_clock();
  auto& records = m_accounts[CAccountKey::Of(accountID)];
  auto it = records.find(address);
  // A first check leaves a record with count 0, which AddLogin can build on and ExpireEntries
  // removes if no login follows.
  if (it == records.end()) {
    CLoginRecord r;
    r.lastTime = now;
    records.emplace(address, std::move(r));
    return false;
  }
  const CLoginRecord& r = it->second;
  if (static_cast<uint32_t>(r.count) < rule.maxLoginAttempts) return false;
  // The login that is maxLoginAttempts logins back; one without a stored time never bans.
  auto when = r.loginTimes.find(static_cast<int32_t>(static_cast<uint32_t>(r.count) - rule.maxLoginAttempts));
  if (when == r.loginTimes.end()) return false;
  // With 5 open logins and a limit of 3, index 2 is read, the third login. If that was at 100 and
  // retryInterval is 15, a check at 115 bans and one at 116 does not.
  return now - when->second <= rule.retryInterval;
}

void CLoginManager::ExpireEntries(int32_t) {
  // Read before locking, so the interval function does not run under the table's lock.
  const int64_t banInterval = m_banInterval();
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t now = m_clock();
  for (auto account = m_accounts.begin(); account != m_accounts.end();) {
    auto& records = account->second;
    // With an interval of 300, a record with count 0 and lastTime 1000 survives at 1300 and goes
    // at 1301. Open logins keep a record at any age.
    for (auto it = records.begin(); it != records.end();) {
      // Compared unsigned: a time ahead of the clock counts as past too.
      const bool stale =
          it->second.count < 1 && static_cast<uint64_t>(now - it->second.lastTime) > static_cast<uint64_t>(banInterval);
      it = stale ? records.erase(it) : std::next(it);
    }
    account = records.empty() ? m_accounts.erase(account) : std::next(account);
  }
}

size_t CLoginManager::AccountCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_accounts.size();
}

size_t CLoginManager::RecordCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  size_t n = 0;
  for (const auto& [key, records] : m_accounts) n += records.size();
  return n;
}

void CLoginManager::Destroy() { delete this; }

void CLoginManager::AbortPendingOperations() {
  // The first call only notes the start time; later calls delete this object's timers.
  if (m_abortRequestCount++ == 0) {
    m_abortStartTime = COleDateTimeValue::Now();
  } else if (auto timers = CWaitableTimerEngineManager::Current()) {
    timers->DeleteAllTimers(this);
  }
}

void CLoginManager::CleanUp() {
  if (m_timerId) {
    if (auto timers = CWaitableTimerEngineManager::Current()) timers->DeleteTimer(m_timerId);
    m_timerId = 0;
  }
  if (m_engine)
    if (auto registry = CServiceBaseManager::Current()) registry->UnregisterObject(this);
}

bool CLoginManager::HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) {
  if (timerEventId != kSweepTimerEvent) return false;
  // A null source still yields true, since the result only tells whether the event ID belongs
  // here.
  if (source) {
    if (hook) source->HookTimerEvent(this, &CLoginManager::ExpireEntries);
    else source->UnhookTimerEvent(this, &CLoginManager::ExpireEntries);
  }
  return true;
}

bool CLoginManager::HookSocketEvents(CSocketEngineSource*, bool) { return false; }

bool CLoginManager::OnTimerEvent(int32_t timerEventId, int32_t userValue) {
  if (timerEventId != kSweepTimerEvent) return false;
  ExpireEntries(userValue);
  return true;
}

// ---- the session user's forms ----

int32_t CLoginManager::GetLoginCount(const CFTPUser& user, const std::wstring& address) {
  return GetLoginCount(user.GetAccountID(), address);
}

void CLoginManager::AddLogin(CFTPUser& user, const std::wstring& address) {
  AddLogin(user.GetAccountID(), address);
  user.LAST_LOGIN_DATE = COleDateTimeValue::Now();
  user.LAST_LOGIN_IP = address;
}

void CLoginManager::RemoveLogin(const CFTPUser& user, const std::wstring& address) {
  RemoveLogin(user.GetAccountID(), address);
}

void CLoginManager::CheckRetryBan(const CFTPUser& user, const std::wstring& address) {
  CRetryBanRule rule;
  rule.enabled = user.ENABLE_RETRY_BAN == 1;
  // The cast turns a limit of -1 into 4294967295, which no count reaches, so such a user is not
  // banned here.
  rule.maxLoginAttempts = static_cast<uint32_t>(user.MAX_LOGIN_ATTEMPTS);
  rule.retryInterval = user.RETRY_INTERVAL;
  if (!CheckRetryBan(user.GetAccountID(), address, rule)) return;
  // Written after the login counts' lock is released.
  if (const CServerValueSource* server = ServerValueSource())
    server->addBannedIP(user.GetAccountID(), address, user.BAN_TYPE);
}

}  // namespace halyard
