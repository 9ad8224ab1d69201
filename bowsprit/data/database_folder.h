#pragma once
// The record of one folder of an account (a FOLDERS row) or of a group (a GROUPFOLDERS row), open
// for editing, with the folder's merge-folder list (its ACCOUNTFOLDERSMT or GROUPFOLDERSMT rows).
// The owning record makes one per folder, gives it its connection, and saves and deletes it; the
// folder automation object reaches it through its InternalID in FolderRegistry.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/db/db.h"

namespace bowsprit {

// The folder row's columns: column, getter/setter stem. TYPE and ROOT_ID have getters of their
// own below; ID is read only; NETWORK_PASSWORD has a setter of its own, which also writes
// NETWORK_PASSWORD_MODE and NETWORK_PASSWORD_LENGTH.
#define BOWSPRIT_FOLDER_TEXT_COLUMNS(X)   \
  X(L"ALIAS", Alias)                      \
  X(L"NAME", Name)                        \
  X(L"NETWORK_USERNAME", NetworkUsername) \
  X(L"NETWORK_PATH", NetworkPath)
#define BOWSPRIT_FOLDER_BOOL_COLUMNS(X)                  \
  X(L"USE_CONNECTNETWORK_DRIVE", UseConnectNetworkDrive) \
  X(L"FILE_PERMISSION_READ", FilePermissionRead)         \
  X(L"FILE_PERMISSION_WRITE", FilePermissionWrite)       \
  X(L"FILE_PERMISSION_APPEND", FilePermissionAppend)     \
  X(L"FILE_PERMISSION_DELETE", FilePermissionDelete)     \
  X(L"FILE_PERMISSION_RENAME", FilePermissionRename)     \
  X(L"FOLDER_PERMISSION_LIST", FolderPermissionList)     \
  X(L"FOLDER_PERMISSION_CREATE", FolderPermissionCreate) \
  X(L"FOLDER_PERMISSION_REMOVE", FolderPermissionRemove) \
  X(L"FOLDER_PERMISSION_DENY", FolderPermissionDeny)     \
  X(L"PASS_DOWN_FLAGS", PassDownFlags)

class CDatabaseFolder {
 public:
  // A folder of the group (true) or account (false) with the owner's ID. Registers the record in
  // FolderRegistry; raises a ComError when it gets no InternalID or cannot register.
  CDatabaseFolder(bool groupFolder, const platform::com::Variant& ownerID);
  ~CDatabaseFolder();
  CDatabaseFolder(const CDatabaseFolder&) = delete;
  CDatabaseFolder& operator=(const CDatabaseFolder&) = delete;

  void SetConnection(const platform::db::Connection& connection) {
    m_connection = connection;
    m_hasConnection = true;
  }

  // Opens the row and reads the merge list; true when the row exists.
  bool LoadDatabase(std::int32_t folderID);
  // Saves the row and writes what changed in the merge list since the load (the names removed
  // and the names added; another writer's names stay, and an unchanged list writes nothing);
  // false when a statement failed (the error is reported; an enclosing transaction decides what
  // stays, and calls Saved once it has committed; run on its own, it is saved at once).
  bool UpdateDatabase();
  // The merge list as saved is now what the database holds.
  void Saved() { m_storedMergeFolders = m_mergeFolders; }

  const std::wstring& GetInternalID() const { return m_internalID; }
  // -1 until a load found the row.
  std::int32_t GetFolderID() const { return m_folderID; }
  bool IsGroupFolder() const { return m_groupFolder; }
  const platform::com::Variant& GetOwnerID() const { return m_ownerID; }

  std::int32_t GetType();
  std::int32_t GetRootID();

  void CopyMergeFolders(std::vector<std::wstring>& out) const;
  bool AddMergeFolder(const std::wstring& name);
  bool DeleteMergeFolder(const std::wstring& name);

#define BOWSPRIT_DECLARE_TEXT(column, stem) \
  std::wstring Get##stem();                 \
  void Set##stem(const std::wstring& value);
#define BOWSPRIT_DECLARE_BOOL(column, stem) \
  bool Get##stem();                         \
  void Set##stem(bool value);
  BOWSPRIT_FOLDER_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT)
  BOWSPRIT_FOLDER_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
#undef BOWSPRIT_DECLARE_TEXT
#undef BOWSPRIT_DECLARE_BOOL
  std::int32_t GetID();
  // NETWORK_PASSWORD as stored: plain text, or the stored form when NETWORK_PASSWORD_MODE is true.
  std::wstring GetNetworkPassword();
  // With the network-drive key configured, stores the password's encrypted form (mode true, its
  // length); without one, the plain text (mode false). A key that is configured but unusable, or
  // a password it cannot hold, changes nothing: the password is never left in plain text then.
  void SetNetworkPassword(const std::wstring& password);
  void ResetNetworkPasswordMode();

  // The row, for the deletion and for tests; null before a load.
  platform::db::Recordset* Row() { return m_row.IsOpen() ? &m_row : nullptr; }
  void CloseRow();

 private:
  friend bool DeleteDatabaseFolder(CDatabaseFolder& folder, std::vector<std::int32_t>* deleted);
  const wchar_t* FolderTable() const;
  const wchar_t* MergeTable() const;
  const wchar_t* OwnerColumn() const;

  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_row;
  std::wstring m_internalID;
  bool m_groupFolder;
  std::vector<std::wstring> m_mergeFolders;
  std::vector<std::wstring> m_storedMergeFolders;  // as loaded or last saved
  platform::com::Variant m_ownerID;
  std::int32_t m_folderID = -1;
};

// Deletes the folder's rows in one transaction: its own row and the owner's rows whose ROOT_ID is
// the folder's ID, with the merge rows of every one of them. The IDs of the deleted rows go to
// deleted, so that the owner drops their records. False (and nothing deleted) on a database error.
bool DeleteDatabaseFolder(CDatabaseFolder& folder, std::vector<std::int32_t>* deleted = nullptr);

}  // namespace bowsprit
