#include "keelson/admin/ipc_server_socket.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <sys/socket.h>

#include "keelson/admin/ipc_keywords.h"
#include "keelson/admin/ipc_message_factory.h"
#include "keelson/admin/ipc_server.h"
#include "keelson/admin/server_message.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/waitable_timers.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/net/socket_owner.h"
#include "platform/text/text.h"

namespace {

// The blocks an administrator sends: the state of each, its begin and end keyword, its type.
struct BlockRow {
  int32_t state;
  int32_t begin;
  int32_t end;
  uint32_t type;
};
constexpr BlockRow kBlocks[] = {
    {1, KW_BEGIN_SERVERCMD, KW_END_SERVERCMD, MSGTYPE_CONTROL},
    {2, KW_OPT_BEGIN, KW_OPT_END, MSGTYPE_SERVER_OPTIONS},
    {3, KW_SRVPERSIST_BEGIN, KW_SRVPERSIST_END, MSGTYPE_SERVER_PERSIST},
    {4, KW_SCRPERSIST_BEGIN, KW_SCRPERSIST_END, MSGTYPE_SCRIPTS_PERSIST},
    {5, KW_DOMPERSIST_BEGIN, KW_DOMPERSIST_END, MSGTYPE_DOMAINS_PERSIST},
};

const BlockRow* RowOfBegin(int32_t keyword) {
  for (const BlockRow& r : kBlocks)
    if (r.begin == keyword) return &r;
  return nullptr;
}

const BlockRow* RowOfState(int32_t state) {
  for (const BlockRow& r : kBlocks)
    if (r.state == state) return &r;
  return nullptr;
}

// The user owning the peer's socket of a loopback connection; none for any other peer.
std::optional<uint32_t> LoopbackPeerOwner(const CSocketAddress& peer, const CSocketAddress& local) {
  if ((peer.IPAddr() >> 24) != 127) return std::nullopt;
  return platform::net::PeerSocketOwner(peer, local);
}

// The dispatcher, without making one once it has been released.
CDispatcher::Ref Dispatcher() { return CDispatcher::Current(); }

}  // namespace

// ------------------------------------------------------------ the link

void CIPCServerSocketLink::SendMessage(CRecipientList recipients, CMessage* message) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_socket) m_socket->SendMessage(recipients, message);
}

void CIPCServerSocketLink::Terminate() {
  std::lock_guard<std::mutex> lock(m_lock);
  if (m_socket) m_socket->Terminate();
}

bool CIPCServerSocketLink::IsLocal() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_socket && m_socket->IsLocal();
}

std::wstring CIPCServerSocketLink::PeerName() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_socket ? m_socket->PeerName() : std::wstring();
}

void CIPCServerSocketLink::Detach() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_socket = nullptr;
}

// ------------------------------------------------------------ the connection

CIPCServerSocket::CIPCServerSocket(std::shared_ptr<CIPCServer> listener, uint32_t loginTimeoutMs)
    : m_listener(std::move(listener)),
      m_link(std::make_shared<CIPCServerSocketLink>(this)),
      m_loginTimeoutMs(loginTimeoutMs) {
  m_pSocket = new COverlappedSocket;
  for (const BlockRow& r : kBlocks) m_messages[r.state] = CreateLinkMessage(r.type);
  CServiceManager::GetSingleton()->RegisterService(this);
}

CIPCServerSocket::~CIPCServerSocket() { delete m_pSocket; }

void CIPCServerSocket::OnAcceptComplete(uint32_t, uint32_t status) {
  RunGuarded(CatchSite{L"CIPCServerSocket::OnAcceptComplete", L"8C2F41A7-0B6D", nullptr}, [&] {
    if (status != 0) {
      // Never connected: the slot goes back at once, the rest with the clean-up.
      if (m_listener) m_listener->ReleaseClient(this);
      QueueCleanup();
      return;
    }
    m_pSocket->BindIoCompletion();
    HookCloseEvent();
    COverlappedSocket::GetAcceptExSockaddrs(GetAcceptAddressBuffer(), m_LocalAddress, m_RemoteAddress);
    // A peer on loopback is local only when its socket belongs to root or to the service's own
    // user: any other user of the machine connects over loopback just as well.
    m_peerOwner = LoopbackPeerOwner(m_RemoteAddress, m_LocalAddress);
    m_local = m_peerOwner && (*m_peerOwner == 0 || *m_peerOwner == platform::net::ProcessUser());
    CWaitableTimers::Ref timers = CWaitableTimers::GetSingleton();
    m_pongTimer = timers->SetTimer(this, kPongTimer, kPongPeriodMs, kPongPeriodMs, nullptr);
    m_loginTimer = timers->SetTimer(this, kLoginTimer, m_loginTimeoutMs, 0, nullptr);
    m_accepted = true;
    // The connection becomes the administrator once it logs in (CIPCServer::Dispatch).
    if (m_listener) {
      m_listener->AcceptCompleted(this);
    } else if (CDispatcher::Ref d = Dispatcher()) {
      d->SetServerSocket(m_link);
    }
    GetString();
  });
}

void CIPCServerSocket::GetString() {
  if (m_terminated || m_pSocket->GetHandle() == INVALID_SOCKET) return;
  try {
    char* buffer = static_cast<char*>(std::calloc(1, kReceiveBytes));
    if (!buffer) return;
    m_pSocket->ReceiveAsync(buffer, kReceiveBytes, 0, this);
  } catch (CBlockingSocketException& e) {
    // No further receive: the close wait ends the connection.
    WriteCatchLine(L"CIPCServerSocket::GetString", L"9D3A6C18-2E45", e.GetErrorString());
  }
}

void CIPCServerSocket::OnReadComplete(char* buffer, int32_t, uint32_t bytes, uint32_t status) {
  if (status != 0 || bytes == 0 || m_pSocket->GetHandle() == INVALID_SOCKET) {
    // The peer has gone (its close wait may come later, or never after a reset). The slot goes
    // back at once, not only when the clean-up gets to the connection.
    m_terminated = true;
    LetGo();
    QueueCleanup();
    return;
  }
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(m_receiveLock);
    RunGuarded(CatchSite{L"CIPCServerSocket::OnReadComplete", L"65F5C811-91DE", nullptr}, [&] {
      const CIPCLineReader::Result r =
          m_reader.Feed(buffer, bytes, [this](const std::wstring& line) { HandleLine(line); });
      // A stream that cannot be inflated, or that makes the reader hold more than its bounds,
      // ends the connection; what was read before is handled.
      broken = r != CIPCLineReader::kOk;
    });
  }
  if (broken) {
    Terminate();
    return;
  }
  GetString();
}

void CIPCServerSocket::HandleLine(const std::wstring& line) {
  if (m_terminated) return;
  CIPCScanner scanner(line);
  CIPCScanner::_Token token = scanner.next_token(CIPCScanner::SCAN_KEYWORD);
  if (token.kind == CIPCScanner::TK_KEYWORD) Command(scanner, token);
}

CMessage* CIPCServerSocket::BlockMessage(int32_t state) {
  return state > 0 && state < kStateCount ? m_messages[state].get() : nullptr;
}

bool CIPCServerSocket::Command(CIPCScanner& scanner, CIPCScanner::_Token& token) {
  const int32_t k = token.keyword;
  if (m_state == 0) {
    if (const BlockRow* row = RowOfBegin(k)) {
      if (!scanner.Match(CIPCScanner::TK_EOL, token, CIPCScanner::SCAN_DEFAULT)) return false;
      m_state = row->state;
      // A block that leaves a key out never carries the value of the block before it.
      if (CMessage* m = BlockMessage(m_state)) m->ResetFields();
      return true;
    }
    if (k == KW_PING) {
      // Before the login only a few PINGs are answered; after it every one, unless the PONG
      // before it has not been taken yet.
      const bool loggedIn = LoggedIn();
      if (loggedIn || m_pingReplies < kRepliesBeforeLogin) {
        if (Post(L"PONG\r\n", true) && !loggedIn) ++m_pingReplies;
      }
    }
    return true;
  }
  const BlockRow* row = RowOfState(m_state);
  if (!row) {
    m_state = 0;
    return true;
  }
  CMessage* message = BlockMessage(m_state);
  if (k == row->end) {
    if (!scanner.Match(CIPCScanner::TK_EOL, token, CIPCScanner::SCAN_DEFAULT)) return false;
    m_state = 0;
    if (message) {
      if (m_listener) {
        m_listener->Dispatch(this, message);
      } else if (CDispatcher::Ref d = Dispatcher()) {
        d->DispatchServerMessage(message);
      }
    }
    return true;
  }
  if (message) message->ParseTransferString(scanner, k, token);
  return true;
}

void CIPCServerSocket::SendString(const std::wstring& text) { Post(text, false); }

bool CIPCServerSocket::Post(const std::wstring& text, bool pong) {
  bool posted = false;
  bool overflow = false;
  RunGuarded(CatchSite{L"CIPCServerSocket::SendString", L"F5FB6442-590B", nullptr}, [&] {
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_terminated || m_pSocket->GetHandle() == INVALID_SOCKET) return;
    if (pong) {
      std::lock_guard<std::mutex> queue(m_queueLock);
      if (m_pongInFlight) return;
    }
    SendLinkText(
        *m_pSocket, m_deflate, text, this, L"CIPCServerSocket::SendString", L"F5FB6442-590B",
        [&](const char* buffer, size_t bytes) {
          std::lock_guard<std::mutex> queue(m_queueLock);
          m_inFlight[buffer] = bytes;
          m_queuedBytes += bytes;
          if (pong) m_pongInFlight = buffer;
          overflow = m_queuedBytes > kMaxQueuedBytes;
          posted = true;
        },
        [&](const char* buffer, size_t) {
          std::lock_guard<std::mutex> queue(m_queueLock);
          auto it = m_inFlight.find(buffer);
          if (it != m_inFlight.end()) {
            m_queuedBytes -= it->second;
            m_inFlight.erase(it);
          }
          if (m_pongInFlight == buffer) m_pongInFlight = nullptr;
          posted = false;
        });
  });
  // A peer that leaves this much unread is not reading: it is let go rather than held in memory.
  if (overflow) Terminate();
  return posted;
}

void CIPCServerSocket::PostRaw(const std::string& bytes) {
  RunGuarded(CatchSite{L"CIPCServerSocket::SendString", L"F5FB6442-590B", nullptr}, [&] {
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (m_terminated || m_pSocket->GetHandle() == INVALID_SOCKET || bytes.empty()) return;
    char* buffer = static_cast<char*>(std::malloc(bytes.size()));
    if (!buffer) return;
    std::memcpy(buffer, bytes.data(), bytes.size());
    {
      std::lock_guard<std::mutex> queue(m_queueLock);
      m_inFlight[buffer] = bytes.size();
      m_queuedBytes += bytes.size();
    }
    try {
      m_pSocket->SendAsync(buffer, static_cast<uint32_t>(bytes.size()), 0, this);
    } catch (CBlockingSocketException& e) {
      std::lock_guard<std::mutex> queue(m_queueLock);
      m_inFlight.erase(buffer);
      m_queuedBytes -= bytes.size();
      WriteCatchLine(L"CIPCServerSocket::SendString", L"F5FB6442-590B", e.GetErrorString());
    }
  });
}

void CIPCServerSocket::OnWriteComplete(char* buffer, int32_t, uint32_t, uint32_t) {
  bool close = false;
  {
    std::lock_guard<std::mutex> queue(m_queueLock);
    auto it = m_inFlight.find(buffer);
    if (it == m_inFlight.end()) return;
    m_queuedBytes -= it->second;
    m_inFlight.erase(it);
    if (m_pongInFlight == buffer) m_pongInFlight = nullptr;
    close = m_closeWhenSent && m_inFlight.empty();
  }
  if (close) Terminate();
}

void CIPCServerSocket::RefuseAndClose(const std::wstring& reportText, bool plain) {
  CServerReportMessage report;
  report.m_strReport = reportText;
  bool close;
  {
    std::lock_guard<std::mutex> queue(m_queueLock);
    m_closeWhenSent = true;
  }
  // The connection closes once the report has left (at once when it could not be sent).
  if (plain) {
    PostRaw(platform::text::ToAnsi(report.GetTransferString({})));
  } else {
    SendMessage({}, &report);
  }
  {
    std::lock_guard<std::mutex> queue(m_queueLock);
    close = m_inFlight.empty();
  }
  if (close) Terminate();
}

uint64_t CIPCServerSocket::PeerKey() const {
  return (static_cast<uint64_t>(m_RemoteAddress.IPAddr()) << 32) | (m_peerOwner ? *m_peerOwner : 0xFFFFFFFFu);
}

std::wstring CIPCServerSocket::PeerName() const {
  std::wstring name = m_RemoteAddress.DottedDecimal();
  if (m_peerOwner) name += L" user " + std::to_wstring(*m_peerOwner);
  return name;
}

size_t CIPCServerSocket::QueuedBytes() {
  std::lock_guard<std::mutex> queue(m_queueLock);
  return m_queuedBytes;
}

bool CIPCServerSocket::LoggedIn() const {
  CDispatcher::Ref d = Dispatcher();
  if (!d || d->GetServerSocket() != std::static_pointer_cast<CAdminConnection>(m_link)) return false;
  std::shared_ptr<CServerController> controller = d->GetServerController();
  return controller && controller->IsAdminAuthenticated();
}

void CIPCServerSocket::SendMessage(const CRecipientList& recipients, CMessage* message) {
  if (!message) return;
  message->m_dtTransmissionTime = CDateTime::Now();
  SendString(message->GetTransferString(recipients));
}

void CIPCServerSocket::CloseSocket() {
  std::lock_guard<std::mutex> lock(m_sendLock);
  if (m_pSocket->GetHandle() == INVALID_SOCKET) return;
  shutdown(m_pSocket->GetHandle(), SHUT_RDWR);
  // Pending operations complete (aborted), so the counts fall and the connection is collected.
  m_pSocket->Cleanup();
}

void CIPCServerSocket::Terminate() {
  RunGuarded(CatchSite{L"CIPCServerSocket::Terminate", L"2B47E94F-5759", nullptr}, [&] {
    if (m_terminated.exchange(true)) return;
    CloseSocket();
    // No close event follows a close from this end: the clean-up releases the connection.
    QueueCleanup();
  });
}

void CIPCServerSocket::OnDisconnect(bool) {
  RunGuarded(CatchSite{L"CIPCServerSocket::OnDisconnect", L"4A61D0B2-93E7", nullptr}, [&] {
    m_terminated = true;
    LetGo();
    CloseSocket();
    QueueCleanup();
  });
}

bool CIPCServerSocket::HandleTimerEvent(uint32_t timerId, void*) {
  if (timerId == kPongTimer) {
    Post(L"PONG\r\n", true);
    return true;
  }
  if (timerId == kLoginTimer) {
    m_loginTimer = 0;
    // A connection that has not logged in by now is closed.
    if (!LoggedIn()) Terminate();
    return true;
  }
  return false;
}

bool CIPCServerSocket::IsLocal() const { return m_accepted && m_local; }

void CIPCServerSocket::LetGo() {
  if (m_letGo.exchange(true)) return;
  // First nothing reaches the connection through the dispatcher any more; then the server
  // forgets the administrator's subscriptions, and only then does the slot go back, so a next
  // administrator is never cleared by this one's going.
  m_link->Detach();
  if (CDispatcher::Ref d = Dispatcher()) {
    if (d->GetServerSocket() == std::static_pointer_cast<CAdminConnection>(m_link)) d->ClearObservers();
  }
  if (m_listener) m_listener->ReleaseClient(this);
}

void CIPCServerSocket::CleanUp() {
  RunGuarded(CatchSite{L"CIPCServerSocket::CleanUp", L"D2E5A9C1-66F0", nullptr}, [&] {
    m_terminated = true;
    LetGo();
    if (CWaitableTimers::Ref timers = CWaitableTimers::Current()) {
      if (uint32_t t = m_pongTimer.exchange(0)) timers->KillTimer(t);
      if (uint32_t t = m_loginTimer.exchange(0)) timers->KillTimer(t);
    }
    if (CSocketEventRequestRecord* r = m_pConnectRequest.load()) UnhookSocketEvent(r);
    if (CSocketEventRequestRecord* r = m_pCloseRequest.load()) UnhookSocketEvent(r);
    CloseSocket();
  });
  if (CServiceManager::Ref m = CServiceManager::Current()) m->DeactivateService(this);
}
