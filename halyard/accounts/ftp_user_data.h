#pragma once
// One FTP account as loaded from the database: its ACCOUNTS, SETTINGS, RATIOS and QUOTAS rows
// (the account's own or its group's), the group membership, the home folder and the folder tree,
// the file-type masks, the address and login-name rules and the transfer limits. The base of the
// session user CFTPUser. Fields filled from a column carry the column's name.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "halyard/engine/engine_base.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard {

class CFolderData;

// One transfer ceiling of an account or its group (ACCOUNTLIMITS / GROUPLIMITS).
// TYPE: 0 disk space (KB), 1 one transfer, 2 session, 3 day, 4 week, 5 month, 6 unused.
// DIRECTION: 1 uploads, 0 downloads. UNITS: 1 kilobytes, 0 files.
class CTransferLimit {
 public:
  int32_t TYPE = 0;
  int32_t DIRECTION = 0;
  int32_t UNITS = 0;
  int64_t LIMIT = 0;

  // Out-of-range type (7 and above), direction or units (2 and above) leave their field as it was.
  void Set(int32_t type, int32_t direction, int32_t units, int64_t limit);
};
using CTransferLimitList = std::vector<CTransferLimit>;

// The network shares connected for accounts: their remote names, each once (exact comparison).
// Kept by the server under its own lock; logins append to it as they connect shares.
class CNetConnectionList {
 public:
  explicit CNetConnectionList(CManagedCriticalSection& lock) : m_lock(lock) {}
  // Appends the name unless the list holds it; false when it did.
  bool Add(const std::wstring& remoteName);
  std::vector<std::wstring> Names() const;
  void Clear();

 private:
  CManagedCriticalSection& m_lock;
  std::vector<std::wstring> m_names;
};

// The login-time grid: [day 0 = Sunday .. 6][hour 0 .. 23], 1 = logins allowed.
using CLoginTimeGrid = std::array<std::array<uint8_t, 24>, 7>;

// SITE command bits of ADMIN_FLAGS and SERVER_FLAGS.
enum : int32_t {
  SITECMD_ADDUSER = 1,
  SITECMD_DELUSER = 2,
  SITECMD_CHPASS = 4,
  SITECMD_CHDISABLE = 8,
  SITECMD_CHENABLE = 16,
  SITECMD_CHUNFO = 32,
};
enum : int32_t {
  SITECMD_CLOSE = 1,
  SITECMD_OPEN = 2,
  SITECMD_TIME = 4,
  SITECMD_WHO = 8,
  SITECMD_UTOP = 16,
  SITECMD_DTOP = 32,
  SITECMD_WKUP = 64,
  SITECMD_WKDN = 128,
  SITECMD_MNUP = 256,
  SITECMD_MNDN = 512,
  SITECMD_KICK = 1024,
};

// Which SETTINGS column grants which SITE command bit, and whether the bit is of ADMIN_FLAGS
// (true) or SERVER_FLAGS.
struct CSiteCommandColumn {
  const wchar_t* column;
  bool admin;
  int32_t bit;
};
extern const std::array<CSiteCommandColumn, 17> kSiteCommandColumns;

// The plain fields of an account, named by the columns that fill them (see the loaders). Kept
// apart from the lists and locks so that the record's copy is one assignment.
struct CFTPUserFields {
  CLoginTimeGrid m_loginTimeGrid{};
  std::wstring NAME;
  std::wstring PASSWORD;
  std::wstring m_homeFolderPath;
  platform::com::Variant m_accountID;
  int32_t ACCOUNT_ENABLED = 0;
  int32_t IDLE_TIMEOUT = 300;
  int32_t MAX_LOGINS = 200;
  int32_t ENABLE_MULTI_LOGIN = 1;
  int32_t MAX_MULTI_LOGIN = 1;
  platform::com::Variant m_homeFolderID;
  uint8_t HIDE_HIDDEN_FILES = 0;
  std::wstring LISTEN_ADDRESS;
  int32_t ENABLE_ALLOW_IDLING = 1;
  int32_t BAN_INTERVAL = 300;
  int32_t BAN_TYPE = 2;
  int32_t ENABLE_BLOCK_FXP = 1;
  int32_t ENABLE_BYPASS_SERVER_MAX = 0;
  int32_t ENABLE_CUSTOM_LISTEN = 0;
  int32_t ENABLE_GLOBAL_PERM_BAN = 0;
  int32_t LISTEN_PORT = 0;
  int32_t ENABLE_RETRY_BAN = 1;
  int32_t RETRY_INTERVAL = 15;  // seconds
  int32_t ENABLE_QUOTA = 0;
  int32_t ENABLE_RATIO = 0;
  int32_t DOWNLOAD_RATIO = 1;
  int32_t UPLOAD_RATIO = 1;
  int32_t RATIO_CREDIT = 0;
  int64_t m_diskUsageKB = 0;
  int32_t MAX_QUOTA = 0;
  int32_t RATIO_CREDIT_TYPE = 0;
  int32_t QUOTA_TYPE = 0;
  int32_t FIRST_LOGIN = 0;
  COleDateTimeValue LAST_LOGIN_DATE;
  std::wstring LAST_LOGIN_IP;
  int64_t FILES_UPLOADED = 0;
  int64_t FILES_DOWNLOADED = 0;
  int64_t KB_UPLOADED = 0;
  int64_t KB_DOWNLOADED = 0;
  int32_t HIGHEST_UPLOAD_RATE = 0;
  int32_t HIGHEST_DOWNLOAD_RATE = 0;
  int32_t ENABLE_OWNER_CREATE = 0;
  int32_t IDLE_TYPE = 0;
  int32_t ENABLE_LOGIN_MESSAGE = 0;
  std::wstring LOGIN_FILE;
  int32_t ALLOW_ANONYMOUS = 0;
  int32_t m_groupFlag = 0;
  platform::com::Variant m_groupID;
  std::wstring m_groupName;
  int32_t USE_BANDWIDTH_CAP = 0;
  int32_t DOWNLOAD_BANDWIDTH_CAP = 1;
  int32_t UPLOAD_BANDWIDTH_CAP = 1;
  int32_t USE_BANDWIDTH_PER_USER = 0;
  int32_t USE_EXPIRE_DATE = 0;
  COleDateTimeValue EXPIRE_DATE;
  uint8_t OS_AUTHENTICATION = 0;
  int32_t ADMIN_FLAGS = 0;
  int32_t SERVER_FLAGS = 0;
  int32_t ENABLE_RESTRICTED = 0;
  int32_t RESTRICT_NON_LISTED = 1;
  std::wstring DISABLED_REASON;
  std::wstring AUTHENTICATION_SERVER;
  uint8_t IMPERSONATE_CLIENT = 0;
  int32_t ACCOUNT_TYPE = 0;  // 0, 1 database accounts; 2 operating-system template account
  int32_t HOME_FOLDER_TYPE = 0;
  int32_t MAX_LOGIN_ATTEMPTS = 1;
  std::wstring USER_INFO_SERVER;
  std::wstring PROFILE_NAME;
  int32_t PASSWORD_FORMAT = 0;  // 0 plain, 1 MD5, 2 SHA-1 (Base64 of the digest)
  int32_t USE_LOGIN_RESTRICTIONS = 0;
  uint8_t LOG_FILE_TRANSFERS = 0;
  uint8_t SHOW_QUOTA_UPDATES = 1;
  uint8_t ENABLE_IP_RULES = 0;
  uint8_t BLOCK_UNLISTED_IPMASKS = 0;
  uint8_t ENABLE_LOGIN_RULES = 0;
  uint8_t BLOCK_UNLISTED_LOGINNAMES = 0;
  uint8_t FORCE_SSL_LOGIN = 0;
  uint8_t m_hasDiskQuota = 0;
};

// What one session adds to an account's stored totals: sums for the counts, the larger value for
// each highest rate (KB/s, compared unsigned).
struct CAccountDeltas {
  int64_t filesUploaded = 0, kbUploaded = 0, filesDownloaded = 0, kbDownloaded = 0;
  uint32_t maxUploadRate = 0, maxDownloadRate = 0;
};

// What a logout writes to the account's stored row (CFTPUserData::SaveDatabaseUser): a small
// copy that outlives the session, without the session's lists and locks.
struct CSavedAccount {
  int32_t ACCOUNT_TYPE = 0;
  std::wstring NAME;
  std::wstring LAST_LOGIN_IP;
  COleDateTimeValue LAST_LOGIN_DATE;
  platform::com::Variant accountID;

  void Save(platform::db::Connection& connection, const CAccountDeltas& deltas) const;
};

class CFTPUserData : public CFTPUserFields {
 public:
  CFTPUserData();
  CFTPUserData(const CFTPUserData& other);
  CFTPUserData& operator=(const CFTPUserData& other);
  virtual ~CFTPUserData();

  // Restores the defaults; the profile name, the expiry date, the has-disk-quota flag and the
  // five lists keep their values.
  virtual void Reset();
  // The current folder becomes the root folder (implemented by the session user).
  virtual void ResetCurrentFolder() = 0;

  // Loads the account whose ACCOUNTS.ACCOUNT_ID is `accountID`. False when there is no such
  // row or a database error ended the load. Load a record once: the lists are appended to.
  bool LoadDatabaseUser(platform::db::Connection& connection, const platform::com::Variant& accountID,
                        CNetConnectionList* netConnections);

  // Group membership: sets the group flag, ID and name; true when the account is in a group.
  bool IsGroupAccount(platform::db::Connection& connection, const platform::com::Variant& accountID,
                      platform::com::Variant& groupID);
  // Whether the home folder that applies to the account exists (always true for an account
  // that runs as an impersonated operating-system user).
  bool AccountFolderExists(platform::db::Connection& connection, const platform::com::Variant& accountID);
  // Adds a session's figures to the stored totals (the ACCOUNTS row, or the OSUSERS row of an
  // operating-system user, made when missing) and records the last login; other columns are
  // left as they are, so changes made meanwhile elsewhere are kept. Errors are recorded.
  void SaveDatabaseUser(platform::db::Connection& connection, const CAccountDeltas& deltas);
  // What SaveDatabaseUser writes from, copied.
  CSavedAccount SavedAccount() const;
  // The same figures added to this account data in memory.
  void AddDeltas(const CAccountDeltas& deltas);

  // Accessors.
  platform::com::Variant GetAccountID() const { return m_accountID; }
  // An account was loaded: a session that has not logged in has an empty ID.
  bool HasAccountID() const { return !m_accountID.IsNullOrEmpty(); }
  std::wstring GetAccountName() const { return NAME; }
  std::wstring GetProfileName() const { return PROFILE_NAME; }
  platform::com::Variant GetGroupID() const { return m_groupID; }
  std::wstring GetGroupName() const { return m_groupName; }
  std::wstring GetDisabledReason() const { return DISABLED_REASON; }
  std::wstring GetLastLoginIP() const { return LAST_LOGIN_IP; }
  std::wstring GetListenAddress() const { return LISTEN_ADDRESS; }
  std::wstring GetLoginFile() const { return LOGIN_FILE; }
  std::wstring GetPassword() const { return PASSWORD; }
  std::wstring GetHomeFolderPath() const { return m_homeFolderPath; }
  platform::com::Variant GetHomeFolderID() const { return m_homeFolderID; }
  bool IsInGroup() const { return m_groupFlag != 0; }
  bool HasDiskQuota() const { return m_hasDiskQuota != 0; }
  void SetAccountName(const std::wstring& name) { NAME = name; }

  CFolderData& GetRootFolderData() { return *m_rootFolderData; }
  const CFolderData& GetRootFolderData() const { return *m_rootFolderData; }

  // Copies of the lists, each under its lock.
  std::vector<std::wstring> GetFreeFileMasks() const;
  std::vector<std::wstring> GetBlockedFileMasks() const;
  std::map<std::wstring, int32_t> GetAddressRules() const;
  std::map<std::wstring, int32_t> GetLoginNameRules() const;
  CTransferLimitList GetLimits() const;

 protected:
  // Row loaders, called by LoadDatabaseUser in this order.
  void LoadAccountsDatabase(const platform::db::Recordset& accounts, const platform::db::Recordset& homeFolder);
  void ProcessGroupData(platform::db::Connection& connection, const platform::db::Recordset& accounts);
  void LoadSettingsDatabase(const platform::db::Recordset& settings);
  void LoadRatioQuotaDatabase(const platform::db::Recordset& ratios, const platform::db::Recordset& quotas);
  // The masks and rules, and the limits, of the loaded account (by its ID).
  void LoadFileTypes(platform::db::Connection& connection);
  void LoadLimits(platform::db::Connection& connection);
  // The network shares named by folder rows (network_drives.cpp): each must be mounted on its
  // configured folder, which must be reachable; each reached share is recorded in the list.
  void EstablishNetConnections(platform::db::Connection& connection, const platform::com::Variant& accountID,
                               CNetConnectionList* list);
  void Groups_EstablishNetConnections(platform::db::Connection& connection, const platform::com::Variant& groupID,
                                      CNetConnectionList* list);

  std::unique_ptr<CFolderData> m_rootFolderData;

  std::vector<std::wstring> m_freeFileMasks;
  std::vector<std::wstring> m_blockedFileMasks;
  std::map<std::wstring, int32_t> m_addressRules;    // mask -> 1 refuses, 0 admits
  std::map<std::wstring, int32_t> m_loginNameRules;  // name -> 0 allows, other blocks
  CTransferLimitList m_limits;

  CManagedCriticalSection m_freeFileLock;
  CManagedCriticalSection m_blockedFileLock;
  CManagedCriticalSection m_addressRuleLock;
  CManagedCriticalSection m_loginRuleLock;
  CManagedCriticalSection m_limitsLock;

 private:
  void CopyFrom(const CFTPUserData& other);
};

}  // namespace halyard
