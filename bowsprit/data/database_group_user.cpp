/*
 * Opens one account by profile name for editing and writes it back together with its folders.
 * LoadDatabase must come first: it opens the connection, the account row and the home-folder row,
 * then loads a record for each folder into m_folders. The column getters and setters work on the
 * open account row, while folder calls pass straight to m_folders. UpdateDatabase then saves all
 * of it in one transaction.
 */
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

}  // namespace

CDatabaseGroupUser::CDatabaseGroupUser() = default;

// The rowsets are closed before the connection they were opened on. The catch is needed because an
// exception leaving a destructor would end the process.
CDatabaseGroupUser::~CDatabaseGroupUser() {
  CloseRowset(m_homeFolder);
  CloseRowset(m_account);
  if (m_hasConnection) {
    try {
      if (m_connection.IsOpen()) m_connection.Close();
    } catch (const ComError& e) {
      ReportComError(e);
    }
  }
  m_folders.Clear();
}

Variant CDatabaseGroupUser::LoadDatabase(const std::wstring& connectionString, const std::wstring& profileName) {
  Variant result;
  try {
    CloseRowset(m_homeFolder);
    CloseRowset(m_account);
    if (m_hasConnection && m_connection.IsOpen()) m_connection.Close();
    // Cleared until the new connection is open, so that after a failed open UpdateDatabase refuses
    // to run and folder creation gets a null connection.
    m_hasConnection = false;
    if (!OpenConfiguredConnection(connectionString, m_connection, false)) return result;
    m_hasConnection = true;
    const db::Connection& c = m_connection;
    // This rowset stays open as the record's editable row, unlike the short query for folder IDs
    // below, which is closed once read.
    m_account = OpenRowset(c, L"SELECT * FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(profileName)});
    if (m_account.IsEOF()) {
      // With the account row closed, a later UpdateDatabase returns false at its first check.
      CloseRowset(m_account);
      return result;
    }
    m_homeFolderID = m_account.GetValue(L"HOME_FOLDER_ID");
    m_homeFolder = OpenRowset(c, L"SELECT * FROM FOLDERS WHERE ID = ?", {Variant::I4(m_homeFolderID.ToInt32())});
    // Set only after the home-folder rowset has been opened, so a ComError up to there returns an
    // empty value. One raised while the folders are read is reported, and the ID is still
    // returned.
    result = m_account.GetValue(L"ID");
    m_accountID = result;

    db::Recordset folders =
        Query(c, L"SELECT ID FROM FOLDERS WHERE ACCOUNT_ID = ?", {Variant::I4(LongOf(m_accountID))});
    // The IDs are collected and the query closed first, because each Load below uses the same
    // connection.
    std::vector<std::int32_t> ids;
    for (; !folders.IsEOF(); folders.MoveNext()) ids.push_back(LongOf(folders.GetValue(L"ID")));
    CloseQuietly(folders);
    for (std::int32_t id : ids) m_folders.Load(m_connection, m_accountID, id);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

bool CDatabaseGroupUser::UpdateDatabase() {
  if (!m_hasConnection || !m_account.IsOpen()) return false;
  try {
    CTransactionScope transaction(m_connection);
    // An account deleted since the load is not written back in part.
    if (!RowExists(m_connection, L"ACCOUNTS", m_accountID))
      throw ComError(com::E_FAIL, L"Bowsprit", L"The account no longer exists.");
    // SaveAll reports failure by its return value; the throw turns it into the common error path,
    // which leaves without Commit.
    if (!m_folders.SaveAll()) throw ComError(com::E_FAIL, L"Bowsprit", L"A folder could not be saved.");
    for (db::Recordset* rs : {&m_homeFolder, &m_account})
      if (rs->IsOpen()) rs->Update();
    transaction.Commit();
    // Must follow the commit. Saved makes the current merge-folder lists the baseline for the next
    // save; taken earlier, a failed commit would leave a baseline the database never received, and
    // the next save would skip those changes.
    m_folders.Saved();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Each macro defines a getter and setter pair on m_account. Changes reach the table only when
// UpdateDatabase calls Update on the row.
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

CDatabaseFolder* CDatabaseGroupUser::GetRootFolder() { return m_folders.Root(m_homeFolderID); }

CDatabaseFolder* CDatabaseGroupUser::GetFolder(std::int32_t folderID) { return m_folders.Find(folderID); }

void CDatabaseGroupUser::GetSubFolders(std::vector<std::int32_t>& out, std::int32_t parentID) {
  m_folders.SubFolders(out, parentID);
}

// The -1 stands for no parent. A virtual folder ends up as its own root, which is why
// GetSubFolders lists it under its own ID. Before a load the connection passed is null.
CDatabaseFolder* CDatabaseGroupUser::CreateVirtualFolder(const std::wstring& alias, const std::wstring& path) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_accountID, alias, path, 1, -1);
}

// The alias is always "/" here. With parentID 12 the new folder belongs to virtual folder 12 and
// is found by GetSubFolders for 12.
CDatabaseFolder* CDatabaseGroupUser::CreateSpecialFolder(const std::wstring& path, std::int32_t parentID) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_accountID, L"/", path, 2, parentID);
}

}  // namespace bowsprit
