/*
 * Creates groups, adds member accounts to a loaded group, and opens, edits and saves a group's
 * row. CreateGroup works on a connection of its own and leaves this record empty. The other
 * operations need LoadDatabase first, which fills m_groups and the connection and owner ID that
 * they share. The column getters and setters work on the open m_groups row, and UpdateDatabase
 * writes it back. Database steps that belong together run in one transaction, and a home directory
 * is made only after the commit. The public operations report a ComError and return a failure
 * value instead of letting it out.
 */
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

// DEFAULT_FOLDER of this server's settings row, empty when it has none.
std::wstring DefaultFolder(const db::Connection& c) {
  std::wstring folder;
  db::Recordset rs = Query(c, L"SELECT DEFAULT_FOLDER FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?",
                           {Variant(GetServerIdentifier())});
  if (!rs.IsEOF()) {
    // A NULL column is not VT_BSTR, so it leaves folder empty, just as a missing settings row
    // does. The reference points into the recordset, so the text is copied before the close.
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
  // With DEFAULT_FOLDER D:/ftp and name anna the result is D:/ftp/anna. The name is joined
  // unchecked: callers test it with IsPathPart first.
  return (folder.empty() ? CommonDocumentsFolder() : folder) + L"/" + name;
}

// The sql text must hold exactly one placeholder, which value is bound to. Only the presence of a
// first row counts, not its contents.
bool Exists(const db::Connection& c, const wchar_t* sql, const std::wstring& value) {
  db::Recordset rs = Query(c, sql, {Variant(value)});
  const bool found = !rs.IsEOF();
  CloseQuietly(rs);
  return found;
}

}  // namespace

CDatabaseGroup::CDatabaseGroup() : CSettingsOwner(kGroupTables) {}

CDatabaseGroup::~CDatabaseGroup() { CloseAll(); }

void CDatabaseGroup::CloseAll() { CloseOwnedRows(m_groups); }

Variant CDatabaseGroup::CreateGroup(const std::wstring& connectionString, const std::wstring& groupName,
                                    const std::wstring& homeFolder) {
  Variant result(false);
  if (groupName.empty()) return result;
  // An empty name is refused before this point, so a group that is already loaded stays open in
  // that case.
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
      // The returns inside this block leave without Commit, so a refused or failed creation keeps
      // none of the inserted rows.
      CTransactionScope transaction(c);
      if (Exists(c, L"SELECT ID FROM GROUPS WHERE NAME = ?", groupName)) return result;
      Run(c, L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)", {});
      // Each new ID is fetched right after its own INSERT and before the next one, since the
      // GROUPS row needs all four.
      const Variant quotaID = NewRowID(c);
      Run(c, L"INSERT INTO RATIOS (ENABLE_RATIO) VALUES (0)", {});
      const Variant ratioID = NewRowID(c);
      Run(c, L"INSERT INTO SETTINGS (ALLOW_ANONYMOUS) VALUES (0)", {});
      const Variant settingsID = NewRowID(c);
      // The folder and the group refer to each other. The folder goes in first with -1 for both
      // links, and the UPDATE below sets them once the group's ID is known: folder 7 of group 3
      // ends with GROUP_ID 3 and ROOT_ID 7, its own root.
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
    // Set after the commit and before the directory is made: a ComError from making it would be
    // reported, but the group exists and the answer stays true.
    result = Variant(true);
    MakeFolderIfMissing(home);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

// Starts from the default home and replaces it when the group has a named home folder: /srv/sales
// and account anna give /srv/sales/anna. A missing group row returns the default with make false.
// Errors go to the caller. It runs on m_connection, so within AddUserAccount it takes part in that
// transaction.
CDatabaseGroup::MemberHome CDatabaseGroup::FindMemberHome(const std::wstring& accountName) {
  MemberHome home;
  if (!m_hasConnection) throw ComError(com::E_POINTER);
  home.path = DefaultHome(m_connection, accountName);
  db::Recordset group =
      Query(m_connection, L"SELECT HOME_FOLDER_ID, AUTO_CREATE_ACCOUNT_FOLDERS FROM GROUPS WHERE ID = ?",
            {Variant::I4(LongOf(m_ownerID))});
  if (group.IsEOF()) {
    CloseQuietly(group);
    return home;
  }
  // Copies, not references, because the recordset is closed before they are used. Both values come
  // from the table, not from the open m_groups row.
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

// A ComError, also one from making the directory, gives an empty path.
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
    // Needs a loaded group. Otherwise the throw is caught below, reported and answered with false.
    if (!m_hasConnection || !m_settings.IsOpen()) throw ComError(com::E_POINTER);
    db::Connection& c = m_connection;
    const std::wstring plain = password.empty() ? MakeRandomText(8) : password;
    // The INSERT stores the password in its final form: the plain text of a digest format never
    // reaches the table.
    std::wstring stored = plain;
    if (passwordFormat == kPasswordMD5 || passwordFormat == kPasswordSHA1) {
      stored = MakePasswordDigest(plain, passwordFormat);
      // An empty digest means that it could not be made; the account is refused before a
      // transaction is begun.
      if (stored.empty()) return result;
    }
    const Variant groupID = Variant::I4(LongOf(m_ownerID));
    MemberHome home;
    {
      CTransactionScope transaction(c);
      // A group deleted since the load takes no members: they would belong to no group.
      if (!RowExists(c, L"GROUPS", groupID)) return result;
      // Checked in the same transaction as the inserts, as is the group's existence above.
      if (Exists(c, L"SELECT ID FROM ACCOUNTS WHERE PROFILE_NAME = ?", accountName)) return result;
      home = FindMemberHome(accountName);
      keelson::accounts::NewAccount account;
      // The new member's name and profile name start out the same.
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
    // Done last, so that a refused account leaves no directory behind.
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
    // LoadOwner hands the group's ID back through result, which stays empty when no ID was set.
    LoadOwner(connectionString, L"SELECT * FROM GROUPS WHERE NAME = ?", Variant(groupName), m_groups, result);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

bool CDatabaseGroup::UpdateDatabase() { return SaveOwner(m_groups, L"GROUPS", L"The group no longer exists."); }

// These wrappers bind the shared column macros to this class and to m_groups. The header's column
// lists drive both the declarations and these definitions, so a new column is added to a list
// there: X(L"NAME", Name) yields GetName and SetName.
#define BOWSPRIT_GROUPS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT_COLUMN(CDatabaseGroup, m_groups, column, stem)
#define BOWSPRIT_GROUPS_LONG(column, stem) BOWSPRIT_DEFINE_LONG_COLUMN(CDatabaseGroup, m_groups, column, stem)
#define BOWSPRIT_GROUPS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL_COLUMN(CDatabaseGroup, m_groups, column, stem)
BOWSPRIT_GROUP_TEXT_COLUMNS(BOWSPRIT_GROUPS_TEXT)
BOWSPRIT_GROUP_LONG_COLUMNS(BOWSPRIT_GROUPS_LONG)
BOWSPRIT_GROUP_BOOL_COLUMNS(BOWSPRIT_GROUPS_BOOL)
#undef BOWSPRIT_GROUPS_TEXT
#undef BOWSPRIT_GROUPS_LONG
#undef BOWSPRIT_GROUPS_BOOL

std::int32_t CDatabaseGroup::GetID() { return GetLongColumn(&m_groups, L"ID"); }

}  // namespace bowsprit
