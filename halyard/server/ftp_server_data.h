#pragma once
// The server-wide settings record: one row of SERVERSETTINGS and one of SERVERLOGSETTINGS for
// the server identifier, the weekly dynamic-bandwidth table of ServerDynamicBandwidth and the
// server login-time grid. Every field bears the name of the column that fills it. The record
// starts with fixed defaults and a load overwrites only the fields whose columns hold a value;
// a missing row is created with the database's defaults. It is the first base of the server
// object, so the settings are fields of CFTPServer.
#include <cstdint>
#include <map>
#include <string>

#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard {

// A local date-time with a validity status (an OLE date: days since 30 December 1899).
struct CSettingsDate {
  platform::com::DATE date = 0;
  bool valid = false;
};

// The bandwidth caps in force in one hour of the week.
struct DynamicBandwidthPeriod {
  bool ENABLED = false;
  bool USE_DOWNLOAD_CAP = false;
  bool USE_UPLOAD_CAP = false;
  int32_t DOWNLOAD_CAP = 1;  // KB/s
  int32_t UPLOAD_CAP = 1;    // KB/s
  int32_t dayOfWeek = 0;     // 0 = Sunday
  int32_t hour = 0;          // 0..23
};

class CFTPServerData {
 public:
  CFTPServerData();
  virtual ~CFTPServerData();
  CFTPServerData(const CFTPServerData&) = delete;
  CFTPServerData& operator=(const CFTPServerData&) = delete;

  // Every field to its default, the identifier to "UNIVERSAL", the login grid to all allowed
  // and the dynamic-bandwidth table to its 168 default entries.
  void ResetDefaults();
  // Reads the SERVERSETTINGS row (creating it when missing), then always the log settings.
  void LoadSettingsDatabase(platform::db::Connection* connection);
  // Reads the SERVERLOGSETTINGS row (creating it when missing).
  void LoadLogSettings(platform::db::Connection* connection);
  // Rebuilds the dynamic-bandwidth table from ServerDynamicBandwidth.
  void LoadDynamicBandwidthDatabase(platform::db::Connection* connection);
  // The period in force at the local date-time `when`; the default period when the table is
  // switched off or `when` matches no entry.
  DynamicBandwidthPeriod GetDynamicBandwidth(platform::com::DATE when);

  // SERVER_IDENTIFIER, "UNIVERSAL" when empty.
  std::wstring GetServerIdentifier() const;
  // A copy of CLIENTFILELOG_DATEPREFIX, taken under the settings lock.
  std::wstring GetClientLogDatePrefix();
  // Copies of SERVER_CERT and ISSUER_CERT (certificate thumbprints), taken under the settings lock.
  std::wstring GetServerCertificate();
  std::wstring GetIssuerCertificate();
  void SetServerIdentifier(const std::wstring& identifier) { m_strServerIdentifier = identifier; }
  // Whether statements are written in the SQL Server dialect (set by the server from the
  // configured database type or the connection's provider).
  bool IsSQLServer() const { return m_bSQLServer; }
  void SetSQLServer(bool sqlServer) { m_bSQLServer = sqlServer; }

  // 1 when logins are allowed in that hour of the week (day 0 = Sunday).
  uint8_t ServerLoginAllowed(int day, int hour) const { return m_ServerLoginTimes[day][hour]; }

  // The key of the table entry of a day of the week and an hour: the local date-time
  // 2003-03-(2 + day) hour:00:00 (2 March 2003 was a Sunday); false when it cannot be built.
  static bool DynamicBandwidthKey(int day, int hour, platform::com::DATE& key);
  size_t DynamicBandwidthEntries();

  // ---- SERVERSETTINGS ----
  double VERSION;
  CSettingsDate FROM_DATE;
  CSettingsDate TO_DATE;
  CSettingsDate FROM_TIME;
  CSettingsDate TO_TIME;
  int32_t AUTO_ACTIVATE;
  int32_t USE_DATE_INTERVAL;
  int32_t USE_TIME_INTERVAL;
  int32_t USE_DEFAULT_PORT;
  int32_t DEFAULT_PORT;
  int32_t USE_SERVER_MAX;
  int32_t SERVER_MAX_USERS;
  int32_t ACITVE_DAYS;
  int32_t USE_DEFAULT_INTERFACE;
  int32_t USE_BANDWIDTH_CAP;
  int32_t BANDWIDTH_CAP;
  int32_t PRIORITY_CLASS;
  int32_t USE_DATAPORT_RANGE;
  int32_t MIN_DATAPORT;
  int32_t MAX_DATAPORT;
  int32_t ENABLE_SCRIPTING_ENGINE;
  int32_t ENABLE_DBASE_CACHING;
  int32_t USE_PASSIVE_IP;
  std::wstring PASSIVE_IP;
  int32_t DEFAULT_FOLDER_FLAGS;
  int32_t UPLOAD_CAP;
  int32_t USE_UPLOAD_CAP;
  int32_t BAN_HAMMERING_IPS;
  int32_t MIN_CONNECT_INTERVAL;
  int32_t BAN_INTERVAL;
  int32_t ENABLE_RESTRICTED;
  int32_t RESTRICT_NON_LISTED;
  std::wstring ADMIN_INTERFACE;
  std::wstring ACTIVE_INTERFACES;
  std::wstring CERTIFICATE_ID;
  int32_t SECURITY_MODE;
  int32_t AUTH_TYPE;
  int32_t USE_LOCALTIME_FILELISTING;
  int32_t LOG_CLIENT_ACTIVITY;
  int32_t DATA_CONNECTION;
  int32_t MAX_LOGIN_ATTEMPTS;
  int32_t CERTIFICATE_VERIFICATION;
  int32_t PASSWORD_FORMAT;
  std::wstring ISSUER_CERT;
  std::wstring SERVER_CERT;
  bool USE_RFCDEFAULT_PORT;
  bool DATAIP_BIND_CONTROLIP;
  bool REPORT_REALTIME_STATS;
  bool DETECT_PRIVATEIP;
  bool USE_DYNAMIC_BANDWIDTH;
  bool USE_SERVERLOGIN_RESTRICTIONS;
  bool REMEMBER_SERVER_STATE;
  bool SITE_SERVER_STATE;
  bool ENABLE_IP_EXCLUSIONS;
  bool DETECT_IPADDRESS_CHANGE;
  int32_t AUTO_OFFLINE_ACTION;
  int32_t SEND_BUFFERS;
  int32_t SEND_BUFFER_SIZE;
  int32_t SEND_TRANSFER_SIZE;
  int32_t RECV_BUFFER_SIZE;
  int32_t RECV_TRANSFER_SIZE;
  int32_t DATA_CONNECTION_TIMEOUT;
  int32_t DATA_TRANSFER_TIMEOUT;
  bool BAN_LOGIN_FAILURES;
  int32_t MAX_LOGIN_FAILURES;
  bool SHOW_FILE_OWNERSHIP;
  bool DELETE_TO_RECYCLEBIN;
  bool USE_GLOBALSCRIPTING_THREAD;
  int32_t SCRIPT_TIMEOUT;
  int32_t STATUS_UPDATE_RESOLUTION;
  int32_t TRANSFER_UPDATE_RESOLUTION;
  bool USE_CASE_SENSITIVE_USERNAME;
  bool USE_CASE_SENSITIVE_PASSWORD;
  bool VALIDATE_HOME_FOLDER;
  bool MODE_Z_SUPPORT;
  bool CACHE_CLIENT_DATA;
  int32_t MODE_Z_CONFIG;
  int32_t DNS_CACHE_TIME;
  int32_t BUFFER_LEVEL_MULTIPLIER;
  int32_t TCP_NO_DELAY;
  int32_t MINIMUM_CIPHER_STRENGTH;
  int32_t MAXIMUM_CIPHER_STRENGTH;
  bool ENABLE_DATA_TRANSFER_TIMEOUT;
  bool AUTO_CREATE_FOLDERS;
  // The administrator password's stored form.
  std::wstring PASSWORD_HASH;

  // ---- SERVERLOGSETTINGS ----
  bool LOG_SERVER_UPTIME;
  bool TRACK_CLIENT_LOGIN;
  int32_t CLIENTLOGINLOG_DELETION;
  bool LOG_FILE_TRANSFERS;
  int32_t TRANSFERLOG_DELETION;
  bool ENABLE_SERVERFILELOG_LIMIT;
  int32_t SERVERFILELOG_LIMIT;
  int32_t SERVERFILELOG_DELETION;
  int32_t CLIENTFILELOG_DELETION;
  std::wstring CLIENTFILELOG_DATEPREFIX;

  // No column fills these; the options sent to the administrator carry them.
  int32_t m_nListenPort;
  int32_t m_nMaxUsers;

 protected:
  std::wstring m_strServerIdentifier;
  bool m_bSQLServer = false;
  uint8_t m_ServerLoginTimes[7][24];
  CManagedCriticalSection m_SettingsLock{L"CFTPServerData::AF6FBC68-98D1"};
  std::map<platform::com::DATE, DynamicBandwidthPeriod> m_DynamicBandwidth;

 private:
  void ResetDynamicBandwidth();
  // Selects the identifier's row of the table (adding it when missing) and reads each column
  // of the field table; stops at the first error, reported under `caller`.
  template <class Columns>
  void LoadRow(platform::db::Connection* connection, const wchar_t* table, const Columns& columns,
               const wchar_t* caller);
};

}  // namespace halyard
