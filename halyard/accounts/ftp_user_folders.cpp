// The session user's folder operations: resolving a client's virtual path against the account's
// folder tree, the per-session folder cache, the current folder, and the file and folder
// operations of the FTP commands, each run under the session's file-system identity.
//
// On Linux:
// - Physical paths use "/"; a file's physical path is its folder's directory joined with the
//   name by CFolderData::CombinePath.
// - The parent of the current folder is found through the folder tree by its virtual path
//   (CFolderData::GetParentFolder with the root), never from the physical parent directory, so
//   CDUP and the ".." rights reach only folders and rights the tree itself gives.
// - The final element of the path of MKD, RMD, DELE and the target of a rename is checked as the
//   client sent it: "." or ".." there is refused (path normalisation would otherwise turn
//   "RMD sub/.." into a removal of the folder above).
// - The folder cache is looked up by the exact virtual path: names on disk are matched in their
//   case, so a cached folder never answers for a namesake in another case.
// - A rename across folders never replaces an existing target (RENAME_NOREPLACE).
// - When the session has a logon identity and the thread cannot take it, the operation is not
//   run: it fails as if the path could not be resolved.
#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "halyard/accounts/file_owner_stream.h"
#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/session_identity.h"
#include "halyard/vfs/folder_data.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/fs/file_info.h"
#include "platform/fs/open_beneath.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

using platform::text::EqualsNoCase;
using platform::text::Format;

using CFolderCache = std::map<std::wstring, std::shared_ptr<CFolderData>>;

constexpr size_t kFolderCacheHigh = 50;  // pruning starts above this many entries
constexpr size_t kFolderCacheDrop = 20;  // at most this many leave per pruning

std::wstring CollapseSlashes(std::wstring s) {
  for (size_t at = s.find(L"//"); at != std::wstring::npos; at = s.find(L"//", at)) s.erase(at, 1);
  return s;
}

// "\\" read as "/".
std::wstring Slashed(std::wstring path) {
  std::replace(path.begin(), path.end(), L'\\', L'/');
  return path;
}

// A relative path that the path rules reduce to nothing (empty, only dropped characters, "."):
// it stands for the current folder.
bool NamesNothing(const std::wstring& path) {
  const std::wstring p = Slashed(path);
  return p.empty() || (p[0] != L'/' && NormalizeVirtualPath(L"/x/" + p) == L"/x");
}

// The canonical absolute form of a path. A relative path is joined to the current folder before
// ".." is resolved, so that "../x" is the parent's x and "../../.." ends at the root; a leading
// "\\" is a leading "/".
std::wstring JoinToCurrent(const std::wstring& path, const std::wstring& currentAlias) {
  std::wstring p = Slashed(path);
  if (p.empty() || p[0] != L'/') p = Format(L"%s/%s", currentAlias.c_str(), p.c_str());
  return NormalizeVirtualPath(CollapseSlashes(p));
}

// The parent path joined with the name, "//" made "/".
std::wstring FullPath(const std::wstring& parent, const std::wstring& name) {
  return CollapseSlashes(parent + L"/" + name);
}

// The path's last element as the client wrote it is "." or ".." once the path rules have dropped
// what they drop (control characters, forbidden characters, their entity forms), or is nothing
// at all. Trailing separators are ignored; an empty path names nothing here.
bool EndsInDotName(const std::wstring& path) {
  std::wstring p = Slashed(path);
  while (!p.empty() && p.back() == L'/') p.pop_back();
  if (p.empty()) return false;
  const size_t slash = p.rfind(L'/');
  const std::wstring last = slash == std::wstring::npos ? p : p.substr(slash + 1);
  // Under a fixed parent, a plain name stays one element below it; a dot name does not.
  return NormalizeVirtualPath(L"/x/" + last).rfind(L"/x/", 0) != 0;
}

// ---- the folder cache ----

// The cached folder whose key is the path exactly. Names on disk differ by case ("docs" and
// "Docs" are two folders), so another spelling goes to the tree, which knows which of its
// parts match without regard to case.
CFolderData* FindCached(const CFolderCache& cache, const std::wstring& path) {
  auto it = cache.find(path);
  return it == cache.end() ? nullptr : it->second.get();
}

// Enters a folder that the tree found and answers the object the session goes on with. When the
// cache already holds an entry under the folder's alias (another spelling of the path missed it),
// the cached object stays: it may be the current folder.
CFolderData* CacheFolder(CFolderCache& cache, std::unique_ptr<CFolderData> folder) {
  if (!folder) return nullptr;
  const std::wstring key = folder->GetAlias();
  auto it = cache.find(key);
  if (it != cache.end()) return it->second.get();
  CFolderData* raw = folder.get();
  cache.emplace(key, std::shared_ptr<CFolderData>(std::move(folder)));
  return raw;
}

// The folder of a full virtual path: the root itself, a cached folder, or one found from the root
// and entered in the cache. Caller holds the folder-cache lock.
CFolderData* FolderOfPath(CFolderData* root, CFolderCache& cache, const std::wstring& path) {
  if (!root) return nullptr;
  if (path.empty() || path == L"/" || EqualsNoCase(path, root->GetAlias())) return root;
  if (CFolderData* cached = FindCached(cache, path)) return cached;
  return CacheFolder(cache, root->FindFolder(path));
}

// The parent folder of a virtual path and the path's last name, without pruning the cache (so
// that a folder resolved before in the same operation stays valid). Caller holds the lock.
CFolderData* ResolveIn(CFolderData* root, CFolderData* current, CFolderCache& cache, const std::wstring& virtualPath,
                       std::wstring& parentPath, std::wstring& name) {
  if (!root) return nullptr;
  if (!current) current = root;
  if (NamesNothing(virtualPath)) {
    parentPath = current->GetAlias();
    return current;
  }
  std::wstring p = JoinToCurrent(virtualPath, current->GetAlias());

  const size_t slash = p.rfind(L'/');
  if (slash == std::wstring::npos) return nullptr;
  parentPath = p.substr(0, slash);
  name = SanitizeFileName(p.substr(slash + 1));
  if (parentPath.empty()) return root;
  return FolderOfPath(root, cache, parentPath);
}

// The virtual path of the folder above `alias`: up to its last "/" ("/" when that is the first
// character); false for a path without one.
bool ParentPathOf(const std::wstring& alias, std::wstring& parent) {
  const size_t slash = alias.rfind(L'/');
  if (slash == std::wstring::npos) return false;
  parent = slash == 0 ? std::wstring(L"/") : alias.substr(0, slash);
  return true;
}

// The folder above the current one, from the cache or found through the tree by its virtual path
// (and then cached). Caller holds the folder-cache lock.
CFolderData* ParentOfCurrent(CFolderData* root, CFolderData* current, CFolderCache& cache) {
  if (!root || !current || current == root) return nullptr;
  std::wstring parent;
  if (!ParentPathOf(NormalizeVirtualPath(current->GetAlias()), parent)) return nullptr;
  if (parent == L"/" || EqualsNoCase(parent, root->GetAlias())) return root;
  if (CFolderData* cached = FindCached(cache, parent)) return cached;
  return CacheFolder(cache, current->GetParentFolder(*root));
}

// After a rename: the cached entries of the old path and of the folders below it name a path
// that now holds something else (or nothing), so they leave the cache; the root and the current
// folder stay (the session still refers to them) but lose the open mark. Answers whether the
// renamed folder itself was open. Caller holds the folder-cache lock.
bool ForgetRenamed(CFolderCache& cache, const CFolderData* root, const CFolderData* current, const std::wstring& path) {
  bool wasOpen = false;
  for (auto it = cache.lower_bound(path); it != cache.end() && it->first.compare(0, path.size(), path) == 0;) {
    const std::wstring& key = it->first;
    CFolderData* folder = it->second.get();
    if ((key.size() > path.size() && key[path.size()] != L'/') || folder == root) {
      ++it;
      continue;
    }
    if (key.size() == path.size()) wasOpen = folder->IsOwnerCreated();
    if (folder == current) {
      folder->SetOwnerCreated(false);
      ++it;
    } else {
      it = cache.erase(it);
    }
  }
  return wasOpen;
}

// The answer for a path whose parent folder cannot be found.
std::wstring UnresolvedParent(const std::wstring& virtualPath) {
  return Format(L"Error parsing or locating parent folder object of %s", virtualPath.c_str());
}

// The folder that holds the path's last name, resolved under the session's identity; null when
// the identity failed or the path names no entry within a folder.
CFolderData* EntryFolderOf(CFTPUser& user, const CSessionIdentity& identity, const std::wstring& virtualPath,
                           std::wstring& parent, std::wstring& name) {
  if (!identity.Succeeded()) return nullptr;
  CFolderData* folder = user.ResolvePath(virtualPath, parent, name);
  return folder && !name.empty() ? folder : nullptr;
}

// As EntryFolderOf, with the error text set when there is no such folder.
CFolderData* ParentFolderOf(CFTPUser& user, const CSessionIdentity& identity, const std::wstring& virtualPath,
                            std::wstring& parent, std::wstring& name, std::wstring& errorText) {
  CFolderData* folder = EntryFolderOf(user, identity, virtualPath, parent, name);
  if (!folder) errorText = UnresolvedParent(virtualPath);
  return folder;
}

}  // namespace

void CFTPUser::PruneFolderCache() {
  CLockResource lock(m_folderCacheLock);
  if (m_folderCache.size() <= kFolderCacheHigh) return;
  std::vector<std::wstring> drop;
  for (const auto& [key, folder] : m_folderCache) {
    if (drop.size() >= kFolderCacheDrop) break;
    CFolderData* f = folder.get();
    if (f == m_pRootFolder || f == m_pCurrentFolder || f->IsOwnerCreated()) continue;
    drop.push_back(key);
  }
  for (const auto& key : drop) m_folderCache.erase(key);
}

CFolderData* CFTPUser::GetFolder(const std::wstring& virtualFolderPath) {
  CLockResource lock(m_folderCacheLock);
  return FolderOfPath(m_pRootFolder, m_folderCache, virtualFolderPath);
}

CFolderData* CFTPUser::ResolvePath(const std::wstring& virtualPath, std::wstring& parentPath, std::wstring& name) {
  PruneFolderCache();
  CLockResource lock(m_folderCacheLock);
  return ResolveIn(m_pRootFolder, m_pCurrentFolder, m_folderCache, virtualPath, parentPath, name);
}

// ---- physical paths ----

bool CFTPUser::GetFolderPhysicalPath(const std::wstring& virtualFolderPath, std::wstring& physicalPath) {
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;
  std::wstring parent, name;
  CFolderData* folder = ResolvePath(virtualFolderPath, parent, name);
  if (!folder) return false;
  CLockResource lock(m_folderCacheLock);
  CFolderData* target = FolderOfPath(m_pRootFolder, m_folderCache, FullPath(parent, name));
  if (!target) return false;
  physicalPath = target->GetName();
  return true;
}

// A plain name lies in the current folder; any other path is resolved. A path that names no file
// ("", "..", "/") has no file path.
bool CFTPUser::GetFilePhysicalPath(const std::wstring& virtualFilePath, std::wstring& physicalPath) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualFilePath, parent, name);
  if (!folder) return false;
  physicalPath = CFolderData::CombinePath(folder->GetName(), name);
  return true;
}

// ---- listings ----

std::wstring CFTPUser::GetDirectoryListing(const std::wstring& virtualPath, bool nlst, bool mlsd, bool reverseOrder,
                                           bool orderByTime) {
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return {};
  std::wstring path = virtualPath;
  if (path.empty() || path.back() == L'/') path += L"*.*";
  std::wstring parent, mask;
  CFolderData* folder = ResolvePath(path, parent, mask);
  if (!folder) return {};
  CListingOrder order;
  order.reverse = reverseOrder;
  order.byTime = orderByTime;
  return folder->BuildListing(mask, HIDE_HIDDEN_FILES != 0, nlst, *this, mlsd, order);
}

// ---- changing folders ----

bool CFTPUser::ChangeFolder(const std::wstring& virtualPath) {
  if (virtualPath == L"..") return ChangeToParentFolder();
  if (virtualPath == L".") return true;
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;
  std::wstring parent, name;
  if (!ResolvePath(virtualPath, parent, name)) return false;
  CLockResource lock(m_folderCacheLock);
  CFolderData* target = FolderOfPath(m_pRootFolder, m_folderCache, FullPath(parent, name));
  if (!target) return false;
  m_pCurrentFolder = target;
  return true;
}

bool CFTPUser::ChangeToParentFolder() {
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;
  CLockResource lock(m_folderCacheLock);
  CFolderData* parent = ParentOfCurrent(m_pRootFolder, m_pCurrentFolder, m_folderCache);
  if (!parent) return false;
  m_pCurrentFolder = parent;
  return true;
}

// ---- creating, removing, deleting and renaming ----

bool CFTPUser::CreateFolder(const std::wstring& virtualPath, std::wstring& newVirtualPath, std::wstring& errorText) {
  if (EndsInDotName(virtualPath)) {
    errorText = UnresolvedParent(virtualPath);
    return false;
  }
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = ParentFolderOf(*this, identity, virtualPath, parent, name, errorText);
  if (!folder) return false;
  std::wstring physicalPath;
  if (!folder->CreateFolder(name, newVirtualPath, errorText, physicalPath)) return false;

  if (GetFolderSettings().showFileOwnership) {
    // On the folder made, opened through the account's folders: not on whatever its name leads
    // to by now. A file system without user attributes leaves it without a record.
    platform::fs::UniqueFd made(
        folder->GetMappedFolders()->Open(platform::text::ToUtf8(physicalPath), O_RDONLY | O_DIRECTORY));
    if (made.Valid()) WriteOwnerRecordOf(made.Get(), GetAccountName(), GetGroupName(), L"");
  }

  CLockResource lock(m_folderCacheLock);
  CFolderData* created = FolderOfPath(m_pRootFolder, m_folderCache, FullPath(parent, name));
  if (created && created != m_pRootFolder && ENABLE_OWNER_CREATE) created->SetOwnerCreated(true);
  return true;
}

bool CFTPUser::RemoveFolder(const std::wstring& virtualPath, std::wstring& errorText) {
  if (EndsInDotName(virtualPath)) {
    errorText = L"Error verifying proper foldername";
    return false;
  }
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;
  if (NamesNothing(virtualPath)) return false;

  CLockResource lock(m_folderCacheLock);
  if (!m_pRootFolder) return false;
  CFolderData* current = m_pCurrentFolder ? m_pCurrentFolder : m_pRootFolder;
  const std::wstring p = JoinToCurrent(virtualPath, current->GetAlias());

  if (p == L"/" || EqualsNoCase(p, m_pRootFolder->GetAlias()) || p.find(L'/') == std::wstring::npos) {
    errorText = L"You cannot delete the root folder";
    return false;
  }
  if (p == current->GetAlias()) m_pCurrentFolder = m_pRootFolder;

  const size_t slash = p.rfind(L'/');
  const std::wstring parentPath = p.substr(0, slash);
  const std::wstring name = p.substr(slash + 1);
  CFolderData* parent = FolderOfPath(m_pRootFolder, m_folderCache, parentPath);
  if (!parent) return false;
  if (!parent->RemoveFolder(name, errorText)) return false;

  auto removed = m_folderCache.find(p);
  if (removed != m_folderCache.end() && removed->second.get() != m_pRootFolder) {
    if (removed->second.get() == m_pCurrentFolder) m_pCurrentFolder = parent;
    m_folderCache.erase(removed);
  }
  return true;
}

bool CFTPUser::DeleteFile(const std::wstring& virtualPath, std::wstring& errorText) {
  if (EndsInDotName(virtualPath)) {
    errorText = UnresolvedParent(virtualPath);
    return false;
  }
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = ParentFolderOf(*this, identity, virtualPath, parent, name, errorText);
  if (!folder) return false;
  return folder->DeleteFile(name, errorText);
}

bool CFTPUser::GetUploadPath(const std::wstring& virtualPath, std::wstring& physicalPath, std::wstring& errorText) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = ParentFolderOf(*this, identity, virtualPath, parent, name, errorText);
  if (!folder) return false;
  if (IsBlockedFile(name)) {
    errorText = Format(L"File type %s not allowed on this server", name.c_str());
    return false;
  }
  folder->GetPhysicalPath(name, physicalPath);
  // The upload opens through a link standing at the name: it must not lead out of the folders.
  if (!folder->IsInsideMappedFolders(physicalPath)) {
    errorText = UnresolvedParent(virtualPath);
    return false;
  }
  return true;
}

bool CFTPUser::RenameFile(const std::wstring& fromPath, const std::wstring& toPath, std::wstring& errorText) {
  const wchar_t* unresolved = L"Error parsing or locating rename folder objects";
  if (EndsInDotName(toPath)) {
    errorText = unresolved;
    return false;
  }
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) {
    errorText = unresolved;
    return false;
  }
  PruneFolderCache();
  CLockResource lock(m_folderCacheLock);
  std::wstring fromParent, fromName, toParent, toName;
  CFolderData* from = ResolveIn(m_pRootFolder, m_pCurrentFolder, m_folderCache, fromPath, fromParent, fromName);
  CFolderData* to =
      from ? ResolveIn(m_pRootFolder, m_pCurrentFolder, m_folderCache, toPath, toParent, toName) : nullptr;
  if (!from || !to) {
    errorText = unresolved;
    return false;
  }
  if (IsBlockedFile(toName)) {
    errorText = Format(L"File type %s not allowed on this server", toName.c_str());
    return false;
  }
  // An empty name would name the folder itself, in either branch.
  if (fromName.empty() || toName.empty()) {
    errorText = L"Rename From and Rename To filenames cannot be empty";
    return false;
  }
  // Physical directories are compared as the file system names them.
  if (from->GetName() == to->GetName()) {
    if (!from->RenameFile(fromName, toName, errorText)) return false;
    RenamedInCache(FullPath(fromParent, fromName), FullPath(toParent, toName));
    return true;
  }
  std::wstring source, target;
  int64_t size = 0;
  if (!from->LocateFile(fromName, source, size, errorText, true)) return false;
  std::wstring ignored;
  if (to->LocateFile(toName, target, size, ignored, true)) {
    errorText = platform::fs::ErrorText(EEXIST);
    return false;
  }
  target.clear();
  to->GetPhysicalPath(toName, target);
  if (target.empty() || !to->IsInsideMappedFolders(target)) {
    errorText = unresolved;
    return false;
  }
  // Both ends are taken from their checked parent folders, not looked up by name again; a
  // file moving to another file system is copied and its source removed.
  if (!from->MovePhysical(source, target)) {
    errorText = platform::fs::ErrorText(errno);
    return false;
  }
  RenamedInCache(FullPath(fromParent, fromName), FullPath(toParent, toName));
  return true;
}

// A folder the session created stays open under its new name. Caller holds the lock.
void CFTPUser::RenamedInCache(const std::wstring& fromPath, const std::wstring& toPath) {
  if (!ForgetRenamed(m_folderCache, m_pRootFolder, m_pCurrentFolder, fromPath)) return;
  CFolderData* renamed = FolderOfPath(m_pRootFolder, m_folderCache, toPath);
  if (renamed && renamed != m_pRootFolder) renamed->SetOwnerCreated(true);
}

// ---- permissions ----

bool CFTPUser::HasFilePermission(int32_t bit, const std::wstring& virtualPath) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  if (!folder) return false;
  if (folder->IsOwnerCreated()) return true;
  CLockResource lock(m_folderCacheLock);
  return m_pRootFolder && m_pRootFolder->HasFilePermission(static_cast<uint32_t>(bit), parent);
}

bool CFTPUser::HasFolderPermission(int32_t bit, const std::wstring& virtualPath) {
  const uint32_t mask = static_cast<uint32_t>(bit);
  if (virtualPath == L"..") return HasParentFolderPermission(bit);
  if (virtualPath == L".") {
    CLockResource lock(m_folderCacheLock);
    CFolderData* current = m_pCurrentFolder ? m_pCurrentFolder : m_pRootFolder;
    return current && m_pRootFolder->HasFolderPermission(mask, current->GetAlias());
  }
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = identity.Succeeded() ? ResolvePath(virtualPath, parent, name) : nullptr;
  // An unknown folder counts as denied and as lacking every other right.
  if (!folder) return (mask & FOLDER_PERMISSION_DENY) != 0;
  if (folder->IsOwnerCreated()) return (mask & FOLDER_PERMISSION_DENY) == 0;
  CLockResource lock(m_folderCacheLock);
  return m_pRootFolder && m_pRootFolder->HasFolderPermission(mask, FullPath(parent, name));
}

bool CFTPUser::HasParentFolderPermission(int32_t bit) {
  CSessionIdentity identity(GetLogonToken());
  if (!identity.Succeeded()) return false;
  CLockResource lock(m_folderCacheLock);
  CFolderData* parent = ParentOfCurrent(m_pRootFolder, m_pCurrentFolder, m_folderCache);
  if (!parent) return false;
  return HasFolderPermission(bit, parent->GetAlias());
}

// ---- the file family: resolve, then the folder's own operation on the last name ----

bool CFTPUser::FileExists(const std::wstring& virtualPath) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  return folder && folder->PhysicalPathExists(name);
}

bool CFTPUser::GetFileSize(const std::wstring& virtualPath, int64_t& size) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  return folder && folder->GetFileSize(name, size);
}

bool CFTPUser::LocateFile(const std::wstring& virtualPath, std::wstring& physicalPath, int64_t& size,
                          std::wstring& errorText) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  return folder && folder->LocateFile(name, physicalPath, size, errorText, false);
}

namespace {

std::wstring HexText(const uint8_t* bytes, size_t n) {
  static const wchar_t digits[] = L"0123456789ABCDEF";
  std::wstring out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

}  // namespace

// The CRC as eight upper-case hexadecimal digits; MD5 and SHA-1 as two upper-case digits a byte.
bool CFTPUser::GetFileCRC(const std::wstring& virtualPath, std::wstring& digest, int64_t start, int64_t length) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  uint32_t crc = 0;
  if (!folder || !folder->GetFileCRC(name, crc, start, length)) return false;
  digest = Format(L"%08X", crc);
  return true;
}

bool CFTPUser::GetFileMD5(const std::wstring& virtualPath, std::wstring& digest, int64_t start, int64_t length) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  uint8_t bytes[16];
  if (!folder || !folder->GetFileMD5(name, bytes, start, length)) return false;
  digest = HexText(bytes, sizeof bytes);
  return true;
}

bool CFTPUser::GetFileSHA1(const std::wstring& virtualPath, std::wstring& digest, int64_t start, int64_t length) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  uint8_t bytes[20];
  if (!folder || !folder->GetFileSHA1(name, bytes, start, length)) return false;
  digest = HexText(bytes, sizeof bytes);
  return true;
}

// `lastWrite` chooses the last-write time (MDTM); otherwise the creation time.
bool CFTPUser::GetFileTime(std::wstring& timeText, const std::wstring& virtualPath, bool lastWrite) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  return folder && folder->GetFileTime(lastWrite ? 1 : 0, name, timeText);
}

bool CFTPUser::SetFileTime(const std::wstring& virtualPath, const std::wstring& timeText) {
  CSessionIdentity identity(GetLogonToken());
  std::wstring parent, name;
  CFolderData* folder = EntryFolderOf(*this, identity, virtualPath, parent, name);
  return folder && folder->SetFileTime(name, timeText);
}

}  // namespace halyard
