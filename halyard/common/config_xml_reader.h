#pragma once
// config.xml: the settings that must be known before the database can be opened, the log
// settings, the SQL date formats, a few limits and switches, the start wait limit of the
// service, and replacement texts for login refusals. The file is only read, never written.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace halyard {

// What CHelper::ParseConfigFile writes. The server object owns one; a re-read overwrites
// attribute by attribute and never resets a setting that the file no longer carries.
struct CConfigSettings {
  enum DatabaseType { kDetect = 0, kJet = 1, kSqlServer = 2 };

  std::wstring connectionString;  // "Provider=Microsoft.Jet.OLEDB.4.0; data source=<folder>/orvik.mdb"
  bool remoteEdit = false;
  bool useTransactions = true;
  int databaseType = kDetect;
  std::wstring serverIdentifier = L"UNIVERSAL";
  std::wstring serverLogFolder;  // the "Server Logs" folder beside the program
  std::wstring clientLogFolder;  // "<folder>/ClientLogs"
  bool useUnicode = false;
  std::wstring jetDateFormat = L"%m/%d/%Y %H:%M:%S";
  std::wstring sqlDateFormat = L"%Y-%m-%dT%H:%M:%S";
  int ipAddressCount = 1000;
  int xcrcLimitMiB = 0;  // 0 or less: no limit
  bool limitUtf8 = false;
  std::wstring pamService = L"orvik-ftp";  // SYSTEM/PamService: the PAM service of OS logons
  // SYSTEM/PreLoginConnectionsPerAddress: connections from one address that may wait for their
  // login at once; 0 or less: no limit.
  int preLoginConnectionsPerAddress = 10;
  // SYSTEM/AccountHomeBase: the folder that home folders of accounts made by SITE adduser must
  // lie in; empty: SITE adduser makes no accounts.
  std::wstring accountHomeBase;
  // SYSTEM/ScriptHeapLimit: the most one script's heap may hold, in MiB; 0 or less: no bound.
  int scriptHeapLimitMiB = 256;
  bool broadcastBanManagementData = true;
  bool broadcastClientSessionData = true;
  std::wstring sharedGroup = L"Shared-Group";
  // NETWORKDRIVE: the key of stored network-drive passwords (PasswordKey), and the shares as
  // mounted here (SHARE Name="\\server\share" Path="/local/folder"), replaced as a whole.
  std::string networkPasswordKey;
  std::vector<std::pair<std::wstring, std::wstring>> networkShares;

  // Set once the server has finished its construction: from then on a changed connection
  // string is announced to the administrators.
  bool constructed = false;
  // How the announcement is sent (text, kind); unset: nobody to tell.
  std::function<void(const std::wstring&, int)> sendServerMessage;
  // Where the server log's folder and encoding are applied; unset: not applied.
  std::function<void(const std::wstring&)> setLogFolder;
  std::function<void(bool)> setLogUnicode;

  // The defaults for a program in `programFolder` (no trailing slash).
  static CConfigSettings Defaults(const std::wstring& programFolder);
};

// Login-refusal texts keyed by the lower-cased message type.
using CMessageMap = std::map<std::wstring, std::wstring>;

class CHelper {
 public:
  // Reads every section into `settings` and `messages`. A missing or malformed file leaves
  // everything as it was.
  static void ParseConfigFile(const std::wstring& path, CConfigSettings& settings, CMessageMap& messages);
  // LOGS/UseUnicode; false when the file, the section or the attribute is missing.
  static bool UseUnicodeLog(const std::wstring& path);
  // The start wait limit in milliseconds from config.xml beside the program (90000 by default).
  static uint32_t GetServiceWaitTime();
  static uint32_t GetServiceWaitTime(const std::wstring& path);
};

// DIAGNOSTICS/StartDelay: milliseconds the start-up thread waits before it creates the server;
// 0 when absent. A setting for exercising the start wait limit, not for production.
uint32_t StartupDelayMs(const std::wstring& path);

// The C library's text-to-integer rule: leading blanks, a sign, leading digits; 0 when none.
int ConfigNumber(const std::wstring& text);
// "yes" or "true" without regard to case.
bool ConfigYes(const std::wstring& text);

}  // namespace halyard
