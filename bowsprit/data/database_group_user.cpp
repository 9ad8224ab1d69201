#include "bowsprit/data/database_group_user.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

void CloseRowset(db::Recordset& rs) {
  CloseQuietly(rs);
  rs = db::Recordset();
}

}  // namespace

CDatabaseGroupUser::CDatabaseGroupUser() = default;

CDatabaseGroupUser::~CDatabaseGroupUser() {
  CloseRowset(m_homeFolder);
  CloseRowset(m_account);
  if (m_hasConnection) {
    try {
      if (m_connection.IsOpen()) m_connection.Close();
    } catch (const ComError& e) {
      FormatComError(e);
    }
  }
  m_folders.clear();
}

Variant CDatabaseGroupUser::LoadDatabase(const std::wstring& connectionString, const std::wstring& profileName) {
  Variant result;
  try {
    CloseRowset(m_homeFolder);
    CloseRowset(m_account);
    if (m_hasConnection && m_connection.IsOpen()) m_connection.Close();
    m_hasConnection = false;
    if (!OpenConfiguredConnection(connectionString, m_connection, false)) return result;
    m_hasConnection = true;
    const db::Connection& c = m_connection;
    m_account = OpenRowset(c, L"SELECT * FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(profileName)});
    if (m_account.IsEOF()) {
      CloseRowset(m_account);
      return result;
    }
    m_homeFolderID = m_account.GetValue(L"HOME_FOLDER_ID");
    m_homeFolder = OpenRowset(c, L"SELECT * FROM FOLDERS WHERE ID = ?", {Variant::I4(m_homeFolderID.ToInt32())});
    result = m_account.GetValue(L"ID");
    m_accountID = result;

    db::Recordset folders =
        Query(c, L"SELECT ID FROM FOLDERS WHERE ACCOUNT_ID = ?", {Variant::I4(LongOf(m_accountID))});
    std::vector<std::int32_t> ids;
    for (; !folders.IsEOF(); folders.MoveNext()) ids.push_back(LongOf(folders.GetValue(L"ID")));
    CloseQuietly(folders);
    for (std::int32_t id : ids) LoadFolderRecord(id);
  } catch (const ComError& e) {
    FormatComError(e);
  }
  return result;
}

CDatabaseFolder* CDatabaseGroupUser::LoadFolderRecord(std::int32_t folderID) {
  auto folder = std::make_unique<CDatabaseFolder>(false, m_accountID);
  folder->SetConnection(m_connection);
  folder->LoadDatabase(folderID);
  CDatabaseFolder* raw = folder.get();
  m_folders[folderID] = std::move(folder);
  return raw;
}

bool CDatabaseGroupUser::UpdateDatabase() {
  if (!m_hasConnection || !m_account.IsOpen()) return false;
  try {
    CTransactionScope transaction(m_connection);
    for (auto& [id, folder] : m_folders)
      if (!folder->UpdateDatabase()) throw ComError(com::E_FAIL, L"Bowsprit", L"A folder could not be saved.");
    for (db::Recordset* rs : {&m_homeFolder, &m_account})
      if (rs->IsOpen()) rs->Update();
    transaction.Commit();
    return true;
  } catch (const ComError& e) {
    FormatComError(e);
    return false;
  }
}

#define BOWSPRIT_DEFINE_TEXT(column, stem)                                                   \
  std::wstring CDatabaseGroupUser::Get##stem() { return GetTextColumn(&m_account, column); } \
  void CDatabaseGroupUser::Set##stem(const std::wstring& value) { SetTextColumn(&m_account, column, value); }
#define BOWSPRIT_DEFINE_BOOL(column, stem)                                           \
  bool CDatabaseGroupUser::Get##stem() { return GetBoolColumn(&m_account, column); } \
  void CDatabaseGroupUser::Set##stem(bool value) { SetBoolColumn(&m_account, column, value); }
#define BOWSPRIT_DEFINE_DATE(column, stem)                                                \
  com::DATE CDatabaseGroupUser::Get##stem() { return GetDateColumn(&m_account, column); } \
  void CDatabaseGroupUser::Set##stem(com::DATE value) { SetDateColumn(&m_account, column, value); }
BOWSPRIT_GROUP_USER_TEXT_COLUMNS(BOWSPRIT_DEFINE_TEXT)
BOWSPRIT_GROUP_USER_BOOL_COLUMNS(BOWSPRIT_DEFINE_BOOL)
BOWSPRIT_GROUP_USER_DATE_COLUMNS(BOWSPRIT_DEFINE_DATE)
#undef BOWSPRIT_DEFINE_TEXT
#undef BOWSPRIT_DEFINE_BOOL
#undef BOWSPRIT_DEFINE_DATE

CDatabaseFolder* CDatabaseGroupUser::GetRootFolder() {
  try {
    if (m_homeFolderID.IsNullOrEmpty()) return nullptr;
    return GetFolder(m_homeFolderID.ToInt32());
  } catch (const ComError& e) {
    FormatComError(e);
    return nullptr;
  }
}

CDatabaseFolder* CDatabaseGroupUser::GetFolder(std::int32_t folderID) {
  auto it = m_folders.find(folderID);
  return it == m_folders.end() ? nullptr : it->second.get();
}

void CDatabaseGroupUser::GetSubFolders(std::vector<std::int32_t>& out, std::int32_t parentID) {
  for (auto& [id, folder] : m_folders)
    if (folder->GetRootID() == parentID) out.push_back(id);
}

// A virtual folder becomes its own root; a special folder keeps its parent's ID.
CDatabaseFolder* CDatabaseGroupUser::InsertFolder(const std::wstring& alias, const std::wstring& path,
                                                  std::int32_t type, std::int32_t rootID) {
  try {
    if (!m_hasConnection) throw ComError(com::E_POINTER);
    const Variant accountID = Variant::I4(LongOf(m_accountID));
    Run(m_connection, L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, NAME, ALIAS, TYPE) VALUES (?, ?, ?, ?, ?)",
        {accountID, Variant::I4(rootID), Variant(path), Variant(alias), Variant::I4(type)});
    const Variant id = NewRowID(m_connection);
    if (type == 1) Run(m_connection, L"UPDATE FOLDERS SET ROOT_ID = ? WHERE ID = ?", {id, id});
    db::Recordset rs = Query(m_connection, L"SELECT ID FROM FOLDERS WHERE ID = ?", {id});
    const bool found = !rs.IsEOF();
    const std::int32_t folderID = found ? LongOf(rs.GetValue(L"ID")) : 0;
    CloseQuietly(rs);
    return found ? LoadFolderRecord(folderID) : nullptr;
  } catch (const ComError& e) {
    FormatComError(e);
    return nullptr;
  }
}

CDatabaseFolder* CDatabaseGroupUser::CreateVirtualFolder(const std::wstring& alias, const std::wstring& path) {
  return InsertFolder(alias, path, 1, -1);
}

CDatabaseFolder* CDatabaseGroupUser::CreateSpecialFolder(const std::wstring& path, std::int32_t parentID) {
  return InsertFolder(L"/", path, 2, parentID);
}

}  // namespace bowsprit
