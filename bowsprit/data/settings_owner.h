#pragma once
// What an account record and a group record both own: the SETTINGS, home-folder, RATIOS and
// QUOTAS rows open in recordsets on a connection of the record's own, the folder records, the
// ratio and quota records, the IP rule list, and in memory the login-time grid and the script
// IDs. The account and group records add their own row (ACCOUNTS or GROUPS) and what is theirs.
#include <cstdint>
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

// The getter and setter declarations of a column list (column, stem), for the records' classes.
#define BOWSPRIT_DECLARE_TEXT_COLUMN(column, stem) \
  std::wstring Get##stem();                        \
  void Set##stem(const std::wstring& value);
#define BOWSPRIT_DECLARE_LONG_COLUMN(column, stem) \
  std::int32_t Get##stem();                        \
  void Set##stem(std::int32_t value);
#define BOWSPRIT_DECLARE_BOOL_COLUMN(column, stem) \
  bool Get##stem();                                \
  void Set##stem(bool value);

// The getter and setter definitions of a column of a record's open row.
#define BOWSPRIT_DEFINE_TEXT_COLUMN(record, row, column, stem)             \
  std::wstring record::Get##stem() { return GetTextColumn(&row, column); } \
  void record::Set##stem(const std::wstring& value) { SetTextColumn(&row, column, value); }
#define BOWSPRIT_DEFINE_LONG_COLUMN(record, row, column, stem)             \
  std::int32_t record::Get##stem() { return GetLongColumn(&row, column); } \
  void record::Set##stem(std::int32_t value) { SetLongColumn(&row, column, value); }
#define BOWSPRIT_DEFINE_BOOL_COLUMN(record, row, column, stem)     \
  bool record::Get##stem() { return GetBoolColumn(&row, column); } \
  void record::Set##stem(bool value) { SetBoolColumn(&row, column, value); }

class CSettingsOwner {
 public:
  CSettingsOwner(const CSettingsOwner&) = delete;
  CSettingsOwner& operator=(const CSettingsOwner&) = delete;

  // The column accessors of the SETTINGS row: "", 0 or false for an empty or NULL value, a
  // missing row or a caught error; a setter changes the row in memory until the record is saved.
  BOWSPRIT_SETTINGS_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT_COLUMN)
  BOWSPRIT_SETTINGS_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG_COLUMN)
  BOWSPRIT_SETTINGS_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL_COLUMN)

  // The login-time grid: day 0 (Sunday) to 6, hour 0 to 23; other values change nothing and
  // read as 0.
  void AllowLoginTime(std::int32_t day, std::int32_t hour);
  void DenyLoginTime(std::int32_t day, std::int32_t hour);
  std::int32_t GetLoginTime(std::int32_t day, std::int32_t hour) const;

  // Appends a copy of the script IDs, in list order.
  void GetScriptIDs(std::vector<std::wstring>& out) const {
    out.insert(out.end(), m_scriptIDs.begin(), m_scriptIDs.end());
  }
  // The list itself, which a save writes back.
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

 protected:
  // The tables that hold an owner's folders, script links and IP rules.
  struct OwnerTables {
    const wchar_t* folders;      // FOLDERS or GROUPFOLDERS
    const wchar_t* folderOwner;  // its column naming the owner
    const wchar_t* scripts;      // ACCOUNTSCRIPTS or GROUPSCRIPTS
    const wchar_t* scriptOwner;  // its column naming the owner
    CDatabaseIPRules::Kind rules;
  };
  static const OwnerTables kAccountTables;
  static const OwnerTables kGroupTables;

  explicit CSettingsOwner(const OwnerTables& tables);
  ~CSettingsOwner();

  // Opens the connection and the owner's row that the query selects by key, then what the row
  // owns; result becomes the owner's ID as soon as its main rows are open. False when the
  // connection could not be opened or there is no such row. Throws ComError.
  bool LoadOwner(const std::wstring& connectionString, const wchar_t* sql, const platform::com::Variant& key,
                 platform::db::Recordset& owner, platform::com::Variant& result);
  // Writes the owner's row and what it owns back in one transaction; false (and nothing written)
  // when a step failed, or when the owner's row is gone from table, its text then the error's.
  bool SaveOwner(platform::db::Recordset& owner, const wchar_t* table, const wchar_t* goneText);
  // Closes the owned rows and the owner's row, and the connection; the record is empty after.
  void CloseOwnedRows(platform::db::Recordset& owner);

  void OpenOwnedRows(const platform::db::Recordset& owner);
  void LoadOwnedLists();
  void SaveOwnedRows(platform::db::Recordset& owner);
  void MarkSaved();

  const OwnerTables& m_tables;
  CLoginGrid m_grid;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_settings;
  platform::db::Recordset m_homeFolder;
  platform::db::Recordset m_ratios;
  platform::db::Recordset m_quotas;
  CFolderMap m_folders;
  std::unique_ptr<CDatabaseRatio> m_ratio;
  std::unique_ptr<CDatabaseQuota> m_quota;
  std::unique_ptr<CDatabaseIPRules> m_ipRules;
  platform::com::Variant m_ownerID;
  platform::com::Variant m_homeFolderID;
  std::vector<std::wstring> m_scriptIDs;
  std::vector<std::wstring> m_storedScriptIDs;  // the links as loaded or last saved
};

}  // namespace bowsprit
