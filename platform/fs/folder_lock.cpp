/*
 * Takes a non-blocking flock on a file and keeps the descriptor open in m_fd, since closing it is
 * what gives the lock up.
 */
#include "platform/fs/folder_lock.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace platform::fs {

FolderLock::~FolderLock() { Release(); }

void FolderLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

FolderLock::Result FolderLock::Acquire(const std::string& path, pid_t& holder, int& error) {
  // A lock this object still holds goes first; a second open of the same file would conflict with
  // it and report Held.
  Release();
  holder = 0;
  error = 0;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = errno;
    return Result::Failed;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = errno;
    Result r = Result::Failed;
    if (error == EWOULDBLOCK) {
      r = Result::Held;
      // Zero-filled and read one byte short, so strtol finds a terminator.
      char buf[32] = {};
      ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
      if (n > 0) holder = static_cast<pid_t>(std::strtol(buf, nullptr, 10));
    }
    ::close(fd);
    return r;
  }
  char buf[32];
  int n = std::snprintf(buf, sizeof buf, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, buf, static_cast<size_t>(n), 0) != n) {
    // The id is only for the message of a second instance; the lock itself holds.
  }
  m_fd = fd;
  return Result::Acquired;
}

}  // namespace platform::fs
