// The connections waiting on a listener: each becomes a control session, which takes over the
// accepted descriptor and admits or refuses the client.
#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/server/ftp_server.h"

namespace halyard {

void AcceptPendingConnections(CListenerRecord& record) {
  std::lock_guard<std::mutex> use(record.UseLock());
  if (record.IsClosing()) return;
  const int listener = record.Socket().GetHandle();
  if (listener < 0) return;
  // The listening socket is non-blocking: take every connection that is waiting, but stop at
  // once when the listener closes (clients that keep connecting would otherwise hold it open).
  while (!record.IsClosing()) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The connection stays in the backlog: it is taken once a descriptor is free again.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) record.AcceptLater(errno);
      break;
    }
    record.Accepted();
    CFTPProtocol::AcceptConnection(fd);
  }
}

}  // namespace halyard
