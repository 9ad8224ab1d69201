// The server's own bans: its settings handed to the ban map, and the map's notices delivered.
#include "halyard/server/ftp_server.h"

#include "halyard/accounts/server_bans.h"
#include "halyard/server/real_time_stats.h"
#include "platform/threading/tick.h"

namespace halyard {

// Built afresh for each call into the ban map, so a changed setting counts from the next check on.
CServerBanSettings CFTPServer::GetBanSettings() const {
  CServerBanSettings s;
  s.banLoginFailures = BAN_LOGIN_FAILURES;
  s.maxLoginFailures = static_cast<uint32_t>(MAX_LOGIN_FAILURES);
  // Only the value 1 switches hammering bans on.
  s.banHammering = BAN_HAMMERING_IPS == 1;
  s.maxLoginAttempts = static_cast<uint32_t>(MAX_LOGIN_ATTEMPTS);
  s.minConnectInterval = MIN_CONNECT_INTERVAL;
  s.banInterval = BAN_INTERVAL;
  return s;
}

// Runs after the ban map's call has returned, on the notices that call filled in. An empty message
// writes nothing, and a type of 0 queues nothing, so one notice may lead to a message, a
// statistics request, both or neither.
void CFTPServer::DeliverBanNotices(const CBanNotices& notices) {
  for (const CBanNotice& n : notices) {
    if (!n.message.empty()) SendServerMessage(3, L"", 0, n.message);
    if (n.statsType != 0) QueueRealTimeStats(CRealTimeStatsRequest(n.statsType, 0, n.address));
  }
}

// A successful login skips the exclusion test and passes false for it.
void CFTPServer::CheckLoginFailures(const CSocketAddress& address, bool success) {
  const std::wstring dotted = address.DottedDecimal();
  // The exclusion test reads the database and the name cache: made before the ban lock.
  const bool excluded = !success && IsExcludedIP(address, 3);
  CBanNotices notices;
  m_ServerBans.CheckLoginFailures(dotted, success, excluded, GetBanSettings(), notices);
  DeliverBanNotices(notices);
}

void CFTPServer::CheckConnectionFlood(const CSocketAddress& address) {
  CBanNotices notices;
  // The exclusion test goes in as a callback, so it runs only if the ban map asks for it.
  m_ServerBans.CheckConnectionFlood(
      address.DottedDecimal(), GetBanSettings(), [&] { return IsExcludedIP(address, 4); }, notices);
  DeliverBanNotices(notices);
}

bool CFTPServer::IsTemporarilyBannedAddress(const CSocketAddress& address) {
  return m_ServerBans.IsTemporarilyBanned(address.DottedDecimal());
}

// The temporary ban is tested first, so an address under both kinds of ban is counted and reported
// as temporarily banned. A refusal holds even when there is no summary to record it in.
bool CFTPServer::RefuseAtAccept(const CSocketAddress& address) {
  if (IsTemporarilyBannedAddress(address)) {
    // Counted as the session would count it: a flood that goes on keeps the ban.
    CheckConnectionFlood(address);
    if (m_Refusals) m_Refusals->Record(address.DottedDecimal(), L"IP has been temporarily banned by server");
    return true;
  }
  if (m_RecentPermanentBans.IsRemembered(address.IPAddr(), platform::threading::TickCount64())) {
    if (m_Refusals) m_Refusals->Record(address.DottedDecimal(), L"Permanently banned IP");
    return true;
  }
  return false;
}

void CFTPServer::DecrementTrackerLogins(const CSocketAddress& address) {
  m_ServerBans.DecrementTrackerLogins(address.DottedDecimal());
}

void CFTPServer::ExpireServerBans() {
  CBanNotices notices;
  m_ServerBans.ExpireServerBans(GetBanSettings(), notices);
  DeliverBanNotices(notices);
  // A pass that left no notice does not refresh the statistics.
  if (!notices.empty()) UpdateServerStatistics();
}

// False means the map removed nothing; then neither notices nor statistics go out.
bool CFTPServer::RemoveServerBan(const std::wstring& address, bool grace) {
  CBanNotices notices;
  if (!m_ServerBans.RemoveServerBan(address, grace, notices)) return false;
  DeliverBanNotices(notices);
  UpdateServerStatistics();
  return true;
}

// With broadcasting switched off the result is empty and the ban list is not read.
std::wstring CFTPServer::GetXMLServerBanData() {
  if (!Config().broadcastBanManagementData) return {};
  return FormatServerBanXML(m_ServerBans.GetBannedList());
}

}  // namespace halyard
