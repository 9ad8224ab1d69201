#include "halyard/vfs/mapped_folders.h"

#include <fcntl.h>

#include <cerrno>

#include "platform/fs/file_info.h"
#include "platform/fs/open_beneath.h"

namespace halyard {
namespace {

namespace fs = platform::fs;

// "//" collapsed, "." dropped, ".." taken back, no trailing "/". The text alone decides: what
// the file system makes of the result is the kernel's business below the anchor.
std::string Lexical(const std::string& path) {
  if (path.empty()) return {};
  const bool absolute = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string e = path.substr(i, j - i);
    if (e == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!e.empty() && e != ".") {
      parts.push_back(std::move(e));
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& e : parts) {
    if (!out.empty() || absolute) out += '/';
    out += e;
  }
  if (out.empty() && absolute) out = "/";
  return out;
}

// The real location of a folder, also of one that does not exist yet: the deepest part that
// exists resolved, the rest appended as written.
std::string ResolveFolder(const std::string& name) {
  std::string head = name, tail;
  for (;;) {
    std::string r = fs::ResolvePath(head);
    if (!r.empty()) {
      if (r == "/") r.clear();
      r.append(tail);
      return r.empty() ? std::string("/") : r;
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    tail.insert(0, head, slash, std::string::npos);
    head.erase(slash);
  }
}

std::string RelativeTo(const std::string& path, const std::string& base) {
  if (path.size() == base.size()) return {};
  return path.substr(base == "/" ? 1 : base.size() + 1);
}

}  // namespace

CMappedFolders::CMappedFolders(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    Folder f;
    f.name = Lexical(n);
    if (f.name.empty()) continue;
    f.resolved = ResolveFolder(f.name);
    m_folders.push_back(std::move(f));
  }
}

const CMappedFolders::Folder* CMappedFolders::Innermost(const std::string& path) const {
  const Folder* best = nullptr;
  for (const auto& f : m_folders)
    if (fs::IsPathBeneath(path, f.name) && (!best || f.name.size() > best->name.size())) best = &f;
  return best;
}

// A folder of the tree that lies inside the anchor's directory has rights of its own: the object
// may not be in it when the path's own folder is the anchor.
bool CMappedFolders::ReachesDeeperFolder(const std::string& anchorReal, const std::string& real) const {
  for (const auto& f : m_folders) {
    if (f.resolved.empty() || f.resolved == anchorReal) continue;
    if (fs::IsPathBeneath(f.resolved, anchorReal) && fs::IsPathBeneath(real, f.resolved)) return true;
  }
  return false;
}

int CMappedFolders::Open(const std::string& path, int flags) const {
  if ((flags & (O_CREAT | O_TRUNC)) || (flags & O_TMPFILE) == O_TMPFILE) {
    errno = EINVAL;  // nothing may change before the object is checked
    return -1;
  }
  const std::string p = Lexical(path);
  const Folder* anchor = p.empty() ? nullptr : Innermost(p);
  if (!anchor) {
    errno = ENOENT;
    return -1;
  }
  // The folder itself is the administrator's: its configured name is followed as it stands.
  fs::UniqueFd dir(fs::OpenDirectoryHandle(anchor->name));
  if (!dir.Valid()) return -1;
  fs::UniqueFd fd(fs::OpenBeneath(dir.Get(), RelativeTo(p, anchor->name), flags));
  if (!fd.Valid()) {
    if (errno == EXDEV) errno = ENOENT;  // led out of its folder
    return -1;
  }
  const std::string anchorReal = fs::PathOfDescriptor(dir.Get());
  const std::string real = fs::PathOfDescriptor(fd.Get());
  if (anchorReal.empty() || real.empty() || ReachesDeeperFolder(anchorReal, real)) {
    errno = ENOENT;
    return -1;
  }
  return fd.Release();
}

int CMappedFolders::OpenParent(const std::string& path, std::string& name) const {
  const std::string p = Lexical(path);
  const size_t slash = p.rfind('/');
  if (p.empty() || slash == std::string::npos || slash + 1 >= p.size()) {
    errno = EINVAL;
    return -1;
  }
  name = p.substr(slash + 1);
  return Open(slash == 0 ? std::string("/") : p.substr(0, slash), O_PATH | O_DIRECTORY);
}

int CMappedFolders::OpenOrCreate(const std::string& path, int flags, unsigned mode) const {
  flags &= ~(O_CREAT | O_EXCL | O_TRUNC);
  // A name that changes between the two steps is looked at again, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    int fd = Open(path, flags);
    if (fd >= 0 || errno != ENOENT) return fd;
    std::string name;
    fs::UniqueFd parent(OpenParent(path, name));
    if (!parent.Valid()) return -1;
    fd = fs::CreateFileAt(parent.Get(), name, flags, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
    // EEXIST: made meanwhile, or a link standing there that leads out of the folder.
  }
  errno = ENOENT;
  return -1;
}

bool CMappedFolders::Contains(const std::string& path) const {
  // A name that is missing on the first look and present on the second is either a dangling
  // link or a file another session has just made (two uploads of one new name): the look is
  // taken again, and only a name that stays unopenable counts as leading out.
  for (int look = 0; look < 3; ++look) {
    fs::UniqueFd fd(Open(path, O_PATH));
    if (fd.Valid()) return true;
    if (errno != ENOENT) return false;
    std::string name;
    fs::UniqueFd parent(OpenParent(path, name));
    if (!parent.Valid()) return false;
    if (!fs::EntryExistsAt(parent.Get(), name)) return true;
  }
  return false;
}

bool CMappedFolders::ContainsDirectory(const std::string& path) const {
  fs::UniqueFd fd(Open(path, O_PATH | O_DIRECTORY));
  return fd.Valid();
}

}  // namespace halyard
