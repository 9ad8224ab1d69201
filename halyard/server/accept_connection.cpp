// The connections waiting on a listener. This build has no control session yet: each waiting
// connection is accepted, counted and closed at once, without a reply. The control session
// replaces this body with the creation of its sessions.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "halyard/server/ftp_server.h"

namespace halyard {

void AcceptPendingConnections(CListenerRecord& record) {
  std::lock_guard<std::mutex> use(record.UseLock());
  if (record.IsClosing()) return;
  const int listener = record.Socket().GetHandle();
  if (listener < 0) return;
  CFTPServer* server = CFTPServer::GetSingleton();
  // The listening socket is non-blocking: take every connection that is waiting.
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ::close(fd);
    if (server != nullptr) server->CountClosedConnection();
  }
}

}  // namespace halyard
