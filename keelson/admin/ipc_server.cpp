#include "keelson/admin/ipc_server.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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
  if (m_current != connection) return;
  m_current = nullptr;
  m_acceptPending = false;
}

void CIPCServer::AcceptCompleted(CIPCServerSocket* connection) {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_current != connection || !m_acceptPending) return;
    m_acceptPending = false;
  }
  RunGuarded(CatchSite{L"CIPCServer::ListenCallBack", L"3E0D6B21-7C44", nullptr}, [&] { OnAcceptSignal(); });
}

bool CIPCServer::HasClient() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_current != nullptr;
}

void CIPCServer::ListenCallBack(void* context, uint32_t, int error, bool timedOut) {
  auto* self = static_cast<CIPCServer*>(context);
  if (!self || timedOut || error) return;
  RunGuarded(CatchSite{L"CIPCServer::ListenCallBack", L"3E0D6B21-7C44", nullptr}, [&] { self->OnAcceptSignal(); });
}

void CIPCServer::OnAcceptSignal() {
  std::unique_lock<std::mutex> lock(m_lock);
  if (!m_listen) return;
  if (m_current == nullptr) {
    // The first connection: accepted into the new administrator connection, which holds the
    // slot from now on. The listener keeps a reference of itself in the connection.
    Ref self = shared_from_this();
    auto* connection = new CIPCServerSocket(self, m_loginTimeoutMs.load());
    try {
      connection->Socket().Create(AF_INET, SOCK_STREAM, 0);
      m_current = connection;
      m_acceptPending = true;
      m_listen->AcceptAsync(&connection->Socket(), connection, 0, connection->GetAcceptAddressBuffer());
    } catch (CBlockingSocketException& e) {
      WriteCatchLine(L"CIPCServer::ListenCallBack", L"3E0D6B21-7C44", e.GetErrorString());
      m_current = nullptr;
      m_acceptPending = false;
      lock.unlock();
      // Never accepted: the clean-up lets the connection be collected.
      connection->QueueCleanup();
    }
    return;
  }
  if (m_acceptPending) return;
  // The slot is held: every waiting connection is refused.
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
