/*
 * Watches one descriptor on a thread of its own and runs the callback when poll reports events on
 * it. Start adds an eventfd that Run polls alongside, since the wait has no time-out; Stop writes
 * to it to end the wait. Stop also closes the descriptor given to Start.
 */
#include "platform/threading/descriptor_thread.h"

#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::threading {

bool DescriptorThread::Start(int fd, Callback callback) {
  if (IsRunning() || fd < 0) return false;
  m_wake = eventfd(0, EFD_CLOEXEC);
  if (m_wake < 0) return false;
  m_fd = fd;
  m_callback = std::move(callback);
  m_thread = std::thread([this] { Run(); });
  return true;
}

void DescriptorThread::Run() {
  for (;;) {
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {m_wake, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Testing the wake descriptor first lets a stop request win over events that are ready at the
    // same time.
    if (fds[1].revents) return;
    if (fds[0].revents && !m_callback(fds[0].revents)) return;
  }
}

void DescriptorThread::Stop() {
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

}  // namespace platform::threading
