#pragma once
// The folder tree of one session's account: root, virtual, special and merge folders with their
// file and folder permission words; the mapping of virtual paths to physical directories; the file
// operations of the FTP commands; directory listings.
//
// A tree belongs to one session user, which serialises every use of it; records take no lock and
// hold no reference to any process-wide object.
//
// On Linux:
// - Physical paths are Linux paths with "/" separators. The text rules of CombinePath, of the
//   parent path and of the special-folder keys are kept over that separator. Paths stored in the
//   database are used as they stand.
// - Names on disk are matched in their exact case (physical paths, merge-folder paths, the
//   special-folder prefix test, listing names). The system's own maps of virtual and special
//   folders are looked up without regard to case. Names that differ only in case are distinct
//   files and are all listed.
// - The special-folder prefix test compares whole path components: /ftp/users2/x does not lie
//   under /ftp/users.
// - A symbolic link is followed only inside the mapped physical folder it sits in (the innermost
//   NAME of the tree, merge folders included), and never into another folder of the tree that
//   lies inside that one (a special or virtual folder with rights of its own); otherwise the name
//   is treated as absent. Files and folders are opened and changed through descriptors checked
//   that way (CMappedFolders), never by their name again after a check.
// - The parent of a folder is resolved through the tree by its virtual path (GetParentFolder takes
//   the root), so no directory outside the configured tree and no right the tree withholds is
//   reached through a parent.
// - Hidden files are names that begin with ".". The creation time is the birth time (statx) where
//   the file system records one, else the modification time.
// - Opening for a size, a checksum or a time refuses a directory. A rename never replaces an
//   existing target (RENAME_NOREPLACE). DeleteFile unlinks files only; folders go through
//   RemoveFolder. MDTM times are set through a descriptor opened for writing, so a read-only file
//   refuses as it would on Windows. The recycle bin is the freedesktop.org trash of the file's
//   volume.
// - "." and ".." are refused as the final name of CreateFolder, RemoveFolder, DeleteFile and the
//   target of RenameFile; NormalizeVirtualPath drops "." elements.
// - Error texts are strerror texts of the failing call.
// - The listing file is created in the service's private listing-cache folder (mode 0700), with
//   O_EXCL|O_NOFOLLOW, under the service's own identity.
// - Owner records live in the extended attribute "user.VIVIZ_OWNER".
//
// Every value in the loaders' statements is bound as a parameter; the table and column names are
// accepted only as one of the two fixed triplets (FOLDERS, ACCOUNT_ID, AccountFoldersMT) and
// (GROUPFOLDERS, GROUP_ID, GroupFoldersMT).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "halyard/vfs/mapped_folders.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"
#include "platform/fs/file_info.h"

namespace halyard {

class CFTPUser;

// File permission word.
inline constexpr uint32_t FILE_PERMISSION_READ = 1;
inline constexpr uint32_t FILE_PERMISSION_WRITE = 2;
inline constexpr uint32_t FILE_PERMISSION_APPEND = 4;
inline constexpr uint32_t FILE_PERMISSION_DELETE = 8;
inline constexpr uint32_t FILE_PERMISSION_RENAME = 16;
// Folder permission word (DENY refuses entering).
inline constexpr uint32_t FOLDER_PERMISSION_LIST = 1;
inline constexpr uint32_t FOLDER_PERMISSION_CREATE = 2;
inline constexpr uint32_t FOLDER_PERMISSION_REMOVE = 4;
inline constexpr uint32_t FOLDER_PERMISSION_DENY = 8;

// Folder kinds (TYPE).
inline constexpr int FOLDER_TYPE_DEFAULT = 0;
inline constexpr int FOLDER_TYPE_VIRTUAL = 1;
inline constexpr int FOLDER_TYPE_SPECIAL = 2;

// Attribute masks of CheckPathAttributes and of the attribute data.
using platform::fs::FILE_ATTRIBUTE_DIRECTORY;  // 16
using platform::fs::FILE_ATTRIBUTE_HIDDEN;     // 2
using platform::fs::FILE_ATTRIBUTE_NORMAL;     // 128
using platform::fs::FILE_ATTRIBUTE_READONLY;   // 1

// The server settings that the tree reads. The server installs the source once it has its
// settings; until then (and in tests that set none) the defaults below apply.
struct CFolderSettings {
  bool deleteToRecycleBin = false;       // DELETE_TO_RECYCLEBIN
  bool showFileOwnership = false;        // SHOW_FILE_OWNERSHIP
  bool useLocalTimeFileListing = false;  // USE_LOCALTIME_FILELISTING
  std::wstring defaultSharedFolderName = L"Shared-Group";
  int64_t xcrcLimitMiB = 0;  // config.xml SYSTEM/XCRCLIMIT; 0 or less: no limit
};
void SetFolderSettingsSource(std::function<CFolderSettings()> source);
// The running server's settings, installed by the server: fills them in, or answers false while
// no server runs (the defaults stay).
void SetServerFolderSettingsSource(bool (*source)(CFolderSettings& out));
CFolderSettings GetFolderSettings();

// A canonical virtual path: control characters, &lt; and &gt; removed, "\" as "/",
// ".." resolved (the walk ends at the top), "." and empty elements dropped; absolute exactly when
// the argument begins with "/".
std::wstring NormalizeVirtualPath(std::wstring path);
// A safe single file name, or empty: separators, &lt; &gt; and control characters removed;
// "." and ".." refused.
std::wstring SanitizeFileName(std::wstring name);
// Whether the path exists; with FILE_ATTRIBUTE_DIRECTORY in the mask only when its attributes
// have a bit of the mask. Follows symbolic links; a failed query is "does not exist".
bool CheckPathAttributes(std::wstring path, uint32_t mask);

// The base record: the row data of one folder.
class CSpecialFolder {
 public:
  CSpecialFolder();
  CSpecialFolder(const CSpecialFolder& other);
  virtual ~CSpecialFolder() = default;
  CSpecialFolder& operator=(const CSpecialFolder& other);

  // ID := a random 5-digit number, NAME "C:\Temp", ALIAS "/", no rights, pass-down 1, TYPE 0,
  // list-subdirectories set.
  virtual void SetDefaults();

  platform::com::Variant m_ID;
  std::wstring m_strName;   // physical directory
  std::wstring m_strAlias;  // virtual path or name
  uint32_t m_dwFilePermissions = 0;
  uint32_t m_dwFolderPermissions = 0;
  int m_nPassDown = 1;
  int m_nType = FOLDER_TYPE_DEFAULT;
  bool m_bListSubdirectories = true;  // for a record held in a merge-folder map
};

// Order switches of one listing request.
struct CListingOrder {
  bool reverse = false;
  bool byTime = false;
};

// What a listing needs of the session user, so that the tree can be listed without one.
struct CListingContext {
  bool utf8 = false;          // write the listing file as UTF-8 (else in the ANSI code page)
  bool legacyClient = false;  // MLSD times in local time
  // The MLSD/MLST line: facts selected by the session, a blank, the name, CR LF.
  struct Facts {
    std::wstring type;
    platform::com::DATE created = 0, modified = 0, accessed = 0;
    bool createdValid = false, modifiedValid = false, accessedValid = false;
    int64_t size = 0;
    std::wstring permissions;
    std::wstring owner, group;
    std::wstring name;
    uint32_t attributes = 0;
  };
  std::function<std::wstring(const Facts&)> formatFacts;
  // The rights of a special folder found by physical path (false: none found).
  std::function<bool(uint32_t bit, const std::wstring& physicalPath, bool& granted)> subfolderPermission;
  // The server settings for this listing; BuildListing fills them when unset.
  const CFolderSettings* settings = nullptr;
};

class CFolderData : public CSpecialFolder {
 public:
  // Ordered by plain ordinal key order; lookups by name are case-insensitive, first equal key
  // wins. A map owns its records.
  using CFolderMap = std::map<std::wstring, std::unique_ptr<CFolderData>>;

  CFolderData(std::wstring name, std::wstring alias, int type, uint32_t filePermissions, uint32_t folderPermissions,
              int passDown);
  CFolderData(const CFolderData& other);
  CFolderData& operator=(const CFolderData& other);
  ~CFolderData() override;
  void SetDefaults() override;  // also empties the virtual and special maps

  // ---- accessors ----
  std::wstring GetName() const { return m_strName; }
  std::wstring GetAlias() const { return m_strAlias; }
  void SetAlias(std::wstring alias) { m_strAlias = std::move(alias); }
  uint32_t GetFilePermissions() const { return m_dwFilePermissions; }
  uint32_t GetFolderPermissions() const { return m_dwFolderPermissions; }
  int GetPassDown() const { return m_nPassDown; }
  int GetType() const { return m_nType; }
  bool IsOwnerCreated() const { return m_bOwnerCreated; }
  void SetOwnerCreated(bool on) { m_bOwnerCreated = on; }
  const std::wstring& GetListingFile() const { return m_strListingFile; }
  const CFolderMap& VirtualFolders() const { return m_virtualFolders; }
  const CFolderMap& SpecialFolders() const { return m_specialFolders; }
  const CFolderMap& MergeFolders() const { return m_mergeFolders; }

  // ---- adding to the maps (each stores a copy) ----
  bool AddMergeFolder(std::wstring path, bool listSubdirectories);
  bool AddVirtualFolder(const CFolderData& folder);
  bool AddSpecialFolder(const CFolderData& folder);
  bool InsertVirtualFolder(CFolderData folder, int depth);

  // The record of the parent folder, found through `root` by the parent's virtual path (ALIAS
  // up to its last "/"); none at the top, or when the tree has no such folder.
  std::unique_ptr<CFolderData> GetParentFolder(const CFolderData& root) const;

  // ---- loading from the database (the caller's open connection) ----
  void LoadDatabaseFolder(const platform::db::Recordset& row);
  void LoadDatabaseSpecialFolder(platform::db::Connection& connection, const platform::com::Variant& ownerId,
                                 const platform::com::Variant& folderId, const std::wstring& folderTable,
                                 const std::wstring& ownerColumn);
  void LoadDatabaseVirtualFolder(platform::db::Connection& connection, const platform::com::Variant& ownerId,
                                 const platform::com::Variant& folderId, const std::wstring& folderTable,
                                 const std::wstring& ownerColumn, const std::wstring& mergeTable);
  void LoadDatabaseRootFolder(platform::db::Connection& connection, const platform::com::Variant& ownerId,
                              const platform::com::Variant& folderId, const std::wstring& folderTable,
                              const std::wstring& ownerColumn, const std::wstring& mergeTable);
  // Adds a group's tree to this account root (as one shared virtual folder, or merged).
  void MergeRootFolder(platform::db::Connection& connection, const platform::com::Variant& ownerId,
                       const platform::com::Variant& folderId, const std::wstring& folderTable,
                       const std::wstring& ownerColumn, const std::wstring& mergeTable);

  // ---- path mapping and permission checks ----
  // base + "/" + relative with "//" pairs collapsed once from the left; a base that began with
  // "//" keeps it, no other result begins with more than one "/".
  static std::wstring CombinePath(std::wstring base, std::wstring relative);
  // The record of a virtual path relative to this folder, or none.
  std::unique_ptr<CFolderData> FindFolder(std::wstring path) const;
  bool HasFilePermission(uint32_t mask, std::wstring path) const;
  bool HasFolderPermission(uint32_t mask, std::wstring path) const;
  // The folder word of the special folder whose NAME is the physical path; false when none is.
  bool GetSubfolderPermission(uint32_t mask, std::wstring physicalPath, bool& granted) const;

  // ---- file operations (names are one element relative to this folder) ----
  void GetPhysicalPath(std::wstring name, std::wstring& path) const;
  bool PhysicalPathExists(std::wstring name) const;
  bool LocateFile(std::wstring name, std::wstring& path, int64_t& size, std::wstring& error, bool foldersAllowed) const;
  bool GetFileSize(std::wstring name, int64_t& size) const;
  bool DeleteFile(std::wstring name, std::wstring& error) const;
  bool RemoveFolder(std::wstring name, std::wstring& error) const;
  bool RenameFile(std::wstring oldName, std::wstring newName, std::wstring& error) const;
  bool CreateFolder(std::wstring name, std::wstring& virtualPath, std::wstring& error,
                    std::wstring& physicalPath) const;
  bool GetFileCRC(std::wstring name, uint32_t& crc, int64_t start, int64_t length) const;
  bool GetFileMD5(std::wstring name, uint8_t (&digest)[16], int64_t start, int64_t length) const;
  bool GetFileSHA1(std::wstring name, uint8_t (&digest)[20], int64_t start, int64_t length) const;
  bool SetFileTime(std::wstring name, std::wstring timeText) const;
  // which: 0 creation, 1 last write, 2 last access; "YYYYMMDDHHMMSS" in UTC.
  bool GetFileTime(int which, std::wstring name, std::wstring& timeText) const;
  bool GetFileAttributes(std::wstring name, platform::fs::FileAttributeData& data) const;

  // The physical path of a name for a command that acts on it (own directory, else the first
  // merge folder that has it), with the symbolic-link rule applied; empty when absent.
  std::wstring FindExisting(const std::wstring& name, uint32_t mask) const;
  // Whether a physical path (existing, or an absent name whose parent exists) lies inside the
  // account's mapped physical folders by the symbolic-link rule.
  bool IsInsideMappedFolders(const std::wstring& physicalPath) const;
  // Renames one physical path to another, each taken from its checked parent folder; never
  // replaces a target. False with errno set.
  bool MovePhysical(const std::wstring& from, const std::wstring& to) const;

  // ---- listings ----
  class CListingEntry {
   public:
    // An entry found on disk (kind 0 own directory, 1 merge folder).
    CListingEntry(platform::fs::FindData data, std::wstring sourceDirectory, int kind);
    // The same with the directory shared by the entries found there.
    CListingEntry(platform::fs::FindData data, std::shared_ptr<const std::wstring> sourceDirectory, int kind);
    // A virtual-folder entry (kind 2).
    explicit CListingEntry(const CFolderData* folder);

    // One line in the LIST, NLST or MLSD form (empty when the entry cannot be formatted).
    std::wstring GetListing(const CFolderData& listed, const CListingContext& context, bool mlsd, bool nlst) const;
    // The same line appended as UTF-8; `now` is the listing's current time (Unix seconds).
    void AppendListing(std::string& out, const CFolderData& listed, const CListingContext& context, bool mlsd,
                       bool nlst, int64_t now) const;
    // The name as UTF-8: the find data's own bytes when they are UTF-8 (the name is their text).
    std::string_view NameUtf8(std::string& scratch) const;
    // The name as text.
    std::wstring Name() const;

    int m_sortTimeStatus = 1;  // 0 = valid: the last-write time orders the entry
    const CFolderData* m_pFolder = nullptr;
    // The name as text where it is not the find data's UTF-8 (a virtual folder's alias, a name
    // on disk that is not UTF-8); empty otherwise, as most lines never need it as text.
    std::wstring m_strName;
    bool m_bUtf8Name = false;  // the find data's name is UTF-8 and is the name
    std::shared_ptr<const std::wstring> m_pSourceDirectory;
    platform::fs::FindData m_findData;
    int m_nKind = 0;
  };

  // Collects, orders and writes a listing; answers the path of the listing file (empty when the
  // file could not be written). The caller impersonates the session; the file is written under
  // the service's own identity.
  std::wstring BuildListing(std::wstring mask, bool hideHidden, bool nlst, CFTPUser& user, bool mlsd,
                            const CListingOrder& order);
  std::wstring BuildListing(std::wstring mask, bool hideHidden, bool nlst, const CListingContext& context, bool mlsd,
                            const CListingOrder& order);
  // The listing text itself (what BuildListing writes), for callers that send it directly.
  std::wstring BuildListingText(std::wstring mask, bool hideHidden, bool nlst, const CListingContext& context,
                                bool mlsd, const CListingOrder& order);
  // The same text as UTF-8, built as such: lines are never held as wide text.
  std::string BuildListingUtf8(std::wstring mask, bool hideHidden, bool nlst, const CListingContext& context, bool mlsd,
                               const CListingOrder& order);

  // Only "*" and "?" have a meaning, matched without regard to case anywhere in the name; a mask
  // that begins with "*" matches every name.
  static bool MatchMask(const std::wstring& name, const std::wstring& mask);
  // Owner and group from the owner record of a file; unchanged when it has none.
  static void ExtractOwnerFromStream(const std::wstring& path, std::wstring& owner, std::wstring& group);

  // The account's mapped physical folders (shared by every record of one tree and the records
  // mapped from it, and by the transfers that open its files). Set on a loaded root by
  // SealMappedFolders; a record without it uses its own NAME, its merge folders and the folders
  // below it.
  void SealMappedFolders();
  std::shared_ptr<const CMappedFolders> GetMappedFolders() const;

 private:
  void ClearMaps();
  void CopyMapsFrom(const CFolderData& other);
  void DeleteListingFile();
  // IsInsideMappedFolders for a path as the file system spells it (names need not be UTF-8).
  bool IsInsideMappedFoldersU8(const std::string& physicalPath) const;
  void CollectMappedFolders(std::vector<std::string>& out) const;
  void LoadSpecialFoldersOf(platform::db::Connection& connection, const platform::com::Variant& ownerId,
                            const platform::com::Variant& folderId, const std::wstring& folderTable,
                            const std::wstring& ownerColumn);
  void LoadMergeFoldersOf(platform::db::Connection& connection, const platform::com::Variant& folderId,
                          const std::wstring& mergeTable);
  void LoadVirtualFoldersOf(platform::db::Connection& connection, const platform::com::Variant& ownerId,
                            const std::wstring& folderTable, const std::wstring& ownerColumn,
                            const std::wstring& mergeTable);

  CFolderMap m_virtualFolders;
  CFolderMap m_specialFolders;
  CFolderMap m_mergeFolders;
  std::wstring m_strListingFile;
  bool m_bOwnerCreated = false;
  std::shared_ptr<const CMappedFolders> m_mappedFolders;
};

// Orders a listing by a stable sort: by name without regard to case, or by time; reversed on
// request. An invalid time never comes before another.
void SortListing(std::vector<CFolderData::CListingEntry>& entries, const CListingOrder& order);

}  // namespace halyard
