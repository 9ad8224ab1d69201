#pragma once
// The folder records an account, a group or a group member holds, by folder ID: the record loads,
// inserts, finds, saves and deletes them here, so that a deleted row's record goes with it.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bowsprit/data/database_folder.h"
#include "platform/db/db.h"

namespace bowsprit {

class CFolderMap {
 public:
  // Group folders (GROUPFOLDERS rows) or account folders (FOLDERS rows).
  explicit CFolderMap(bool groupFolders) : m_groupFolders(groupFolders) {}

  // Makes, loads and keeps the record of the owner's folder row, in place of one of the same ID.
  CDatabaseFolder* Load(const platform::db::Connection& connection, const platform::com::Variant& ownerID,
                        std::int32_t folderID);
  // Inserts a row for the owner and loads its record; a virtual folder (type 1) becomes its own
  // root, a special one keeps rootID. Null (the error reported) without a connection or when a
  // statement failed.
  CDatabaseFolder* Insert(const platform::db::Connection* connection, const platform::com::Variant& ownerID,
                          const std::wstring& alias, const std::wstring& name, std::int32_t type, std::int32_t rootID);

  CDatabaseFolder* Find(std::int32_t folderID) const;
  // The home folder's record; null when the ID is empty or unknown (a bad ID is reported).
  CDatabaseFolder* Root(const platform::com::Variant& homeFolderID) const;
  void VirtualFolders(std::vector<std::int32_t>& out) const;
  void SpecialFolders(std::vector<std::int32_t>& out, std::int32_t parentID) const;
  // Every folder whose ROOT_ID is parentID, of any type.
  void SubFolders(std::vector<std::int32_t>& out, std::int32_t parentID) const;

  // Saves every record; false at the first that failed.
  bool SaveAll();
  // After the owner's transaction committed: what SaveAll wrote is what the database holds.
  void Saved();
  // Deletes the folder's rows and those below it, and drops the records of every row deleted, so
  // that a later save does not write rows that no longer exist.
  bool Delete(std::int32_t folderID);
  void Clear() { m_folders.clear(); }

 private:
  bool m_groupFolders;
  std::map<std::int32_t, std::unique_ptr<CDatabaseFolder>> m_folders;
};

}  // namespace bowsprit
