#include "platform/fs/move_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "platform/fs/file_info.h"
#include "platform/fs/write_all.h"

namespace platform::fs {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : m_fd(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (m_fd >= 0) ::close(m_fd);
  }
  int get() const { return m_fd; }
  // Closes now, so that a failure of the close itself (a late write error) is seen.
  bool Close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0;
  }

 private:
  int m_fd;
};

bool CopyContent(int in, int out) {
  std::vector<char> buffer(1 << 16);
  while (true) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (!WriteAll(out, buffer.data(), static_cast<size_t>(n))) return false;
  }
}

bool Unsupported(int e) { return e == ENOTSUP || e == EOPNOTSUPP; }

// The user attributes (the owner stream among them) go with the file; a target file system
// without user attributes takes the file without them.
bool CopyUserAttributes(int in, int out) {
  ssize_t size = ::flistxattr(in, nullptr, 0);
  if (size < 0) return Unsupported(errno);
  std::vector<char> names(static_cast<size_t>(size) + 1);
  size = ::flistxattr(in, names.data(), names.size());
  if (size < 0) return Unsupported(errno);
  std::vector<char> value;
  for (size_t i = 0; i < static_cast<size_t>(size);) {
    const std::string_view name(names.data() + i);
    i += name.size() + 1;
    if (name.substr(0, 5) != "user.") continue;
    const std::string key(name);
    const ssize_t length = ::fgetxattr(in, key.c_str(), nullptr, 0);
    if (length < 0) return false;
    value.resize(static_cast<size_t>(length) + 1);
    const ssize_t got = ::fgetxattr(in, key.c_str(), value.data(), value.size());
    if (got < 0) return false;
    if (::fsetxattr(out, key.c_str(), value.data(), static_cast<size_t>(got), 0) != 0) {
      if (Unsupported(errno)) return true;
      return false;
    }
  }
  return true;
}

bool CopyThenUnlink(int fromDir, const std::string& from, int toDir, const std::string& to) {
  Fd in(::openat(fromDir, from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (in.get() < 0 || ::fstat(in.get(), &st) != 0) {
    if (errno == ELOOP) errno = EXDEV;  // a link is not followed; it does not cross file systems
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    errno = EXDEV;
    return false;
  }
  Fd out(::openat(toDir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777));
  if (out.get() < 0) return false;
  const timespec times[2] = {st.st_atim, st.st_mtim};
  // The creation mask does not narrow the permission bits the file had.
  bool ok = CopyContent(in.get(), out.get()) && CopyUserAttributes(in.get(), out.get()) &&
            ::fchmod(out.get(), st.st_mode & 0777) == 0 && ::futimens(out.get(), times) == 0 && ::fsync(out.get()) == 0;
  int e = ok ? 0 : errno;
  if (!out.Close() && ok) {
    ok = false;
    e = errno;
  }
  // The source goes only when the whole copy is safely in place.
  if (ok && ::unlinkat(fromDir, from.c_str(), 0) != 0) {
    ok = false;
    e = errno;
  }
  if (ok) return true;
  ::unlinkat(toDir, to.c_str(), 0);
  errno = e;
  return false;
}

}  // namespace

bool MoveNoReplace(const std::string& from, const std::string& to) {
  return MoveNoReplaceAt(AT_FDCWD, from, AT_FDCWD, to);
}

bool MoveNoReplaceAt(int fromDirectory, const std::string& from, int toDirectory, const std::string& to) {
  if (::renameat2(fromDirectory, from.c_str(), toDirectory, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EXDEV) return false;
  return CopyThenUnlink(fromDirectory, from, toDirectory, to);
}

}  // namespace platform::fs
