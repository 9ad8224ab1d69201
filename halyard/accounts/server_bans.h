#pragma once
// The server's own bans, for every account: too many consecutive failed logins from an address,
// and too many connections from an address within a short interval. They live in memory, one
// tracker per dotted address, last BAN_INTERVAL seconds and are lifted by the expiry pass or on
// request. Trackers that hold nothing any more (no ban, no grace, no open login, no recent
// connection, no failure still counted) are dropped by the expiry pass, so the map does not keep
// every address ever seen.
//
// The map has its own lock (the server's ban lock) and never calls out while holding it: the
// exclusion test, which reads the database and the reverse-DNS cache, is made outside, and what
// the administration clients and the statistics feed are told comes back to the caller as
// notices to deliver after the lock is released.
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace halyard {

// The server settings the two rules read.
struct CServerBanSettings {
  bool banLoginFailures = false;   // BAN_LOGIN_FAILURES
  uint32_t maxLoginFailures = 3;   // MAX_LOGIN_FAILURES
  bool banHammering = false;       // BAN_HAMMERING_IPS equal to 1
  uint32_t maxLoginAttempts = 3;   // MAX_LOGIN_ATTEMPTS
  int64_t minConnectInterval = 5;  // MIN_CONNECT_INTERVAL, seconds
  int64_t banInterval = 300;       // BAN_INTERVAL, seconds
};

// The state of one address.
struct CBanRuleTracker {
  bool banned = false;
  bool grace = false;
  int32_t logins = 0;     // open logins: +1 on success, -1 at logout, never below 0
  uint32_t failures = 0;  // consecutive failed logins since the last successful one
  int64_t firstSeen = 0;
  int64_t banStart = 0;
  int64_t graceStart = 0;
  int64_t lastFailure = 0;
  std::time_t banStartWall = 0;         // the ban's start on the wall clock, for the ban list
  std::deque<int64_t> connectionTimes;  // newest first

  // While a grace window runs (120 s after an administrator's lift) neither rule bans; the first
  // test after it ends clears it and starts the failure count afresh.
  bool IsWithinWindow(int64_t now);
};

// What the caller passes on once the ban lock is released.
struct CBanNotice {
  std::wstring message;   // server message (kind 3) for the administration clients; may be empty
  int32_t statsType = 0;  // statistics request: 10 ban added, 11 ban removed, 0 none
  std::wstring address;
};
using CBanNotices = std::vector<CBanNotice>;

class CServerBanMap {
 public:
  // Seconds on a clock that only moves forward (the steady clock by default).
  using Clock = std::function<int64_t()>;
  static constexpr int64_t kGraceSeconds = 120;
  // A failure count that no new failure has renewed for this long (or twice BAN_INTERVAL, when
  // longer) no longer keeps its tracker.
  static constexpr int64_t kFailureMemorySeconds = 86400;

  explicit CServerBanMap(Clock clock = {});

  // One login result. `excluded`: the address is exempt from the failed-login ban (exclusion
  // type 3), tested by the caller before the call.
  void CheckLoginFailures(const std::wstring& address, bool success, bool excluded, const CServerBanSettings& s,
                          CBanNotices& out);
  // One new control connection. `isExcluded` (exclusion type 4) is asked, outside the lock, only
  // when the connection would ban the address.
  void CheckConnectionFlood(const std::wstring& address, const CServerBanSettings& s,
                            const std::function<bool()>& isExcluded, CBanNotices& out);
  bool IsTemporarilyBanned(const std::wstring& address);
  void DecrementTrackerLogins(const std::wstring& address);
  // The expiry pass (every 10 s).
  void ExpireServerBans(const CServerBanSettings& s, CBanNotices& out);
  // Lifts a ban; false when the address has no tracker.
  bool RemoveServerBan(const std::wstring& address, bool grace, CBanNotices& out);

  // The banned addresses in key order with the wall-clock start of each ban.
  std::vector<std::pair<std::wstring, std::time_t>> GetBannedList();
  size_t TrackerCount();
  std::optional<CBanRuleTracker> FindTracker(const std::wstring& address);

 private:
  Clock m_clock;
  std::mutex m_lock;  // the server's ban lock "CFTPServer::7293490D-4FA1"
  std::map<std::wstring, CBanRuleTracker> m_map;
};

// The XML list of current bans for the administration client: root "SERVER_BAN_DATA", one
// "BANDATA" element per ban with the attributes "IPADDRESS" and "BANTIME" (local time,
// "%A, %B %d, %H:%M:%S").
std::wstring FormatServerBanXML(const std::vector<std::pair<std::wstring, std::time_t>>& bans);

}  // namespace halyard
