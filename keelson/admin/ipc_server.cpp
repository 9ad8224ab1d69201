#include "keelson/admin/ipc_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "keelson/admin/dispatcher.h"
#include "keelson/admin/ipc_server_socket.h"
#include "keelson/admin/server_message.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/text.h"

namespace text = platform::text;

namespace {

std::mutex g_singletonLock;
CIPCServer::Ref g_singleton;

constexpr int kBacklog = 500;
constexpr int kRefusalSendSeconds = 15;

}  // namespace

CIPCServer::Ref CIPCServer::GetSingleton() {
  std::lock_guard<std::mutex> lock(g_singletonLock);
  if (!g_singleton) g_singleton.reset(new CIPCServer);
  return g_singleton;
}

CIPCServer::Ref CIPCServer::Current() {
  std::lock_guard<std::mutex> lock(g_singletonLock);
  return g_singleton;
}

void CIPCServer::ReleaseSingleton() {
  Ref old;
  {
    std::lock_guard<std::mutex> lock(g_singletonLock);
    old.swap(g_singleton);
  }
  if (!old) return;
  RunGuarded(CatchSite{L"CIPCServer::ReleaseSingleton", L"6510A248-F03E", nullptr}, [&] {
    old->Offline();
    old.reset();
  });
}

CIPCServer::~CIPCServer() {
  RunGuarded(CatchSite{L"CIPCServer::~CIPCServer", L"6510A248-F03E", nullptr}, [&] { CloseListener(); });
}

void CIPCServer::SetInterface(const std::wstring& interfaceText, uint16_t port) {
  m_port = port;
  if (interfaceText.empty() || text::EqualsNoCase(interfaceText, L"Default")) {
    m_interface.clear();
  } else if (!iswdigit(interfaceText[0])) {
    try {
      const std::string name = text::ToAnsi(interfaceText);
      m_interface = CBlockingSocket::GetHostByName(name.c_str()).DottedDecimal();
    } catch (CBlockingSocketException& e) {
      WriteCatchLine(L"CIPCServer::SetInterface", L"47C1E0B3-5A92", e.GetErrorString());
      m_interface.clear();
    }
  } else {
    m_interface = interfaceText;
  }
}

void CIPCServer::CloseListener() {
  std::unique_ptr<COverlappedSocket> listen;
  platform::io::WaitId wait = 0;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    listen = std::move(m_listen);
    wait = m_wait;
    m_wait = 0;
  }
  m_boundPort = 0;
  if (!listen) return;
  // A callback that runs now ends before the socket goes.
  if (wait) listen->IoSocket().CancelWait(wait, true);
  listen->Cleanup();
}

bool CIPCServer::Online() {
  bool opened = false;
  RunGuarded(CatchSite{L"CIPCServer::Online", L"B92167AD-ABAD", nullptr}, [&] {
    CloseListener();
    auto listen = std::make_unique<COverlappedSocket>();
    try {
      listen->Create(AF_INET, SOCK_STREAM, 0);
      const int on = 1;
      setsockopt(listen->GetHandle(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      // A text that is no IPv4 address is not bound at all, rather than taken for any address.
      in_addr parsed{};
      if (!m_interface.empty() && inet_pton(AF_INET, text::ToUtf8(m_interface).c_str(), &parsed) != 1)
        throw CBlockingSocketException(L"Bind: not an IPv4 address", 10049, true);
      const CSocketAddress address =
          m_interface.empty() ? CSocketAddress(INADDR_ANY, m_port) : CSocketAddress(ntohl(parsed.s_addr), m_port);
      listen->Bind(address);
      listen->Listen(kBacklog);
      listen->BindIoCompletion();
    } catch (CBlockingSocketException& e) {
      WriteCatchLine(L"CIPCServer::Online", L"B92167AD-ABAD",
                     text::Format(L"The administration listener could not be opened on %s:%d: %s",
                                  m_interface.empty() ? L"*" : m_interface.c_str(), static_cast<int>(m_port),
                                  e.GetErrorString().c_str()));
      listen->Cleanup();
      return;
    }
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    if (getsockname(listen->GetHandle(), reinterpret_cast<sockaddr*>(&bound), &length) == 0)
      m_boundPort = ntohs(bound.sin_port);
    std::lock_guard<std::mutex> lock(m_lock);
    m_current = nullptr;
    m_accepting = nullptr;
    m_listen = std::move(listen);
    m_wait = m_listen->IoSocket().Wait(platform::io::kEventAccept, platform::io::kNoTimeout, false,
                                       &CIPCServer::ListenCallBack, this);
    opened = m_wait != 0;
  });
  return opened;
}

void CIPCServer::Offline() {
  RunGuarded(CatchSite{L"CIPCServer::Offline", L"6B96C12E-BE3E", nullptr}, [&] { CloseListener(); });
}

void CIPCServer::ReleaseClient(CIPCServerSocket* connection) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_current == connection) m_current = nullptr;
  if (m_accepting == connection) m_accepting = nullptr;
  for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
    if (*it != connection) continue;
    m_pending.erase(it);
    break;
  }
}

void CIPCServer::AcceptCompleted(CIPCServerSocket* connection) {
  // The accept was posted while nobody had logged in; someone may have since.
  const bool refuse = HolderLoggedIn();
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_accepting != connection) return;
    m_accepting = nullptr;
    if (refuse && m_current) {
      lock.unlock();
      connection->RefuseAndClose(kRefusalText, true);
      return;
    }
    m_pending.push_back(connection);
    TrimPending(lock);
  }
  // A connection that arrived while this one was accepted is taken now; otherwise the next accept
  // is posted when one arrives, so that no accept waits on a listener that may close.
  if (ConnectionWaiting())
    RunGuarded(CatchSite{L"CIPCServer::ListenCallBack", L"3E0D6B21-7C44", nullptr}, [&] { OnAcceptSignal(); });
}

bool CIPCServer::ConnectionWaiting() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (!m_listen) return false;
  pollfd p{m_listen->GetHandle(), POLLIN, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

void CIPCServer::TrimPending(std::unique_lock<std::mutex>&) {
  auto countOf = [&](uint64_t peer) {
    size_t n = 0;
    for (CIPCServerSocket* c : m_pending) n += c->PeerKey() == peer;
    return n;
  };
  auto closeOldestOf = [&](uint64_t peer) {
    for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
      if ((*it)->PeerKey() != peer) continue;
      CIPCServerSocket* oldest = *it;
      m_pending.erase(it);
      oldest->Terminate();
      return;
    }
  };
  if (m_pending.empty()) return;
  const uint64_t newest = m_pending.back()->PeerKey();
  while (countOf(newest) > kPendingPerPeer) closeOldestOf(newest);
  while (m_pending.size() > kMaxPending) {
    uint64_t fullest = m_pending.front()->PeerKey();
    size_t most = 0;
    for (CIPCServerSocket* c : m_pending) {
      const size_t n = countOf(c->PeerKey());
      if (n > most) {
        most = n;
        fullest = c->PeerKey();
      }
    }
    closeOldestOf(fullest);
  }
}

bool CIPCServer::HolderLoggedIn() {
  CDispatcher::Ref d = CDispatcher::Current();
  std::shared_ptr<CServerController> controller = d ? d->GetServerController() : nullptr;
  return controller && controller->IsAdminAuthenticated();
}

void CIPCServer::Dispatch(CIPCServerSocket* connection, CMessage* message) {
  std::lock_guard<std::mutex> admission(m_admission);
  CDispatcher::Ref d = CDispatcher::Current();
  if (!d || connection->Terminated()) return;
  bool holds;
  CIPCServerSocket* holder;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    holds = m_current == connection;
    holder = m_current;
  }
  if (!holds) {
    // While the slot's holder has logged in, nobody takes it; else this block takes it, from a
    // holder that is no longer logged in too.
    if (holder && HolderLoggedIn()) {
      connection->RefuseAndClose(kRefusalText, false);
      return;
    }
    {
      std::lock_guard<std::mutex> lock(m_lock);
      holder = m_current;
      if (holder) holder->Terminate();
      m_current = connection;
      for (auto it = m_pending.begin(); it != m_pending.end(); ++it) {
        if (*it != connection) continue;
        m_pending.erase(it);
        break;
      }
    }
    if (holder) d->ClearObservers();
    d->SetServerSocket(connection->Link());
  }
  d->DispatchServerMessage(message);
  if (HolderLoggedIn()) return;
  // Not logged in (a failed login, a refused command): the slot is free again, and the
  // connection, unless it is closing, waits aside for its next attempt.
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_current != connection) return;
    m_current = nullptr;
    if (!connection->Terminated()) {
      m_pending.push_back(connection);
      TrimPending(lock);
    }
  }
  // What it subscribed to while it was logged in goes with it.
  if (d->GetServerSocket() == std::static_pointer_cast<CAdminConnection>(connection->Link())) d->ClearObservers();
}

bool CIPCServer::HasClient() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_current != nullptr;
}

size_t CIPCServer::ConnectionCount() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_pending.size() + (m_current ? 1 : 0);
}

void CIPCServer::ListenCallBack(void* context, uint32_t, int error, bool timedOut) {
  auto* self = static_cast<CIPCServer*>(context);
  if (!self || timedOut || error) return;
  RunGuarded(CatchSite{L"CIPCServer::ListenCallBack", L"3E0D6B21-7C44", nullptr}, [&] { self->OnAcceptSignal(); });
}

void CIPCServer::OnAcceptSignal() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_listen || m_accepting) return;
  const bool held = m_current != nullptr;
  lock.unlock();
  // Asked outside the lock: the server's answer takes locks of its own.
  const bool refuse = held && HolderLoggedIn();
  lock.lock();
  if (!m_listen || m_accepting) return;
  if (!refuse) {
    // Accepted into a new connection, kept aside until it logs in. The listener keeps a
    // reference of itself in the connection.
    Ref self = shared_from_this();
    auto* connection = new CIPCServerSocket(self, m_loginTimeoutMs.load());
    try {
      connection->Socket().Create(AF_INET, SOCK_STREAM, 0);
      m_accepting = connection;
      m_listen->AcceptAsync(&connection->Socket(), connection, 0, connection->GetAcceptAddressBuffer());
    } catch (CBlockingSocketException& e) {
      WriteCatchLine(L"CIPCServer::ListenCallBack", L"3E0D6B21-7C44", e.GetErrorString());
      m_accepting = nullptr;
      lock.unlock();
      // Never accepted: the clean-up lets the connection be collected.
      connection->QueueCleanup();
    }
    return;
  }
  // A logged-in administrator holds the slot: every waiting connection is refused.
  const int listening = m_listen->GetHandle();
  lock.unlock();
  for (;;) {
    const int descriptor = accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (descriptor < 0) {
      if (errno == EINTR) continue;
      break;  // none left (or the listener is closing)
    }
    Refuse(descriptor);
  }
}

void CIPCServer::Refuse(int descriptor) {
  CServerReportMessage report;
  report.m_strReport = kRefusalText;
  const std::string bytes = text::ToAnsi(report.GetTransferString({}));
  timeval limit{kRefusalSendSeconds, 0};
  setsockopt(descriptor, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the newcomer went away or does not read: it is closed all the same
    sent += static_cast<size_t>(n);
  }
  shutdown(descriptor, SHUT_WR);
  close(descriptor);
}
