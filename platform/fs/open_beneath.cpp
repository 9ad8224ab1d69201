#include "platform/fs/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace platform::fs {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) Reset(other.Release());
  return *this;
}

void UniqueFd::Reset(int fd) {
  if (m_fd >= 0) {
    const int e = errno;
    ::close(m_fd);
    errno = e;
  }
  m_fd = fd;
}

int OpenDirectoryHandle(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return -1;
  }
  return ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

namespace {

std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// The walk behind OpenBeneath for what openat2 refuses outright: an absolute link whose target
// lies below the directory. One component at a time from held descriptors, never following a
// link by name; ".." goes back to a descriptor already held, so it cannot pass the top.
int WalkBeneath(int directory, const std::string& relative, int flags, unsigned mode) {
  std::string top = PathOfDescriptor(directory);
  if (top.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::vector<UniqueFd> stack;
  stack.emplace_back(::openat(directory, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!stack.back().Valid()) return -1;
  std::vector<std::string> todo = Components(relative);
  std::reverse(todo.begin(), todo.end());  // taken from the back
  int links = 0;
  while (!todo.empty()) {
    const std::string name = std::move(todo.back());
    todo.pop_back();
    if (name == ".") continue;
    if (name == "..") {
      if (stack.size() == 1) {
        errno = EXDEV;
        return -1;
      }
      stack.pop_back();
      continue;
    }
    const int at = stack.back().Get();
    const bool last = todo.empty();
    UniqueFd step(::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!step.Valid()) {
      if (last && errno == ENOENT && (flags & O_CREAT))
        return ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode));
      return -1;
    }
    struct stat st {};
    if (::fstat(step.Get(), &st) != 0) return -1;
    if (S_ISLNK(st.st_mode)) {
      if (++links > 40) {
        errno = ELOOP;
        return -1;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(step.Get(), "", target, sizeof target - 1);
      if (n <= 0) return -1;
      std::string t(target, static_cast<size_t>(n));
      std::vector<std::string> more = Components(t);
      if (t[0] == '/') {
        // Absolute: only a target below the directory's own place, walked from the directory.
        std::vector<std::string> topParts = Components(top);
        std::vector<std::string> norm;
        for (auto& c : more) {
          if (c == ".") continue;
          if (c == "..") {
            if (!norm.empty()) norm.pop_back();
            continue;
          }
          norm.push_back(std::move(c));
        }
        if (norm.size() < topParts.size() || !std::equal(topParts.begin(), topParts.end(), norm.begin())) {
          errno = EXDEV;
          return -1;
        }
        stack.resize(1);
        more.assign(norm.begin() + static_cast<long>(topParts.size()), norm.end());
      }
      for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
      }
      stack.push_back(std::move(step));
      continue;
    }
    // The object itself: opened from the same directory, still without following a link (a
    // link put there meanwhile fails with ELOOP).
    return ::openat(at, name.c_str(), (flags & ~O_CREAT) | O_NOFOLLOW | O_CLOEXEC);
  }
  // The walk ended on a directory already held ("." or a link to a folder).
  return ::openat(stack.back().Get(), ".", (flags & ~O_CREAT) | O_CLOEXEC);
}

}  // namespace

int OpenBeneath(int directory, const std::string& relative, int flags, unsigned mode) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  // O_TMPFILE holds O_DIRECTORY's bit: only the whole of it asks for a mode.
  how.mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  const char* p = relative.empty() ? "." : relative.c_str();
  for (;;) {
    const long fd = ::syscall(SYS_openat2, directory, p, &how, sizeof how);
    // EAGAIN: a rename raced the lookup; the kernel asks for a retry.
    if (fd < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // The kernel refuses every absolute link; one that leads below the directory is walked.
    if (fd < 0 && errno == EXDEV && !relative.empty() && relative[0] != '/')
      return WalkBeneath(directory, relative, flags, mode);
    return static_cast<int>(fd);
  }
}

std::string PathOfDescriptor(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf) || buf[0] != '/') return {};
  std::string out(buf, static_cast<size_t>(n));
  // A deleted object has no path any more.
  static const std::string kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() && out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_nlink == 0) return {};
  }
  return out;
}

bool QueryAttributesOf(int fd, const std::string& name, FileAttributeData& data) {
  struct statx st {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  data.attributes = 0;
  const bool dir = S_ISDIR(st.stx_mode);
  if (dir) data.attributes |= FILE_ATTRIBUTE_DIRECTORY;
  if ((st.stx_mode & 0222) == 0) data.attributes |= FILE_ATTRIBUTE_READONLY;
  if (name.size() > 1 && name[0] == '.' && name != "..") data.attributes |= FILE_ATTRIBUTE_HIDDEN;
  if (data.attributes == 0) data.attributes = FILE_ATTRIBUTE_NORMAL;
  data.lastWriteTime = FileTimeFromUnix(st.stx_mtime.tv_sec, st.stx_mtime.tv_nsec);
  data.lastAccessTime = FileTimeFromUnix(st.stx_atime.tv_sec, st.stx_atime.tv_nsec);
  data.creationTime =
      (st.stx_mask & STATX_BTIME) ? FileTimeFromUnix(st.stx_btime.tv_sec, st.stx_btime.tv_nsec) : data.lastWriteTime;
  data.size = dir ? 0 : st.stx_size;
  return true;
}

bool ReadFileBeneath(const std::string& folder, const std::string& relative, std::string& bytes, size_t maxBytes) {
  UniqueFd dir(OpenDirectoryHandle(folder));
  if (!dir.Valid()) return false;
  // Not blocked by a FIFO in the file's place: only a regular file is read.
  UniqueFd fd(OpenBeneath(dir.Get(), relative, O_RDONLY | O_NONBLOCK));
  if (!fd.Valid()) return false;
  if (!IsRegularDescriptor(fd.Get())) {
    errno = EINVAL;
    return false;
  }
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      errno = EFBIG;
      return false;
    }
    out.append(buffer, static_cast<size_t>(n));
  }
  bytes = std::move(out);
  return true;
}

bool IsRegularDescriptor(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDirectoryDescriptor(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
}

bool UnlinkFileAt(int directory, const std::string& name) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return false;
  }
  return ::unlinkat(directory, name.c_str(), 0) == 0;
}

bool RemoveDirectoryAt(int directory, const std::string& name) {
  return ::unlinkat(directory, name.c_str(), AT_REMOVEDIR) == 0;
}

bool MakeDirectoryAt(int directory, const std::string& name, unsigned mode) {
  return ::mkdirat(directory, name.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool RenameNoReplaceAt(int fromDirectory, const std::string& from, int toDirectory, const std::string& to) {
  return ::renameat2(fromDirectory, from.c_str(), toDirectory, to.c_str(), RENAME_NOREPLACE) == 0;
}

bool EntryExistsAt(int directory, const std::string& name) {
  struct stat st {};
  return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool EntryIsDirectoryAt(int directory, const std::string& name) {
  struct stat st {};
  return ::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

namespace {
FileIdentity IdentityFrom(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}
}  // namespace

bool IdentityOf(int fd, FileIdentity& identity) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  identity = IdentityFrom(st);
  return true;
}

bool IdentityAt(int directory, const std::string& name, FileIdentity& identity) {
  struct stat st {};
  if (::fstatat(directory, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  identity = IdentityFrom(st);
  return true;
}

bool TruncateDescriptor(int fd, uint64_t size) {
  // A file of that size already is only stamped as a cut stamps it. Cutting it anyway (as every
  // newly created upload would be cut to nothing) makes ext4 write the whole file out to disk
  // when it is closed, which holds each finished upload on the disk's queue.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == size) {
    const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (::futimens(fd, times) == 0) return true;
  }
  for (;;) {
    if (::ftruncate(fd, static_cast<off_t>(size)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

int CreateFileAt(int directory, const std::string& name, int flags, unsigned mode) {
  return ::openat(directory, name.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

}  // namespace platform::fs
