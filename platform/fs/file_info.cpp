#include "platform/fs/file_info.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cctype>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/fs/open_beneath.h"
#include "platform/fs/write_all.h"
#include "platform/text/text.h"

namespace platform::fs {
namespace {

FileTime FromStatx(const statx_timestamp& t) { return FileTimeFromUnix(t.tv_sec, t.tv_nsec); }

std::string BaseName(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  return slash == std::string::npos ? path.substr(0, end) : path.substr(slash + 1, end - slash - 1);
}

void FillFromStatx(const struct statx& st, const std::string& name, FileAttributeData& d) {
  d.attributes = 0;
  const bool dir = S_ISDIR(st.stx_mode);
  if (dir) d.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.stx_mode & 0222) == 0) d.attributes |= FILE_ATTRIBUTE_READONLY;
  if (name.size() > 1 && name[0] == '.' && name != "..") d.attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (d.attributes == 0) d.attributes = FILE_ATTRIBUTE_NORMAL;
  d.lastWriteTime = FromStatx(st.stx_mtime);
  d.lastAccessTime = FromStatx(st.stx_atime);
  d.creationTime = (st.stx_mask & STATX_BTIME) ? FromStatx(st.stx_btime) : d.lastWriteTime;
  d.size = dir ? 0 : st.stx_size;
}

bool StatxAt(int dirfd, const char* path, int flags, struct statx& st) {
  return ::statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &st) == 0;
}

// Opens an existing regular file without blocking on a FIFO or device, then clears O_NONBLOCK.
int OpenRegular(const std::string& path, int access) {
  int fd = ::open(path.c_str(), access | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return -1;
  }
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

uid_t FsUid() { return static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))); }

std::string HomeOf(uid_t uid) {
  if (uid == ::geteuid()) {
    if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return std::string(x);
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.local/share";
  }
  std::vector<char> buf(16384);
  passwd pw{}, *res = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
    return std::string(res->pw_dir) + "/.local/share";
  return {};
}

// The mount point holding `path`: the highest ancestor on the same device.
std::string TopDirectory(const std::string& path, dev_t dev) {
  std::string cur = path;
  for (;;) {
    size_t slash = cur.rfind('/');
    if (slash == std::string::npos || cur == "/") return cur;
    std::string parent = slash == 0 ? "/" : cur.substr(0, slash);
    struct stat st {};
    if (::stat(parent.c_str(), &st) != 0 || st.st_dev != dev) return cur;
    cur = parent;
  }
}

bool MakeDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirs(path.substr(0, slash), mode)) return false;
  return ::mkdir(path.c_str(), mode) == 0 || errno == EEXIST;
}

std::string PercentEncode(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

FileTime FileTimeFromUnix(int64_t seconds, int64_t nanoseconds) {
  const int64_t ticks = seconds * 10000000LL + nanoseconds / 100;
  return static_cast<FileTime>(static_cast<int64_t>(kUnixEpochAsFileTime) + ticks);
}

void FileTimeToUnix(FileTime t, int64_t& seconds, int64_t& nanoseconds) {
  const int64_t ticks = static_cast<int64_t>(t) - static_cast<int64_t>(kUnixEpochAsFileTime);
  seconds = ticks / 10000000LL;
  int64_t rem = ticks % 10000000LL;
  if (rem < 0) {
    rem += 10000000LL;
    --seconds;
  }
  nanoseconds = rem * 100;
}

bool QueryAttributes(const std::string& path, FileAttributeData& data) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  struct statx st {};
  if (!StatxAt(AT_FDCWD, path.c_str(), 0, st)) return false;
  FillFromStatx(st, BaseName(path), data);
  return true;
}

namespace {

// The names read so far, in parts of a fixed size that never move once made: the queries of
// published parts run while further names are read.
class NameParts {
 public:
  static constexpr size_t kPartSize = 256;
  static constexpr unsigned char kGone = 0xFF;  // a type: the entry could not be queried

  struct Part {
    std::vector<FindData> entries;
    std::vector<unsigned char> types;  // each name's d_type, or kGone
  };

  // Adds a name to the last part; true when that part is full.
  bool Add(const char* name, unsigned char type) {
    if (!m_open) {
      m_open = std::make_unique<Part>();
      m_open->entries.reserve(kPartSize);
      m_open->types.reserve(kPartSize);
    }
    m_open->entries.emplace_back().name = name;
    m_open->types.push_back(type);
    ++m_count;
    return m_open->entries.size() == kPartSize;
  }
  // Makes the last part visible to Get (only once full, or after the last name); answers the
  // number of names in visible parts.
  size_t Seal() {
    if (m_open) {
      std::lock_guard<std::mutex> g(m_lock);
      m_parts.push_back(std::move(m_open));
    }
    return m_count;
  }
  // The part that holds item i, once sealed.
  Part& Get(size_t i) {
    std::lock_guard<std::mutex> g(m_lock);
    return *m_parts[i / kPartSize];
  }
  // Every entry that could be queried, in the order read, moved to the end of `out`.
  void MoveTo(std::vector<FindData>& out) {
    out.reserve(out.size() + m_count);
    for (auto& part : m_parts)
      for (size_t i = 0; i < part->entries.size(); ++i)
        if (part->types[i] != kGone) out.push_back(std::move(part->entries[i]));
  }

 private:
  std::mutex m_lock;  // m_parts, which grows while the queries run
  std::vector<std::unique_ptr<Part>> m_parts;
  std::unique_ptr<Part> m_open;
  size_t m_count = 0;
};

void QueryEntry(int dfd, FindData& fd, unsigned char& type) {
  const char* n = fd.name.c_str();
  struct statx st {};
  bool ok = StatxAt(dfd, n, 0, st);
  if (type == DT_LNK) {
    fd.symlink = true;
  } else if (type == DT_UNKNOWN) {
    struct statx lst {};
    if (StatxAt(dfd, n, AT_SYMLINK_NOFOLLOW, lst) && S_ISLNK(lst.stx_mode)) fd.symlink = true;
  }
  if (!ok && !StatxAt(dfd, n, AT_SYMLINK_NOFOLLOW, st)) {
    type = NameParts::kGone;  // vanished meanwhile
    return;
  }
  FillFromStatx(st, fd.name, fd);
}

// Reads the entries of a directory opened for reading; the descriptor is consumed. Each name is
// queried (one system call) once read: `runner` spreads the queries over several threads while
// the names are still being read.
bool ListOpenDirectory(int dfd, std::vector<FindData>& entries, const RangeRunner* runner) {
  DIR* d = ::fdopendir(dfd);
  if (!d) {
    int e = errno;
    ::close(dfd);
    errno = e;
    return false;
  }
  NameParts parts;
  // Each part is published as soon as it is full: its entries are queried while the rest of
  // the directory is read.
  auto produce = [&](const RangePublisher& publish) {
    while (dirent* e = ::readdir(d)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      if (parts.Add(n, e->d_type)) publish(parts.Seal());
    }
    publish(parts.Seal());
  };
  auto query = [&](size_t begin, size_t end) {
    while (begin < end) {
      NameParts::Part& part = parts.Get(begin);
      const size_t at = begin % NameParts::kPartSize;
      const size_t stop = std::min(end - begin, part.entries.size() - at) + at;
      for (size_t i = at; i < stop; ++i) QueryEntry(dfd, part.entries[i], part.types[i]);
      begin += stop - at;
    }
  };
  if (runner && *runner) {
    (*runner)(produce, query);
  } else {
    size_t count = 0;
    produce([&](size_t end) { count = end; });
    query(0, count);
  }
  ::closedir(d);
  parts.MoveTo(entries);
  return true;
}

}  // namespace

bool ListDirectory(const std::string& directory, std::vector<FindData>& entries) {
  int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  return ListOpenDirectory(dfd, entries, nullptr);
}

bool ListDirectoryOf(int directory, std::vector<FindData>& entries, const RangeRunner& runner) {
  // A descriptor of its own, opened for reading: readdir needs one, and closedir closes it.
  int dfd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return false;
  return ListOpenDirectory(dfd, entries, &runner);
}

int OpenFileForReading(const std::string& path) { return OpenRegular(path, O_RDONLY); }
int OpenFileForWriting(const std::string& path) { return OpenRegular(path, O_RDWR); }

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool RegularFileSize(const std::string& path, uint64_t& size) {
  int fd = OpenFileForReading(path);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  int e = errno;
  ::close(fd);
  if (!ok) {
    errno = e;
    return false;
  }
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool UnlinkFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

bool SetLastWriteTime(int fd, FileTime lastWrite) {
  int64_t s = 0, ns = 0;
  FileTimeToUnix(lastWrite, s, ns);
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(s);
  times[1].tv_nsec = static_cast<long>(ns);
  return ::futimens(fd, times) == 0;
}

bool ReadNamedStream(const std::string& path, const std::string& name, std::string& bytes) {
  const std::string attr = "user." + name;
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t n = ::getxattr(path.c_str(), attr.c_str(), nullptr, 0);
    if (n < 0) return false;
    std::string buf(static_cast<size_t>(n), '\0');
    ssize_t m = n == 0 ? 0 : ::getxattr(path.c_str(), attr.c_str(), buf.data(), buf.size());
    if (m >= 0) {
      buf.resize(static_cast<size_t>(m));
      bytes = std::move(buf);
      return true;
    }
    if (errno != ERANGE) return false;  // grew meanwhile: ask again
  }
  return false;
}

bool WriteNamedStream(const std::string& path, const std::string& name, const std::string& bytes) {
  const std::string attr = "user." + name;
  return ::setxattr(path.c_str(), attr.c_str(), bytes.data(), bytes.size(), 0) == 0;
}

bool WriteNamedStreamOf(int fd, const std::string& name, const std::string& bytes) {
  const std::string attr = "user." + name;
  return ::fsetxattr(fd, attr.c_str(), bytes.data(), bytes.size(), 0) == 0;
}

bool SupportsNamedStreams(const std::string& path) {
  char c;
  if (::getxattr(path.c_str(), "user.VIVIZ_PROBE", &c, 0) >= 0) return true;
  return errno == ENODATA || errno == ERANGE;
}

std::string TrashFolderFor(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const uid_t uid = FsUid();
  std::string home = HomeOf(uid);
  if (!home.empty()) {
    // The home trash serves the volume that holds the data home (or its nearest existing parent).
    std::string probe = home;
    struct stat hs {};
    while (!probe.empty() && ::stat(probe.c_str(), &hs) != 0) {
      size_t slash = probe.rfind('/');
      probe = slash == std::string::npos || slash == 0 ? std::string("/") : probe.substr(0, slash);
      if (probe == "/") {
        if (::stat("/", &hs) != 0) probe.clear();
        break;
      }
    }
    if (!probe.empty() && hs.st_dev == st.st_dev) return home + "/Trash";
  }
  std::string abs = ResolvePath(path);
  if (abs.empty()) return {};
  std::string top = TopDirectory(abs, st.st_dev);
  if (top == abs) {
    errno = EXDEV;  // a mount point itself cannot go to its own trash
    return {};
  }
  return (top == "/" ? std::string() : top) + "/.Trash-" + std::to_string(uid);
}

namespace {

// Moves the entry `entry` of the open directory `dirfd` (AT_FDCWD: `entry` is a path), whose
// absolute path is `abs`, to the trash.
bool MoveEntryToTrash(const std::string& abs, int dirfd, const std::string& entry);

}  // namespace

bool MoveToTrash(const std::string& path) {
  std::string abs = ResolvePath(path);
  if (abs.empty()) return false;
  // The entry itself, not what a link names.
  {
    size_t slash = path.rfind('/');
    std::string parent = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : path.substr(0, slash));
    std::string rp = ResolvePath(parent);
    if (!rp.empty()) abs = (rp == "/" ? std::string() : rp) + "/" + BaseName(path);
  }
  return MoveEntryToTrash(abs, AT_FDCWD, abs);
}

bool MoveToTrashAt(int directory, const std::string& name) {
  const std::string parent = PathOfDescriptor(directory);
  if (parent.empty() || name.empty() || name.find('/') != std::string::npos) {
    errno = ENOENT;
    return false;
  }
  return MoveEntryToTrash((parent == "/" ? std::string() : parent) + "/" + name, directory, name);
}

namespace {

bool MoveEntryToTrash(const std::string& abs, int dirfd, const std::string& entry) {
  std::string trash = TrashFolderFor(abs);
  if (trash.empty()) {
    if (errno == 0) errno = ENOENT;
    return false;
  }
  const std::string files = trash + "/files", info = trash + "/info";
  // The trash must be the user's own folders, not links someone placed there: the file would
  // be moved wherever they lead. The top is checked before anything is made inside it.
  auto ownFolder = [](const std::string& d) {
    struct stat ds {};
    if (::lstat(d.c_str(), &ds) != 0) return false;
    if (!S_ISDIR(ds.st_mode) || ds.st_uid != FsUid()) {
      errno = EACCES;
      return false;
    }
    return true;
  };
  if (!MakeDirs(trash, 0700) || !ownFolder(trash)) return false;
  if (!MakeDirs(files, 0700) || !MakeDirs(info, 0700) || !ownFolder(files) || !ownFolder(info)) return false;
  const std::string base = BaseName(abs);
  char when[32];
  time_t now = ::time(nullptr);
  struct tm lt {};
  ::localtime_r(&now, &lt);
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &lt);
  const std::string body = "[Trash Info]\nPath=" + PercentEncode(abs) + "\nDeletionDate=" + when + "\n";
  for (int n = 0; n < 1000; ++n) {
    std::string name = n == 0 ? base : base + "." + std::to_string(n);
    std::string infoPath = info + "/" + name + ".trashinfo";
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return false;
    }
    bool ok = WriteAll(fd, body.data(), body.size());
    int e = errno;
    ::close(fd);
    if (!ok) {
      ::unlink(infoPath.c_str());
      errno = e;
      return false;
    }
    if (::renameat2(dirfd, entry.c_str(), AT_FDCWD, (files + "/" + name).c_str(), RENAME_NOREPLACE) == 0) return true;
    e = errno;
    ::unlink(infoPath.c_str());
    if (e == EEXIST) continue;  // a stray file of that name in files/
    errno = e;
    return false;
  }
  errno = EEXIST;
  return false;
}

}  // namespace

namespace {

std::string ResolvePathAt(const std::string& path, int links) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf)) return buf;
  if (errno != ENOENT) return {};
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? std::string(".") : (slash == 0 ? "/" : p.substr(0, slash));
  std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return {};
  // A dangling link stands for its target: whatever is created through it is created there.
  struct stat st {};
  if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (links >= 40) {
      errno = ELOOP;
      return {};
    }
    char target[PATH_MAX];
    const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
    if (n <= 0) return {};
    target[n] = 0;
    return ResolvePathAt(target[0] == '/' ? std::string(target) : parent + "/" + target, links + 1);
  }
  if (!::realpath(parent.c_str(), buf)) return {};
  std::string r = buf;
  return (r == "/" ? std::string() : r) + "/" + last;
}

}  // namespace

std::string ResolvePath(const std::string& path) { return ResolvePathAt(path, 0); }

bool IsPathBeneath(const std::string& path, const std::string& root) {
  if (root.empty() || path.empty()) return false;
  if (root == "/") return path[0] == '/';
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  return path.size() == root.size() || path[root.size()] == '/';
}

std::wstring ErrorText(int error) {
  char buf[256];
  const char* s = ::strerror_r(error, buf, sizeof buf);
  return text::FromUtf8(s ? s : "Unknown error");
}

}  // namespace platform::fs
