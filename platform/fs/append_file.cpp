/*
 * Makes folders and opens files that are only appended to, with errno telling why a call failed; a
 * descriptor from OpenAppendFile goes to AppendBytes and ends in CloseFile.
 */
#include "platform/fs/append_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs/write_all.h"

namespace platform::fs {

bool MakeFolder(const std::string& path) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  if (::mkdir(path.c_str(), 0750) == 0) return true;
  if (errno != EEXIST) return false;
  // stat follows links, so a link to a directory counts as a folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

int OpenAppendFile(const std::string& path) {
  int fd;
  do {
    // Without O_NONBLOCK, opening a FIFO that has no reader would wait here, before the type check
    // below.
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0640);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so the fstat error is kept across it.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

bool AppendBytes(int fd, const void* data, std::size_t n) { return WriteAll(fd, data, n); }

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform::fs
