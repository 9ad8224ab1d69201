#include "platform/fs/folder_watch.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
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
  m_wake = eventfd(0, EFD_CLOEXEC);
  if (m_wake < 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return false;
  }
  m_fd = fd;
  m_callback = std::move(callback);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void FolderWatch::Run() {
  alignas(inotify_event) char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    const ssize_t n = read(m_fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event event;
      std::memcpy(&event, buffer + offset, sizeof event);
      const ssize_t size = static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (size > n - offset) break;
      // The folder itself gone: nothing more will be reported.
      if (event.mask & IN_IGNORED) return;
      std::string name;
      if (event.len > 0)
        name.assign(buffer + offset + sizeof(inotify_event),
                    strnlen(buffer + offset + sizeof(inotify_event), event.len));
      if ((event.mask & IN_Q_OVERFLOW) || !name.empty()) m_callback(name);
      offset += size;
    }
  }
}

void FolderWatch::Stop() {
  if (m_thread.joinable()) {
    const uint64_t one = 1;
    ssize_t ignored = write(m_wake, &one, sizeof one);
    (void)ignored;
    if (m_thread.get_id() == std::this_thread::get_id()) m_thread.detach();
    else m_thread.join();
  }
  if (m_fd >= 0) close(m_fd);
  if (m_wake >= 0) close(m_wake);
  m_fd = m_wake = -1;
}

}  // namespace platform::fs
