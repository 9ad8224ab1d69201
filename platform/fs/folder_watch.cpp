#include "platform/fs/folder_watch.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace platform::fs {

bool FolderWatch::Start(const std::string& folder, uint32_t filter, Callback callback) {
  if (IsRunning()) {
    errno = EBUSY;
    return false;
  }
  uint32_t mask = IN_ONLYDIR;
  // A rename over an existing file (how many editors save) arrives as a name change only.
  if (filter & kWatchNames) mask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
  // The close after writing rather than every write: one save is one report, however it writes.
  if (filter & kWatchLastWrite) mask |= IN_CLOSE_WRITE | IN_ATTRIB;
  const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  if (inotify_add_watch(fd, folder.c_str(), mask) < 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  m_callback = std::move(callback);
  if (!m_reader.Start(fd, [this](short revents) { return OnReady(revents); })) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  return true;
}

bool FolderWatch::OnReady(short revents) {
  if (revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  alignas(inotify_event) char buffer[16384];
  const ssize_t n = read(m_reader.Descriptor(), buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
    inotify_event event;
    std::memcpy(&event, buffer + offset, sizeof event);
    const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + event.len);
    if (size > n - offset) break;
    // The folder itself gone: nothing more will be reported.
    if (event.mask & IN_IGNORED) return false;
    const char* name = buffer + offset + sizeof(inotify_event);
    const std::string entry = event.len > 0 ? std::string(name, strnlen(name, event.len)) : std::string();
    if ((event.mask & IN_Q_OVERFLOW) || !entry.empty()) m_callback(entry);
    offset += size;
  }
  return true;
}

void FolderWatch::Stop() { m_reader.Stop(); }

}  // namespace platform::fs
