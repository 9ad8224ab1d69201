// Virtual paths, physical paths, the mapping of one to the other through the folder tree, and the
// permission walks.
#include <vector>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/folder_internal.h"
#include "halyard/vfs/write_claims.h"
#include "platform/fs/file_info.h"
#include "platform/fs/move_file.h"
#include "platform/fs/open_beneath.h"
#include "platform/text/text.h"

namespace halyard {

using namespace vfs_detail;
namespace text = platform::text;
namespace fs = platform::fs;

namespace {

// Runs of slashes and slashes at either end give no element: "/a//b/" yields "a" and "b", and "/"
// or an empty path yields nothing. Callers rely on this to treat "/" and the empty path alike.
std::vector<std::wstring> SplitElements(const std::wstring& path) {
  std::vector<std::wstring> out;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(L'/', i);
    if (j == std::wstring::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Joins the half-open range [first, last) with a slash before each element, the form in which
// folder keys are looked up. For a, b, c with first 1 and last 3 this is "/b/c"; an empty range
// gives an empty string.
std::wstring JoinFrom(const std::vector<std::wstring>& e, size_t first, size_t last) {
  std::wstring out;
  for (size_t i = first; i < last; ++i) {
    out += L'/';
    out += e[i];
  }
  return out;
}

void RemoveChars(std::wstring& s, std::wstring_view chars) {
  std::wstring out;
  out.reserve(s.size());
  for (wchar_t c : s)
    if (chars.find(c) == std::wstring_view::npos) out.push_back(c);
  s.swap(out);
}

// Codes 0 to 31. NUL goes too: the file system would end the path there, so a name holding one
// would act on a different file or folder than the one the tree checked.
void RemoveControls(std::wstring& s) {
  std::wstring out;
  out.reserve(s.size());
  for (wchar_t c : s)
    if (c < 0 || c > 31) out.push_back(c);
  s.swap(out);
}

}  // namespace

// Gives the one spelling that the lookups and permission checks compare. No ".." survives:
// "/a/b/../c" becomes "/a/c", while "/a/../../b" stops at the second ".." and becomes "/". A
// relative path stays relative and may come out empty.
std::wstring NormalizeVirtualPath(std::wstring path) {
  if (path.empty()) return {};
  const bool leadingSlash = path[0] == L'/';
  RemoveControls(path);
  for (auto& c : path)
    if (c == L'\\') c = L'/';
  const bool absolute = !path.empty() && leadingSlash;
  // The entities, like the controls above, must go before the path is split. Taking characters out
  // can form a new element: ".&lt;." turns into "..", which the loop below then has to see.
  path = ReplaceAll(std::move(path), L"&lt;", L"");
  path = ReplaceAll(std::move(path), L"&gt;", L"");
  std::vector<std::wstring> stack;
  for (auto& e : SplitElements(path)) {
    if (e == L"..") {
      if (stack.empty()) break;  // above the top: the rest is dropped
      stack.pop_back();
    } else if (e != L".") {
      stack.push_back(std::move(e));
    }
  }
  std::wstring out;
  for (size_t i = 0; i < stack.size(); ++i) {
    if (i) out += L'/';
    out += stack[i];
  }
  if (absolute) out.insert(0, L"/");
  return out;
}

std::wstring SanitizeFileName(std::wstring name) {
  if (name.empty()) return {};
  // Device names and the characters that only Windows forbids are ordinary in a Linux name;
  // separators, controls and the two entities still go.
  RemoveChars(name, L"/\\");
  name = ReplaceAll(std::move(name), L"&lt;", L"");
  name = ReplaceAll(std::move(name), L"&gt;", L"");
  RemoveControls(name);
  // Checked last because the removals can produce a dot name: "./." is ".." once its slash is
  // gone. An empty result therefore means that no usable name was left.
  if (IsDotName(name)) return {};
  return name;
}

// Without the directory bit in the mask this only asks whether the attributes can be read, and the
// other bits are not tested. With it, one matching bit is enough.
bool CheckPathAttributes(std::wstring path, uint32_t mask) {
  fs::FileAttributeData data;
  if (!fs::QueryAttributes(U8(path), data)) return false;
  if (!(mask & FILE_ATTRIBUTE_DIRECTORY)) return true;
  return (data.attributes & mask) != 0;
}

std::wstring CFolderData::CombinePath(std::wstring base, std::wstring relative) {
  std::wstring joined = base + L"/" + relative;
  const bool unc = base.size() >= 2 && base[0] == L'/' && base[1] == L'/';
  // Either side may bring its own slash: "/srv" and "/a" join as "/srv//a" and come out as
  // "/srv/a". This also shortens a leading "//", which is why it was noted beforehand and gets its
  // second slash back below.
  std::wstring out = ReplaceAll(std::move(joined), L"//", L"/");
  if (unc) {
    out.insert(0, L"/");
  } else {
    size_t lead = 0;
    while (lead < out.size() && out[lead] == L'/') ++lead;
    // Keeps exactly one leading slash, so an empty base with "/a" gives "/a".
    if (lead > 1) out.erase(0, lead - 1);
  }
  return out;
}

// ---- the account's mapped physical folders ----

void CFolderData::CollectMappedFolders(std::vector<std::string>& out) const {
  out.push_back(U8(m_strName));
  // The key of a merge folder is its physical path, so the key alone is taken. Special and virtual
  // folders are walked instead, since they can hold further folders.
  for (const auto& [k, v] : m_mergeFolders) out.push_back(U8(k));
  for (const auto& [k, v] : m_specialFolders) v->CollectMappedFolders(out);
  for (const auto& [k, v] : m_virtualFolders) v->CollectMappedFolders(out);
}

namespace {

void SetMapped(CFolderData::CFolderMap& map, const std::shared_ptr<const CMappedFolders>& m,
               void (*recurse)(CFolderData&, const std::shared_ptr<const CMappedFolders>&)) {
  for (auto& [k, v] : map) recurse(*v, m);
}

}  // namespace

// Builds one set from the whole tree below this folder and hands it to every folder in it. A
// subfolder used on its own then still knows the account's other folders, which it could not
// collect from its own position. A set already held is returned by GetMappedFolders without being
// compared with the tree.
void CFolderData::SealMappedFolders() {
  m_mappedFolders.reset();
  std::vector<std::string> names;
  CollectMappedFolders(names);
  // Fixed once made and only read afterwards: the sessions of one account copy its cached tree
  // and use their copies on their own threads at once, all sharing this.
  std::shared_ptr<const CMappedFolders> shared = std::make_shared<const CMappedFolders>(names);
  struct Walk {
    static void Apply(CFolderData& f, const std::shared_ptr<const CMappedFolders>& s) {
      f.m_mappedFolders = s;
      SetMapped(f.m_virtualFolders, s, &Apply);
      SetMapped(f.m_specialFolders, s, &Apply);
      SetMapped(f.m_mergeFolders, s, &Apply);
    }
  };
  Walk::Apply(*this, shared);
}

std::shared_ptr<const CMappedFolders> CFolderData::GetMappedFolders() const {
  if (m_mappedFolders) return m_mappedFolders;
  // A folder without a sealed set collects from itself downwards, on each call, and does not keep
  // the result. Building it resolves each name in the file system, so sealing first matters for
  // repeated checks.
  std::vector<std::string> names;
  CollectMappedFolders(names);
  return std::make_shared<const CMappedFolders>(names);
}

bool CFolderData::IsInsideMappedFolders(const std::wstring& physicalPath) const {
  return IsInsideMappedFoldersU8(U8(physicalPath));
}

bool CFolderData::IsInsideMappedFoldersU8(const std::string& physicalPath) const {
  return GetMappedFolders()->Contains(physicalPath);
}

bool CFolderData::MovePhysical(const std::wstring& from, const std::wstring& to) const {
  const auto folders = GetMappedFolders();
  std::string fromName, toName;
  // OpenParent opens the containing directory and returns the last element separately:
  // "/srv/a.txt" gives a handle on "/srv" and the name "a.txt". The move then works on these
  // handles, so both directories stay the ones that were checked even if a path is renamed
  // meanwhile.
  fs::UniqueFd fromDir(folders->OpenParent(U8(from), fromName));
  if (!fromDir.Valid()) return false;
  fs::UniqueFd toDir(folders->OpenParent(U8(to), toName));
  if (!toDir.Valid()) return false;
  // Another folder may lie on another file system: a file is then copied and its source removed.
  // A file an upload is writing stays where it is.
  return UnlessBeingWritten(fromDir.Get(), fromName,
                            [&] { return fs::MoveNoReplaceAt(fromDir.Get(), fromName, toDir.Get(), toName); });
}

// ---- mapping ----

namespace {

// A directory reached through a link that leads out of its mapped folder counts as absent, so
// FindFolder does not return it.
bool IsMappedDirectory(const CFolderData& f, const std::wstring& path) {
  return f.GetMappedFolders()->ContainsDirectory(U8(path));
}

}  // namespace

// Tries the sources in a fixed order: a virtual folder named by the first element, a special
// folder with exactly this path, a directory below the physical folder, then the merge folders.
// The caller owns the result, which is separate from the tree; null means that nothing matched.
std::unique_ptr<CFolderData> CFolderData::FindFolder(std::wstring path) const {
  const std::wstring np = NormalizeVirtualPath(std::move(path));
  const std::vector<std::wstring> e = SplitElements(np);

  if (!e.empty()) {
    if (const CFolderData* v = FindNoCase(m_virtualFolders, L"/" + e[0])) {
      if (e.size() == 1) return std::make_unique<CFolderData>(*v);
      auto r = v->FindFolder(JoinFrom(e, 1, e.size()));
      // The recursive call saw only the rest of the path. For "/docs/a" it searched for "/a", so
      // the alias is set back to the full path as seen from here.
      if (r) r->m_strAlias = np;
      return r;
    }
  }

  // Linux paths already use "/": the virtual path is the relative physical path.
  const std::wstring& npb = np;
  // Adds the same relative path below each merge folder from the given position on, skipping those
  // where no such directory exists.
  auto addMerges = [&](CFolderData& result, const CFolderData::CFolderMap::const_iterator from) {
    for (auto it = from; it != m_mergeFolders.end(); ++it) {
      std::wstring y = StripTrailingSlash(CombinePath(it->first, npb));
      if (IsMappedDirectory(*this, y)) result.AddMergeFolder(y, true);
    }
  };

  if (!np.empty()) {
    if (const CFolderData* s = FindNoCase(m_specialFolders, np)) {
      auto r = std::make_unique<CFolderData>(*s);
      addMerges(*r, m_mergeFolders.begin());
      return r;
    }
  }

  uint32_t fileWord = m_dwFilePermissions, folderWord = m_dwFolderPermissions;
  int passDown = m_nPassDown;
  // An empty path means this folder itself, so its alias serves as the path of the result.
  const std::wstring rel = np.empty() ? m_strAlias : np;
  const std::vector<std::wstring> f = SplitElements(rel);
  for (size_t k = f.size(); k >= 1; --k) {
    if (const CFolderData* s = FindNoCase(m_specialFolders, JoinFrom(f, 0, k))) {
      if (s->m_nPassDown) {
        fileWord = s->m_dwFilePermissions;
        folderWord = s->m_dwFolderPermissions;
        passDown = s->m_nPassDown;
      }
      break;
    }
  }

  auto make = [&](std::wstring dir) {
    auto r = std::make_unique<CFolderData>(std::move(dir), rel, FOLDER_TYPE_SPECIAL, fileWord, folderWord, passDown);
    // The new folder has none of this tree's subfolders, so a set collected from it would lack the
    // account's other folders. It takes over this folder's set.
    r->m_mappedFolders = GetMappedFolders();
    return r;
  };

  const std::wstring x = StripTrailingSlash(CombinePath(m_strName, npb));
  if (IsMappedDirectory(*this, x)) {
    auto r = make(x);
    addMerges(*r, m_mergeFolders.begin());
    return r;
  }
  for (auto it = m_mergeFolders.begin(); it != m_mergeFolders.end(); ++it) {
    std::wstring y = StripTrailingSlash(CombinePath(it->first, npb));
    if (IsMappedDirectory(*this, y)) {
      auto r = make(y);
      // Merge folders before this one were just found not to have the directory and need no second
      // look.
      addMerges(*r, it);
      return r;
    }
  }
  return nullptr;
}

namespace {

enum class Word { File, Folder };

// Answers in the folder that owns the path: a virtual folder takes over with the rest, or with "/"
// when it is named itself. Having one bit of the mask is enough, and an empty mask is refused.
bool Check(const CFolderData& f, Word word, uint32_t mask, const std::wstring& path) {
  const std::wstring np = NormalizeVirtualPath(path);
  const std::vector<std::wstring> e = SplitElements(np);
  if (!e.empty()) {
    if (const CFolderData* v = FindNoCase(f.VirtualFolders(), L"/" + e[0])) {
      return Check(*v, word, mask, e.size() == 1 ? std::wstring(L"/") : JoinFrom(e, 1, e.size()));
    }
  }
  const bool remove = word == Word::Folder && (mask & FOLDER_PERMISSION_REMOVE);
  // The folder itself cannot be removed.
  if (remove && e.empty()) return false;
  auto bits = [&](const CFolderData& r) {
    return ((word == Word::File ? r.GetFilePermissions() : r.GetFolderPermissions()) & mask) != 0;
  };
  // Walks from the full path upwards. A special folder decides if it is the path itself or passes
  // its rights down. For "/a/b/c", a "/a/b" that does not pass down is skipped and a "/a" that
  // does decides; with no match, this folder's own rights apply.
  for (size_t k = e.size(); k >= 1; --k) {
    const std::wstring p = JoinFrom(e, 0, k);
    for (const auto& [key, rec] : f.SpecialFolders()) {
      if (!text::EqualsNoCase(key, p)) continue;
      if (remove && k == e.size()) return false;  // a special folder itself cannot be removed
      if (rec->GetPassDown() || k == e.size()) return bits(*rec);
    }
  }
  return bits(f);
}

}  // namespace

bool CFolderData::HasFilePermission(uint32_t mask, std::wstring path) const {
  return Check(*this, Word::File, mask, path);
}

bool CFolderData::HasFolderPermission(uint32_t mask, std::wstring path) const {
  return Check(*this, Word::Folder, mask, path);
}

// The return value tells whether a special folder has this physical path; `granted` is written
// only then. This folder's special folders come first, then those directly inside its virtual
// folders, and the first match wins.
bool CFolderData::GetSubfolderPermission(uint32_t mask, std::wstring physicalPath, bool& granted) const {
  // Physical paths compare in their exact case.
  const std::wstring p = StripTrailingSlash(physicalPath);
  for (const auto& [k, v] : m_specialFolders) {
    if (StripTrailingSlash(v->m_strName) == p) {
      granted = (v->m_dwFolderPermissions & mask) != 0;
      return true;
    }
  }
  for (const auto& [vk, vf] : m_virtualFolders) {
    for (const auto& [k, v] : vf->m_specialFolders) {
      if (StripTrailingSlash(v->m_strName) == p) {
        granted = (v->m_dwFolderPermissions & mask) != 0;
        return true;
      }
    }
  }
  return false;
}

}  // namespace halyard
