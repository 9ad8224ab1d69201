#pragma once
// The one server object of the FTP service. It owns the settings (its first base), the
// listeners, the session list, the server counters and their statistics map, the server timers
// and the worker pools; every part of the service reaches it through CFTPServer::GetSingleton.
// The start-up thread creates it (construction: pools, folders, config.xml, database test and
// upgrade, settings, enabled commands, statistics map), starts it once the administration side
// is up (registration, time activation, listeners, timers), and the unload thread shuts it
// down and hands it to the deferred deletion of the engine registry.
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "halyard/accounts/login_manager.h"
#include "halyard/accounts/server_bans.h"
#include "halyard/engine/engine_base.h"
#include "halyard/common/config_xml_reader.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/server/change_monitors.h"
#include "halyard/server/db_logs.h"
#include "halyard/server/ftp_server_data.h"
#include "halyard/server/log_row_writer.h"
#include "halyard/server/login_counts.h"
#include "halyard/server/recent_bans.h"
#include "halyard/server/refusal_summary.h"
#include "halyard/server/server_stats_map.h"
#include "halyard/server/session_list.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/fs/folder_watch.h"
#include "platform/io/reactor.h"
#include "platform/netwatch/address_watch.h"
#include "platform/threading/event.h"
#include "platform/threading/worker_pool.h"

class CScriptsInfoPackMessage;
struct CatchSite;

namespace halyard {

struct CBanRecord;
class CCommandMailbox;
class CFTPProtocol;
class CFTPServer;
class CFTPUser;
class CFTPUserData;
struct CServerAddressLists;

// Number of verbs of the control protocol's verb table (the enabled command set's length).
inline constexpr int kFTPCommandCount = 49;
// The verbs in the order of that table.
extern const wchar_t* const kFTPCommandVerbs[kFTPCommandCount];

// The live server state sent to administration clients and mirrored in the statistics map.
struct CServerStateRecord {
  platform::com::DATE messageTime = 0;
  platform::com::DATE startTime = 0;
  int32_t offline = 1;     // 1 while no listener is open
  int32_t siteClosed = 0;  // 1 while the site is closed
  int32_t connectedClients = 0;
  int64_t filesDown = 0, filesUp = 0;
  int64_t kbDown = 0, kbUp = 0;
  int64_t activeDownloads = 0, activeUploads = 0;
  double currentBandwidthDown = 0, currentBandwidthUp = 0;
  double peakBandwidthDown = 0, peakBandwidthUp = 0;
  int32_t timeZoneBias = 0;  // minutes, UTC = local time + bias
  std::wstring timeZoneName;
  std::wstring interfaceList;
  std::wstring clientIdList;
};

// A listener's address and port. "default" in any case is the empty address: every local
// address. Ordered by address without regard to case, then port.
struct CListenerKey {
  std::wstring address;
  uint16_t port = 0;
  static CListenerKey Make(const std::wstring& interfaceText, int port);
  bool operator<(const CListenerKey& other) const;
  bool operator==(const CListenerKey& other) const;
};

// One listening socket. Counted: the listener map holds one reference, and so does each queued
// accept request and each running wait callback, so a record is never freed under them.
class CListenerRecord {
 public:
  explicit CListenerRecord(const CListenerKey& key) : m_key(key) {}
  void AddRef() { m_refs.fetch_add(1); }
  void Release() {
    if (m_refs.fetch_sub(1) == 1) delete this;
  }

  const CListenerKey& Key() const { return m_key; }
  COverlappedSocketEngine& Socket() { return m_socket; }
  // Held while the socket is used; the close takes it to set the closing flag.
  std::mutex& UseLock() { return m_useLock; }
  bool IsClosing() const { return m_closing.load(); }

  // The accept loop found no descriptor for a waiting connection (error: errno): the accepts
  // are taken up again a moment later, whether or not another connection comes meanwhile. The
  // first refusal of a run is written to the server log.
  void AcceptLater(int error);
  // A connection was taken: the next refusal is logged again.
  void Accepted() {
    if (m_tableFull.load(std::memory_order_relaxed)) m_tableFull.store(false);
  }

 private:
  friend class CFTPServer;
  ~CListenerRecord() = default;
  CListenerKey m_key;
  COverlappedSocketEngine m_socket;
  platform::io::WaitId m_wait = 0;
  std::atomic<bool> m_closing{false};
  std::atomic<bool> m_tableFull{false};
  std::atomic<bool> m_retryPending{false};
  std::atomic<uint64_t> m_lastFullLogMs{0};
  static constexpr uint64_t kFullTableLogGapMs = 60000;
  std::atomic<int32_t> m_refs{1};
  std::mutex m_useLock;
};

// The worker of the accepted-connection pool (1 thread).
class CFTPAcceptEventWorker {
 public:
  using RequestType = CListenerRecord*;
  bool Initialize(void*) { return true; }
  void Execute(RequestType record, void*, void*);
  void Terminate(void*) {}
};

// Hands the account and folder code the sources of the server's values
// (server_value_source.cpp).
void InstallServerValueSource();

// What happens to the connections waiting on a listener: defined in ftp/accept_connection.cpp,
// the one place where the control session takes over accepted connections.
void AcceptPendingConnections(CListenerRecord& record);

class CFTPServer : public CFTPServerData, public CEngineBase {
 public:
  // Server timer event ids.
  static constexpr int32_t kTimeActivationTimer = 900;
  static constexpr int32_t kBanExpiryTimer = 901;
  static constexpr int32_t kLogMaintenanceTimer = 903;
  static constexpr int32_t kStatusTimer = 905;
  static constexpr int32_t kUptimeTimer = 906;
  static constexpr int kListenBacklog = 500;
  // How long a listener that found the descriptor table full waits before it accepts again.
  static constexpr uint32_t kAcceptRetryMs = 100;

  using Ref = std::shared_ptr<CFTPServer>;

  static Ref CreateSingleton();
  // Null before creation and from DestroySingleton on.
  static Ref GetSingleton();
  // Shuts the server down, queues it for deferred deletion and forgets it.
  static void DestroySingleton();

  void StartServer();
  void ShutdownServer();
  // The unload thread's event, set by the destructor. Shared: the destructor may run after the
  // unload thread has stopped waiting for it.
  void SetReleaseEvent(std::shared_ptr<platform::threading::Event> event) { m_pReleaseEvent = std::move(event); }

  // ---- engine slots ----
  void Destroy() override;
  void AbortPendingOperations() override {}
  void CleanUp() override;
  bool HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) override;
  bool HookSocketEvents(CSocketEngineSource*, bool) override { return false; }
  bool OnTimerEvent(int32_t timerEventId, int32_t userValue) override {
    return HandleTimerEvent(timerEventId, userValue);
  }

  // ---- configuration ----
  std::wstring GetConnectionString();
  std::wstring GetAccessDateFormat();
  std::wstring GetSQLServerDateFormat();
  std::wstring GetScriptsFolder() const { return m_strScriptsFolder; }
  std::wstring GetInfoPacksFolder() const { return m_strInfoPacksFolder; }
  std::wstring GetClientLogsFolder() const { return m_strClientLogsFolder; }
  // The program folder with a trailing separator.
  std::wstring GetProgramFolder() const { return m_strProgramFolder; }
  std::wstring GetVersionText() const { return m_strVersion; }
  CConfigSettings& Config() { return m_Config; }
  // A copy: a reload of config.xml replaces the table under the readers.
  CMessageMap Messages() {
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    return m_Messages;
  }
  // Runs the schema manager on the connection string (creates or upgrades the schema).
  void UpgradeDatabase();

  // ---- listeners ----
  void DAOOnline();
  void DAOOffline();
  void RefreshListeners();
  void RefreshAccounts();
  // The activation hold: 1 keeps DAOOnline from opening listeners; 0 and 2 allow it.
  void SetActivationHold(int32_t hold) { m_nActivationHold = hold; }
  int32_t GetActivationHold() const { return m_nActivationHold.load(); }

  // ---- what the outside asks of the server (server_operations.cpp) ----
  // The doors whose requests differ: the administrator's link and the automation server's
  // command mailbox; each operation does what its door asks of it. A script's server object asks
  // only for what every door gets alike (kicks, the account refresh).
  enum class EDoor { kAdministrator, kMailbox };
  void OpenSite(EDoor door) { SetSiteState(door, false); }
  void CloseSite(EDoor door) { SetSiteState(door, true); }
  void TakeOffline(EDoor door);
  void BringOnline(EDoor door);
  bool LiftServerBan(EDoor door, const std::wstring& address);
  // Every live session gets the hard kick (disconnect now), the soft one (disconnect once no
  // transfer runs), or the ban of its account and address and then the disconnect.
  enum class EKickAll { kHard, kSoft, kBan };
  void KickAllSessions(EKickAll how);
  void OpenListener(const CListenerKey& key);
  void CloseListener(const std::wstring& address, uint16_t port);
  void UpdateListenerState();
  bool HasListeners();
  std::vector<CListenerKey> GetListenerKeys();
  // One element per listener-map entry: "address:port" when open, empty when closed
  // (server_object.cpp).
  platform::com::VariantArray GetListenerSlots();
  // The wait callback of a listener: queues it to the accepted-connection pool.
  static void ListenCallBack(void* record, uint32_t fired, int error, bool timedOut);

  // The address-change monitor's callback: after a pause that lets a burst of changes settle,
  // announces the change once and opens the listeners of the new addresses.
  void OnAddressChange();
  bool HasAddressMonitor() const { return m_AddressWatch.IsRunning(); }

  // ---- change monitors and info packs (change_monitors.cpp, info_packs.cpp) ----
  // Reads the info packs of the InfoPacks folder into the server's info-pack message and, when
  // `send`, sends it to the administration clients that watch the server.
  void LoadInfoPacks(bool send);
  void CopyInfoPacks(CScriptsInfoPackMessage& out);
  // Re-reads config.xml into the settings and the message table.
  void ReloadConfigFile();
  // The config monitor's callback (a change of `name` in the folder of config.xml): a changed
  // last-write time of config.xml starts ConfigFileChangeThreadProc.
  void ScriptsFolderChangeCB(const std::string& name);
  // The InfoPacks monitor's callback: every change starts InfoPacksChangeThreadProc.
  void InfoPackFolderChangeCB();
  // Each after its pause announces the change once and reloads; a change of the same kind that
  // arrives meanwhile is dropped.
  void ConfigFileChangeThreadProc();
  void InfoPacksChangeThreadProc();

  // ---- network drives (network_connections.cpp) ----
  // The key of stored network-drive passwords, from config.xml.
  std::string GetNetworkPasswordKey();
  // The shares connected for accounts so far.
  CNetConnectionList& NetConnections() { return m_NetConnections; }

  // ---- server state and statistics map ----
  int32_t UpdateServerStatistics();
  // The count of open control connections, changed as each one opens and closes.
  void AddConnectedClients(int32_t delta);
  // A file transfer that completed: one file and its KB in the totals of its direction.
  void AddTransferredFile(bool upload, int64_t kb);
  void SetDownloadRate(int32_t transferId, double bytesPerSecond);
  void SetUploadRate(int32_t transferId, double bytesPerSecond);
  int32_t RemoveDownloadRate(int32_t transferId);
  int32_t RemoveUploadRate(int32_t transferId);
  // Raises or lowers the count of running uploads or downloads and refreshes the statistics.
  void AddActiveTransfers(bool upload, int32_t delta);
  // A copy of the server-state record, taken under the state lock.
  CServerStateRecord GetServerState();
  // Stamps the server state and sends it to the administration clients that watch the server
  // (the work of timer 905); only the stamp while no administrator is connected.
  void BroadcastServerState();
  CServerStatsMap& StatsMap() { return m_StatsMap; }
  int32_t IsSiteClosed() const { return m_nSiteClosed.load(); }
  // Opened or closed by an administrator or a restored state: time activation never reopens
  // a site closed this way.
  void SetSiteClosed(bool closed) {
    m_bSiteClosedByActivation = false;
    m_nSiteClosed = closed ? 1 : 0;
  }
  void SetSiteState(EDoor door, bool closed);
  // Stores the site state (for REMEMBER_SERVER_STATE at the next start) and sends the refreshed
  // settings to the administration clients; also when the service stops (site_state.cpp).
  void SaveSession();
  // A notice for the administration clients that watch the server (kind 3: a text message;
  // 0 listener closed, 1 opened, 2 failed). Also written to the server log.
  void SendServerMessage(int32_t serverCode, const std::wstring& interfaceText, int32_t port,
                         const std::wstring& message);

  // ---- timers ----
  bool HandleTimerEvent(int32_t timerEventId, int32_t userValue);
  // Timer 905 again from STATUS_UPDATE_RESOLUTION: removed, and made anew (first after 1 s, then
  // every setting seconds) when the setting is above 0.
  void RearmStatusTimer();
  // 0 no activation rule applies, 1 the server belongs on-line, 2 off-line.
  int32_t CheckTimeActivation();
  // Log maintenance (log_maintenance.cpp): the server-log pass, the client-log pass, and one
  // folder of the client-log pass (old folders to remove are appended to the list). Paths are
  // the file system's own bytes, whatever encoding the names have.
  void ServerLogMaintenance();
  void ClientLogFileMaintenance();
  void WalkClientLogFolder(const std::string& folder, std::vector<std::string>& folders);
  // The period chosen at start for the log maintenance timer (one or two hours).
  uint32_t LogMaintenancePeriodMs() const { return m_nLogMaintenancePeriod; }

  // ---- enabled command set ----
  void LoadFTPCommandsSet();
  void CopyFTPCommandsSet(std::bitset<kFTPCommandCount>& sessionSet);
  bool IsFTPCommandEnabled(int index);

  // ---- file-range digests and file helpers (server_file_digests.cpp) ----
  // CRC-32, MD5 and SHA-1 of a byte range of a file, bounded by config.xml SYSTEM/XCRCLIMIT.
  bool CalculateFileCRC32(const std::wstring& path, uint32_t& result, int64_t start, int64_t length);
  bool CalculateFileMD5(const std::wstring& path, uint8_t (&result)[16], int64_t start, int64_t length);
  bool CalculateFileSHA1(const std::wstring& path, uint8_t (&result)[20], int64_t start, int64_t length);
  static std::wstring FormatHex(const uint8_t* bytes, size_t count);
  // SYSTEM/XCRCLIMIT in MiB; 0 or less: no limit.
  int64_t GetXCRCLimit();
  // The PAM service of operating-system logons (config.xml SYSTEM/PamService; authentication.cpp).
  std::wstring GetPamService();

  // ---- locks other parts of the server take ----
  // The account cache; it also serialises the login decisions.
  CManagedCriticalSection& AccountCacheLock() { return m_AccountCacheLock; }
  CManagedCriticalSection& ServerStateLock() { return m_ServerStateLock; }
  CManagedCriticalSection& BanMapLock() { return m_BanMapLock; }

  // The control sessions (the registry of control sessions).
  CSessionList& Sessions() { return m_Sessions; }
  // The open logins per account and group, held by the sessions' account objects: counted by a
  // login's commit, given back when the login is released or its session leaves the list.
  CLoginCounts m_LoginCounts;

  // ---- access control: sessions, address lists, bans and the login decision ----
  // Session registry (session_registry.cpp). The second list is kept for its removal only: no
  // session of this server enters it.
  void RemoveSession(CFTPProtocol* session);
  void RemoveSFTPSession(CFTPProtocol* session);
  static int64_t IncrementCounter(int64_t& counter);
  static int64_t DecrementCounter(int64_t& counter);
  // The value before the addition.
  static int64_t AddToCounter(int64_t& counter, int64_t amount);
  int32_t GetDownloadingSessionCount();
  int32_t GetUploadingSessionCount();
  int32_t GetTransferringSessionCount();
  int32_t GetDownloadingSessionCountForAccount(const platform::com::Variant& accountID);
  int32_t GetUploadingSessionCountForAccount(const platform::com::Variant& accountID);
  int32_t GetTransferringSessionCountForAccount(const platform::com::Variant& accountID);
  int32_t GetDownloadingSessionCountForGroup(const platform::com::Variant& groupID);
  int32_t GetUploadingSessionCountForGroup(const platform::com::Variant& groupID);
  // Sessions logged in to the account, or to any account of the group.
  int32_t GetLoginCount(const platform::com::Variant& id, bool group);
  // Sessions that have logged in: what the server's user limit counts.
  int32_t GetLoggedInSessionCount();
  // Admits a new session to wait for its login, unless as many sessions from its address as
  // config.xml's SYSTEM/PreLoginConnectionsPerAddress allows are waiting already.
  bool AdmitBeforeLogin(CFTPProtocol* session, const CSocketAddress& address);
  bool KickIP(const std::wstring& address, bool ban, std::wstring& result);
  bool KickID(uint32_t connectionID, bool ban, std::wstring& result);
  bool KickUser(const std::wstring& accountName, bool ban, std::wstring& result);
  // Runs the operator command on a thread of its own, holding a use of the session.
  static void DeliverControlCommand(CFTPProtocol* session, int32_t code, const std::wstring& text);

  // Server-wide address lists (address_rules.cpp) and bandwidth folders (bandwidth_folders.cpp).
  bool IsRestrictedIP(const CSocketAddress& address);
  bool IsExcludedIP(const CSocketAddress& address, int32_t type);
  bool IsUploadBandwidthFolder(const std::wstring& path, int32_t& speed);
  bool IsDownloadBandwidthFolder(const std::wstring& path, int32_t& speed);

  // Account bans (account_bans.cpp).
  void DAOAddBannedIP(const CBanRecord& record);
  void DAOIsBannedIP(CBanRecord& record);
  bool DAOIsBannedIP(const std::wstring& address);
  bool IsBannedForAccount(const CFTPUserData& account, const platform::com::Variant& accountID,
                          const std::wstring& dottedAddress);
  bool IsBannedAddress(const CSocketAddress& address);
  bool IsBannedAddress(const std::wstring& dottedAddress);
  void AddBannedIP(const platform::com::Variant& accountID, const std::wstring& address, int32_t banType);
  void AddBannedAddress(const platform::com::Variant& accountID, const CSocketAddress& address);

  // Server bans (server_bans.cpp); ExpireServerBans is the work of timer 901.
  void CheckLoginFailures(const CSocketAddress& address, bool success);
  void CheckConnectionFlood(const CSocketAddress& address);
  bool IsTemporarilyBannedAddress(const CSocketAddress& address);
  // The admission step of an accepted connection that needs no session: true for a temporarily
  // banned address, whose connection is then closed unanswered (it still counts for the flood
  // ban), and for one the permanent ban list named a moment ago (IsBannedAddress remembers its
  // findings for CRecentBans' lifetime); each refusal is counted in the server log's summary.
  bool RefuseAtAccept(const CSocketAddress& address);
  void DecrementTrackerLogins(const CSocketAddress& address);
  void ExpireServerBans();
  bool RemoveServerBan(const std::wstring& address, bool grace);
  std::wstring GetXMLServerBanData();
  CServerBanMap& ServerBans() { return m_ServerBans; }

  // Login messages and the script-visible properties (message_variables.cpp).
  static constexpr uint16_t kDispatchPropertyGet = 2;
  static constexpr uint16_t kDispatchPropertyPut = 4;
  std::wstring ExpandMessageVariables(const std::wstring& type, const std::wstring& accountName,
                                      const std::wstring& password, const CSocketAddress& address);
  bool GetServerObjectProperty(int32_t dispid, uint16_t flags, const platform::com::VariantArray& args,
                               platform::com::Variant& result);
  bool PutServerObjectProperty(int32_t dispid, uint16_t flags, const platform::com::VariantArray& args);
  std::wstring GetServerName();

  // The login decision (login_decision.cpp).
  bool GetUser(const std::wstring& name, const std::wstring& password, const CSocketAddress& address,
               CFTPUser& sessionUser, std::wstring& error);
  bool ScanAutoOSAuthentication(platform::db::Connection& connection, const std::wstring& name,
                                const std::wstring& password, const CSocketAddress& address, CFTPUser& sessionUser,
                                std::wstring& error);
  // Open logins per account and address: created on first use; null once the server has shut
  // down (ReleaseLoginManager queues it for clean-up).
  CLoginManager* GetLoginManager();
  void ReleaseLoginManager();
  // Empties the account cache (the administrator's account refresh).
  void ClearAccountCache();
  // The login counts' side of a logout: the open login of the account from the address, and the
  // address's tracker count. Taken under the login lock, as logins are decided.
  void ReleaseLogin(const CFTPUser& user, const CSocketAddress& address);

  // Database logs and logout accounting (db_logs.cpp). One TRANSFERLOGS row per call. The logout
  // releases the session's login counts and, for a session that logged in, adds its figures to
  // the account's stored totals and writes its USERLOGS row (TRACK_CLIENT_LOGIN). The account's
  // totals are written at once; the log rows go to the log row writer, which writes them in
  // batches at most 100 ms later and all of them at the server's shutdown.
  void LogFileTransfer(CTransferRecord record);
  void RecordUserLogout(CLogoutRecord record);
  void RemoveUser(const CSocketAddress& address, const CLogoutRecord& record);
  // The database side of a logout: the account's totals and, with TRACK_CLIENT_LOGIN, its row.
  void WriteLogout(const CSocketAddress& address, const CSavedAccount& account, const CLogoutRecord& record,
                   const CAccountDeltas& deltas);
  void LogUser(const CSocketAddress& address, const platform::com::Variant& accountID, const CLogoutRecord& record);
  // Returns once every log row queued so far is written.
  void FlushLogRows() { m_LogRows.Flush(); }
  // One batch of log rows in one transaction on the calling thread's connection.
  static bool WriteLogRows(std::vector<CLogRowWriter::Row>& rows);
  // The error line of log rows that could not be written even one by one.
  static void ReportLostLogRows(size_t lost);
  // The SQL dialect from config.xml's DatabaseType: 0 detect from the provider, 1 Jet, 2 SQL Server.
  void SetDatabaseTypeHint(int32_t hint);

  // Transfer log totals that seed the quota cache (quota_cache.cpp): completed transfers of one
  // direction (download flag) whose end lies in the current day, week or month.
  int64_t CalculateDailyFiles(platform::com::Variant accountID, bool download);
  int64_t CalculateDailyKB(platform::com::Variant accountID, bool download);
  int64_t CalculateWeeklyFiles(platform::com::Variant accountID, bool download);
  int64_t CalculateWeeklyKB(platform::com::Variant accountID, bool download);
  int64_t CalculateMonthlyFiles(platform::com::Variant accountID, bool download);
  int64_t CalculateMonthlyKB(platform::com::Variant accountID, bool download);
  // The same for any period (0 day, 1 week, 2 month) holding `now`; files, or KB when `kb`.
  int64_t CalculateTransferTotal(const platform::com::Variant& accountID, bool download, int32_t period, bool kb,
                                 platform::com::DATE now);

 private:
  int32_t CountSessions(int32_t stateMask, const platform::com::Variant* accountID,
                        const platform::com::Variant* groupID);
  bool Kick(int kind, const std::wstring& text, uint32_t id, bool ban, std::wstring& result);
  CServerBanSettings GetBanSettings() const;
  void DeliverBanNotices(const CBanNotices& notices);
  CServerAddressLists GetAddressLists() const;
  std::wstring RefusalText(const wchar_t* key, const std::wstring& fallback, const std::wstring& name,
                           const std::wstring& password, const CSocketAddress& address);

 public:
  // The refusal of a name no account answers to, as a wrong password of such a name gets it.
  std::wstring UnknownAccountRefusal(const std::wstring& name, const std::wstring& password,
                                     const CSocketAddress& address) {
    return RefusalText(L"AccountNotFound", L"Login is incorrect", name, password, address);
  }

 private:
  bool IsServerFull(const CFTPUserData& account);
  bool CommitLogin(const std::wstring& name, const std::wstring& password, const CSocketAddress& address,
                   CFTPUser& candidate, CFTPUser& sessionUser, const platform::com::Variant* groupID,
                   int32_t groupMaxLogins, bool keepCached, std::wstring& error);

  CServerBanMap m_ServerBans;
  CRecentBans m_RecentPermanentBans;
  std::unique_ptr<CRefusalSummary> m_Refusals;
  std::vector<CFTPProtocol*> m_SFTPSessionList;  // guarded by m_SecondSessionListLock
  // Account ID -> loaded account; guarded by m_AccountCacheLock.
  std::map<CAccountKey, std::shared_ptr<CFTPUser>> m_AccountCache;
  std::mutex m_LoginManagerLock;
  CLoginManager* m_pLoginManager = nullptr;  // an engine object: deleted by the engine registry
  bool m_bLoginManagerReleased = false;
  std::mutex m_ServerNameLock;
  std::wstring m_strServerName;

 public:
  ~CFTPServer() override;

 private:
  CFTPServer();
  void Construct();
  void ReadVersion();
  void BuildFolders();
  void CreateStatisticsMap();
  // Register (interface text, port) in the interface map and open its listener unless held.
  void RegisterInterface(const std::wstring& interfaceText, int port);
  std::vector<std::wstring> LocalAddresses();
  bool IsConfigured(const CListenerKey& key);
  // Closes one record (flag, wait, socket) and drops the map's reference; under the listener lock.
  void CloseRecord(CListenerRecord* record);
  void RecalculateRate(bool download);
  // "%d," for each live session, under the session-list lock.
  std::wstring LiveSessionIds();
  // With the state lock held: the record, its client-id list refreshed, goes to the server's
  // watchers.
  void SendServerStateLocked(const std::wstring& banData);
  void WriteUptimeRow(const wchar_t* caller);
  void CreateServerTimers();
  void DeleteServerTimers();
  void InstallChangeMonitors();
  // Hands the shares of config.xml to the folder code; under the settings lock.
  void ApplyNetworkShares();
  void RemoveChangeMonitors();
  // The pause before a change is handled; false when the server stops meanwhile.
  bool SettleAfterChange();
  // One handling of a change: unless one of its kind runs, the pause, the message, the reload.
  void HandleChange(const CatchSite& site, CChangeThread& thread, std::mutex& busyLock, const wchar_t* message,
                    const std::function<void()>& reload);

  CConfigSettings m_Config;
  CMessageMap m_Messages;
  std::mutex m_ConfigLock;  // the connection string and date formats

  std::wstring m_strVersion = L"No Version Info detected";
  std::wstring m_strProgramFolder, m_strScriptsFolder, m_strInfoPacksFolder, m_strClientLogsFolder;
  bool m_bConfigRead = false;
  platform::com::DATE m_ServerStartTime = 0;
  platform::com::DATE m_UptimeMark = 0;

  std::atomic<int32_t> m_nActivationHold{0};
  std::atomic<int32_t> m_nSiteClosed{0};
  // Set while the site is closed because time activation closed it.
  std::atomic<bool> m_bSiteClosedByActivation{false};

  platform::netwatch::AddressWatch m_AddressWatch;
  // Set while an address change is being handled; DAOOnline clears it.
  std::atomic<bool> m_bAddressChangePending{false};
  std::mutex m_AddressChangeLock;
  CChangeThread m_AddressChangeThread;

  // The config monitor watches the folder of config.xml.
  platform::fs::FolderWatch m_ConfigWatch;
  std::wstring m_strConfigFile;
  CConfigFileStamp m_ConfigFileStamp;  // only the monitor's thread reads and writes it
  std::mutex m_ConfigChangeLock;
  CChangeThread m_ConfigChangeThread;
  platform::fs::FolderWatch m_InfoPacksWatch;
  std::mutex m_InfoPacksChangeLock;
  CChangeThread m_InfoPacksChangeThread;
  // Ends the pauses of the change threads when the server shuts down.
  platform::threading::Event m_MonitorStop{true, false};
  std::mutex m_InfoPacksLock;
  std::unique_ptr<CScriptsInfoPackMessage> m_pInfoPacks;

  CServerStateRecord m_ServerState;
  CServerStatsMap m_StatsMap;

  platform::threading::WorkerPool<CFTPAcceptEventWorker> m_AcceptPool;
  // Writes the logouts of sessions that end on I/O threads (db_logs.cpp).
  platform::threading::WorkerPool<CLogoutWorker> m_LogoutPool;
  // The USERLOGS and TRANSFERLOGS rows (db_logs.cpp); stopped after the logout pool.
  CLogRowWriter m_LogRows{&CFTPServer::WriteLogRows, &CFTPServer::ReportLostLogRows};

  CSessionList m_Sessions{L"CFTPServer::7ABAB129-9156"};
  // The sessions admitted to log in, with their dotted addresses; guarded by the session list's
  // lock.
  std::map<CFTPProtocol*, std::wstring> m_PreLoginSessions;
  CManagedCriticalSection m_SecondSessionListLock{L"CFTPServer::0C8044DB-9F3D"};
  CManagedCriticalSection m_AccountCacheLock{L"CFTPServer::F43A49FE-B2ED"};
  CManagedCriticalSection m_ServerStateLock{L"CFTPServer::4294E185-9A03"};
  CManagedCriticalSection m_NetworkConnectionsLock{L"CFTPServer::97927D71-433E"};
  CNetConnectionList m_NetConnections{m_NetworkConnectionsLock};
  CManagedCriticalSection m_CommandSetLock{L"CFTPServer::066D7DBF-4CF8"};
  CManagedCriticalSection m_ScriptListLock{L"CFTPServer::64B7E0FE-FA16"};
  CManagedCriticalSection m_DownloadRateLock{L"CFTPServer::392021E7-B0B5"};
  CManagedCriticalSection m_UploadRateLock{L"CFTPServer::820901FC-10A3"};
  CManagedCriticalSection m_ListenerLock{L"CFTPServer::F1F78E8E-9C5C"};
  CManagedCriticalSection m_ConnectionPointLock{L"CFTPServer::AE4B7C11-C60A"};
  CManagedCriticalSection m_InterfaceMapLock{L"CFTPServer::AB9C4D1A-2991"};
  CManagedCriticalSection m_BanMapLock{L"CFTPServer::7293490D-4FA1"};
  CManagedCriticalSection m_TransferLogLock{L"CFTPServer::6BD49E21-9BDF"};

  std::map<CListenerKey, CListenerRecord*> m_Listeners;
  // Interface text (as read) to the ports configured for it.
  std::map<std::wstring, std::vector<int>> m_InterfaceMap;
  std::map<int32_t, double> m_DownloadRates;  // KB/s by transfer id
  std::map<int32_t, double> m_UploadRates;
  std::bitset<kFTPCommandCount> m_EnabledCommands;

  uint32_t m_nTimeActivationTimer = 0, m_nBanExpiryTimer = 0, m_nLogMaintenanceTimer = 0;
  uint32_t m_nStatusTimer = 0, m_nUptimeTimer = 0;
  uint32_t m_nLogMaintenancePeriod = 3600000;
  static void LastReferenceGone(CFTPServer* server);

  bool m_bStarted = false;
  std::atomic<bool> m_bShutDown{false};
  std::shared_ptr<platform::threading::Event> m_pReleaseEvent;
  std::unique_ptr<CCommandMailbox> m_pMailbox;
};

// A use of the server by a thread that is not the server's own (a session ending on an I/O
// thread, say): while one lasts, the server is not released. Null once the server is gone.
class CServerUse {
 public:
  CServerUse();
  ~CServerUse();
  CServerUse(const CServerUse&) = delete;
  CServerUse& operator=(const CServerUse&) = delete;
  CFTPServer* get() const { return m_server.get(); }
  CFTPServer* operator->() const { return m_server.get(); }
  CFTPServer& operator*() const { return *m_server; }
  explicit operator bool() const { return m_server != nullptr; }

 private:
  CFTPServer::Ref m_server;
};

}  // namespace halyard
