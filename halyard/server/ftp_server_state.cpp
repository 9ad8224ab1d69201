// The server state: counters and transfer rates mirrored in the statistics map, the server's
// notices, and the server timers with the time activation.
#include <algorithm>
#include <cmath>
#include <random>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/server/admin_notice.h"
#include "halyard/common/diagnostics.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/host_log.h"
#include "halyard/common/stop_event.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_controller_impl.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/server_state_message.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace db = platform::db;
namespace text = platform::text;
using platform::com::DATE;

// DATE values count days, so half a second is this fraction of 86400 seconds. CheckTimeActivation
// widens both ends of its date interval by it, so a rounding error in a stored date cannot exclude
// the boundary second.
constexpr double kHalfSecond = 0.5 / 86400.0;

// The administration link's connection, when an administrator is connected: without one the
// server state is not worth building.
std::shared_ptr<CAdminConnection> AdministratorConnection() {
  // Testing the pointer first gives an empty result when no dispatcher exists, and the callers
  // then skip both the ban data and the message.
  if (CDispatcher::m_pSingleton == nullptr) return nullptr;
  return CDispatcher::GetSingleton()->GetServerSocket();
}

// Copies field by field from the live record, so the caller must hold m_ServerStateLock for the
// counters to belong to one moment.
CServerStateMessage StateMessage(const CServerStateRecord& s, std::wstring banData) {
  CServerStateMessage m;
  m.m_dtMessageTime = CDateTime{s.messageTime, true};
  m.m_dtStartTime = CDateTime{s.startTime, true};
  m.m_nOffline = s.offline;
  m.m_nSiteClosed = s.siteClosed;
  m.m_nClients = s.connectedClients;
  m.m_dMaxDownloadBandwidth = s.peakBandwidthDown;
  m.m_dMaxUploadBandwidth = s.peakBandwidthUp;
  m.m_dDownloadBandwidth = s.currentBandwidthDown;
  m.m_dUploadBandwidth = s.currentBandwidthUp;
  m.m_nFilesDownloaded = s.filesDown;
  m.m_nFilesUploaded = s.filesUp;
  m.m_nKBDownloaded = s.kbDown;
  m.m_nKBUploaded = s.kbUp;
  m.m_nActiveDownloads = s.activeDownloads;
  m.m_nActiveUploads = s.activeUploads;
  m.m_nUTCBias = s.timeZoneBias;
  m.m_strUTCName = s.timeZoneName;
  m.m_strInterfaceList = s.interfaceList;
  m.m_strClientIDList = s.clientIdList;
  m.m_strServerBanData = std::move(banData);
  return m;
}

}  // namespace

// Puts a comma after each id, the last one included: sessions 3 and 7 give "3,7,", and no sessions
// give an empty string. Both callers hold m_ServerStateLock here, so the session list is walked
// after that lock is taken.
std::wstring CFTPServer::LiveSessionIds() {
  std::wstring ids;
  m_Sessions.ForEach(
      [&](CFTPProtocol* session) { ids += text::Format(L"%d,", static_cast<int>(session->GetSessionID())); });
  return ids;
}

// The caller must hold m_ServerStateLock and must already have found an administrator connection,
// because the dispatcher is used here without a test. The ban text comes in ready-made, which
// keeps the ban map's lock from being taken under the state lock.
void CFTPServer::SendServerStateLocked(const std::wstring& banData) {
  m_ServerState.clientIdList = LiveSessionIds();
  CServerStateMessage message = StateMessage(m_ServerState, banData);
  std::list<int32_t> watchers;
  if (std::shared_ptr<CFTPServerController> controller = CFTPServerController::GetSingleton())
    watchers = controller->GetServerWatchers();
  CDispatcher::GetSingleton()->SendClientMessage(CRecipientList(watchers.begin(), watchers.end()), &message, false);
}

// Runs on the status timer. The message time moves on even when nothing is sent, so the record
// shows the latest tick whether or not an administrator is connected.
void CFTPServer::BroadcastServerState() {
  const bool send = !IsStopping() && AdministratorConnection() != nullptr;
  // The bans are read before the state lock: their map has a lock of its own.
  const std::wstring bans = send ? GetXMLServerBanData() : std::wstring();
  CLockResource state(m_ServerStateLock);
  m_ServerState.messageTime = platform::com::NowLocal();
  if (send) SendServerStateLocked(bans);
}

// Writes the values that UpdateServerStatistics does not refresh, so the start time, time zone,
// version and program folder must be set before this call.
void CFTPServer::CreateStatisticsMap() {
  if (!m_StatsMap.Create()) {
    HostTrace(L"The statistics map could not be created; the server runs without it ");
    return;
  }
  CLockResource state(m_ServerStateLock);
  m_StatsMap.WriteDouble(CServerStatsMap::kStartTime, m_ServerState.startTime);
  m_StatsMap.WriteInt(CServerStatsMap::kTimeZoneBias, m_ServerState.timeZoneBias);
  m_StatsMap.WriteText(CServerStatsMap::kTimeZoneName, CServerStatsMap::kTextSize, m_ServerState.timeZoneName);
  m_StatsMap.WriteText(CServerStatsMap::kVersion, CServerStatsMap::kTextSize, m_strVersion);
  m_StatsMap.WriteText(CServerStatsMap::kProgramFolder, CServerStatsMap::kTextSize, m_strProgramFolder);
  // A constant, not the record's offline field. The counter updates leave this entry alone, so it
  // stays 1 until other code writes it.
  m_StatsMap.WriteInt(CServerStatsMap::kOffline, 1);
}

CServerStateRecord CFTPServer::GetServerState() {
  CLockResource state(m_ServerStateLock);
  // The client-id list is built when the record is read or sent, not at every counter change:
  // the counters change with every transfer and the list grows with the sessions.
  m_ServerState.clientIdList = LiveSessionIds();
  // The returned copy is made before the lock is released, so its counters and id list match.
  return m_ServerState;
}

// The delta is signed and added without a lower bound, so each connect must be paired with one
// disconnect. The inner block frees the state lock before UpdateServerStatistics, which reads the
// bans first and then takes that lock itself.
void CFTPServer::AddConnectedClients(int32_t delta) {
  {
    CLockResource state(m_ServerStateLock);
    m_ServerState.connectedClients += delta;
  }
  UpdateServerStatistics();
}

void CFTPServer::AddTransferredFile(bool upload, int64_t kb) {
  {
    CLockResource state(m_ServerStateLock);
    if (upload) {
      m_ServerState.filesUp += 1;
      m_ServerState.kbUp += kb;
    } else {
      m_ServerState.filesDown += 1;
      m_ServerState.kbDown += kb;
    }
  }
  UpdateServerStatistics();
}

// The common last step of the counter and rate changes: it mirrors the record into the map and,
// with a resolution of 0, sends the full state to the watchers. Call it without the state lock,
// since the bans are read before that lock is taken. Once the server is stopping, map and record
// stay as they are.
int32_t CFTPServer::UpdateServerStatistics() {
  if (IsStopping()) return 0;
  // With a resolution the state goes out on timer 905 instead.
  const bool send = STATUS_UPDATE_RESOLUTION == 0 && AdministratorConnection() != nullptr;
  const std::wstring bans = send ? GetXMLServerBanData() : std::wstring();
  CLockResource state(m_ServerStateLock);
  const CServerStateRecord& s = m_ServerState;
  m_StatsMap.WriteInt(CServerStatsMap::kClients, s.connectedClients);
  m_StatsMap.WriteLow32(CServerStatsMap::kFilesDown, s.filesDown);
  m_StatsMap.WriteLow32(CServerStatsMap::kFilesUp, s.filesUp);
  m_StatsMap.WriteLow32(CServerStatsMap::kKBDown, s.kbDown);
  m_StatsMap.WriteLow32(CServerStatsMap::kKBUp, s.kbUp);
  m_StatsMap.WriteLow32(CServerStatsMap::kActiveDownloads, s.activeDownloads);
  m_StatsMap.WriteLow32(CServerStatsMap::kActiveUploads, s.activeUploads);
  // The site flag is changed outside the state lock, so this is where it reaches the map and the
  // record. A closed site (1) becomes 0 in the map and 1 in the record.
  m_StatsMap.WriteInt(CServerStatsMap::kSiteOpen, m_nSiteClosed.load() == 0 ? 1 : 0);
  m_ServerState.siteClosed = m_nSiteClosed.load() == 1 ? 1 : 0;
  // With a resolution set, BroadcastServerState stamps the time instead.
  if (STATUS_UPDATE_RESOLUTION == 0) m_ServerState.messageTime = platform::com::NowLocal();
  if (send) SendServerStateLocked(bans);
  return 0;
}

// Sums the whole map instead of applying differences, so no rounding drift builds up and an empty
// map gives exactly 0. The setters and removers call this with the same rate lock held, so that
// lock must be re-entrant. The order is rate lock, then state lock.
void CFTPServer::RecalculateRate(bool download) {
  // Reset, sum and peak under the rate lock, so two transfers cannot count twice.
  CLockResource lock(download ? m_DownloadRateLock : m_UploadRateLock);
  const std::map<int32_t, double>& rates = download ? m_DownloadRates : m_UploadRates;
  double sum = 0;
  for (const auto& [id, rate] : rates) sum += rate;
  CLockResource state(m_ServerStateLock);
  double& current = download ? m_ServerState.currentBandwidthDown : m_ServerState.currentBandwidthUp;
  double& peak = download ? m_ServerState.peakBandwidthDown : m_ServerState.peakBandwidthUp;
  current = sum;
  m_StatsMap.WriteDouble(download ? CServerStatsMap::kCurrentDown : CServerStatsMap::kCurrentUp, sum);
  // The peak only rises. Rates of 100 and 50 give 150 and lift a peak of 120 to 150; when the 100
  // ends, the current rate is 50 and the peak stays 150.
  if (current >= peak) {
    peak = current;
    m_StatsMap.WriteDouble(download ? CServerStatsMap::kPeakDown : CServerStatsMap::kPeakUp, peak);
  }
}

// Stores KB per second, so 2048 bytes become 2.0. A repeated report for one transfer replaces its
// earlier rate. The rate lock covers the store and the sum, but is freed before the statistics are
// sent.
void CFTPServer::SetDownloadRate(int32_t transferId, double bytesPerSecond) {
  {
    CLockResource lock(m_DownloadRateLock);
    m_DownloadRates[transferId] = bytesPerSecond / 1024.0;
    RecalculateRate(true);
  }
  UpdateServerStatistics();
}

void CFTPServer::SetUploadRate(int32_t transferId, double bytesPerSecond) {
  {
    CLockResource lock(m_UploadRateLock);
    m_UploadRates[transferId] = bytesPerSecond / 1024.0;
    RecalculateRate(false);
  }
  UpdateServerStatistics();
}

// Must run when a transfer ends, or its last rate would stay in the sum. An unknown id returns 0
// at once, so a second removal changes and sends nothing.
int32_t CFTPServer::RemoveDownloadRate(int32_t transferId) {
  {
    CLockResource lock(m_DownloadRateLock);
    if (m_DownloadRates.erase(transferId) == 0) return 0;
    RecalculateRate(true);
  }
  return UpdateServerStatistics();
}

int32_t CFTPServer::RemoveUploadRate(int32_t transferId) {
  {
    CLockResource lock(m_UploadRateLock);
    if (m_UploadRates.erase(transferId) == 0) return 0;
    RecalculateRate(false);
  }
  return UpdateServerStatistics();
}

// Codes 0 to 2 compose a listener line for the log; any other code logs the message as given, as
// time activation does with 3. The notice carries the separate parts, not the composed line.
void CFTPServer::SendServerMessage(int32_t serverCode, const std::wstring& interfaceText, int32_t port,
                                   const std::wstring& message) {
  const std::wstring where = text::Format(L"%s:%d", interfaceText.c_str(), port);
  std::wstring line;
  switch (serverCode) {
    case 0: line = L"Listener closed on " + where; break;
    case 1: line = L"Listening on " + where; break;
    case 2: line = L"Listener failed on " + where + L": " + message; break;
    default: line = message; break;
  }
  WriteServerLog(GetLogTimeStamp() + line + L"\r\n");
  // Notices come from under the listener and server-state locks too; the session-list lock is
  // taken after both, in the server's one order, and only for the count.
  const int32_t sessions = static_cast<int32_t>(m_Sessions.Size());
  SendServerNotice(serverCode, interfaceText, port, message, sessions);
}

// ---- timers ----

void CFTPServer::CreateServerTimers() {
  CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::GetSingleton();
  std::mt19937 random(std::random_device{}());
  // The remainder is 0 or 1, so the period is 3600000 or 7200000, drawn once per call.
  m_nLogMaintenancePeriod = 3600000u * (1u + random() % 2u);
  // The constants passed here are the ones HandleTimerEvent switches on; the returned ids are kept
  // for DeleteServerTimers.
  m_nTimeActivationTimer = timers->CreateTimer(this, kTimeActivationTimer, 1000, 10000, 0);
  m_nBanExpiryTimer = timers->CreateTimer(this, kBanExpiryTimer, 10000, 10000, 0);
  m_nUptimeTimer = timers->CreateTimer(this, kUptimeTimer, 3600000, 3600000, 0);
  m_nLogMaintenanceTimer = timers->CreateTimer(this, kLogMaintenanceTimer, 10000, m_nLogMaintenancePeriod, 0);
  // A status resolution stored before the start holds from the start: with one, counter changes
  // send nothing, and only this timer keeps the administrators' view of the server current.
  RearmStatusTimer();
}

// Deletes the old timer before creating another, so at most one status timer exists. A resolution
// of 5 passes 5000; with 0 no timer is made and UpdateServerStatistics does the sending. After
// shutdown has begun, none is created.
void CFTPServer::RearmStatusTimer() {
  if (m_bShutDown.load()) return;
  CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::GetSingleton();
  if (m_nStatusTimer) timers->DeleteTimer(m_nStatusTimer);
  m_nStatusTimer = 0;
  if (STATUS_UPDATE_RESOLUTION > 0)
    m_nStatusTimer =
        timers->CreateTimer(this, kStatusTimer, 1000, static_cast<uint32_t>(STATUS_UPDATE_RESOLUTION) * 1000u, 0);
}

void CFTPServer::DeleteServerTimers() {
  CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::Current();
  if (timers == nullptr) return;
  // Taking the fields' addresses lets the loop clear each id once its timer is deleted, so no
  // stale id remains.
  for (uint32_t* id :
       {&m_nTimeActivationTimer, &m_nBanExpiryTimer, &m_nLogMaintenanceTimer, &m_nStatusTimer, &m_nUptimeTimer}) {
    timers->DeleteTimer(*id);
    *id = 0;
  }
  // Frees the deleted timers that are idle now, so that the server's deletion need not wait
  // for the next collection.
  timers->RunGC();
}

// Successive rows join end to end: after 10:00 to 11:00 is stored, the next starts at 11:00.
// Without a connection, or when the insert fails, the mark stays, and the next row covers the lost
// span too.
void CFTPServer::WriteUptimeRow(const wchar_t* caller) {
  CDBConnectionCache::Ref cache = CDBConnectionCache::GetSingleton();
  ConnectionRef connection = UsableConnection(cache->GetConnectionPtr());
  if (connection == nullptr) return;
  const DATE now = platform::com::NowLocal();
  CCommandParameterMap params;
  params[0] = DateParameter(L"SESSION_START", m_UptimeMark);
  params[1] = DateParameter(L"SESSION_STOP", now);
  // At shutdown the row spans the whole run from the server's start, and the mark is left alone.
  if (m_bShutDown) params[0] = DateParameter(L"SESSION_START", m_ServerStartTime);
  if (ExecuteParameterizedCommand(connection, L"INSERT INTO SERVERLOGS (SESSION_START, SESSION_STOP) VALUES (?, ?)",
                                  params, caller) &&
      !m_bShutDown)
    m_UptimeMark = now;
}

bool CFTPServer::HandleTimerEvent(int32_t timerEventId, int32_t) {
  switch (timerEventId) {
    case kTimeActivationTimer: {
      // A result of 0 means no schedule decides, so the server keeps its present state.
      const int32_t r = CheckTimeActivation();
      if (r == 1) DAOOnline();
      else if (r == 2) DAOOffline();
      return true;
    }
    case kBanExpiryTimer: ExpireServerBans(); return true;
    case kLogMaintenanceTimer:
      CADOManager::PruneLogs(CLIENTLOGINLOG_DELETION, TRANSFERLOG_DELETION);
      CFTPLogger::GetSingleton()->PruneLog(SERVERFILELOG_LIMIT);
      ServerLogMaintenance();
      ClientLogFileMaintenance();
      return true;
    case kStatusTimer: BroadcastServerState(); return true;
    case kUptimeTimer:
      // Tested at each tick, so switching the option needs no new timer.
      if (LOG_SERVER_UPTIME) WriteUptimeRow(L"CFTPServer::HandleTimerEvent");
      return true;
    default: return false;
  }
}

// Returns 0 for no decision, 1 for online and 2 for offline. The date interval is judged first and
// the weekly table can only narrow it: outside the interval the answer is 2 before the table is
// read.
int32_t CFTPServer::CheckTimeActivation() {
  const DATE now = platform::com::NowLocal();
  int32_t d = 0;
  if (USE_DATE_INTERVAL) {
    const bool inside = FROM_DATE.date - kHalfSecond <= now && now <= TO_DATE.date + kHalfSecond;
    d = inside ? 1 : 2;
  }
  if (!USE_SERVERLOGIN_RESTRICTIONS || d == 2) return d;
  platform::com::DateParts parts;
  if (!platform::com::DateToParts(now, parts)) return d;
  int32_t offline;
  {
    // Copied out so that the lock is not held while notices are logged and sent. DAOOnline or
    // DAOOffline runs after this method returns, so this is still the state before the tick.
    CLockResource state(m_ServerStateLock);
    offline = m_ServerState.offline;
  }
  int32_t result;
  // The table has one entry per weekday and hour, so 17:59 is judged by entry 17 and a change
  // comes at the full hour. The timer repeats, so notices are sent only where the state is about
  // to change.
  if (m_ServerLoginTimes[parts.dayOfWeek][parts.hour] == 1) {
    if (offline == 1) {
      SendServerMessage(3, L"", 0, L"Automatic Time Activation set the system state to ONLINE");
    } else if (m_nSiteClosed.load() == 1 && m_bSiteClosedByActivation.load()) {
      SendServerMessage(3, L"", 0, L"Automatic Time Activation set the system state to SITE_OPEN");
    }
    // Only a site that time activation closed is opened again.
    if (m_bSiteClosedByActivation.load()) {
      m_nSiteClosed = 0;
      m_bSiteClosedByActivation = false;
    }
    result = 1;
  } else if (AUTO_OFFLINE_ACTION == 0) {
    // Closing the site leaves the server online, hence the result 1 below. A site that is already
    // closed does not get the activation mark, so a later allowed hour will not reopen it.
    if (m_nSiteClosed.load() == 0) {
      SendServerMessage(3, L"", 0, L"Automatic Time Activation set the system state to SITE_CLOSED");
      m_nSiteClosed = 1;
      m_bSiteClosedByActivation = true;
    }
    result = 1;
  } else {
    if (offline == 0) SendServerMessage(3, L"", 0, L"Automatic Time Activation set the system state to OFFLINE");
    result = 2;
  }
  // Publishes the site flag, which was changed above without touching the record.
  UpdateServerStatistics();
  return result;
}

void CFTPServer::AddActiveTransfers(bool upload, int32_t delta) {
  {
    CLockResource state(m_ServerStateLock);
    int64_t& count = upload ? m_ServerState.activeUploads : m_ServerState.activeDownloads;
    // Held at 0 or above: a count of 0 with a delta of -1 stays 0.
    count = std::max<int64_t>(0, count + delta);
  }
  UpdateServerStatistics();
}

}  // namespace halyard
