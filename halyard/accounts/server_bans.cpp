/*
 * Tracks login results and connection times per address and turns too many consecutive failures,
 * or too many connections in a short time, into a temporary ban. The two Check methods set bans,
 * ExpireServerBans ends them and drops idle trackers, and RemoveServerBan lifts one early,
 * optionally with a grace window. All trackers live in m_map under m_lock, and events are only
 * appended to the caller's notice list. A ban ends by time only when ExpireServerBans runs, so it
 * has to be called regularly. Durations use m_clock; wall time is kept just for the ban list.
 */
#include "halyard/accounts/server_bans.h"

#include <pugixml.hpp>

#include <chrono>
#include <sstream>

#include "platform/text/text.h"

namespace halyard {

namespace {

// A steady clock keeps a change of the system time from stretching or cutting a ban. Its starting
// point is arbitrary, so only differences between readings mean anything.
int64_t SteadySeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Not a plain query: the first call after the grace window has run out ends it and forgets the
// failures counted so far. Call it with the ban lock held.
bool CBanRuleTracker::IsWithinWindow(int64_t now) {
  if (!grace) return false;
  if (now - graceStart < CServerBanMap::kGraceSeconds) return true;
  grace = false;
  failures = 0;
  return false;
}

CServerBanMap::CServerBanMap(Clock clock) : m_clock(clock ? std::move(clock) : Clock(&SteadySeconds)) {}

void CServerBanMap::CheckLoginFailures(const std::wstring& address, bool success, bool excluded,
                                       const CServerBanSettings& s, CBanNotices& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t now = m_clock();
  auto it = m_map.find(address);
  if (it == m_map.end()) {
    CBanRuleTracker t;
    t.firstSeen = now;
    if (success) {
      t.logins = 1;
    } else {
      t.failures = 1;
      t.lastFailure = now;
    }
    m_map.emplace(address, std::move(t));
    return;  // the first result never bans, whatever the limit
  }
  CBanRuleTracker& t = it->second;
  if (success) {
    ++t.logins;
    t.failures = 0;
    return;
  }
  if (excluded) return;
  ++t.failures;
  t.lastFailure = now;
  // Failures are counted even while this rule is off. With a limit of 5, the fifth failure in a
  // row is the first to get past this line.
  if (!s.banLoginFailures || t.failures < s.maxLoginFailures) return;
  // The order matters: IsWithinWindow may just have cleared the count, and a count of 0 then means
  // that this failure closed the grace window and must not ban.
  if (t.IsWithinWindow(now) || t.failures == 0) return;
  // A failure during a ban restarts its interval and repeats the 10 notice, but the text is
  // reported only when the ban begins.
  if (!t.banned)
    out.push_back(
        {platform::text::Format(L"SERVER BAN: %s has failed %d consecutive login attempts. IP is banned for %d seconds",
                                address.c_str(), static_cast<int>(t.failures), static_cast<int>(s.banInterval)),
         0, address});
  t.banned = true;
  t.banStart = now;
  t.banStartWall = std::time(nullptr);
  out.push_back({L"", 10, address});
}

void CServerBanMap::CheckConnectionFlood(const std::wstring& address, const CServerBanSettings& s,
                                         const std::function<bool()>& isExcluded, CBanNotices& out) {
  if (!s.banHammering) return;
  int number = 0;
  int64_t age = 0;
  {
    std::lock_guard<std::mutex> guard(m_lock);
    const int64_t now = m_clock();
    auto it = m_map.find(address);
    if (it == m_map.end()) {
      CBanRuleTracker t;
      t.connectionTimes.push_front(now);
      m_map.emplace(address, std::move(t));
      return;
    }
    CBanRuleTracker& t = it->second;
    t.connectionTimes.push_front(now);
    int n = 0;
    // Times run from newest to oldest. With 4 attempts allowed in 10 seconds, the fifth newest
    // time decides: 8 seconds old gives number 5 and age 8, while 12 seconds old gives no ban.
    for (int64_t when : t.connectionTimes) {
      ++n;
      if (now - when <= s.minConnectInterval && static_cast<uint32_t>(n) > s.maxLoginAttempts) {
        number = n;
        age = now - when;
        break;
      }
    }
    // Only the newest MAX_LOGIN_ATTEMPTS + 1 times can ever trigger: an older one is older than
    // the one that decides.
    const size_t keep = static_cast<size_t>(s.maxLoginAttempts) + 1;
    if (t.connectionTimes.size() > keep) t.connectionTimes.resize(keep);
    if (number == 0) return;
    // During grace the connection has still been recorded above, but it cannot ban.
    if (t.IsWithinWindow(now)) return;
  }
  // The exclusion test reads the database: never under the ban lock.
  if (isExcluded && isExcluded()) return;
  std::lock_guard<std::mutex> guard(m_lock);
  // Looked up again because ExpireServerBans may have erased the tracker while the lock was free
  // for the exclusion test.
  auto it = m_map.find(address);
  if (it == m_map.end()) return;
  CBanRuleTracker& t = it->second;
  if (!t.banned)
    out.push_back(
        {platform::text::Format(L"SERVER BAN: %s connected %d times in %d seconds. IP is banned for %d seconds",
                                address.c_str(), number, static_cast<int>(age), static_cast<int>(s.banInterval)),
         0, address});
  t.banned = true;
  t.banStart = m_clock();
  t.banStartWall = std::time(nullptr);
  out.push_back({L"", 10, address});
}

bool CServerBanMap::IsTemporarilyBanned(const std::wstring& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_map.find(address);
  return it != m_map.end() && it->second.banned;
}

// Undoes one successful login counted by CheckLoginFailures. While the count is above zero
// ExpireServerBans keeps the tracker, so each counted login needs its matching call.
void CServerBanMap::DecrementTrackerLogins(const std::wstring& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_map.find(address);
  if (it != m_map.end() && it->second.logins > 0) --it->second.logins;
}

void CServerBanMap::ExpireServerBans(const CServerBanSettings& s, CBanNotices& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t now = m_clock();
  // Failures are remembered for at least twice the ban: an interval of 3600 seconds keeps them
  // 7200 or longer.
  const int64_t failureMemory = std::max<int64_t>(kFailureMemorySeconds, 2 * s.banInterval);
  for (auto it = m_map.begin(); it != m_map.end();) {
    CBanRuleTracker& t = it->second;
    // The failure count survives the end of the ban, so while it is at the limit a single further
    // failure bans again at once.
    if (t.banned && now - t.banStart > s.banInterval) {
      t.banned = false;
      out.push_back({L"", 11, it->first});
      out.push_back(
          {platform::text::Format(L"SERVER BAN: %s ban expired. Ban is no longer in effect", it->first.c_str()), 0,
           it->first});
    }
    while (!t.connectionTimes.empty() && now - t.connectionTimes.back() > s.minConnectInterval)
      t.connectionTimes.pop_back();
    // The same rule as IsWithinWindow, applied here for addresses that never come back to trigger
    // it.
    if (t.grace && now - t.graceStart >= kGraceSeconds) {
      t.grace = false;
      t.failures = 0;
    }
    const bool holdsNothing = !t.banned && !t.grace && t.logins <= 0 && t.connectionTimes.empty() &&
                              (t.failures == 0 || now - t.lastFailure > failureMemory);
    it = holdsNothing ? m_map.erase(it) : std::next(it);
  }
}

// The result tells whether the address has a tracker, not whether it was banned. The failure count
// is left alone; with grace it is cleared when the window ends, without grace it stands.
bool CServerBanMap::RemoveServerBan(const std::wstring& address, bool grace, CBanNotices& out) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_map.find(address);
  if (it == m_map.end()) return false;
  it->second.banned = false;
  it->second.grace = grace;
  it->second.graceStart = m_clock();
  out.push_back({platform::text::Format(L"SERVER BAN: %s ban was removed externally", address.c_str()), 11, address});
  return true;
}

std::vector<std::pair<std::wstring, std::time_t>> CServerBanMap::GetBannedList() {
  std::lock_guard<std::mutex> guard(m_lock);
  std::vector<std::pair<std::wstring, std::time_t>> list;
  for (const auto& [address, t] : m_map)
    if (t.banned) list.emplace_back(address, t.banStartWall);
  return list;
}

size_t CServerBanMap::TrackerCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_map.size();
}

// Hands out a copy, so the caller can read it without the lock.
std::optional<CBanRuleTracker> CServerBanMap::FindTracker(const std::wstring& address) {
  std::lock_guard<std::mutex> guard(m_lock);
  auto it = m_map.find(address);
  if (it == m_map.end()) return std::nullopt;
  return it->second;
}

// BANTIME is the start of the ban in the server's local time, without a year. An empty list still
// gives the root element.
std::wstring FormatServerBanXML(const std::vector<std::pair<std::wstring, std::time_t>>& bans) {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("SERVER_BAN_DATA");
  for (const auto& [address, start] : bans) {
    std::tm local{};
    localtime_r(&start, &local);
    pugi::xml_node ban = root.append_child("BANDATA");
    ban.append_attribute("IPADDRESS") = platform::text::ToUtf8(address).c_str();
    ban.append_attribute("BANTIME") =
        platform::text::ToUtf8(platform::text::FormatTime(L"%A, %B %d, %H:%M:%S", local)).c_str();
  }
  std::ostringstream saved;
  doc.save(saved, "\t", pugi::format_default, pugi::encoding_utf8);
  return platform::text::FromUtf8(saved.str());
}

}  // namespace halyard
