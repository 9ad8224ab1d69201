/*
 * Keeps folder records in memory by folder ID and owns them, with m_groupFolders choosing between
 * the group and the account tables. Load and Insert add records, the lookups search only what is
 * in the map, and Delete removes rows and records together. Saving takes two calls, SaveAll to
 * write and Saved to mark the records. Pointers handed out stay valid until their folder is
 * deleted or loaded again.
 */
#include "bowsprit/data/folder_map.h"

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"

namespace bowsprit {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

CDatabaseFolder* CFolderMap::Load(const db::Connection& connection, const Variant& ownerID, std::int32_t folderID) {
  auto folder = std::make_unique<CDatabaseFolder>(m_groupFolders, ownerID);
  folder->SetConnection(connection);
  folder->LoadDatabase(folderID);
  // Taken before the move, which leaves folder null. Loading an ID already in the map destroys the
  // earlier record.
  CDatabaseFolder* raw = folder.get();
  m_folders[folderID] = std::move(folder);
  return raw;
}

CDatabaseFolder* CFolderMap::Insert(const db::Connection* connection, const Variant& ownerID, const std::wstring& alias,
                                    const std::wstring& name, std::int32_t type, std::int32_t rootID) {
  const std::wstring table = m_groupFolders ? L"GROUPFOLDERS" : L"FOLDERS";
  const std::wstring owner = m_groupFolders ? L"GROUP_ID" : L"ACCOUNT_ID";
  try {
    if (connection == nullptr) throw ComError(com::E_POINTER);
    // Only the fixed table and column names are joined into the text; the values are bound as
    // parameters.
    const std::wstring insert =
        L"INSERT INTO " + table + L" (" + owner + L", ROOT_ID, NAME, ALIAS, TYPE) VALUES (?, ?, ?, ?, ?)";
    db::Connection c = *connection;  // a handle on the same connection
    Variant id;
    {
      CTransactionScope transaction(c);
      // An owner deleted since the load gets no folder row: it would belong to nobody.
      if (!RowExists(c, m_groupFolders ? L"GROUPS" : L"ACCOUNTS", ownerID))
        throw ComError(com::E_FAIL, L"Bowsprit", L"The folder's owner no longer exists.");
      Run(c, insert.c_str(),
          {Variant::I4(LongOf(ownerID)), Variant::I4(rootID), Variant(name), Variant(alias), Variant::I4(type)});
      // Asked for right after the insert, on the same connection, before another statement runs.
      id = NewRowID(c);
      // A type 1 folder is its own root, but its ID is known only after the insert. If the new row
      // gets ID 42, ROOT_ID is changed from rootID to 42.
      if (type == 1) Run(c, (L"UPDATE " + table + L" SET ROOT_ID = ? WHERE ID = ?").c_str(), {id, id});
      transaction.Commit();
    }
    // Runs after the commit, so a folder whose insert was not committed never enters the map.
    db::Recordset rs = Query(*connection, (L"SELECT ID FROM " + table + L" WHERE ID = ?").c_str(), {id});
    const bool found = !rs.IsEOF();
    const std::int32_t folderID = found ? LongOf(rs.GetValue(L"ID")) : 0;
    CloseQuietly(rs);
    return found ? Load(*connection, ownerID, folderID) : nullptr;
  } catch (const ComError& e) {
    ReportComError(e);
    return nullptr;
  }
}

CDatabaseFolder* CFolderMap::Find(std::int32_t folderID) const {
  auto it = m_folders.find(folderID);
  return it == m_folders.end() ? nullptr : it->second.get();
}

// A NULL or empty home folder means no root and is not an error; a value that fails to convert is
// reported and also gives null.
CDatabaseFolder* CFolderMap::Root(const Variant& homeFolderID) const {
  try {
    if (homeFolderID.IsNullOrEmpty()) return nullptr;
    return Find(homeFolderID.ToInt32());
  } catch (const ComError& e) {
    ReportComError(e);
    return nullptr;
  }
}

// Like the two methods below, appends to out without clearing it.
void CFolderMap::VirtualFolders(std::vector<std::int32_t>& out) const {
  for (auto& [id, folder] : m_folders)
    if (folder->GetType() == 1) out.push_back(id);
}

void CFolderMap::SpecialFolders(std::vector<std::int32_t>& out, std::int32_t parentID) const {
  for (auto& [id, folder] : m_folders)
    if (folder->GetType() == 2 && folder->GetRootID() == parentID) out.push_back(id);
}

// Takes folders of every type. A type 1 folder inserted above has its own ID as ROOT_ID, so asking
// for the children of 42 also returns 42; a caller that walks down the tree must allow for that.
void CFolderMap::SubFolders(std::vector<std::int32_t>& out, std::int32_t parentID) const {
  for (auto& [id, folder] : m_folders)
    if (folder->GetRootID() == parentID) out.push_back(id);
}

// Stops at the first failure and opens no transaction itself, so undoing the folders already
// written is up to the caller's transaction.
bool CFolderMap::SaveAll() {
  for (auto& [id, folder] : m_folders)
    if (!folder->UpdateDatabase()) return false;
  return true;
}

void CFolderMap::Saved() {
  for (auto& [id, folder] : m_folders) folder->Saved();
}

bool CFolderMap::Delete(std::int32_t folderID) {
  auto it = m_folders.find(folderID);
  if (it == m_folders.end()) return false;
  std::vector<std::int32_t> deleted;
  // The database goes first: if it fails, the map stays as it was. The IDs it reports are then
  // dropped too, and erasing folderID again does nothing if it was among them. The iterator must
  // not be used after the loop, which may have erased its entry.
  if (!DeleteDatabaseFolder(*it->second, &deleted)) return false;
  for (std::int32_t id : deleted) m_folders.erase(id);
  m_folders.erase(folderID);
  return true;
}

}  // namespace bowsprit
