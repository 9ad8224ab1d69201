/*
 * Runs the administration program's connection from connect to deletion and turns the received
 * stream into dispatched messages. Connect hooks the connect event, OnConnect reports the outcome,
 * and from then on GetString and OnReadComplete take turns, with one receive outstanding at a
 * time. Complete lines go as one request to the parser thread, where ParseIncomingData drives
 * Command, a state machine that fills one reused message per type. The dispatcher and the parser
 * reach the connection through CIPCClientSocketLink, whose pointer CleanUp clears before it tears
 * anything down.
 */
#include "keelson/admin/ipc_client_socket.h"

#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

#include "keelson/admin/ipc_keywords.h"
#include "keelson/admin/ipc_message_factory.h"
#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/waitable_timers.h"
#include "keelson/runtime/net/overlapped_socket.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/core/worker_pool_owner.h"
#include "keelson/runtime/core/com_init.h"
#include "platform/net/winsock_error.h"

namespace {

constexpr int32_t kPingTimeoutCode = 8920;

constinit CWorkerPoolOwner<CIPCClientParserWorker> g_parserPool;

// Never destroyed: a connection not released by the end of the process is not cleaned up by the
// exit, when the runtime that would do it has gone.
constinit CLastingSingleton<CIPCClientSocket> g_singleton;

// From the first client connection on, the parser pool starts and stops with the runtime's
// other pools (a hook set during static initialisation could be undone by the runtime's own).
std::once_flag g_hooked;

// Uses Current, not GetSingleton, so a block parsed late, after the dispatcher was released, does
// not create a new one.
CDispatcher::Ref Dispatcher() { return CDispatcher::Current(); }

// Takes the zero-based state, so callers pass m_state - 1: m_state 1 gives MSGTYPE_SERVER itself.
uint32_t TypeOfState(int32_t state) { return static_cast<uint32_t>(state) + MSGTYPE_SERVER; }

}  // namespace

// ------------------------------------------------------------ the link

void CIPCClientSocketLink::SendMessage(CRecipientList, CMessage* message) {
  // The recipient list is dropped, since this end sends to the service alone. Once the link is
  // detached the call does nothing.
  Use([&](CIPCClientSocket& s) { s.SendMessage(message); });
}

void CIPCClientSocketLink::Terminate() {
  Use([](CIPCClientSocket& s) { s.Disconnect(); });
}

bool CIPCClientSocketLink::IsLocal() const {
  // Reads one atomic flag, so holding the lock throughout is enough to keep the socket there; Use
  // is meant for calls that may take longer.
  std::lock_guard<std::mutex> lock(m_lock);
  return m_socket && m_socket->IsLocal();
}

void CIPCClientSocketLink::Detach() {
  // Stops new uses only. One already inside Use has let go of this lock and is covered by its own
  // reference count.
  std::lock_guard<std::mutex> lock(m_lock);
  m_socket = nullptr;
}

// ------------------------------------------------------------ the parser pool

bool CIPCClientParserWorker::Initialize(void*) { return true; }
void CIPCClientParserWorker::Terminate(void*) {}

void CIPCClientParserWorker::Execute(CIPCClientParseRequest* request, void*, void*) {
  // Ownership is taken before the first return, so the request is freed on every path.
  std::unique_ptr<CIPCClientParseRequest> owned(request);
  if (!request || !request->link) return;
  RunGuarded(CatchSite{L"CIPCClientParserWorker::Execute", L"325876A8", L"57C94D5A"}, [&] {
    CComInit com(CComInit::COINIT_MULTITHREADED);
    // The request holds the link and not the connection, so lines still queued when the connection
    // goes are discarded here.
    request->link->Use([&](CIPCClientSocket& s) { s.ParseIncomingData(request->text); });
  });
}

void CIPCClientSocket::InitializeThreadPools() { g_parserPool.Initialize(nullptr, 1); }
void CIPCClientSocket::DestroyThreadPools() { g_parserPool.Shutdown(); }

// ------------------------------------------------------------ the connection

CIPCClientSocket::Ref CIPCClientSocket::CreateSingleton() {
  std::call_once(g_hooked, [] {
    CDllInit::SetAdminLinkHooks([] { CIPCClientSocket::InitializeThreadPools(); },
                                [] { CIPCClientSocket::DestroyThreadPools(); });
  });
  // The runtime may have started before the hooks were set.
  if (!g_parserPool.IsRunning()) InitializeThreadPools();
  return g_singleton.slot.Get([] {
    // The runtime's clean-up deletes the connection, once nobody holds it.
    return Ref(new CIPCClientSocket, [](CIPCClientSocket* old) {
      RunGuarded(CatchSite{L"CIPCClientSocket::ReleaseSingleton", L"7A1C0E55", nullptr}, [&] { old->QueueCleanup(); });
    });
  });
}

void CIPCClientSocket::ReleaseSingleton() { g_singleton.slot.Detach(); }

CIPCClientSocket::CIPCClientSocket() : m_link(std::make_shared<CIPCClientSocketLink>(this)) {
  m_pSocket = new COverlappedSocket;
  // One message object per type, at index type - MSGTYPE_SERVER. The slot of MSGTYPE_CONTROL stays
  // null, and Command refuses to open a block of that type.
  for (uint32_t type = MSGTYPE_SERVER; type <= MSGTYPE_SERVER_STATS; ++type)
    if (type != MSGTYPE_CONTROL) m_messages[type - MSGTYPE_SERVER] = CreateLinkMessage(type);
  CServiceManager::GetSingleton()->RegisterService(this);
  // The dispatcher is given the link, not the connection, so its reference does not delay the
  // clean-up.
  if (CDispatcher::Ref d = CDispatcher::GetSingleton()) d->SetClientSocket(m_link);
}

CIPCClientSocket::~CIPCClientSocket() {
  m_closing.Set();
  m_connected = false;
  delete m_pSocket;
}

void CIPCClientSocket::DeleteSelf() {
  // The event is copied out first because the member dies with the object. It is signalled after
  // the delete, so whoever waits on it knows that the destructor has finished.
  EventRef gc = Handle(m_gcNotify);
  delete this;
  Signal(gc);
}

// The parameter is a reference to the member, so the copy is made under the lock. Passed by value,
// it would be read before the lock is taken and could race with a setter.
CIPCClientSocket::EventRef CIPCClientSocket::Handle(const EventRef& e) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  return e;
}

void CIPCClientSocket::SetNotificationHandle(EventRef e) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_notify = std::move(e);
}
void CIPCClientSocket::SetReportNotificationHandle(EventRef e) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_reportNotify = std::move(e);
}
void CIPCClientSocket::SetPingTimeoutNotificationHandle(EventRef e) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_pingTimeoutNotify = std::move(e);
}
void CIPCClientSocket::SetGCNotificationHandle(EventRef e) {
  std::lock_guard<std::mutex> lock(m_handleLock);
  m_gcNotify = std::move(e);
}

CServerReportMessage CIPCClientSocket::GetReportMessage() {
  // The parser thread overwrites m_report at the end of each report block, so the copy is made
  // under the lock and cannot mix two reports.
  std::lock_guard<std::mutex> lock(m_reportLock);
  return m_report;
}

bool CIPCClientSocket::Connect(const std::wstring& address, uint16_t port) {
  if (m_closing.IsSet()) return false;
  try {
    m_targetAddress = address.empty() ? CSocketAddress(INADDR_ANY, port) : CSocketAddress(address, port);
    // Waits left from an earlier attempt are removed before the socket they watch is replaced.
    if (CSocketEventRequestRecord* r = m_pConnectRequest.load()) UnhookSocketEvent(r);
    if (CSocketEventRequestRecord* r = m_pCloseRequest.load()) UnhookSocketEvent(r);
    {
      std::lock_guard<std::mutex> lock(m_sendLock);
      m_connected = false;
      m_pSocket->Cleanup();
      m_pSocket->Create(AF_INET, SOCK_STREAM, 0);
      // A new connection starts both streams afresh.
      m_deflate = std::make_unique<CDeflateContext>(-1);
    }
    {
      std::lock_guard<std::mutex> lock(m_receiveLock);
      m_reader = std::make_unique<CIPCLineReader>();
    }
    // Hooked last, because OnConnect may follow at once and needs the new socket, compressor and
    // reader in place.
    HookConnectEvent(m_targetAddress, kConnectTimeoutSeconds);
    return true;
  } catch (CBlockingSocketException&) {
    return false;
  }
}

void CIPCClientSocket::OnConnect(bool timedOut) {
  if (m_closing.IsSet()) return;
  if (!timedOut) {
    int error = 0;
    socklen_t length = sizeof error;
    // SO_ERROR holds the outcome of a connect that finished in the background, 0 meaning success.
    // If the query itself fails, its errno is taken as the error.
    if (getsockopt(m_pSocket->GetHandle(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    if (error == 0) {
      ConnectedToClient();
    } else {
      m_connectError = static_cast<uint32_t>(platform::net::WsaFromErrno(error));
    }
  }
  // Signalled for success, failure and timeout alike, after the state is set, so the waiter reads
  // IsConnected and GetConnectError to tell them apart. A timeout leaves the error code as it was.
  Signal(Handle(m_notify));
}

void CIPCClientSocket::ConnectedToClient() {
  if (m_closing.IsSet()) return;
  try {
    // The socket is bound to the completion port before the first receive, which GetString starts
    // at the end once the close wait and the silence timer are set.
    m_pSocket->BindIoCompletion();
    HookCloseEvent();
    m_RemoteAddress = m_targetAddress;
    m_connected = true;
    RestartSilenceTimer();
    m_local = (m_RemoteAddress.IPAddr() >> 24) == 127;
    GetString();
  } catch (CBlockingSocketException& e) {
    WriteCatchLine(L"CIPCClientSocket::ConnectedToClient", L"0E6B2F91", e.GetErrorString());
  }
}

void CIPCClientSocket::GetString() {
  if (m_closing.IsSet() || m_pSocket->GetHandle() == INVALID_SOCKET) return;
  RunGuarded(CatchSite{L"CIPCClientSocket::GetString", L"61FD01C8-790D", nullptr}, [&] {
    try {
      char* buffer = static_cast<char*>(std::calloc(1, kReceiveBytes));
      // OnReadComplete asks for the next chunk only after feeding this one, so chunks reach the
      // reader in stream order.
      if (buffer) m_pSocket->ReceiveAsync(buffer, kReceiveBytes, 0, this);
    } catch (CBlockingSocketException& e) {
      // No further receive: the close wait ends the connection.
      WriteCatchLine(L"CIPCClientSocket::GetString", L"61FD01C8-790D", e.GetErrorString());
    }
  });
}

void CIPCClientSocket::RestartSilenceTimer() {
  KillSilenceTimer();
  if (CWaitableTimers::Ref timers = CWaitableTimers::Current())
    m_silenceTimer = timers->SetTimer(this, kSilenceTimer, kSilenceMs, 0, nullptr);
}

void CIPCClientSocket::KillSilenceTimer() {
  // The exchange lets just one of several concurrent callers see the id, so a timer is killed
  // once.
  if (uint32_t t = m_silenceTimer.exchange(0))
    if (CWaitableTimers::Ref timers = CWaitableTimers::Current()) timers->KillTimer(t);
}

void CIPCClientSocket::OnReadComplete(char* buffer, int32_t, uint32_t bytes, uint32_t status) {
  // An error or a read of zero bytes, the end of the stream, starts no further receive; the hooked
  // close event finishes the connection.
  if (m_closing.IsSet() || status != 0 || bytes == 0 || m_pSocket->GetHandle() == INVALID_SOCKET) return;
  bool broken = false;
  {
    std::lock_guard<std::mutex> lock(m_receiveLock);
    // Restarted only while a timer is set, so a chunk handled after OnDisconnect has stopped it
    // does not start it again.
    if (m_silenceTimer.load()) {
      if (EventRef e = Handle(m_pingTimeoutNotify)) e->Reset();
      RestartSilenceTimer();
    }
    std::wstring complete;
    if (!m_reader) return;
    const CIPCLineReader::Result r = m_reader->Feed(buffer, bytes, [&](const std::wstring& line) { complete += line; });
    broken = r != CIPCLineReader::kOk;
    // All lines completed by this chunk travel in one request; an unfinished one waits in the
    // reader. If the pool refuses the request, the unique_ptr frees it and those lines are lost.
    if (!complete.empty()) {
      auto request = std::make_unique<CIPCClientParseRequest>(CIPCClientParseRequest{m_link, std::move(complete)});
      if (g_parserPool.QueueRequest(request.get())) request.release();
    }
  }
  if (broken) {
    // A stream beyond the reader's bounds: the connection ends as after a close by the server.
    Disconnect();
    return;
  }
  GetString();
}

void CIPCClientSocket::ParseIncomingData(const std::wstring& text) {
  size_t start = 0;
  while (start < text.size()) {
    // Splits at either character and skips empty pieces. For "A\r\nB\r\n" the first piece ends at
    // index 1, the '\n' at index 2 gives an empty one, and B starts at 3. The line end is put back
    // because Command matches it as a token.
    size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start) {
      CIPCScanner scanner(text.substr(start, end - start) + L"\r\n");
      CIPCScanner::_Token token = scanner.next_token(CIPCScanner::SCAN_KEYWORD);
      if (token.kind == CIPCScanner::TK_KEYWORD) Command(scanner, token);
    }
    start = end + 1;
  }
}

bool CIPCClientSocket::Match(CIPCScanner& scanner, CIPCScanner::TOKEN_ENUM wanted, CIPCScanner::_Token& token,
                             CIPCScanner::SCANTYPE_ENUM scanType) {
  if (scanner.Match(wanted, token, scanType)) return true;
  // The service is told of the mismatch from the parser thread. The caller then returns before
  // changing m_state, so a bad end line leaves the block open.
  SendString(kSyntaxError);
  return false;
}

bool CIPCClientSocket::Command(CIPCScanner& scanner, CIPCScanner::_Token& token) {
  if (m_closing.IsSet()) return false;
  const int32_t k = token.keyword;
  // Every keyword line is a sign of life.
  if (EventRef e = Handle(m_pingTimeoutNotify)) e->Reset();
  // State 0 means that no block is open. Only a known begin keyword leaves it; any other keyword
  // is ignored without an error.
  if (m_state == 0) {
    const CMessageTypeInfo* row = FindMessageTypeByBegin(k);
    if (row && row->type != MSGTYPE_CONTROL) {
      if (!Match(scanner, CIPCScanner::TK_EOL, token, CIPCScanner::SCAN_DEFAULT)) return false;
      m_state = static_cast<int32_t>(row->type - MSGTYPE_SERVER) + 1;
      // The object still holds the previous block of this type, so it is reset before new fields
      // arrive.
      if (CMessage* m = m_messages[row->type - MSGTYPE_SERVER].get()) m->ResetFields();
    }
    return true;
  }
  const uint32_t type = TypeOfState(m_state - 1);
  const CMessageTypeInfo* row = FindMessageType(type);
  CMessage* message = m_messages[type - MSGTYPE_SERVER].get();
  // Report blocks are excluded because they are not delivered by recipient; inside one, the
  // keyword goes to the message's own parser.
  if (k == KW_CLIENT_SENDER_ID && type != MSGTYPE_SERVER_REPORT) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    ParseSenderList(value);
    return true;
  }
  if (row && k == row->endKeyword) {
    if (!Match(scanner, CIPCScanner::TK_EOL, token, CIPCScanner::SCAN_DEFAULT)) return false;
    m_state = 0;
    if (!message) return true;
    if (type == MSGTYPE_SERVER_REPORT) {
      {
        // The report is copied out before the event is set, so a woken reader finds the new report
        // and a following block can refill the message.
        std::lock_guard<std::mutex> lock(m_reportLock);
        m_report = *static_cast<CServerReportMessage*>(message);
      }
      Signal(Handle(m_reportNotify));
      return true;
    }
    // Delivers the same object once per id, which works because DispatchClientMessage clones it
    // for each observer.
    if (CDispatcher::Ref d = Dispatcher())
      for (int32_t id : m_senders) d->DispatchClientMessage(id, message);
    return true;
  }
  if (message) message->ParseTransferString(scanner, k, token);
  return true;
}

void CIPCClientSocket::ParseSenderList(const std::wstring& text) {
  m_senders.clear();
  size_t start = 0;
  // Empty entries are skipped: "3,,7" gives 3 and 7. Repeated ids are kept and get the block
  // twice, and an empty text leaves the list empty, so the block goes to nobody.
  while (start <= text.size()) {
    size_t end = text.find(L',', start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start)
      m_senders.push_back(static_cast<int32_t>(wcstol(text.substr(start, end - start).c_str(), nullptr, 10)));
    start = end + 1;
  }
}

void CIPCClientSocket::SendString(const std::wstring& text) {
  if (m_closing.IsSet()) return;
  RunGuarded(CatchSite{L"CIPCClientSocket::SendString", L"1C5186C5-D1A7", nullptr}, [&] {
    // Compressing and sending share one lock because the deflate stream carries state from one
    // text to the next: the peer can only inflate the bytes in the order they were produced.
    std::lock_guard<std::mutex> lock(m_sendLock);
    if (!m_deflate || m_pSocket->GetHandle() == INVALID_SOCKET) return;
    SendLinkText(*m_pSocket, *m_deflate, text, this, L"CIPCClientSocket::SendString", L"1C5186C5-D1A7");
  });
}

void CIPCClientSocket::SendMessage(CMessage* message) {
  if (m_closing.IsSet() || !message) return;
  std::lock_guard<std::mutex> lock(m_messageLock);
  message->m_dtTransmissionTime = CDateTime::Now();
  SendString(message->GetTransferString({}));
}

void CIPCClientSocket::Disconnect() {
  if (m_closing.IsSet()) return;
  std::lock_guard<std::mutex> lock(m_sendLock);
  // Closes the sending direction only, so data already on its way from the service can still be
  // received. The lock lets a send in progress finish first.
  if (m_pSocket->GetHandle() != INVALID_SOCKET) shutdown(m_pSocket->GetHandle(), SHUT_WR);
}

void CIPCClientSocket::OnDisconnect(bool) {
  if (m_closing.IsSet()) return;
  RunGuarded(CatchSite{L"CIPCClientSocket::OnDisconnect", L"5179FE90-E99C", nullptr}, [&] {
    {
      std::lock_guard<std::mutex> lock(m_sendLock);
      m_pSocket->Cleanup();
    }
    // Cleared before the event is signalled, so a woken waiter already sees IsConnected as false.
    m_connected = false;
    KillSilenceTimer();
    Signal(Handle(m_notify));
  });
}

bool CIPCClientSocket::HandleTimerEvent(uint32_t timerId, void*) {
  if (timerId != kSilenceTimer) return false;
  // The timer has fired, so its id is forgotten and KillSilenceTimer will not try to kill it
  // later.
  m_silenceTimer = 0;
  Signal(Handle(m_pingTimeoutNotify));
  return true;
}

void CIPCClientSocket::Notify(CService*, int32_t code, void*) {
  if (!m_closing.IsSet() && code == kPingTimeoutCode) Signal(Handle(m_pingTimeoutNotify));
}

void CIPCClientSocket::CleanUp() {
  RunGuarded(CatchSite{L"CIPCClientSocket::CleanUp", L"3B9E72D4", nullptr}, [&] {
    // Comes first, so no new call enters through the link while the timer, the waits and the
    // socket are taken down.
    m_link->Detach();
    KillSilenceTimer();
    if (CSocketEventRequestRecord* r = m_pConnectRequest.load()) UnhookSocketEvent(r);
    if (CSocketEventRequestRecord* r = m_pCloseRequest.load()) UnhookSocketEvent(r);
    std::lock_guard<std::mutex> lock(m_sendLock);
    m_connected = false;
    m_pSocket->Cleanup();
  });
  // Comes last, when this object has finished with its own members.
  if (CServiceManager::Ref m = CServiceManager::Current()) m->DeactivateService(this);
}
