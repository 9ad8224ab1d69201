#pragma once
// The record of one member account, opened by its profile name: its ACCOUNTS row and home-folder
// row open for editing and a folder record per folder of the account. The group-member automation
// object makes one per open; the group record creates the accounts.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bowsprit/data/database_folder.h"
#include "bowsprit/data/folder_map.h"
#include "platform/db/db.h"

namespace bowsprit {

// Columns of the ACCOUNTS row: column, getter/setter stem. PASSWORD is stored as given: this
// record neither hashes it nor changes PASSWORD_FORMAT.
#define BOWSPRIT_GROUP_USER_TEXT_COLUMNS(X) \
  X(L"PROFILE_NAME", ProfileName)           \
  X(L"NAME", Name)                          \
  X(L"PASSWORD", Password)                  \
  X(L"EMAIL", Email)                        \
  X(L"COMMENTS", Comments)                  \
  X(L"AUTHENTICATION_SERVER", AuthenticationServer)
#define BOWSPRIT_GROUP_USER_BOOL_COLUMNS(X)   \
  X(L"ACCOUNT_ENABLED", AccountEnabled)       \
  X(L"IMPERSONATE_CLIENT", ImpersonateClient) \
  X(L"OS_AUTHENTICATION", OSAuthentication)   \
  X(L"USE_EXPIRE_DATE", UseExpireDate)
#define BOWSPRIT_GROUP_USER_DATE_COLUMNS(X) X(L"EXPIRE_DATE", ExpireDate)

class CDatabaseGroupUser {
 public:
  CDatabaseGroupUser();
  ~CDatabaseGroupUser();
  CDatabaseGroupUser(const CDatabaseGroupUser&) = delete;
  CDatabaseGroupUser& operator=(const CDatabaseGroupUser&) = delete;

  // Opens the account of that profile name on the configured database (the configured connection
  // string only: an empty or any other one opens nothing). Its ID, or empty when not found.
  platform::com::Variant LoadDatabase(const std::wstring& connectionString, const std::wstring& profileName);
  // Saves the folder records, the home-folder row and the account row in one transaction; false
  // (and nothing written) when a step failed.
  bool UpdateDatabase();

#define BOWSPRIT_DECLARE_TEXT(column, stem) \
  std::wstring Get##stem();                 \
  void Set##stem(const std::wstring& value);
#define BOWSPRIT_DECLARE_BOOL(column, stem) \
  bool Get##stem();                         \
  void Set##stem(bool value);
#define BOWSPRIT_DECLARE_DATE(column, stem) \
  platform::com::DATE Get##stem();          \
  void Set##stem(platform::com::DATE value);
  BOWSPRIT_GROUP_USER_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_GROUP_USER_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_GROUP_USER_DATE_COLUMNS(BOWSPRIT_DECLARE_DATE)
#undef BOWSPRIT_DECLARE_TEXT
#undef BOWSPRIT_DECLARE_BOOL
#undef BOWSPRIT_DECLARE_DATE

  const platform::com::Variant& GetAccountIDValue() const { return m_accountID; }

  CDatabaseFolder* GetRootFolder();
  CDatabaseFolder* GetFolder(std::int32_t folderID);
  // Appends the ID of every folder whose ROOT_ID is parentID: for a virtual folder, itself and the
  // special folders below it.
  void GetSubFolders(std::vector<std::int32_t>& out, std::int32_t parentID);
  CDatabaseFolder* CreateVirtualFolder(const std::wstring& alias, const std::wstring& path);
  CDatabaseFolder* CreateSpecialFolder(const std::wstring& path, std::int32_t parentID);

 private:
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_homeFolder;
  platform::db::Recordset m_account;
  CFolderMap m_folders{false};
  platform::com::Variant m_accountID;
  platform::com::Variant m_homeFolderID;
};

}  // namespace bowsprit
