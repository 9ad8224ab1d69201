#include "bowsprit/data/database_group.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/database_user.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/password_digest.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"
#include "keelson/accounts/account_rows.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

ComError Failed(const wchar_t* what) { return ComError(com::E_FAIL, L"Bowsprit", what); }

void CloseRowset(db::Recordset& rs) {
  CloseQuietly(rs);
  rs = db::Recordset();
}

// DEFAULT_FOLDER of this server's settings row, empty when it has none.
std::wstring DefaultFolder(const db::Connection& c) {
  std::wstring folder;
  db::Recordset rs = Query(c, L"SELECT DEFAULT_FOLDER FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?",
                           {Variant(GetServerIdentifier())});
  if (!rs.IsEOF()) {
    const Variant& v = rs.GetValue(L"DEFAULT_FOLDER");
    if (v.Type() == com::VT_BSTR) folder = v.RawString();
  }
  CloseQuietly(rs);
  return folder;
}

// The home of a new group or account named name: below DEFAULT_FOLDER, else below the common
// documents folder.
std::wstring DefaultHome(const db::Connection& c, const std::wstring& name) {
  const std::wstring folder = DefaultFolder(c);
  return (folder.empty() ? CommonDocumentsFolder() : folder) + L"/" + name;
}

bool Exists(const db::Connection& c, const wchar_t* sql, const std::wstring& value) {
  db::Recordset rs = Query(c, sql, {Variant(value)});
  const bool found = !rs.IsEOF();
  CloseQuietly(rs);
  return found;
}

}  // namespace

CDatabaseGroup::CDatabaseGroup() = default;

CDatabaseGroup::~CDatabaseGroup() { CloseAll(); }

void CDatabaseGroup::CloseAll() {
  CloseRowset(m_ratios);
  CloseRowset(m_quotas);
  CloseRowset(m_settings);
  CloseRowset(m_rootFolder);
  CloseRowset(m_groups);
  if (m_hasConnection) {
    try {
      if (m_connection.IsOpen()) m_connection.Close();
    } catch (const ComError& e) {
      ReportComError(e);
    }
    m_connection = db::Connection();
    m_hasConnection = false;
  }
  m_folders.Clear();
  m_ratio.reset();
  m_quota.reset();
  m_ipRules.reset();
  m_scriptIDs.clear();
  m_storedScriptIDs.clear();
  m_groupID = Variant();
  m_homeFolderID = Variant();
}

Variant CDatabaseGroup::CreateGroup(const std::wstring& connectionString, const std::wstring& groupName,
                                    const std::wstring& homeFolder) {
  Variant result(false);
  if (groupName.empty()) return result;
  CloseAll();
  try {
    db::Connection c;
    if (!OpenConfiguredConnection(connectionString, c)) return result;
    std::wstring home = homeFolder;
    if (home.empty()) {
      // The group name becomes a folder name: it must stay one part of the path.
      if (!IsPathPart(groupName)) {
        c.Close();
        return result;
      }
      home = DefaultHome(c, groupName);
    }
    {
      CTransactionScope transaction(c);
      if (Exists(c, L"SELECT ID FROM GROUPS WHERE NAME = ?", groupName)) return result;
      Run(c, L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)", {});
      const Variant quotaID = NewRowID(c);
      Run(c, L"INSERT INTO RATIOS (ENABLE_RATIO) VALUES (0)", {});
      const Variant ratioID = NewRowID(c);
      Run(c, L"INSERT INTO SETTINGS (ALLOW_ANONYMOUS) VALUES (0)", {});
      const Variant settingsID = NewRowID(c);
      Run(c, L"INSERT INTO GROUPFOLDERS (GROUP_ID, ROOT_ID, NAME, ALIAS) VALUES (-1, -1, ?, ?)",
          {Variant(home), Variant(L"/")});
      const Variant folderID = NewRowID(c);
      Run(c,
          L"INSERT INTO GROUPS (SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID, NAME, SHARED_FOLDER_NAME) "
          L"VALUES (?, ?, ?, ?, ?, ?)",
          {settingsID, folderID, ratioID, quotaID, Variant(groupName), Variant(L"Shared-Group")});
      const Variant groupID = NewRowID(c);
      Run(c, L"UPDATE GROUPFOLDERS SET GROUP_ID = ?, ROOT_ID = ? WHERE ID = ?", {groupID, folderID, folderID});
      transaction.Commit();
    }
    c.Close();
    result = Variant(true);
    MakeFolderIfMissing(home);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

CDatabaseGroup::MemberHome CDatabaseGroup::FindMemberHome(const std::wstring& accountName) {
  MemberHome home;
  if (!m_hasConnection) throw ComError(com::E_POINTER);
  home.path = DefaultHome(m_connection, accountName);
  db::Recordset group =
      Query(m_connection, L"SELECT HOME_FOLDER_ID, AUTO_CREATE_ACCOUNT_FOLDERS FROM GROUPS WHERE ID = ?",
            {Variant::I4(LongOf(m_groupID))});
  if (group.IsEOF()) {
    CloseQuietly(group);
    return home;
  }
  const Variant folderID = group.GetValue(L"HOME_FOLDER_ID");
  const Variant autoCreate = group.GetValue(L"AUTO_CREATE_ACCOUNT_FOLDERS");
  CloseQuietly(group);
  if (!folderID.IsNullOrEmpty()) {
    db::Recordset folder =
        Query(m_connection, L"SELECT NAME FROM GROUPFOLDERS WHERE ID = ?", {Variant::I4(LongOf(folderID))});
    if (!folder.IsEOF()) {
      const Variant& name = folder.GetValue(L"NAME");
      if (!name.IsNullOrEmpty()) home.path = TextOf(name) + L"/" + accountName;
    }
    CloseQuietly(folder);
  }
  home.make = BoolOf(autoCreate);
  return home;
}

std::wstring CDatabaseGroup::GetMemberHomeFolder(const std::wstring& accountName) {
  if (!IsPathPart(accountName)) return {};
  try {
    const MemberHome home = FindMemberHome(accountName);
    if (home.make) MakeFolderIfMissing(home.path);
    return home.path;
  } catch (const ComError& e) {
    ReportComError(e);
    return {};
  }
}

Variant CDatabaseGroup::AddUserAccount(const std::wstring& /*connectionString*/, const std::wstring& accountName,
                                       const std::wstring& password, std::int32_t passwordFormat) {
  Variant result(false);
  // The account name becomes the home folder's name: it must stay one part of the path.
  if (!IsPathPart(accountName)) return result;
  try {
    if (!m_hasConnection || !m_settings.IsOpen()) throw ComError(com::E_POINTER);
    db::Connection& c = m_connection;
    const std::wstring plain = password.empty() ? MakeRandomText(8) : password;
    // The INSERT stores the password in its final form: the plain text of a digest format never
    // reaches the table.
    std::wstring stored = plain;
    if (passwordFormat == kPasswordMD5 || passwordFormat == kPasswordSHA1) {
      stored = MakePasswordDigest(plain, passwordFormat);
      if (stored.empty()) return result;
    }
    const Variant groupID = Variant::I4(LongOf(m_groupID));
    MemberHome home;
    {
      CTransactionScope transaction(c);
      // A group deleted since the load takes no members: they would belong to no group.
      if (!RowExists(c, L"GROUPS", groupID)) return result;
      if (Exists(c, L"SELECT ID FROM ACCOUNTS WHERE PROFILE_NAME = ?", accountName)) return result;
      home = FindMemberHome(accountName);
      keelson::accounts::NewAccount account;
      account.name = account.profileName = accountName;
      account.homeFolder = home.path;
      account.storedPassword = stored;
      account.passwordFormat = passwordFormat;
      account.folderProperties = 2;
      account.created = com::NowLocal();
      // The member takes the group's settings row and ratio and quota rows of its own.
      if (keelson::accounts::CreateMemberAccount(c, groupID, keelson::accounts::MemberRows::OwnRatioAndQuota, account)
              .IsNullOrEmpty())
        return result;
      transaction.Commit();
    }
    result = Variant(true);
    if (home.make) MakeFolderIfMissing(home.path);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

Variant CDatabaseGroup::LoadDatabase(const std::wstring& connectionString, const std::wstring& groupName) {
  Variant result;
  CloseAll();
  try {
    if (!OpenConfiguredConnection(connectionString, m_connection)) return result;
    m_hasConnection = true;
    const db::Connection& c = m_connection;

    m_groups = OpenRowset(c, L"SELECT * FROM GROUPS WHERE NAME = ?", {Variant(groupName)});
    if (m_groups.IsEOF()) {
      CloseRowset(m_groups);
      return result;
    }
    m_settings = OpenRowset(c, L"SELECT * FROM SETTINGS WHERE ID = ?",
                            {Variant::I4(m_groups.GetValue(L"SETTINGS_ID").ToInt32())});
    m_grid.Read(m_settings.GetValue(L"LOGIN_RESTRICTIONS"));
    const Variant homeID = m_groups.GetValue(L"HOME_FOLDER_ID");
    m_rootFolder = OpenRowset(c, L"SELECT * FROM GROUPFOLDERS WHERE ID = ?", {Variant::I4(homeID.ToInt32())});

    m_ratios =
        OpenRowset(c, L"SELECT * FROM RATIOS WHERE ID = ?", {Variant::I4(m_groups.GetValue(L"RATIO_ID").ToInt32())});
    m_ratio = std::make_unique<CDatabaseRatio>();
    m_ratio->SetConnection(c);
    m_ratio->LoadDatabase(m_ratios.GetValue(L"ID").ToInt32());

    m_quotas =
        OpenRowset(c, L"SELECT * FROM QUOTAS WHERE ID = ?", {Variant::I4(m_groups.GetValue(L"QUOTA_ID").ToInt32())});
    m_quota = std::make_unique<CDatabaseQuota>();
    m_quota->SetConnection(c);
    m_quota->LoadDatabase(m_quotas.GetValue(L"ID").ToInt32());

    result = m_groups.GetValue(L"ID");
    m_groupID = result;
    m_homeFolderID = homeID;
    const Variant groupID = Variant::I4(LongOf(m_groupID));

    m_ipRules = std::make_unique<CDatabaseIPRules>(CDatabaseIPRules::Kind::Group);
    m_ipRules->SetConnection(c);
    m_ipRules->LoadGroupIPRules(m_groupID);

    db::Recordset scripts = Query(c,
                                  L"SELECT SCRIPTS.GUID AS GUID FROM SCRIPTS, GROUPSCRIPTS "
                                  L"WHERE SCRIPTS.ID = GROUPSCRIPTS.SCRIPT_ID AND SCRIPTS.START_TYPE = 1 "
                                  L"AND GROUPSCRIPTS.GROUP_ID = ? ORDER BY GROUPSCRIPTS.ID",
                                  {groupID});
    for (; !scripts.IsEOF(); scripts.MoveNext()) m_scriptIDs.push_back(TextOf(scripts.GetValue(L"GUID")));
    m_storedScriptIDs = m_scriptIDs;
    CloseQuietly(scripts);

    db::Recordset folders = Query(c, L"SELECT ID FROM GROUPFOLDERS WHERE GROUP_ID = ?", {groupID});
    std::vector<std::int32_t> ids;
    for (; !folders.IsEOF(); folders.MoveNext()) ids.push_back(LongOf(folders.GetValue(L"ID")));
    CloseQuietly(folders);
    for (std::int32_t id : ids) m_folders.Load(m_connection, m_groupID, id);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

bool CDatabaseGroup::UpdateDatabase() {
  if (!m_hasConnection || !m_groups.IsOpen()) return false;
  try {
    CTransactionScope transaction(m_connection);
    if (!RowExists(m_connection, L"GROUPS", m_groupID)) throw Failed(L"The group no longer exists.");
    if (!m_folders.SaveAll()) throw Failed(L"A folder could not be saved.");
    // The grid is written only when a cell was set, and then only those cells: a NULL one, which
    // the FTP service reads as allowed, is not replaced by 168 "0" just because the group was
    // saved, and cells another writer set stay.
    PutLoginGrid(m_connection, m_grid, m_settings, L"SETTINGS", L"LOGIN_RESTRICTIONS");
    for (db::Recordset* rs : {&m_ratios, &m_quotas, &m_settings, &m_rootFolder, &m_groups})
      if (rs->IsOpen()) rs->Update();
    if (m_ratio && !m_ratio->UpdateDatabase()) throw Failed(L"The ratio could not be saved.");
    if (m_quota && !m_quota->UpdateDatabase()) throw Failed(L"The quota could not be saved.");
    if (m_ipRules && !m_ipRules->SaveGroupIPRules()) throw Failed(L"The IP rules could not be saved.");

    SaveScriptLinks(m_connection, L"GROUPSCRIPTS", L"GROUP_ID", m_groupID, m_storedScriptIDs, m_scriptIDs);
    transaction.Commit();
    m_grid.Saved();
    m_folders.Saved();
    if (m_ipRules) m_ipRules->Saved();
    m_storedScriptIDs = m_scriptIDs;
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

#define BOWSPRIT_DEFINE_TEXT(row, column, stem)                                    \
  std::wstring CDatabaseGroup::Get##stem() { return GetTextColumn(&row, column); } \
  void CDatabaseGroup::Set##stem(const std::wstring& value) { SetTextColumn(&row, column, value); }
#define BOWSPRIT_DEFINE_LONG(row, column, stem)                                    \
  std::int32_t CDatabaseGroup::Get##stem() { return GetLongColumn(&row, column); } \
  void CDatabaseGroup::Set##stem(std::int32_t value) { SetLongColumn(&row, column, value); }
#define BOWSPRIT_DEFINE_BOOL(row, column, stem)                            \
  bool CDatabaseGroup::Get##stem() { return GetBoolColumn(&row, column); } \
  void CDatabaseGroup::Set##stem(bool value) { SetBoolColumn(&row, column, value); }
#define BOWSPRIT_GROUPS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT(m_groups, column, stem)
#define BOWSPRIT_GROUPS_LONG(column, stem) BOWSPRIT_DEFINE_LONG(m_groups, column, stem)
#define BOWSPRIT_GROUPS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL(m_groups, column, stem)
#define BOWSPRIT_SETTINGS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT(m_settings, column, stem)
#define BOWSPRIT_SETTINGS_LONG(column, stem) BOWSPRIT_DEFINE_LONG(m_settings, column, stem)
#define BOWSPRIT_SETTINGS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL(m_settings, column, stem)
BOWSPRIT_GROUP_TEXT_COLUMNS(BOWSPRIT_GROUPS_TEXT)
BOWSPRIT_GROUP_LONG_COLUMNS(BOWSPRIT_GROUPS_LONG)
BOWSPRIT_GROUP_BOOL_COLUMNS(BOWSPRIT_GROUPS_BOOL)
BOWSPRIT_SETTINGS_TEXT_COLUMNS(BOWSPRIT_SETTINGS_TEXT)
BOWSPRIT_SETTINGS_LONG_COLUMNS(BOWSPRIT_SETTINGS_LONG)
BOWSPRIT_SETTINGS_BOOL_COLUMNS(BOWSPRIT_SETTINGS_BOOL)
#undef BOWSPRIT_GROUPS_TEXT
#undef BOWSPRIT_GROUPS_LONG
#undef BOWSPRIT_GROUPS_BOOL
#undef BOWSPRIT_SETTINGS_TEXT
#undef BOWSPRIT_SETTINGS_LONG
#undef BOWSPRIT_SETTINGS_BOOL
#undef BOWSPRIT_DEFINE_TEXT
#undef BOWSPRIT_DEFINE_LONG
#undef BOWSPRIT_DEFINE_BOOL

std::int32_t CDatabaseGroup::GetID() { return GetLongColumn(&m_groups, L"ID"); }

void CDatabaseGroup::AllowLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Allow(day, hour); }

void CDatabaseGroup::DenyLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Deny(day, hour); }

std::int32_t CDatabaseGroup::GetLoginTime(std::int32_t day, std::int32_t hour) const { return m_grid.Get(day, hour); }

CDatabaseFolder* CDatabaseGroup::GetRootFolder() { return m_folders.Root(m_homeFolderID); }

CDatabaseFolder* CDatabaseGroup::GetFolder(std::int32_t folderID) { return m_folders.Find(folderID); }

void CDatabaseGroup::GetVirtualFolders(std::vector<std::int32_t>& out) { m_folders.VirtualFolders(out); }

void CDatabaseGroup::GetSpecialFolders(std::vector<std::int32_t>& out, std::int32_t parentID) {
  m_folders.SpecialFolders(out, parentID);
}

CDatabaseFolder* CDatabaseGroup::CreateVirtualFolder(const std::wstring& alias, const std::wstring& name) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_groupID, alias, name, 1, -1);
}

CDatabaseFolder* CDatabaseGroup::CreateSpecialFolder(std::int32_t parentID, const std::wstring& path) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_groupID, L"/", path, 2, parentID);
}

bool CDatabaseGroup::DeleteFolder(std::int32_t folderID) { return m_folders.Delete(folderID); }

}  // namespace bowsprit
