// Opening the data connection: the passive listener, the active connect, the peer rule and the
// common set-up once the connection stands.
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cwctype>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/codec/deflate_context.h"
#include "keelson/runtime/net/socket_utility.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

namespace halyard {
namespace {

namespace net = platform::net;
namespace text = platform::text;

// System messages can end in a line break, which would split a reply that has a reference appended
// to it.
std::wstring Trimmed(std::wstring s) {
  while (!s.empty() && std::iswspace(s.back())) s.pop_back();
  while (!s.empty() && std::iswspace(s.front())) s.erase(s.begin());
  return s;
}

// True when the address belongs to one of this machine's interfaces. The list has room for at
// least 10 entries, whatever the setting says; count goes in as that room and is then read as the
// number of entries to compare.
bool InterfaceExists(const std::wstring& address, int capacity) {
  std::vector<CInterfaceInfo> list(static_cast<size_t>(std::max(10, capacity)));
  int count = static_cast<int>(list.size());
  if (!GetInterfaceList(list.data(), &count)) return false;
  for (int i = 0; i < count; ++i) {
    CSocketAddress a(list[static_cast<size_t>(i)].iiAddress.AddressIn);
    if (text::EqualsNoCase(a.DottedDecimal(), address)) return true;
  }
  return false;
}

}  // namespace

// Starts from the local address of the control connection and replaces it with the configured
// passive address only when that one is found on an interface of this machine. A name that does
// not resolve, or an address held elsewhere, as behind address translation, therefore leaves the
// control address in place instead of making the later bind fail.
void CFTPDataTransfer::ChooseListenAddress() {
  m_ListenAddress = m_ControlLocal;
  if (m_Settings.USE_PASSIVE_IP && !m_Settings.PASSIVE_IP.empty()) {
    std::wstring passive = m_Settings.PASSIVE_IP;
    // A first character that is a digit marks a numeric address; anything else is looked up as a
    // host name.
    if (!std::iswdigit(passive[0])) {
      try {
        passive = CBlockingSocketEngine::GetHostByName(passive).DottedDecimal();
      } catch (CBlockingSocketEngineException& e) {
        WriteCatchLine(L"CFTPDataTransfer::ChooseListenAddress", L"2C84B0E5", e.GetErrorString());
        passive.clear();
      }
    }
    if (!passive.empty() && InterfaceExists(passive, m_Settings.IPADDRESS_COUNT))
      m_ListenAddress = CSocketAddress(passive, 0);
  }
  m_ListenAddress.sin_port = 0;
}

// Binds and listens on a local engine and hands it to m_pListenEngine only at the end, so a throw
// on the way never leaves a half-made listener there. Failures reach the caller as
// CBlockingSocketEngineException. ChooseListenAddress must have run before, as its result is the
// address bound here.
void CFTPDataTransfer::CreateListener() {
  auto listener = std::make_unique<COverlappedSocketEngine>();
  listener->Create(AF_INET, SOCK_STREAM, 0);
  CSocketAddress address = m_ListenAddress;
  if (!m_Settings.USE_DATAPORT_RANGE) {
    address.sin_port = 0;
    listener->Bind(address);
  } else {
    // A random first port, then every other port of the range once: a free port is found
    // whenever the range has one.
    const CPortRange range = MakePortRange(m_Settings.MIN_DATAPORT, m_Settings.MAX_DATAPORT);
    const uint16_t first = range.Pick(SystemRandom());
    bool bound = false;
    for (uint32_t n = 0; n < range.Size() && !bound; ++n) {
      address.sin_port = htons(range.Next(first, n));
      try {
        listener->Bind(address);
        bound = true;
      } catch (const CBlockingSocketEngineException& e) {
        // Only a port that is taken or not permitted moves the search on; another error would meet
        // every port alike and is passed up at once.
        if (e.GetErrorCode() != net::kWsaEaddrinuse && e.GetErrorCode() != net::kWsaEacces) throw;
      }
    }
    if (!bound) throw CBlockingSocketEngineException(L"Bind", net::kWsaEaddrinuse, true);
  }
  // The bound address is read back because with port 0 the kernel has picked the port;
  // m_ListenAddress then holds the one a client can really reach.
  sockaddr_in bound{};
  listener->GetSockName(reinterpret_cast<sockaddr*>(&bound));
  m_ListenAddress = bound;
  listener->Listen(5);
  m_pListenEngine = std::move(listener);
}

// A transfer without a user is treated as if server-to-server transfers were blocked. The
// exemption lists are consulted only when the peer differs from the control connection's client
// and the block is on; otherwise they are not needed for the decision.
bool CFTPDataTransfer::IsPeerAllowed(const CSocketAddress& peer) const {
  CDataPeerRule rule;
  rule.fxpBlocked = !m_pUser || m_pUser->ENABLE_BLOCK_FXP != 0;
  if (peer != m_ControlPeer && rule.fxpBlocked) {
    if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
      rule.controlExempt = server->IsExcludedIP(m_ControlPeer, 1);
      rule.targetExempt = server->IsExcludedIP(peer, 2);
    }
  }
  return IsDataPeerAllowed(peer, m_ControlPeer, rule);
}

// Starts the wait for a connection and returns without waiting itself. True means that
// OnListenComplete or OnConnectComplete carries on, or that a connection from before the command
// was taken up. False means that nothing was started; the failures here set a message but do not
// call NotifyCompletion, so the caller has to answer them.
bool CFTPDataTransfer::OpenDataConnection() {
  const int32_t timeout = std::max(1, m_Settings.DATA_CONNECTION_TIMEOUT);
  if (m_nMode == kTransferPassive) {
    if (!m_pListenEngine) {
      SetErrorMessage(L"No passive listener [REF: 90D7D8D9494E]");
      return false;
    }
    if (OpenEarlyConnection()) return true;
    m_nConnectionState = 1;
    // Set before the wait is registered, since OnListenComplete compares against it and may run on
    // another thread at once. A time-out of 30 seconds puts it 30000 ms ahead.
    m_nAcceptDeadlineMs = platform::threading::TickCount64() + static_cast<uint64_t>(timeout) * 1000u;
    if (!RegisterAcceptEvent(m_pListenEngine.get(), timeout)) {
      SetErrorMessage(L"Unable to wait for the passive connection [REF: 7333E60E1EDF]");
      m_nConnectionState = 0;
      return false;
    }
    return true;
  }
  if (m_nMode != kTransferActive) return false;
  // The address from the client is checked before a socket exists, so a refused target never sees
  // a connection attempt.
  if (!IsPeerAllowed(m_PortAddress)) {
    SetErrorMessage(L"Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked");
    return false;
  }
  if (m_PortAddress.Port() < kLowestActivePort) {
    SetErrorMessage(text::Format(L"Connection to User-PI system port [%d] denied", m_PortAddress.Port()));
    return false;
  }
  CSocketAddress local(m_Settings.DATAIP_BIND_CONTROLIP ? m_ControlLocal : CSocketAddress());
  // With the setting on, the connection leaves from the port below the control port: 20 for a
  // DEFAULT_PORT of 21. Otherwise 0 lets the kernel choose.
  local.sin_port = htons(m_Settings.USE_RFCDEFAULT_PORT ? static_cast<uint16_t>(m_Settings.DEFAULT_PORT - 1) : 0);
  try {
    auto engine = std::make_unique<COverlappedSocketEngine>();
    engine->Create(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Transfers that follow each other may share one local port, and closed connections can linger
    // on it; without this option the bind could fail. A failure to set it is only logged, as the
    // bind below may still succeed.
    if (setsockopt(engine->GetHandle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
      WriteCatchLine(L"CFTPDataTransfer::OpenDataConnection", L"C37E90B1",
                     L"SO_REUSEADDR: " + platform::net::SystemMessage(platform::net::SetLastErrorFromErrno()));
    try {
      engine->Bind(local);
    } catch (CBlockingSocketEngineException&) {
      // The port below the control port is taken (another program may listen there): the
      // connection leaves from a port the kernel picks rather than not at all.
      if (local.sin_port == 0) throw;
      local.sin_port = 0;
      engine->Bind(local);
    }
    // The engine must be in its members before BeginConnect, because OnConnectComplete looks for
    // the socket there.
    m_ownedSocketEngine = std::move(engine);
    m_pSocketEngine = m_ownedSocketEngine.get();
    m_nConnectionState = 1;
    BeginConnect(m_PortAddress, timeout);
    return true;
  } catch (CBlockingSocketEngineException& e) {
    SetErrorMessage(text::Format(L"SERVER-PI: %s:%d, USER-PI: %s:%d, SocketException: %s",
                                 local.DottedDecimal().c_str(), local.Port(), m_PortAddress.DottedDecimal().c_str(),
                                 m_PortAddress.Port(), e.GetErrorString().c_str()));
    return false;
  }
}

// Runs when the wait on the listener ends, by a waiting client or by time. A client leads to a
// posted accept, which finishes in OnAcceptComplete; a time-out ends the transfer with 425 unless
// the transfer is still early and its deadline lies ahead.
void CFTPDataTransfer::OnListenComplete(bool timedOut) {
  if (Stopped()) return;
  const uint64_t now = platform::threading::TickCount64();
  // The deadline counts even when a client has just arrived: a connection noticed too late is
  // refused like a time-out.
  if (timedOut || now >= m_nAcceptDeadlineMs) {
    if (now < m_nAcceptDeadlineMs) {
      bool early = false;
      {
        std::lock_guard<std::mutex> lock(m_lockEarly);
        early = m_bEarly;
      }
      // The wait for an early connection ends in periods; the transfer's own limit runs from its
      // command.
      if (early) {
        ReArmAccept();
        return;
      }
    }
    CloseListener();
    NotifyCompletion(425, L"Timeout occurred while waiting for PASV connection to be established [REF: 90D7D8D9494D]");
    return;
  }
  try {
    if (!m_pSocketEngine) {
      m_ownedSocketEngine = std::make_unique<COverlappedSocketEngine>();
      m_pSocketEngine = m_ownedSocketEngine.get();
    }
    // ReArmAccept cleans up the engine but keeps the object, so a repeated wait may need a fresh
    // socket in it.
    if (m_pSocketEngine->GetHandle() == kInvalidSocket) m_pSocketEngine->Create(AF_INET, SOCK_STREAM, 0);
    m_pListenEngine->PostAccept(m_pSocketEngine, this, 0, m_pAcceptBuffer.get());
  } catch (CBlockingSocketEngineException& e) {
    NotifyCompletion(425, e.GetErrorString() + L" [REF: B174DBB6F074]");
  }
}

void CFTPDataTransfer::ReArmAccept() {
  const uint64_t now = platform::threading::TickCount64();
  if (now >= m_nAcceptDeadlineMs || !m_pListenEngine) {
    OnListenComplete(true);
    return;
  }
  if (m_pSocketEngine) m_pSocketEngine->Cleanup();
  // Read once, so that the comparison and the subtraction below see the same value even if another
  // thread sets a new deadline.
  const uint64_t deadline = m_nAcceptDeadlineMs.load();
  // Without a deadline the wait lasts one full period. Otherwise the milliseconds left are rounded
  // up to seconds: 1500 gives 2 and 1 gives 1, so the wait is never registered with zero seconds
  // and does not end ahead of the deadline.
  const uint64_t left = deadline == kNoAcceptDeadline
                            ? static_cast<uint64_t>(std::max(1, m_Settings.DATA_CONNECTION_TIMEOUT))
                            : (deadline - now + 999) / 1000;
  if (!RegisterAcceptEvent(m_pListenEngine.get(), static_cast<int32_t>(left)))
    NotifyCompletion(425, L"Unable to wait for the passive connection [REF: 7333E60E1EDF]");
}

void CFTPDataTransfer::OnAcceptComplete(uint32_t, uint32_t status) {
  if (m_hEvent.IsSet() || Stopped()) return;
  if (status != 0 || !m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket) {
    CloseListener();
    NotifyCompletion(425, L"Data Socket was invalid on accept [REF: BE96E20F275F]");
    return;
  }
  CSocketAddress local, remote;
  // The accept left both addresses in m_pAcceptBuffer; they are taken from there and published
  // under m_lockError.
  COverlappedSocketEngine::GetAcceptExSockaddrs(m_pAcceptBuffer.get(), local, remote);
  // One transfer takes one connection, so the listener goes as soon as the accept has succeeded.
  CloseListener();
  {
    CLockResource lock(m_lockError);
    m_LocalAddress = local;
    m_RemoteAddress = remote;
  }
  m_pSocketEngine->BindToCompletionPort();
  RegisterDisconnectEvent();
  m_nConnectionState = 2;
  if (!IsOwnerAlive()) {
    NotifyCompletion(425, L"The object managing the control connection is not valid [REF: 71F00826AB4D]");
    return;
  }
  // A connection from another address than the client's ends the transfer at once; the
  // session is answered and goes on.
  if (!IsPeerAllowed(remote)) {
    NotifyCompletion(425,
                     L"Connection to foriegn address blocked. Server to Server transfer (FXP) Blocked [REF: "
                     L"0BFA456B50B3]");
    return;
  }
  SetUpConnection();
}

// Finishes the active connect that OpenDataConnection began. Success is not assumed from the
// event: the socket must report no pending error and must also have a peer.
void CFTPDataTransfer::OnConnectComplete(bool timedOut) {
  if (m_hDestroying.IsSet() || Stopped()) return;
  if (timedOut) {
    NotifyCompletion(425, text::Format(L"Timeout occurred while attempting to connect to %s [REF: 36F44DDFAB3F]",
                                       m_PortAddress.DottedDecimal().c_str()));
    return;
  }
  int err = 0;
  socklen_t len = sizeof err;
  const SOCKET s = m_pSocketEngine ? m_pSocketEngine->GetHandle() : kInvalidSocket;
  sockaddr_in peer{};
  socklen_t peerLen = sizeof peer;
  if (s == kInvalidSocket || getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0 ||
      getpeername(s, reinterpret_cast<sockaddr*>(&peer), &peerLen) != 0) {
    // When the socket gave no error of its own, for instance because only getpeername failed, the
    // client is told that the connection was refused.
    const int code = err ? net::WsaFromErrno(err) : net::kWsaEconnrefused;
    NotifyCompletion(425, Trimmed(net::SystemMessage(code)) + L" [REF: EDF422BED73F]");
    return;
  }
  OnDataConnected();
}

// The active counterpart of OnAcceptComplete. The peer is not checked again here, as
// OpenDataConnection checked m_PortAddress before connecting to it.
void CFTPDataTransfer::OnDataConnected() {
  try {
    sockaddr_in local{};
    m_pSocketEngine->GetSockName(reinterpret_cast<sockaddr*>(&local));
    {
      CLockResource lock(m_lockError);
      m_LocalAddress = local;
      m_RemoteAddress = m_PortAddress;
    }
    // The socket is tied to the completion port before SetUpConnection, since the transfer's sends
    // and receives report their ends through it.
    m_pSocketEngine->BindToCompletionPort();
    RegisterDisconnectEvent();
    m_nConnectionState = 2;
  } catch (CBlockingSocketEngineException& e) {
    NotifyCompletion(425, e.GetErrorString() + L" [REF: 7D87B19AA457]");
    return;
  }
  if (!IsOwnerAlive()) {
    NotifyCompletion(425, L"The object managing the control connection is not valid [REF: 88AD5F5A5645]");
    return;
  }
  SetUpConnection();
}

// Both the passive and the active path arrive here with a connected socket. It fixes the block
// sizes and socket options first, because the transfer may start within this call.
void CFTPDataTransfer::SetUpConnection() {
  if (Stopped() || !m_pSocketEngine) return;
  const SOCKET s = m_pSocketEngine->GetHandle();
  // Kept between 4096 bytes and 16 MiB, so a setting of 0 still gives a usable chunk of 4096.
  m_nChunkSize = static_cast<uint32_t>(std::clamp(m_Settings.SEND_BUFFER_SIZE, 4096, 16 << 20));
  // The receive block: large, so that a plain upload moves in few system calls. The kernel's
  // own buffer sizing is left to its automatic tuning.
  m_nBlockSize = static_cast<uint32_t>(
      std::clamp(std::max(m_Settings.RECV_BUFFER_SIZE, m_Settings.RECV_TRANSFER_SIZE), 256 << 10, 4 << 20));
  // 1 switches TCP_NODELAY off and 2 switches it on; with other values the system's default stays.
  if (m_Settings.TCP_NO_DELAY == 1 || m_Settings.TCP_NO_DELAY == 2) {
    int on = m_Settings.TCP_NO_DELAY == 2 ? 1 : 0;
    if (setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0)
      WriteCatchLine(L"CFTPDataTransfer::SetUpConnection", L"C37E90B2",
                     L"TCP_NODELAY: " + platform::net::SystemMessage(platform::net::SetLastErrorFromErrno()));
  }
  bool early = false;
  {
    // The question and the note of its answer share one lock hold, so a command arriving from
    // another thread cannot slip between them and find m_bEarlySecured out of step.
    std::lock_guard<std::mutex> lock(m_lockEarly);
    early = BeforeCommandLocked();
    m_bEarlySecured = early;
  }
  // A protected connection moves no data before its handshake has ended; the handshake's
  // completions start the transfer. One that comes before its command is secured as the session
  // asked when it was opened, and its handshake has no time limit until the command.
  if (early) {
    SetUpSecurity(false, false);
    return;
  }
  if (m_nProtectionLevel == 4) {
    SetUpSecurity(m_bClientSideTLS, true);
    return;
  }
  StartTransfer();
}

// Arms the timers and the clock first and the file work last, because StartFileSend or
// StartFileReceive can bring the transfer to its end before returning.
void CFTPDataTransfer::StartTransfer() {
  if (Stopped()) return;
  {
    CLockResource lock(m_lockTimeout);
    // Stamped before the timer exists: CheckDataTimeout measures idle time from here, and an older
    // value could end the transfer at its first check.
    m_nLastActivityMs = platform::threading::TickCount64();
    if (!Stopped())
      m_nTimeoutTimer = CreateTimer(kDataTimeoutTimerId, m_Settings.TIMEOUT_CHECK_MS, m_Settings.TIMEOUT_CHECK_MS);
  }
  // The watching administrators see the file transfer start (a listing is not reported).
  if (m_bReported && (m_nDirection == kTransferSend || m_nDirection == kTransferReceive))
    SendTransferReport(m_nDirection == kTransferReceive ? 1 : 0, 0, 0, 0);
  {
    // The start time has to be set before the progress timer below, as ReportProgress derives its
    // intervals and average rate from it.
    CLockResource lock(m_lockError);
    m_dtStart = m_dtLastSample = COleDateTimeValue::Now();
  }
  if (m_Settings.TRANSFER_UPDATE_RESOLUTION > 0) {
    CLockResource lock(m_lockReport);
    // The setting is in seconds and the timer in milliseconds: 5 becomes 5000. Zero or less means
    // no progress reports.
    const uint32_t period = static_cast<uint32_t>(m_Settings.TRANSFER_UPDATE_RESOLUTION) * 1000u;
    // Asked again under the lock, so that a transfer that ended in the meantime does not get a new
    // timer.
    if (!Stopped()) m_nProgressTimer = CreateTimer(kProgressTimerId, period, period);
  }
  if (m_nDirection == kTransferSend) {
    if (m_bModeZ) m_pDeflate = std::make_unique<CDeflateContext>(m_nCompressionLevel);
    else m_pDeflate.reset();
    StartFileSend();
  } else if (m_nDirection == kTransferReceive) {
    // The inflater must be settled before StartFileReceive, which looks at it when choosing
    // between splicing and buffering. It is cleared without MODE Z because its mere presence makes
    // WriteReceivedData inflate.
    if (m_bModeZ) m_pInflate = std::make_unique<CInflateContext>();
    else m_pInflate.reset();
    StartFileReceive();
  } else {
    NotifyCompletion(425, L"Unable to start transfer. No transfer was requested [REF: 4B4D5B39E4B6]");
  }
}

}  // namespace halyard
