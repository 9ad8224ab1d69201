#pragma once
// The record of one FTP account: its ACCOUNTS, SETTINGS, home-folder, RATIOS and QUOTAS rows open
// in recordsets on a connection of its own, its folder records, ratio and quota records and IP
// rule list, and in memory its login-time grid, its script IDs and whether it belongs to a group.
// The User object makes one per account it opens or creates.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bowsprit/data/database_folder.h"
#include "bowsprit/data/database_ip_rules.h"
#include "bowsprit/data/database_quota.h"
#include "bowsprit/data/folder_map.h"
#include "bowsprit/data/login_grid.h"
#include "bowsprit/data/settings_columns.h"
#include "platform/db/db.h"

namespace bowsprit {

// Columns of the ACCOUNTS row: column, getter/setter stem. PASSWORD and PASSWORD_FORMAT have
// accessors of their own (below); ACCOUNT_ID has a getter only.
#define BOWSPRIT_USER_TEXT_COLUMNS(X)   \
  X(L"PROFILE_NAME", ProfileName)       \
  X(L"NAME", Name)                      \
  X(L"EMAIL", Email)                    \
  X(L"COMMENTS", Comments)              \
  X(L"DISABLED_REASON", DisabledReason) \
  X(L"AUTHENTICATION_SERVER", AuthenticationServer)
#define BOWSPRIT_USER_LONG_COLUMNS(X)         \
  X(L"RATIO_PROPERTIES", RatioProperties)     \
  X(L"QUOTA_PROPERTIES", QuotaProperties)     \
  X(L"IPRULES_PROPERTIES", IPRulesProperties) \
  X(L"FOLDER_PROPERTIES", FolderProperties)   \
  X(L"SCRIPT_PROPERTIES", ScriptProperties)
#define BOWSPRIT_USER_BOOL_COLUMNS(X)                \
  X(L"LOG_FILE_TRANSFERS", LogFileTransfers)         \
  X(L"ENABLE_IP_RULES", EnableIPRules)               \
  X(L"BLOCK_UNLISTED_IPMASKS", BlockUnlistedIPMasks) \
  X(L"ACCOUNT_ENABLED", AccountEnabled)              \
  X(L"IMPERSONATE_CLIENT", ImpersonateClient)        \
  X(L"OS_AUTHENTICATION", OSAuthentication)          \
  X(L"USE_EXPIRE_DATE", UseExpireDate)

// Columns of the SETTINGS row the account names (its group's, for a group member): those of
// settings_columns.h and this one.
#define BOWSPRIT_USER_SETTINGS_BOOL_COLUMNS(X) X(L"ALLOW_ANONYMOUS", AllowAnonymous)

class CDatabaseUser {
 public:
  CDatabaseUser();
  ~CDatabaseUser();
  CDatabaseUser(const CDatabaseUser&) = delete;
  CDatabaseUser& operator=(const CDatabaseUser&) = delete;

  // Inserts a new account's rows in one transaction, the password in its final form; then makes
  // its home directory (one level) when it is missing. VT_BOOL true when the account was made.
  // Only the configured connection string (or an empty one, meaning it) is accepted; a profile
  // name that is already in use is refused, and so is one that cannot be one part of a path when
  // the home folder is built from it. The record stays empty.
  platform::com::Variant CreateAccount(const std::wstring& connectionString, const std::wstring& profileName,
                                       const std::wstring& password, std::int32_t passwordFormat,
                                       const std::wstring& homeFolder);
  // Opens the account of that profile name; its ACCOUNTS.ID, or empty when it was not found or
  // its main rows could not be read.
  platform::com::Variant LoadDatabase(const std::wstring& connectionString, const std::wstring& profileName);
  // Writes the record back in one transaction; false (and nothing written) when a step failed.
  bool UpdateDatabase();

  // Passwords.
  bool ChangePassword(const std::wstring& password);
  std::int32_t GetServerPasswordFormat();
  void SetPassword(const std::wstring& password);
  void SetPasswordFormat(std::int32_t format);
  std::wstring GetPassword();
  std::int32_t GetPasswordFormat();

  // The column accessors of the open rows: "", 0, false or date 0 for an empty or NULL value, a
  // missing row or a caught error; a setter changes the row in memory until UpdateDatabase.
#define BOWSPRIT_DECLARE_TEXT(column, stem) \
  std::wstring Get##stem();                 \
  void Set##stem(const std::wstring& value);
#define BOWSPRIT_DECLARE_LONG(column, stem) \
  std::int32_t Get##stem();                 \
  void Set##stem(std::int32_t value);
#define BOWSPRIT_DECLARE_BOOL(column, stem) \
  bool Get##stem();                         \
  void Set##stem(bool value);
  BOWSPRIT_USER_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_USER_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
  BOWSPRIT_USER_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_SETTINGS_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_SETTINGS_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
  BOWSPRIT_SETTINGS_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_USER_SETTINGS_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
#undef BOWSPRIT_DECLARE_TEXT
#undef BOWSPRIT_DECLARE_LONG
#undef BOWSPRIT_DECLARE_BOOL
  std::int32_t GetAccountID();
  // Only a value the row gives as a date counts: anything else, NULL included, reads as date 0.
  platform::com::DATE GetExpireDate();
  void SetExpireDate(platform::com::DATE value);

  // The login-time grid: day 0 (Sunday) to 6, hour 0 to 23; other values change nothing and
  // read as 0.
  void AllowLoginTime(std::int32_t day, std::int32_t hour);
  void DenyLoginTime(std::int32_t day, std::int32_t hour);
  std::int32_t GetLoginTime(std::int32_t day, std::int32_t hour) const;

  bool IsInGroup() const { return m_inGroup; }
  const std::wstring& GetGroupName() const { return m_groupName; }
  const platform::com::Variant& GetAccountIDValue() const { return m_accountID; }
  // Appends a copy of the account's script IDs, in list order.
  void GetScriptIDs(std::vector<std::wstring>& out) const {
    out.insert(out.end(), m_scriptIDs.begin(), m_scriptIDs.end());
  }
  // The list itself, which UpdateDatabase writes back.
  std::vector<std::wstring>& ScriptIDs() { return m_scriptIDs; }

  CDatabaseRatio* GetRatio() { return m_ratio.get(); }
  CDatabaseQuota* GetQuota() { return m_quota.get(); }
  CDatabaseIPRules* GetIPRules() { return m_ipRules.get(); }

  // Folders.
  CDatabaseFolder* GetRootFolder();
  CDatabaseFolder* GetFolder(std::int32_t folderID);
  void GetVirtualFolders(std::vector<std::int32_t>& out);
  void GetSpecialFolders(std::vector<std::int32_t>& out, std::int32_t parentID);
  CDatabaseFolder* CreateVirtualFolder(const std::wstring& alias, const std::wstring& name);
  CDatabaseFolder* CreateSpecialFolder(std::int32_t parentID, const std::wstring& path);
  // Deletes the folder's rows, those of the special folders directly below it and all their merge
  // rows, and drops the records of every row deleted.
  bool DeleteFolder(std::int32_t folderID);

 private:
  bool m_inGroup = false;
  std::wstring m_groupName;
  CLoginGrid m_grid;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_settings;
  platform::db::Recordset m_homeFolder;
  platform::db::Recordset m_accounts;
  platform::db::Recordset m_ratios;
  platform::db::Recordset m_quotas;
  CFolderMap m_folders{false};
  std::unique_ptr<CDatabaseRatio> m_ratio;
  std::unique_ptr<CDatabaseQuota> m_quota;
  std::unique_ptr<CDatabaseIPRules> m_ipRules;
  platform::com::Variant m_accountID;
  platform::com::Variant m_homeFolderID;
  std::vector<std::wstring> m_scriptIDs;
  std::vector<std::wstring> m_storedScriptIDs;  // the links as loaded or last saved
};

// The folder that stands in for the machine's common documents folder (the schema manager's).
std::wstring CommonDocumentsFolder();

// True when the text can be one part of a path: not empty, not "." or "..", and without "/", "\"
// or NUL.
bool IsPathPart(const std::wstring& name);

}  // namespace bowsprit
