/*
 * Builds and copies a session's tree of folder records and resolves a record's parent within it.
 * Each record owns its child records through three maps, so copying, assigning or destroying a
 * record does the same to the whole subtree below it. The Add methods store a copy under a key
 * they derive themselves, and InsertVirtualFolder walks down the virtual maps to reach the level
 * where such an add belongs. A record also owns its listing file on disk, which goes when the
 * record is assigned to or destroyed.
 */
#include "halyard/vfs/folder_data.h"

#include "halyard/vfs/folder_internal.h"
#include "keelson/runtime/core/id_manager.h"
#include "platform/text/text.h"

namespace halyard {

using namespace vfs_detail;
namespace text = platform::text;

namespace vfs_detail {

std::wstring ReplaceAll(std::wstring s, std::wstring_view from, std::wstring_view to) {
  // An empty search text would match everywhere without advancing, so the loop below would never
  // end.
  if (from.empty() || s.size() < from.size()) return s;
  std::wstring out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s.compare(i, from.size(), from) == 0) {
      out.append(to);
      // Replaced text is not scanned again, so a single pass turns "a///b" into "a//b", not "a/b".
      i += from.size();
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

CFolderData* FindNoCase(const CFolderData::CFolderMap& map, std::wstring_view key) {
  // The map is ordered by exact key, so its own find would miss a key in another case; hence the
  // scan. The pointer stays owned by the map.
  for (const auto& [k, v] : map)
    if (text::EqualsNoCase(k, key)) return v.get();
  return nullptr;
}

// Stops at one character, so "/" survives and "///" becomes "/".
std::wstring StripTrailingSlash(std::wstring path) {
  while (path.size() > 1 && path.back() == L'/') path.pop_back();
  return path;
}

CServiceIdentityScope::CServiceIdentityScope() {
  // Nothing to do when the thread already acts as the service.
  if (platform::security::ThreadActsAsProcess()) return;
  // Fetched once, on the first call from a thread acting as someone else, then reused by every
  // later scope.
  static const platform::security::LogonToken own = platform::security::ProcessToken();
  m_revert.Begin(own);
}

}  // namespace vfs_detail

// ---- CSpecialFolder ----

CSpecialFolder::CSpecialFolder() { CSpecialFolder::SetDefaults(); }

CSpecialFolder::CSpecialFolder(const CSpecialFolder& other) = default;

CSpecialFolder& CSpecialFolder::operator=(const CSpecialFolder& other) {
  if (this == &other) return *this;
  m_ID = other.m_ID;
  m_strName = other.m_strName;
  m_strAlias = other.m_strAlias;
  m_nType = other.m_nType;
  m_dwFilePermissions = other.m_dwFilePermissions;
  m_dwFolderPermissions = other.m_dwFolderPermissions;
  m_nPassDown = other.m_nPassDown;
  m_bListSubdirectories = other.m_bListSubdirectories;
  return *this;
}

void CSpecialFolder::SetDefaults() {
  const std::wstring digits = CIDManager::RandomString(5, 3);
  int value = 0;
  // Folds the digits into a number: "40718" runs through 4, 40, 407, 4071 and 40718.
  for (wchar_t c : digits) value = value * 10 + (c - L'0');
  m_ID = platform::com::Variant(value);
  m_strName = L"C:\\Temp";
  m_strAlias = L"/";
  m_dwFilePermissions = 0;
  m_dwFolderPermissions = 0;
  m_nPassDown = 1;
  m_nType = FOLDER_TYPE_DEFAULT;
  m_bListSubdirectories = true;
}

// ---- CFolderData: lifetime ----

CFolderData::CFolderData(std::wstring name, std::wstring alias, int type, uint32_t filePermissions,
                         uint32_t folderPermissions, int passDown) {
  // The base constructor has already run SetDefaults, so the record keeps a random ID and lists
  // subdirectories until a caller changes that.
  m_strName = std::move(name);
  m_strAlias = std::move(alias);
  m_nType = type;
  m_dwFilePermissions = filePermissions;
  m_dwFolderPermissions = folderPermissions;
  m_nPassDown = passDown;
}

// The base fields are all assigned from the source, so the copy skips drawing a random default
// id that would be overwritten at once.
CFolderData::CFolderData(const CFolderData& other) : CSpecialFolder(static_cast<const CSpecialFolder&>(other)) {
  // The listing file name is deliberately not copied: each destructor unlinks the file it names,
  // so a shared name would let the copy's end delete the original's listing.
  m_bOwnerCreated = other.m_bOwnerCreated;
  m_mappedFolders = other.m_mappedFolders;
  CopyMapsFrom(other);
}

CFolderData& CFolderData::operator=(const CFolderData& other) {
  if (this == &other) return *this;
  CSpecialFolder::operator=(other);
  // The old listing describes the contents being replaced. The source must not be a record held in
  // this one's maps, since ClearMaps destroys those before the copy.
  DeleteListingFile();
  m_bOwnerCreated = other.m_bOwnerCreated;
  m_mappedFolders = other.m_mappedFolders;
  ClearMaps();
  CopyMapsFrom(other);
  return *this;
}

CFolderData::~CFolderData() {
  ClearMaps();
  DeleteListingFile();
}

void CFolderData::SetDefaults() {
  CSpecialFolder::SetDefaults();
  m_virtualFolders.clear();
  m_specialFolders.clear();
}

void CFolderData::ClearMaps() {
  m_virtualFolders.clear();
  m_specialFolders.clear();
  m_mergeFolders.clear();
}

void CFolderData::CopyMapsFrom(const CFolderData& other) {
  // The copy constructor calls back into this method, so each level is cloned in turn and no child
  // is shared between the two trees.
  for (const auto& [k, v] : other.m_virtualFolders) m_virtualFolders[k] = std::make_unique<CFolderData>(*v);
  for (const auto& [k, v] : other.m_specialFolders) m_specialFolders[k] = std::make_unique<CFolderData>(*v);
  for (const auto& [k, v] : other.m_mergeFolders) m_mergeFolders[k] = std::make_unique<CFolderData>(*v);
}

void CFolderData::DeleteListingFile() {
  if (m_strListingFile.empty()) return;
  {
    // The listing lives in the service's private folder: only the service may remove it.
    CServiceIdentityScope own;
    ::unlink(U8(m_strListingFile).c_str());  // a failure is ignored
  }
  // Forgotten even if the unlink failed, so a later call returns at once.
  m_strListingFile.clear();
}

// ---- adding to the maps ----

bool CFolderData::AddMergeFolder(std::wstring path, bool listSubdirectories) {
  // Merge folders are physical directories, matched in their exact case.
  if (m_mergeFolders.count(path)) return false;
  // Grants reading and listing only, whatever rights this folder itself has.
  auto rec = std::make_unique<CFolderData>(path, m_strAlias, FOLDER_TYPE_SPECIAL, FILE_PERMISSION_READ,
                                           FOLDER_PERMISSION_LIST, 1);
  rec->m_bListSubdirectories = listSubdirectories;
  rec->m_mappedFolders = m_mappedFolders;
  m_mergeFolders[path] = std::move(rec);
  return true;
}

bool CFolderData::AddVirtualFolder(const CFolderData& folder) {
  if (FindNoCase(m_virtualFolders, folder.m_strAlias)) return false;
  std::wstring key = folder.m_strAlias;
  // "pub" and "//pub" both end up as "/pub", and the stored record's alias is set to the same text
  // as its key.
  if (!key.empty() && key[0] != L'/') key.insert(0, L"/");
  key = ReplaceAll(std::move(key), L"//", L"/");
  auto copy = std::make_unique<CFolderData>(folder);
  copy->m_strAlias = key;
  m_virtualFolders[key] = std::move(copy);
  return true;
}

bool CFolderData::AddSpecialFolder(const CFolderData& folder) {
  // Whole components of the physical path, in their exact case: /ftp/users2 is not below /ftp/users.
  const std::wstring base = StripTrailingSlash(m_strName);
  const std::wstring& name = folder.m_strName;
  size_t cut = 0;
  // Every absolute path lies below "/", and nothing is cut from it; the component test in the
  // other branch would fail here, as the character after the base is not a slash.
  if (base == L"/") {
    if (name.empty() || name[0] != L'/') return false;
    cut = 0;
  } else {
    if (name.compare(0, base.size(), base) != 0) return false;
    if (name.size() > base.size() && name[base.size()] != L'/') return false;
    cut = base.size();
  }
  if (FindNoCase(m_specialFolders, folder.m_strAlias)) return false;
  // With base "/ftp/users", the name "/ftp/users/bob" is cut at 10, giving "//bob" and then
  // "/bob". The base itself gives "/".
  std::wstring key = ReplaceAll(L"/" + name.substr(cut), L"//", L"/");
  key = StripTrailingSlash(std::move(key));
  auto copy = std::make_unique<CFolderData>(folder);
  // The alias becomes the path relative to this folder, replacing the one the caller passed.
  copy->m_strAlias = key;
  m_specialFolders[key] = std::move(copy);
  return true;
}

namespace {

// Empty elements are skipped: "/a//b/" gives "a" and "b", and an empty path gives nothing.
std::vector<std::wstring> Elements(const std::wstring& path) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(L'/', i);
    if (j == std::wstring::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// Each call descends one level. For "/a/b/c" from depth 0, "/a" is found here, then "/b" in that
// record's map, where "c" is added as "/c". Parents must therefore be inserted before their
// children, or the walk fails with false.
bool CFolderData::InsertVirtualFolder(CFolderData folder, int depth) {
  const std::vector<std::wstring> e = Elements(folder.m_strAlias);
  // Computed as int so that an empty alias gives -1 and is refused below, rather than wrapping
  // round as an unsigned size.
  const int k = static_cast<int>(e.size()) - 1;
  // The walk ends at the alias' parent element; a single element has no parent to find.
  if (depth < 0 || depth >= k) return false;
  CFolderData* found = FindNoCase(m_virtualFolders, L"/" + e[depth]);
  if (!found) return false;
  if (depth == k - 1) {
    folder.m_strAlias = e[k];
    found->AddVirtualFolder(folder);
    return true;
  }
  return found->InsertVirtualFolder(std::move(folder), depth + 1);
}

std::unique_ptr<CFolderData> CFolderData::GetParentFolder(const CFolderData& root) const {
  const std::wstring alias = NormalizeVirtualPath(m_strAlias);
  const size_t slash = alias.rfind(L'/');
  if (slash == std::wstring::npos || alias == L"/") return nullptr;
  // "/pub" has its only slash at the front, so its parent is the top, returned as a copy of the
  // root; "/pub/docs" looks up "/pub" instead. An alias without a slash has already returned null.
  if (slash == 0) return std::make_unique<CFolderData>(root);
  return root.FindFolder(alias.substr(0, slash));
}

}  // namespace halyard
