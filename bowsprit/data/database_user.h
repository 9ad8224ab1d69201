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
#include "platform/db/db.h"

namespace bowsprit {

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
  std::wstring GetEmail();
  void SetEmail(const std::wstring& email);

  // The login-time grid: day 0 (Sunday) to 6, hour 0 to 23; other values change nothing and
  // read as 0.
  void AllowLoginTime(std::int32_t day, std::int32_t hour);
  void DenyLoginTime(std::int32_t day, std::int32_t hour);
  std::int32_t GetLoginTime(std::int32_t day, std::int32_t hour) const;

  bool IsInGroup() const { return m_inGroup; }
  const std::wstring& GetGroupName() const { return m_groupName; }
  const platform::com::Variant& GetAccountIDValue() const { return m_accountID; }
  void CopyScriptIDs(std::vector<std::wstring>& out) const {
    out.insert(out.end(), m_scriptIDs.begin(), m_scriptIDs.end());
  }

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
};

// The folder that stands in for the machine's common documents folder (the schema manager's).
std::wstring CommonDocumentsFolder();

// True when the text can be one part of a path: not empty, not "." or "..", and without "/", "\"
// or NUL.
bool IsPathPart(const std::wstring& name);

}  // namespace bowsprit
