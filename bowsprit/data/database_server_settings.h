#pragma once
// The record of one FTP server's settings: its SERVERSETTINGS row open for editing on a
// connection of its own to the configured database, the server's login-time grid, and its three
// per-server lists (domain restrictions, IP exclusions, listening interfaces). The server-settings
// automation object makes one per open and reaches the lists through their InternalIDs.
#include <cstdint>
#include <memory>
#include <string>

#include "bowsprit/data/database_server_lists.h"
#include "bowsprit/data/login_grid.h"
#include "platform/db/db.h"

namespace bowsprit {

// Columns of the SERVERSETTINGS row: column, getter/setter stem. SERVER_IDENTIFIER has a getter
// only; SERVERLOGIN_RESTRICTIONS is held as the grid.
#define BOWSPRIT_SERVER_TEXT_COLUMNS(X)       \
  X(L"SERVERNAME", ServerName)                \
  X(L"PASSIVE_IP", PassiveIP)                 \
  X(L"ADMIN_INTERFACE", AdminInterface)       \
  X(L"DEFAULT_FOLDER", DefaultFolder)         \
  X(L"SERVER_CERT", ServerCert)               \
  X(L"ISSUER_CERT", IssuerCert)               \
  X(L"CONNECTION_MESSAGE", ConnectionMessage) \
  X(L"SITE_OFFLINE_MESSAGE", SiteOfflineMessage)

#define BOWSPRIT_SERVER_LONG_COLUMNS(X)                      \
  X(L"DEFAULT_PORT", DefaultPort)                            \
  X(L"SERVER_MAX_USERS", ServerMaxUsers)                     \
  X(L"BANDWIDTH_CAP", BandwidthCap)                          \
  X(L"UPLOAD_CAP", UploadCap)                                \
  X(L"PRIORITY_CLASS", PriorityClass)                        \
  X(L"MIN_DATAPORT", MinDataPort)                            \
  X(L"MAX_DATAPORT", MaxDataPort)                            \
  X(L"SECURITY_MODE", SecurityMode)                          \
  X(L"AUTH_TYPE", AuthType)                                  \
  X(L"MIN_CONNECT_INTERVAL", MinConnectInterval)             \
  X(L"BAN_INTERVAL", BanInterval)                            \
  X(L"DATA_CONNECTION", DataConnection)                      \
  X(L"MAX_LOGIN_ATTEMPTS", MaxLoginAttempts)                 \
  X(L"CERTIFICATE_VERIFICATION", CertificateVerification)    \
  X(L"PASSWORD_FORMAT", PasswordFormat)                      \
  X(L"MAX_LOGIN_FAILURES", MaxLoginFailures)                 \
  X(L"STATUS_UPDATE_RESOLUTION", StatusUpdateResolution)     \
  X(L"TRANSFER_UPDATE_RESOLUTION", TransferUpdateResolution) \
  X(L"UPSTREAM_PROFILE", UpstreamProfile)                    \
  X(L"SEND_BUFFERS", SendBuffers)                            \
  X(L"SEND_BUFFER_SIZE", SendBufferSize)                     \
  X(L"SEND_TRANSFER_SIZE", SendTransferSize)                 \
  X(L"RECV_BUFFER_SIZE", RecvBufferSize)                     \
  X(L"RECV_TRANSFER_SIZE", RecvTransferSize)                 \
  X(L"SCRIPT_TIMEOUT", ScriptTimeout)                        \
  X(L"DATA_CONNECTION_TIMEOUT", DataConnectionTimeout)       \
  X(L"DATA_TRANSFER_TIMEOUT", DataTransferTimeout)           \
  X(L"DNS_CACHE_TIME", DNSCacheTime)

#define BOWSPRIT_SERVER_BOOL_COLUMNS(X)                          \
  X(L"AUTO_ACTIVATE", AutoActivate)                              \
  X(L"USE_DATE_INTERVAL", UseDateInterval)                       \
  X(L"USE_DEFAULT_PORT", UseDefaultPort)                         \
  X(L"USE_SERVER_MAX", UseServerMax)                             \
  X(L"USE_DEFAULT_INTERFACE", UseDefaultInterface)               \
  X(L"USE_BANDWIDTH_CAP", UseBandwidthCap)                       \
  X(L"USE_DATAPORT_RANGE", UseDataPortRange)                     \
  X(L"ENABLE_SCRIPTING_ENGINE", EnableScriptingEngine)           \
  X(L"ENABLE_DBASE_CACHING", EnableDBaseCaching)                 \
  X(L"USE_PASSIVE_IP", UsePassiveIP)                             \
  X(L"USE_UPLOAD_CAP", UseUploadCap)                             \
  X(L"BAN_HAMMERING_IPS", BanHammeringIPs)                       \
  X(L"ENABLE_RESTRICTED", EnableRestricted)                      \
  X(L"RESTRICT_NON_LISTED", RestrictNonListed)                   \
  X(L"USE_LOCALTIME_FILELISTING", UseLocalTimeFileListing)       \
  X(L"LOG_CLIENT_ACTIVITY", LogClientActivity)                   \
  X(L"USE_RFCDEFAULT_PORT", UseRFCDefaultPort)                   \
  X(L"DATAIP_BIND_CONTROLIP", DataIPBindControlIP)               \
  X(L"REPORT_REALTIME_STATS", ReportRealtimeStats)               \
  X(L"DETECT_PRIVATEIP", DetectPrivateIP)                        \
  X(L"USE_DYNAMIC_BANDWIDTH", UseDynamicBandwidth)               \
  X(L"USE_SERVERLOGIN_RESTRICTIONS", UseServerLoginRestrictions) \
  X(L"REMEMBER_SERVER_STATE", RememberServerState)               \
  X(L"ENABLE_IP_EXCLUSIONS", EnableIPExclusions)                 \
  X(L"DETECT_IPADDRESS_CHANGE", DetectIPAddressChange)           \
  X(L"BAN_LOGIN_FAILURES", BanLoginFailures)                     \
  X(L"SHOW_FILE_OWNERSHIP", ShowFileOwnership)                   \
  X(L"DELETE_TO_RECYCLEBIN", DeleteToRecycleBin)                 \
  X(L"USE_GLOBALSCRIPTING_THREAD", UseGlobalScriptingThread)     \
  X(L"USE_CASE_SENSITIVE_USERNAME", UseCaseSensitiveUserName)    \
  X(L"USE_CASE_SENSITIVE_PASSWORD", UseCaseSensitivePassword)    \
  X(L"VALIDATE_HOME_FOLDER", ValidateHomeFolder)                 \
  X(L"MODE_Z_SUPPORT", ModeZSupport)                             \
  X(L"CACHE_CLIENT_DATA", CacheClientData)                       \
  X(L"ENABLE_DATA_TRANSFER_TIMEOUT", EnableDataTransferTimeout)

#define BOWSPRIT_SERVER_DATE_COLUMNS(X) \
  X(L"FROM_DATE", FromDate)             \
  X(L"TO_DATE", ToDate)

class CDatabaseServerSettings {
 public:
  CDatabaseServerSettings();
  ~CDatabaseServerSettings();
  CDatabaseServerSettings(const CDatabaseServerSettings&) = delete;
  CDatabaseServerSettings& operator=(const CDatabaseServerSettings&) = delete;

  // Opens the row of the identifier (an empty one means "UNIVERSAL") on the configured database,
  // reads the grid and loads the three lists. VT_BOOL true when the row was found and nothing
  // failed; no list is made when there is no row. The domain is not used.
  platform::com::Variant Open(const std::wstring& domain, const std::wstring& serverIdentifier);
  // Writes the row (with the grid, when a cell was set since the open or the last save) and the
  // three lists in one transaction; false, with nothing written, when a step failed.
  bool Save();

#define BOWSPRIT_DECLARE_TEXT(column, stem) \
  std::wstring Get##stem();                 \
  void Set##stem(const std::wstring& value);
#define BOWSPRIT_DECLARE_LONG(column, stem) \
  std::int32_t Get##stem();                 \
  void Set##stem(std::int32_t value);
#define BOWSPRIT_DECLARE_BOOL(column, stem) \
  bool Get##stem();                         \
  void Set##stem(bool value);
#define BOWSPRIT_DECLARE_DATE(column, stem) \
  platform::com::DATE Get##stem();          \
  void Set##stem(platform::com::DATE value);
  BOWSPRIT_SERVER_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_SERVER_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
  BOWSPRIT_SERVER_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_SERVER_DATE_COLUMNS(BOWSPRIT_DECLARE_DATE)
#undef BOWSPRIT_DECLARE_TEXT
#undef BOWSPRIT_DECLARE_LONG
#undef BOWSPRIT_DECLARE_BOOL
#undef BOWSPRIT_DECLARE_DATE
  std::wstring GetServerIdentifier();

  // The login-time grid: day 0 (Sunday) to 6, hour 0 to 23; other values change nothing and
  // read as 0.
  void AllowLoginTime(std::int32_t day, std::int32_t hour);
  void DenyLoginTime(std::int32_t day, std::int32_t hour);
  std::int32_t GetLoginTime(std::int32_t day, std::int32_t hour) const;

  CDatabaseIPMasks* GetDomains() { return m_domains.get(); }
  CDatabaseIPMasks* GetExclusions() { return m_exclusions.get(); }
  CDatabaseInterfaces* GetInterfaces() { return m_interfaces.get(); }

 private:
  platform::db::Recordset* Row() { return m_row.IsOpen() ? &m_row : nullptr; }

  std::unique_ptr<CDatabaseIPMasks> m_domains;
  std::unique_ptr<CDatabaseIPMasks> m_exclusions;
  std::unique_ptr<CDatabaseInterfaces> m_interfaces;
  CLoginGrid m_grid;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_row;
};

}  // namespace bowsprit
