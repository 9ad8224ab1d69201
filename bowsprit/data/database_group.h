#pragma once
// The record of one group: its GROUPS, SETTINGS, home-folder, RATIOS and QUOTAS rows open in
// recordsets on a connection of its own, its folder records, ratio and quota records and IP rule
// list, and in memory its login-time grid and script IDs. The group automation object makes one
// per open and per create; the same record creates groups and adds member accounts. The SETTINGS
// row is shared by every member of the group.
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

// Columns of the GROUPS row: column, getter/setter stem. ID has a getter only (below).
#define BOWSPRIT_GROUP_TEXT_COLUMNS(X)       \
  X(L"NAME", Name)                           \
  X(L"SHARED_FOLDER_NAME", SharedFolderName) \
  X(L"DISABLED_REASON", DisabledReason)
#define BOWSPRIT_GROUP_LONG_COLUMNS(X) X(L"MAX_USERS_TYPE", MaxUsersType)
#define BOWSPRIT_GROUP_BOOL_COLUMNS(X)                        \
  X(L"DISABLE_GROUP", DisableGroup)                           \
  X(L"ENABLE_IP_RULES", EnableIPRules)                        \
  X(L"BLOCK_UNLISTED_IPMASKS", BlockUnlistedIPMasks)          \
  X(L"AUTO_CREATE_ACCOUNT_FOLDERS", AutoCreateAccountFolders) \
  X(L"SEPARATE_SHARED_FOLDER", SeparateSharedFolder)

class CDatabaseGroup {
 public:
  CDatabaseGroup();
  ~CDatabaseGroup();
  CDatabaseGroup(const CDatabaseGroup&) = delete;
  CDatabaseGroup& operator=(const CDatabaseGroup&) = delete;

  // Inserts a new group's rows in one transaction, then makes its home directory (one level) when
  // it is missing. VT_BOOL true when the group was made. Only the configured connection string
  // (or an empty one, meaning it) is accepted; a name that is already a group's is refused, and so
  // is one that cannot be one part of a path when the home folder is built from it. The record
  // stays empty.
  platform::com::Variant CreateGroup(const std::wstring& connectionString, const std::wstring& groupName,
                                     const std::wstring& homeFolder);
  // Adds an account that is a member of the loaded group, in one transaction: its own ratio,
  // quota and home-folder rows, the group's SETTINGS row, its password in the stored form of the
  // format, and the membership row. The home directory is made only when the group's
  // AUTO_CREATE_ACCOUNT_FOLDERS is true. A profile name in use, or one unfit as a folder name, is
  // refused. The connection string is not used: the member goes through the group's connection.
  platform::com::Variant AddUserAccount(const std::wstring& connectionString, const std::wstring& accountName,
                                        const std::wstring& password, std::int32_t passwordFormat);
  // The home folder path of a new member of this group; made (one level) when the group's
  // AUTO_CREATE_ACCOUNT_FOLDERS is true. Empty when the name cannot be a folder name.
  std::wstring GetMemberHomeFolder(const std::wstring& accountName);

  // Opens the group of that name; its GROUPS.ID, or empty when it was not found or its main rows
  // could not be read.
  platform::com::Variant LoadDatabase(const std::wstring& connectionString, const std::wstring& groupName);
  // Writes the record back in one transaction; false (and nothing written) when a step failed.
  bool UpdateDatabase();

#define BOWSPRIT_DECLARE_TEXT(column, stem) \
  std::wstring Get##stem();                 \
  void Set##stem(const std::wstring& value);
#define BOWSPRIT_DECLARE_LONG(column, stem) \
  std::int32_t Get##stem();                 \
  void Set##stem(std::int32_t value);
#define BOWSPRIT_DECLARE_BOOL(column, stem) \
  bool Get##stem();                         \
  void Set##stem(bool value);
  BOWSPRIT_GROUP_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_GROUP_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
  BOWSPRIT_GROUP_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_SETTINGS_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_SETTINGS_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
  BOWSPRIT_SETTINGS_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
#undef BOWSPRIT_DECLARE_TEXT
#undef BOWSPRIT_DECLARE_LONG
#undef BOWSPRIT_DECLARE_BOOL
  std::int32_t GetID();

  // The login-time grid: day 0 (Sunday) to 6, hour 0 to 23; other values change nothing and
  // read as 0.
  void AllowLoginTime(std::int32_t day, std::int32_t hour);
  void DenyLoginTime(std::int32_t day, std::int32_t hour);
  std::int32_t GetLoginTime(std::int32_t day, std::int32_t hour) const;

  // Appends the GUIDs of the group's scripts that start with the group, in list order.
  void GetScriptIDs(std::vector<std::wstring>& out) const {
    out.insert(out.end(), m_scriptIDs.begin(), m_scriptIDs.end());
  }
  // The list itself, which UpdateDatabase writes back.
  std::vector<std::wstring>& ScriptIDs() { return m_scriptIDs; }
  const platform::com::Variant& GetGroupIDValue() const { return m_groupID; }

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
  struct MemberHome {
    std::wstring path;
    bool make = false;
  };
  MemberHome FindMemberHome(const std::wstring& accountName);
  void CloseAll();

  CLoginGrid m_grid;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_settings;
  platform::db::Recordset m_rootFolder;
  platform::db::Recordset m_groups;
  platform::db::Recordset m_ratios;
  platform::db::Recordset m_quotas;
  CFolderMap m_folders{true};
  platform::com::Variant m_groupID;
  platform::com::Variant m_homeFolderID;
  std::unique_ptr<CDatabaseRatio> m_ratio;
  std::unique_ptr<CDatabaseQuota> m_quota;
  std::unique_ptr<CDatabaseIPRules> m_ipRules;
  std::vector<std::wstring> m_scriptIDs;
  std::vector<std::wstring> m_storedScriptIDs;  // the links as loaded or last saved
};

}  // namespace bowsprit
