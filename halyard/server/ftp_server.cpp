// The server object: construction, start, the enabled command set, shutdown and release.
#include "halyard/server/ftp_server.h"

#include <cerrno>
#include <ctime>
#include <memory>
#include <random>
#include <thread>
#include <vector>
#include <sys/stat.h>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/common/diagnostics.h"
#include "halyard/common/host_events.h"
#include "halyard/common/host_log.h"
#include "halyard/server/command_mailbox.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/real_time_stats.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/schema/ado_manager.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace db = platform::db;
namespace text = platform::text;

// Never destroyed: a server still in the slot when the process exits is not deleted under the
// threads that may still use it, it is only given up with the process.
constinit CLastingSingleton<CFTPServer> g_server;
CSingleton<CFTPServer>& g_slot = g_server.slot;
std::mutex g_createLock;
// How long the statistics feed may go on delivering once the server stops.
constexpr int kStatsDrainMs = 5000;

void MakeFolder(const std::wstring& path) {
  if (mkdir(text::ToUtf8(path).c_str(), 0755) != 0 && errno != EEXIST)
    HostTrace(text::Format(L"Cannot create the folder %s", path.c_str()));
}

}  // namespace

const wchar_t* const kFTPCommandVerbs[kFTPCommandCount] = {
    L"USER", L"PASS", L"AUTH", L"CWD",  L"CDUP", L"QUIT", L"PORT", L"TYPE",  L"RETR", L"STOR",
    L"APPE", L"REST", L"RNFR", L"RNTO", L"DELE", L"RMD",  L"MKD",  L"PWD",   L"LIST", L"SYST",
    L"HELP", L"NOOP", L"ABOR", L"PASV", L"SIZE", L"MDTM", L"NLST", L"XMKD",  L"XRMD", L"XPWD",
    L"XCUP", L"FEAT", L"OPTS", L"SITE", L"PBSZ", L"PROT", L"CLNT", L"SSCN",  L"XCRC", L"EPRT",
    L"EPSV", L"MLST", L"MLSD", L"MODE", L"STAT", L"CCC",  L"XMD5", L"XSHA1", L"UTF8"};

CFTPServer::Ref CFTPServer::CreateSingleton() {
  std::lock_guard<std::mutex> lock(g_createLock);
  if (Ref existing = g_slot.Current()) return existing;
  // The account code reads the server's values through this source.
  InstallServerValueSource();
  // In the slot before the construction: code that runs during it (pool threads, the connection
  // cache) reaches the server from here on.
  Ref server = g_slot.Get([] { return Ref(new CFTPServer(), LastReferenceGone); });
  server->Construct();
  return server;
}

CFTPServer::Ref CFTPServer::GetSingleton() { return g_slot.Current(); }

// Every holder of a reference keeps the server alive; the last one to let go hands it to the
// deferred deletion of the engine registry, or deletes it when it never registered there.
void CFTPServer::LastReferenceGone(CFTPServer* server) {
  if (server->m_bStarted) server->QueueForCleanup();
  else delete server;
}

CServerUse::CServerUse() : m_server(CFTPServer::GetSingleton()) {}
CServerUse::~CServerUse() = default;

CFTPServer::CFTPServer() { m_EnabledCommands.set(); }

void CFTPServer::Construct() {
  m_AcceptPool.Initialize(this, 1);
  m_LogoutPool.Initialize(this, 1);
  CRealTimeStatsWorker::Instance().Start([] {
    CServerUse server;
    return server && server->REPORT_REALTIME_STATS;
  });

  ReadVersion();
  BuildFolders();
  {
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    const std::wstring folder = platform::sysinfo::ProgramFolder();
    m_Config = CConfigSettings::Defaults(folder);
    m_Config.setLogFolder = [](const std::wstring& f) { CFTPLogger::GetSingleton()->SetLogFolder(f); };
    m_Config.setLogUnicode = [](bool unicode) { CFTPLogger::UseUnicode(unicode); };
    m_Config.sendServerMessage = [this](const std::wstring& message, int) { SendServerMessage(3, L"", 0, message); };
    CHelper::ParseConfigFile(platform::sysinfo::BesideProgram(L"config.xml"), m_Config, m_Messages);
    ApplyNetworkShares();
    SetServerIdentifier(m_Config.serverIdentifier);
    if (!m_Config.clientLogFolder.empty()) m_strClientLogsFolder = m_Config.clientLogFolder;
  }

  const bool databaseReachable = CDBConnectionCache::TestDBConnection(GetConnectionString());
  if (!databaseReachable) HostEvents().databaseFailure.Set();
  m_bConfigRead = true;
  {
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_Config.constructed = true;
  }
  CIDManager::CreateSingleton();
  CFTPLogger::CreateSingleton(m_Config.useUnicode);
  m_Refusals = std::make_unique<CRefusalSummary>(
      [](const std::wstring& line) { CFTPLogger::GetSingleton()->WriteLog(line); }, [] { return GetLogTimeStamp(); });
  CFTPLogger::GetSingleton()->WriteLog(
      text::Format(L"\r\n%s FTP Server Session Started.\r\n", GetLogTimeStamp().c_str()));

  const platform::com::DATE now = platform::com::NowLocal();
  {
    CLockResource lock(m_ServerStateLock);
    m_ServerState.startTime = now;
    m_ServerState.offline = 1;
    m_ServerState.siteClosed = 0;
    std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    m_ServerState.timeZoneBias = static_cast<int32_t>(-local.tm_gmtoff / 60);
    tzset();
    m_ServerState.timeZoneName = text::FromAnsi(tzname[0] ? tzname[0] : "");
  }
  m_ServerStartTime = now;
  m_UptimeMark = now;

  // The schema is brought up to date before the settings are read; an unreachable database
  // leaves the defaults (the start-up then stops the service).
  if (databaseReachable) {
    try {
      UpgradeDatabase();
      ConnectionRef connection = UsableConnection(CDBConnectionCache::GetSingleton()->GetConnectionPtr());
      if (connection != nullptr) {
        int type;
        {
          std::lock_guard<std::mutex> lock(m_ConfigLock);
          type = m_Config.databaseType;
        }
        SetDatabaseTypeHint(type);
        LoadSettingsDatabase(connection.get());
        LoadDynamicBandwidthDatabase(connection.get());
        LoadFTPCommandsSet();
      } else {
        CFTPLogger::GetSingleton()->WriteLog(
            text::Format(L"%s - Connection object is NULL", L"CFTPServer::CFTPServer"));
      }
    } catch (const platform::com::ComError& e) {
      RecordComException(e, L"CFTPServer::CFTPServer", true);
    }
  }

  InstallChangeMonitors();
  HostTrace(L"Installing IP Change Monitor ");
  // Handled on a thread of its own, so that changes arriving during the pause are dropped.
  if (DETECT_IPADDRESS_CHANGE &&
      !m_AddressWatch.Start([this] { m_AddressChangeThread.Start([this] { OnAddressChange(); }); }))
    HostTrace(L"The IP change monitor could not subscribe to address changes ");
  HostTrace(L"IP Change Monitor.. INSTALLED ");

  HostTrace(L"Creating Statistics Buffer Memory Maps ");
  CreateStatisticsMap();
  m_pMailbox = std::make_unique<CCommandMailbox>();
  if (!m_pMailbox->Create()) HostTrace(L"The command mailbox could not be created ");
  HostTrace(L"Memory Maps Created ");
}

void CFTPServer::ReadVersion() {
  int major = 0, minor = 0, patch = 0;
  platform::sysinfo::VersionParts(major, minor, patch);
  // Major, minor and third part, the third part again as the release, and the build (this
  // program's version has no fourth part).
  m_strVersion = text::Format(L"Version %d.%d.%d Release %d - Build %d", major, minor, patch, patch, 0);
}

void CFTPServer::BuildFolders() {
  const std::wstring folder = platform::sysinfo::ProgramFolder();
  m_strProgramFolder = folder + L"/";
  m_strScriptsFolder = m_strProgramFolder + L"Scripts";
  m_strInfoPacksFolder = m_strProgramFolder + L"InfoPacks";
  m_strClientLogsFolder = m_strProgramFolder + L"ClientLogs";
  MakeFolder(m_strScriptsFolder);
  MakeFolder(m_strInfoPacksFolder);
  MakeFolder(m_strClientLogsFolder);
}

std::wstring CFTPServer::GetConnectionString() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  return m_Config.connectionString;
}

std::wstring CFTPServer::GetAccessDateFormat() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  if (m_Config.jetDateFormat.empty()) m_Config.jetDateFormat = L"%m/%d/%Y %H:%M:%S";
  return m_Config.jetDateFormat;
}

std::wstring CFTPServer::GetSQLServerDateFormat() {
  std::lock_guard<std::mutex> lock(m_ConfigLock);
  if (m_Config.sqlDateFormat.empty()) m_Config.sqlDateFormat = L"%Y-%m-%dT%H:%M:%S";
  return m_Config.sqlDateFormat;
}

void CFTPServer::UpgradeDatabase() {
  LoadInfoPacks(false);
  CADOManager manager(GetConnectionString());
  manager.UpgradeDatabase();
}

void CFTPServer::StartServer() {
  CServiceBaseManager::GetSingleton()->RegisterObject(this, L"CFTPServer::4214EDC7-0139");
  m_bStarted = true;
  QueueRealTimeStats(CRealTimeStatsRequest(9, 0));
  if (CheckTimeActivation() == 0) {
    if (AUTO_ACTIVATE) DAOOnline();
    if (REMEMBER_SERVER_STATE) {
      m_nSiteClosed = SITE_SERVER_STATE ? 1 : 0;
      m_bSiteClosedByActivation = false;
      UpdateServerStatistics();
    }
  }
  CreateServerTimers();
  m_pMailbox->Start(*this);
}

void CFTPServer::OnAddressChange() {
  RunGuarded(CatchSite{L"CFTPServer::OnAddressChange", L"6E0B4D2C-31A9", nullptr, kCatchStopSilencesEvent}, [&] {
    std::unique_lock<std::mutex> busy(m_AddressChangeLock, std::try_to_lock);
    if (!busy.owns_lock()) return;
    // A burst of changes settles first; a stop ends the pause.
    if (!SettleAfterChange()) return;
    m_AddressChangeThread.Settled();
    if (IsStopping() || m_bAddressChangePending.exchange(true)) return;
    SendServerMessage(3, L"", 0, L"Interface List change detected.");
    DAOOnline();
  });
}

// ---- enabled command set ----

void CFTPServer::LoadFTPCommandsSet() {
  CLockResource lock(m_CommandSetLock);
  m_EnabledCommands.set();
  CDBConnectionCache::Ref cache = CDBConnectionCache::Current();
  ConnectionRef connection = cache ? UsableConnection(cache->GetConnectionPtr()) : nullptr;
  if (connection == nullptr) return;
  try {
    db::Recordset rs = connection->Execute(L"SELECT * FROM ServerFTPCommands", nullptr, db::adCmdText);
    for (; rs.IsOpen() && !rs.IsEOF(); rs.MoveNext()) {
      const std::wstring command = rs.GetValue(L"COMMAND").ToString();
      const bool enable = rs.GetValue(L"ENABLE").ToBool();
      for (int i = 0; i < kFTPCommandCount; ++i)
        if (text::EqualsNoCase(command, kFTPCommandVerbs[i])) {
          m_EnabledCommands[i] = enable;
          break;
        }
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::LoadFTPCommandsSet", false);
  }
}

void CFTPServer::CopyFTPCommandsSet(std::bitset<kFTPCommandCount>& sessionSet) {
  CLockResource lock(m_CommandSetLock);
  sessionSet = m_EnabledCommands;
}

bool CFTPServer::IsFTPCommandEnabled(int index) {
  if (index < 0 || index >= kFTPCommandCount) return false;
  CLockResource lock(m_CommandSetLock);
  return m_EnabledCommands[index];
}

// ---- engine slots ----

bool CFTPServer::HookTimerEvent(int32_t timerEventId, CTimerSource*, bool) {
  return timerEventId == kTimeActivationTimer || timerEventId == kBanExpiryTimer;
}

void CFTPServer::CleanUp() {
  CServiceBaseManager::Ref registry = CServiceBaseManager::GetSingleton();
  registry->UnregisterObject(this);
  // The unload waits for the server's deletion: collect now rather than at the next period.
  registry->OnGarbageCollection();
}

void CFTPServer::Destroy() { delete this; }

// ---- shutdown ----

void CFTPServer::DestroySingleton() {
  Ref server = g_slot.Current();
  if (server == nullptr) return;
  // The shutdown's own work (logouts, the uptime row) still reaches the server.
  server->ShutdownServer();
  // Calls begun before the slot was emptied hold their own references: the server goes when
  // the last of them ends.
  g_slot.Detach();
}

void CFTPServer::ShutdownServer() {
  if (m_bShutDown.exchange(true)) return;
  RunGuarded(CatchSite{L"CFTPServer::ShutdownServer", L"250F137C-A3B3", nullptr, kCatchStopSilencesEvent}, [&] {
    // No outside command reaches the server while it goes.
    if (m_pMailbox) m_pMailbox->Stop();
    if (LOG_SERVER_UPTIME && m_bStarted) WriteUptimeRow(L"CFTPServer::ShutdownServer");
    {
      // Every session still alive ends as a closed connection does, so that its logout and its
      // cut transfer are recorded, and is then released through its own clean-up. Each is held
      // while it ends; the disconnect takes the list lock itself.
      CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
      std::vector<std::unique_ptr<CEngineUseGuard>> held;
      std::vector<CFTPProtocol*> live;
      {
        CLockResource sessions(m_Sessions.Lock());
        m_Sessions.ForEach([&](CFTPProtocol* session) {
          held.push_back(std::make_unique<CEngineUseGuard>(session));
          live.push_back(session);
        });
        m_Sessions.Clear();
        m_PreLoginSessions.clear();
      }
      for (CFTPProtocol* session : live) {
        session->CloseControlSocket();
        session->QueueForCleanup();
      }
    }
    RemoveChangeMonitors();
    // Nothing to cancel: the shares stay mounted where they are, only the record goes.
    m_NetConnections.Clear();
    DeleteServerTimers();
    ReleaseLoginManager();
    {
      CLockResource lock(m_ListenerLock);
      for (auto& [key, record] : m_Listeners)
        if (record != nullptr) CloseRecord(record);
      m_Listeners.clear();
    }
    // Stops the worker before anything it may use goes away; requests still queued give their
    // record references back unused.
    m_AcceptPool.Shutdown();
    // Its last counts are written before the log's closing line.
    m_Refusals.reset();
    // The logouts already queued are written before the server goes.
    m_LogoutPool.Shutdown();
    // Then the log rows they and the sessions queued; later ones are written as they come.
    m_LogRows.Stop();
    {
      // Nothing writes the map once it is gone: every writer holds one of these locks.
      CLockResource down(m_DownloadRateLock);
      CLockResource up(m_UploadRateLock);
      CLockResource state(m_ServerStateLock);
      m_StatsMap.Close();
    }
    // The automation server forgets the sessions; what is still queued gets a short while.
    QueueRealTimeStats(CRealTimeStatsRequest(9, 0));
    CRealTimeStatsWorker::Instance().Stop(kStatsDrainMs);
    CFTPLogger::GetSingleton()->WriteLog(
        text::Format(L"%s FTP Server Session Stopped.\r\n", GetLogTimeStamp().c_str()));
  });
}

CFTPServer::~CFTPServer() {
  // No monitor calls back into a server that goes.
  RemoveChangeMonitors();
  for (auto& [key, record] : m_Listeners)
    if (record != nullptr) CloseRecord(record);
  m_Listeners.clear();
  if (m_pReleaseEvent) m_pReleaseEvent->Set();
}

}  // namespace halyard
