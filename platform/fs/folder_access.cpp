/*
 * Probes a folder by actually opening it and closing it at once, so the kernel's own errno
 * explains a refusal.
 */
#include "platform/fs/folder_access.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace platform::fs {

bool IsFolderReachable(const std::string& path, int& error) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  close(fd);
  error = 0;
  return true;
}

}  // namespace platform::fs
