#pragma once
// The record of one group: its GROUPS row and what it owns as a settings owner. The group
// automation object makes one per open and per create; the same record creates groups and adds
// member accounts. The SETTINGS row is shared by every member of the group.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bowsprit/data/settings_owner.h"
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

class CDatabaseGroup : public CSettingsOwner {
 public:
  CDatabaseGroup();
  ~CDatabaseGroup();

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

  BOWSPRIT_GROUP_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT_COLUMN)
  BOWSPRIT_GROUP_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG_COLUMN)
  BOWSPRIT_GROUP_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL_COLUMN)
  std::int32_t GetID();

  const platform::com::Variant& GetGroupIDValue() const { return m_ownerID; }

 private:
  struct MemberHome {
    std::wstring path;
    bool make = false;
  };
  MemberHome FindMemberHome(const std::wstring& accountName);
  void CloseAll();

  platform::db::Recordset m_groups;
};

}  // namespace bowsprit
