/*
 * Keeps one folder of an account or a group in memory and carries it to and from the database.
 * LoadDatabase leaves the folder's row open for the column getters and setters and takes two
 * copies of its merge folder names: one to edit and one as last stored. UpdateDatabase writes the
 * row and then only the differences between the copies. One flag chooses between the account and
 * group tables throughout, and DeleteDatabaseFolder removes the row with its dependants in one
 * transaction.
 */
#include "bowsprit/data/database_folder.h"

#include <algorithm>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/internal_id_registry.h"
#include "bowsprit/data/network_password.h"
#include "bowsprit/data/statements.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// Gives owner IDs one form for binding to a statement: a 32-bit integer, or NULL when there is no
// ID yet.
Variant IDValue(const Variant& id) { return id.IsNullOrEmpty() ? Variant::Null() : Variant::I4(id.ToInt32()); }

}  // namespace

// The object is registered under its fresh InternalID. If registration is refused the constructor
// throws and the destructor does not run, so Unregister is not called for an ID that was never
// entered. MakeInternalID can throw too, before anything is registered.
CDatabaseFolder::CDatabaseFolder(bool groupFolder, const Variant& ownerID)
    : m_internalID(MakeInternalID()), m_groupFolder(groupFolder), m_ownerID(ownerID) {
  if (!FolderRegistry().Register(m_internalID, this))
    throw ComError(com::E_UNEXPECTED, L"Bowsprit", L"The folder registry is not available.");
}

// The registry holds a plain pointer to this object, so the entry has to go before the object
// does.
CDatabaseFolder::~CDatabaseFolder() { FolderRegistry().Unregister(m_internalID); }

const wchar_t* CDatabaseFolder::FolderTable() const { return m_groupFolder ? L"GROUPFOLDERS" : L"FOLDERS"; }
const wchar_t* CDatabaseFolder::MergeTable() const { return m_groupFolder ? L"GROUPFOLDERSMT" : L"ACCOUNTFOLDERSMT"; }
// Applies to the folder tables only. The statements on the merge tables name ACCOUNT_ID for both
// kinds, so in GROUPFOLDERSMT that column is matched against the group's ID.
const wchar_t* CDatabaseFolder::OwnerColumn() const { return m_groupFolder ? L"GROUP_ID" : L"ACCOUNT_ID"; }

// Everything is read into locals first and the members change only after the last query has
// succeeded, so a missing row or a database error leaves the object as it was.
bool CDatabaseFolder::LoadDatabase(std::int32_t folderID) {
  if (!m_hasConnection) return false;
  try {
    const std::wstring sql = std::wstring(L"SELECT * FROM ") + FolderTable() + L" WHERE ID = ?";
    db::Recordset row = OpenRowset(m_connection, sql.c_str(), {Variant::I4(folderID)});
    if (row.IsEOF()) {
      CloseQuietly(row);
      return false;
    }
    const std::int32_t id = LongOf(row.GetValue(L"ID"));
    const std::wstring merge =
        std::wstring(L"SELECT NAME FROM ") + MergeTable() + L" WHERE ACCOUNT_ID = ? AND FOLDER_ID = ? ORDER BY ID";
    db::Recordset names = Query(m_connection, merge.c_str(), {IDValue(m_ownerID), Variant::I4(id)});
    std::vector<std::wstring> list;
    for (; !names.IsEOF(); names.MoveNext()) list.push_back(TextOf(names.GetValue(L"NAME")));
    CloseQuietly(names);
    m_row = row;
    m_folderID = id;
    m_mergeFolders.insert(m_mergeFolders.end(), list.begin(), list.end());
    // This second copy is the baseline that UpdateDatabase compares with; AddMergeFolder and
    // DeleteMergeFolder change only the first one.
    m_storedMergeFolders.insert(m_storedMergeFolders.end(), list.begin(), list.end());
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

bool CDatabaseFolder::UpdateDatabase() {
  try {
    if (!m_hasConnection) throw ComError(com::E_POINTER);
    // Run on its own, each statement is committed as it runs.
    const bool alone = !m_connection.InTransaction();
    // Sends the values that the setters placed in the row. A folder without an open row skips this
    // and still saves its merge folder names.
    if (m_row.IsOpen()) m_row.Update();
    const std::wstring del =
        std::wstring(L"DELETE FROM ") + MergeTable() + L" WHERE ACCOUNT_ID = ? AND FOLDER_ID = ? AND NAME = ?";
    const std::wstring ins =
        std::wstring(L"INSERT INTO ") + MergeTable() + L" (ACCOUNT_ID, FOLDER_ID, NAME) VALUES (?, ?, ?)";
    // Names are compared without regard to case, as in AddMergeFolder. With A and B stored and b
    // and C in the edited list, A is deleted, C is inserted and B stays as it is spelled in the
    // table.
    auto listed = [](const std::vector<std::wstring>& list, const std::wstring& name) {
      return std::any_of(list.begin(), list.end(),
                         [&](const std::wstring& n) { return platform::text::EqualsNoCase(n, name); });
    };
    // The owner's save runs this inside its own transaction, which decides what stays.
    for (const std::wstring& name : m_storedMergeFolders)
      if (!listed(m_mergeFolders, name))
        Run(m_connection, del.c_str(), {IDValue(m_ownerID), Variant::I4(m_folderID), Variant(name)});
    for (const std::wstring& name : m_mergeFolders)
      if (!listed(m_storedMergeFolders, name))
        Run(m_connection, ins.c_str(), {IDValue(m_ownerID), Variant::I4(m_folderID), Variant(name)});
    // Inside an owner's transaction Saved() is not called here, because the statements above can
    // still be rolled back after this method returns.
    if (alone) Saved();
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// When Row() gives null, the accessor reports E_POINTER and returns its default, so these getters
// need no check of their own.
std::int32_t CDatabaseFolder::GetType() { return GetLongColumn(Row(), L"TYPE"); }
std::int32_t CDatabaseFolder::GetRootID() { return GetLongColumn(Row(), L"ROOT_ID"); }
std::int32_t CDatabaseFolder::GetID() { return GetLongColumn(Row(), L"ID"); }

std::wstring CDatabaseFolder::GetNetworkPassword() { return GetTextColumn(Row(), L"NETWORK_PASSWORD"); }

// NETWORK_PASSWORD_MODE tells how NETWORK_PASSWORD is to be read: true for encrypted text, false
// for the text as given. The length column is written only with encrypted text. Errors are
// reported and not passed on, so a caller gets no sign of failure.
void CDatabaseFolder::SetNetworkPassword(const std::wstring& password) {
  try {
    db::Recordset* row = Row();
    if (!row) throw ComError(com::E_POINTER);
    std::string key;
    switch (ReadNetworkPasswordKey(key)) {
      case NetworkKeyState::NotConfigured:
        row->SetValue(L"NETWORK_PASSWORD", Variant(password));
        row->SetValue(L"NETWORK_PASSWORD_MODE", Variant(false));
        return;
      // Throwing here leaves all the password columns with their earlier values.
      case NetworkKeyState::Unusable:
        throw ComError(com::E_FAIL, L"Bowsprit", L"The network-drive password key is not 45 printable characters.");
      case NetworkKeyState::Configured: break;
    }
    // The first block only varies the ciphertext; it is not part of the password.
    const std::string first = platform::text::ToUtf8(MakeRandomText(8));
    unsigned char block[8];
    // Exactly 8 bytes are there to copy: MakeRandomText draws only ASCII letters and digits, each
    // one byte in UTF-8.
    std::copy(first.begin(), first.begin() + 8, block);
    std::int32_t length = 0;
    const std::wstring stored = EncryptNetworkPassword(key, password, block, length);
    // The columns are touched only after the random text and the encryption have succeeded, so a
    // failure in either keeps the earlier password.
    row->SetValue(L"NETWORK_PASSWORD", Variant(stored));
    row->SetValue(L"NETWORK_PASSWORD_LENGTH", Variant::I4(length));
    row->SetValue(L"NETWORK_PASSWORD_MODE", Variant(true));
  } catch (const ComError& e) {
    ReportComError(e);
  }
}

// Changes the flag alone; the text in NETWORK_PASSWORD stays as it is.
void CDatabaseFolder::ResetNetworkPasswordMode() { SetBoolColumn(Row(), L"NETWORK_PASSWORD_MODE", false); }

// Each macro turns one column and name stem into a getter and a setter. The column lists are
// macros themselves and apply these to every entry, so a column added to a list gets its
// definitions here without further code.
#define BOWSPRIT_DEFINE_TEXT(column, stem)                                           \
  std::wstring CDatabaseFolder::Get##stem() { return GetTextColumn(Row(), column); } \
  void CDatabaseFolder::Set##stem(const std::wstring& value) { SetTextColumn(Row(), column, value); }
#define BOWSPRIT_DEFINE_BOOL(column, stem)                                   \
  bool CDatabaseFolder::Get##stem() { return GetBoolColumn(Row(), column); } \
  void CDatabaseFolder::Set##stem(bool value) { SetBoolColumn(Row(), column, value); }
BOWSPRIT_FOLDER_TEXT_COLUMNS(BOWSPRIT_DEFINE_TEXT)
BOWSPRIT_FOLDER_BOOL_COLUMNS(BOWSPRIT_DEFINE_BOOL)
#undef BOWSPRIT_DEFINE_TEXT
#undef BOWSPRIT_DEFINE_BOOL

void CDatabaseFolder::CopyMergeFolders(std::vector<std::wstring>& out) const {
  // Appends to out and keeps what the caller already had in it.
  out.insert(out.end(), m_mergeFolders.begin(), m_mergeFolders.end());
}

// Refuses a name that differs from a listed one only in case: with "Docs" present, "DOCS" returns
// false. The change stays in memory until UpdateDatabase.
bool CDatabaseFolder::AddMergeFolder(const std::wstring& name) {
  for (const std::wstring& n : m_mergeFolders)
    if (platform::text::EqualsNoCase(n, name)) return false;
  m_mergeFolders.push_back(name);
  return true;
}

bool CDatabaseFolder::DeleteMergeFolder(const std::wstring& name) {
  for (auto it = m_mergeFolders.begin(); it != m_mergeFolders.end(); ++it) {
    if (platform::text::EqualsNoCase(*it, name)) {
      // Erasing invalidates the iterator, so the loop must end here; only the first match is
      // removed.
      m_mergeFolders.erase(it);
      return true;
    }
  }
  return false;
}

// The handle is replaced as well as closed, so the folder keeps no hold on a row that has been
// deleted.
void CDatabaseFolder::CloseRow() {
  CloseQuietly(m_row);
  m_row = db::Recordset();
}

bool DeleteDatabaseFolder(CDatabaseFolder& folder, std::vector<std::int32_t>* deleted) {
  try {
    if (!folder.m_hasConnection) throw ComError(com::E_POINTER);
    // A record whose row was never found has no ID to delete by: -1 would match the rows that
    // are still being inserted.
    if (folder.m_folderID == -1) throw ComError(com::E_UNEXPECTED, L"Bowsprit", L"The folder's row was not loaded.");
    db::Connection& c = folder.m_connection;
    const Variant owner = IDValue(folder.m_ownerID);
    const Variant id = Variant::I4(folder.m_folderID);
    const std::wstring table = folder.FolderTable();
    const std::wstring ownerColumn = folder.OwnerColumn();
    // Finds the folder and those directly below it: for ID 7 with folders 8 and 9 whose ROOT_ID is
    // 7, the list is 7, 8 and 9. The IDs are collected before the deletes, as the rows that name
    // them will be gone.
    const std::wstring select =
        L"SELECT ID FROM " + table + L" WHERE " + ownerColumn + L" = ? AND (ROOT_ID = ? OR ID = ?)";
    const std::wstring merge =
        std::wstring(L"DELETE FROM ") + folder.MergeTable() + L" WHERE ACCOUNT_ID = ? AND FOLDER_ID = ?";
    const std::wstring below = L"DELETE FROM " + table + L" WHERE " + ownerColumn + L" = ? AND ROOT_ID = ?";
    const std::wstring self = L"DELETE FROM " + table + L" WHERE ID = ? AND " + ownerColumn + L" = ?";

    CTransactionScope transaction(c);
    std::vector<std::int32_t> ids;
    db::Recordset rows = Query(c, select.c_str(), {owner, id, id});
    for (; !rows.IsEOF(); rows.MoveNext()) ids.push_back(LongOf(rows.GetValue(L"ID")));
    CloseQuietly(rows);
    // Merge rows of every folder that goes, the special folders below included: none is left
    // pointing at a folder that no longer exists.
    for (std::int32_t each : ids) Run(c, merge.c_str(), {owner, Variant::I4(each)});
    Run(c, below.c_str(), {owner, id});
    // This statement takes the ID first and the owner second, the reverse of the one before it, so
    // the parameters must keep this order.
    Run(c, self.c_str(), {id, owner});
    transaction.Commit();
    // The row is let go only after the commit, so a failed delete leaves the folder usable; the
    // caller's list is likewise filled only with IDs that are really gone.
    folder.CloseRow();
    if (deleted) *deleted = std::move(ids);
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

}  // namespace bowsprit
