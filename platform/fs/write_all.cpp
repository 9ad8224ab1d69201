/*
 * Repeats write on the unsent tail until none remains; a zero length succeeds without a call.
 */
#include "platform/fs/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace platform::fs {

bool WriteAll(int fd, const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      // EINTR means no byte was taken, so p and n still hold.
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace platform::fs
