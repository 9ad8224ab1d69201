/*
 * Makes a pipe and drains it into a file at explicit offsets, leaving the file's own position
 * alone. MoveToFile splices first; once a file refuses that, m_bufferedWrites sends the rest of
 * the call and later calls through a buffer. Both loops advance `moved`, which also gives the next
 * file offset.
 */
#include "platform/fs/splice_pipe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform::fs {

std::unique_ptr<SplicePipe> SplicePipe::Create(size_t capacity) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  // A large pipe moves a whole receive block per call; the default (64 KiB) still works.
  const int granted = ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  // When the resize is refused, the pipe keeps its size, which is read back here.
  const int size = granted > 0 ? granted : ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) {
    // Saved because the closes may overwrite errno.
    const int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    errno = e;
    return nullptr;
  }
  return std::unique_ptr<SplicePipe>(new SplicePipe(fds[0], fds[1], static_cast<size_t>(size)));
}

SplicePipe::~SplicePipe() {
  ::close(m_read);
  ::close(m_write);
}

bool SplicePipe::MoveToFile(int fd, int64_t offset, size_t length, size_t& moved) {
  moved = 0;
  while (moved < length && !m_bufferedWrites) {
    // With offset 4096 and 1000 bytes moved, the next splice writes at 5096.
    loff_t at = static_cast<loff_t>(offset) + static_cast<loff_t>(moved);
    const ssize_t n = ::splice(m_read, nullptr, fd, &at, length - moved, SPLICE_F_MOVE);
    if (n > 0) {
      moved += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Once bytes have moved, EINVAL is returned as a failure instead.
    if (n < 0 && errno == EINVAL && moved == 0) {
      m_bufferedWrites = true;  // no splice into this file system: through a buffer from here on
      break;
    }
    if (n == 0) errno = ENOSPC;
    return false;
  }
  if (moved == length) return true;
  // Capped at 1 MiB, so longer remainders take several rounds.
  std::vector<char> buffer(std::min<size_t>(length - moved, 1 << 20));
  while (moved < length) {
    const ssize_t got = ::read(m_read, buffer.data(), std::min(buffer.size(), length - moved));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;  // the pipe held less than it was said to
      return false;
    }
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const ssize_t w = ::pwrite(fd, buffer.data() + done, static_cast<size_t>(got) - done,
                                 static_cast<off_t>(offset + static_cast<int64_t>(moved + done)));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = ENOSPC;
        // Counts what this chunk wrote before the failure.
        moved += done;
        return false;
      }
      done += static_cast<size_t>(w);
    }
    moved += done;
  }
  return true;
}

}  // namespace platform::fs
