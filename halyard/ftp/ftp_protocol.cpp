#include "halyard/ftp/ftp_protocol.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>

#include "halyard/ftp/client_log.h"
#include "halyard/ftp/client_object.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/session_timer_wheel.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/server/operator_commands.h"
#include "halyard/tls/security_context.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/tls/status_text.h"

namespace halyard {
namespace svc = session_services;
namespace {

std::atomic<int64_t> g_liveSessions{0};

constexpr uint32_t kReceiveBufferSize = 2048;
constexpr uint32_t kLoginTimeoutMs = 90000;
// An accepted connection is writable at once; a wait this long only guards against one that
// never becomes so.
constexpr uint32_t kAcceptCompletionWaitMs = 10000;
constexpr int32_t kMaxEmptyReads = 10;
// Text without a line end is held up to this many bytes (the longest line the limit admits, in
// UTF-8); past it the line is refused and skipped up to its end.
constexpr size_t kMaxUnterminatedBytes = kMaxCommandLine * 4;
// Replies waiting behind the send in flight beyond which the session reads nothing more until
// the client has taken them.
constexpr size_t kMaxQueuedReplyBytes = 64 * 1024;

constexpr double kHalfSecond = 5.787037037037037e-6;

// Whole seconds of an OLE date, rounded to the nearest second.
int64_t WholeSeconds(double date) {
  const double rounded = date + (date >= 0 ? kHalfSecond : -kHalfSecond);
  return static_cast<int64_t>(rounded * 86400.0);
}

std::tm LocalTm() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return tm;
}

// The routing of a verb in a state, after the state table admitted it.
enum class Route {
  kNone,
  kUser,
  kUserAgain,
  kAuth,
  kSecurity,  // PBSZ, PROT before login
  kNotLoggedIn,
  kPass,
  kQuit,
  kTransfer,
  kStat,
  kLoggedIn,
  kTransferNoop,
  kAbort,
  kRenameTo,
};

Route RouteOf(int32_t state, int32_t verb) {
  if (verb == kVerbQUIT) return Route::kQuit;
  switch (state) {
    case kStateConnected:
      switch (verb) {
        case kVerbUSER: return Route::kUser;
        case kVerbAUTH: return Route::kAuth;
        case kVerbPBSZ:
        case kVerbPROT: return Route::kSecurity;
        case kVerbCLNT:
        case kVerbSSCN: return Route::kNotLoggedIn;
        default: return Route::kNone;
      }
    case kStateUserGiven:
      if (verb == kVerbPASS) return Route::kPass;
      if (verb == kVerbUSER) return Route::kUserAgain;
      return Route::kNone;
    case kStateLoggedIn:
      switch (verb) {
        case kVerbRETR:
        case kVerbSTOR:
        case kVerbAPPE:
        case kVerbLIST:
        case kVerbNLST:
        case kVerbMLSD: return Route::kTransfer;
        case kVerbSTAT: return Route::kStat;
        default: return Route::kLoggedIn;
      }
    case kStateDownload:
    case kStateUpload:
      if (verb == kVerbNOOP) return Route::kTransferNoop;
      if (verb == kVerbABOR) return Route::kAbort;
      return Route::kNone;
    case kStateRenamePending: return verb == kVerbRNTO ? Route::kRenameTo : Route::kNone;
    default: return Route::kNone;
  }
}

// Masks the word at `index` of a line cut at blanks (the line end removed).
std::wstring MaskWord(const std::wstring& body, size_t index) {
  std::wstring out;
  size_t i = 0, word = 0;
  while (i < body.size()) {
    size_t j = i;
    while (j < body.size() && body[j] != L' ') ++j;
    out += word == index ? std::wstring(L"xxxxx") : body.substr(i, j - i);
    ++word;
    while (j < body.size() && body[j] == L' ') out += body[j++];
    i = j;
  }
  return out;
}

// Whether text held without a line end is already too long for any line end to save it: its
// characters (a UTF-8 sequence counts once; a CR at the end may be half of the line end) and the
// line end together pass the limit.
bool HeldTextIsTooLong(const std::string& held) {
  size_t length = held.size();
  if (length && held.back() == '\r') --length;
  size_t characters = 0;
  for (size_t i = 0; i < length; ++i)
    if ((static_cast<unsigned char>(held[i]) & 0xC0) != 0x80) ++characters;
  return characters + 2 > kMaxCommandLine;
}

}  // namespace

// The state table: for each verb, the state it leads to from states 1 to 7 (0: not admitted).
static const int8_t kStateTable[kFTPVerbCount][7] = {
    {2, 2, 0, 0, 0, 0, 0},  // USER
    {0, 3, 0, 0, 0, 0, 0},  // PASS
    {1, 0, 3, 0, 0, 0, 0},  // AUTH
    {0, 0, 3, 0, 0, 0, 0},  // CWD
    {0, 0, 3, 0, 0, 0, 0},  // CDUP
    {7, 7, 7, 7, 7, 7, 0},  // QUIT
    {0, 0, 3, 0, 0, 0, 0},  // PORT
    {0, 0, 3, 0, 0, 0, 0},  // TYPE
    {0, 0, 4, 0, 0, 0, 0},  // RETR
    {0, 0, 5, 0, 0, 0, 0},  // STOR
    {0, 0, 5, 0, 0, 0, 0},  // APPE
    {0, 0, 3, 0, 0, 0, 0},  // REST
    {0, 0, 6, 0, 0, 0, 0},  // RNFR
    {0, 0, 0, 0, 0, 3, 0},  // RNTO
    {0, 0, 3, 0, 0, 0, 0},  // DELE
    {0, 0, 3, 0, 0, 0, 0},  // RMD
    {0, 0, 3, 0, 0, 0, 0},  // MKD
    {0, 0, 3, 0, 0, 0, 0},  // PWD
    {0, 0, 4, 0, 0, 0, 0},  // LIST
    {0, 0, 3, 0, 0, 0, 0},  // SYST
    {0, 0, 3, 0, 0, 0, 0},  // HELP
    {0, 0, 3, 4, 5, 0, 0},  // NOOP
    {0, 0, 3, 3, 3, 0, 0},  // ABOR
    {0, 0, 3, 0, 0, 0, 0},  // PASV
    {0, 0, 3, 0, 0, 0, 0},  // SIZE
    {0, 0, 3, 0, 0, 0, 0},  // MDTM
    {0, 0, 4, 0, 0, 0, 0},  // NLST
    {0, 0, 3, 0, 0, 0, 0},  // XMKD
    {0, 0, 3, 0, 0, 0, 0},  // XRMD
    {0, 0, 3, 0, 0, 0, 0},  // XPWD
    {0, 0, 3, 0, 0, 0, 0},  // XCUP
    {0, 0, 3, 0, 0, 0, 0},  // FEAT
    {0, 0, 3, 0, 0, 0, 0},  // OPTS
    {0, 0, 3, 0, 0, 0, 0},  // SITE
    {1, 0, 3, 0, 0, 0, 0},  // PBSZ
    {1, 0, 3, 0, 0, 0, 0},  // PROT
    {1, 0, 3, 0, 0, 0, 0},  // CLNT
    {1, 0, 3, 0, 0, 0, 0},  // SSCN
    {0, 0, 3, 0, 0, 0, 0},  // XCRC
    {0, 0, 3, 0, 0, 0, 0},  // EPRT
    {0, 0, 3, 0, 0, 0, 0},  // EPSV
    {0, 0, 3, 0, 0, 0, 0},  // MLST
    {0, 0, 4, 0, 0, 0, 0},  // MLSD
    {0, 0, 3, 0, 0, 0, 0},  // MODE
    {0, 0, 3, 0, 0, 0, 0},  // STAT
    {0, 0, 3, 0, 0, 0, 0},  // CCC
    {0, 0, 3, 0, 0, 0, 0},  // XMD5
    {0, 0, 3, 0, 0, 0, 0},  // XSHA1
    {0, 0, 0, 0, 0, 0, 0},  // UTF8
};

int32_t NextFTPState(int32_t state, int32_t verb) {
  if (state < 1 || state > 7 || verb < 0 || verb >= kFTPVerbCount) return 0;
  return kStateTable[verb][state - 1];
}

std::wstring AdmissionReply(int32_t state, int32_t verb, const std::bitset<kFTPVerbCount>& enabled) {
  if (NextFTPState(state, verb) == 0) return kReplyBadSequence;
  if (!enabled[verb]) return kReplyNotImplemented;
  return {};
}

std::wstring NumberToText(int32_t value) { return std::to_wstring(value); }
std::wstring NumberToText(int64_t value) { return std::to_wstring(value); }

std::wstring MaskCommandLine(const std::wstring& line) {
  size_t start = line.find_first_not_of(L" \t");
  if (start == std::wstring::npos) return line;
  if (line.size() - start >= 4 && platform::text::EqualsNoCase(std::wstring_view(line).substr(start, 4), L"PASS"))
    return L"PASS xxxxx\r\n";
  if (line.size() - start < 5 || !platform::text::EqualsNoCase(std::wstring_view(line).substr(start, 5), L"SITE "))
    return line;
  size_t end = line.find_first_of(L"\r\n", start);
  if (end == std::wstring::npos) end = line.size();
  std::wstring body = line.substr(start, end - start);
  // SITE ADDUSER group user password folder; SITE CHPASS user password.
  size_t sub = body.find_first_not_of(L' ', 4);
  if (sub == std::wstring::npos) return line;
  size_t subEnd = body.find(L' ', sub);
  std::wstring_view word = std::wstring_view(body).substr(sub, subEnd == std::wstring::npos ? body.npos : subEnd - sub);
  size_t passwordWord = 0;
  if (platform::text::EqualsNoCase(word, L"ADDUSER")) passwordWord = 4;
  else if (platform::text::EqualsNoCase(word, L"CHPASS")) passwordWord = 3;
  else return line;
  return line.substr(0, start) + MaskWord(body, passwordWord) + line.substr(end);
}

int64_t CFTPProtocol::LiveSessions() { return g_liveSessions.load(); }

void CFTPProtocol::CUserDeleter::operator()(CFTPUser* user) const { svc::DeleteUser(user); }

CFTPProtocol::CFTPProtocol() : m_ownedSocketEngine(std::make_unique<COverlappedSocketEngine>()) {
  ++g_liveSessions;
  m_pSocketEngine = m_ownedSocketEngine.get();
  m_dtConnected = COleDateTimeValue::Now();
  m_mapMLSTFacts = {{0, true},  {1, true},  {2, true},  {3, true}, {4, true},
                    {5, false}, {6, false}, {7, false}, {8, false}};
  m_vecEnabledCommands.set();
  try {
    svc::CopyFTPCommandsSet(m_vecEnabledCommands);
    m_pUser.reset(svc::NewUser(this));
    CServiceBaseManager::GetSingleton()->RegisterObject(this, L"CFTPProtocol::8A92316C-776D");
  } catch (...) {
    --g_liveSessions;
    throw;
  }
}

CFTPProtocol::~CFTPProtocol() {
  // A script may still hold the Client object: from here on it reaches nothing.
  if (m_pClientObject) m_pClientObject->Detach();
  // The owned objects go only here: timer expiries and operator threads may still be inside a
  // handler while the clean-up runs; the registry deletes the session once none is.
  // In this order: the security context and the user before the socket they were used over.
  delete m_pClientLog.exchange(nullptr);
  m_pSecurityContext.reset();
  m_pUser.reset();
  m_pSocketEngine = nullptr;
  m_ownedSocketEngine.reset();
  --g_liveSessions;
}

namespace {

// The accept completion of a session taken over by the accept worker (the wait holds a socket
// wait count of the session, so it is not deleted before this ran).
void AcceptCompleted(void* context, uint32_t, int, bool) {
  auto* session = static_cast<CFTPProtocol*>(context);
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry == nullptr) return;
  if (!IsStopping() && registry->GetEventSource(session) != nullptr) {
    CEngineUseGuard use(session);
    session->OnAcceptComplete(0, 0);
  }
  registry->DecrementWaitCount(session);
}

}  // namespace

CFTPProtocol* CFTPProtocol::AcceptConnection(int descriptor) {
  const wchar_t* const site = L"CFTPAcceptEventWorker::Execute";
  // A flood from a banned address costs no session: its connections are closed unanswered
  // here, and only counted.
  sockaddr_in peer{};
  socklen_t peerLength = sizeof peer;
  if (getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
      svc::RefuseAtAccept(CSocketAddress(peer))) {
    ::close(descriptor);
    return nullptr;
  }
  CFTPProtocol* session = nullptr;
  try {
    CSeTranslatorInstaller translator;
    session = new CFTPProtocol();
  } catch (const CSeException& e) {
    ReportSeException(e, site, L"0EA1B2FF");
  } catch (const std::exception& e) {
    WriteCatchLine(site, L"5C8E9C06", WhatText(e));
  }
  if (!session) {
    platform::io::Socket orphan;
    orphan.Adopt(descriptor);  // closed with it
    return nullptr;
  }
  // The accept completion may run, and the session end, on an I/O thread before the steps
  // below are done with it: it is held until they are.
  CEngineUseGuard hold(session);
  bool listed = false;
  try {
    CSeTranslatorInstaller translator;
    session->m_pSocketEngine->Adopt(descriptor);
    // Each reply is one whole send: held back behind an unacknowledged one (the 150 before the
    // end of a transfer) it would wait for the client's delayed acknowledgement.
    const int noDelay = 1;
    if (setsockopt(descriptor, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay) != 0)
      WriteCatchLine(L"CFTPProtocol::AcceptConnection", L"A61D3F08",
                     L"TCP_NODELAY: " + platform::net::SystemMessage(platform::net::SetLastErrorFromErrno()));
    session->m_bSocketOpen.store(true);
    sockaddr_in local{}, remote{};
    socklen_t length = sizeof local;
    getsockname(descriptor, reinterpret_cast<sockaddr*>(&local), &length);
    length = sizeof remote;
    getpeername(descriptor, reinterpret_cast<sockaddr*>(&remote), &length);
    std::memcpy(session->m_pAcceptBuffer.get(), &local, sizeof local);
    std::memcpy(session->m_pAcceptBuffer.get() + 32, &remote, sizeof remote);
    {
      // The administrators that watch every session watch this one from its first message on;
      // what they are sent at once already names the session.
      CTraceIdentity who;
      who.protocolId = static_cast<int32_t>(session->m_nConnectionID);
      who.localAddress = ntohl(local.sin_addr.s_addr);
      who.localPort = ntohs(local.sin_port);
      who.remoteAddress = ntohl(remote.sin_addr.s_addr);
      who.remotePort = ntohs(remote.sin_port);
      session->m_trace.SetIdentity(who);
    }
    svc::AddSessionWatchers(session);
    svc::AddSession(session);
    listed = true;
    // The admission checks (address lists and bans, with their database and resolver work)
    // run when the accept completes, on an I/O thread: this worker only takes connections over,
    // so a slow check holds up neither the other greetings nor the listener.
    CServiceBaseManager::Ref registry = CServiceBaseManager::GetSingleton();
    registry->IncrementWaitCount(session);
    if (!session->m_pSocketEngine->IoSocket().Register(platform::io::kEventWrite, kAcceptCompletionWaitMs,
                                                       &AcceptCompleted, session)) {
      registry->DecrementWaitCount(session);
      session->OnAcceptComplete(0, 0);
    }
    return session;
  } catch (CBlockingSocketEngineException& e) {
    WriteCatchLine(site, L"5C8E9C06", e.GetErrorString());
  } catch (const CSeException& e) {
    ReportSeException(e, site, L"0EA1B2FF");
  } catch (const std::exception& e) {
    WriteCatchLine(site, L"5C8E9C06", WhatText(e));
  }
  // A session that could not be set up leaves the list and goes at once.
  if (listed) svc::RemoveSession(session);
  session->CloseSocketQuietly();
  session->m_bDisconnected.store(true);
  session->QueueForCleanup();
  return nullptr;
}

void CFTPProtocol::Destroy() { delete this; }

bool CFTPProtocol::IsControlSocketOpen() const { return m_bSocketOpen.load(); }

std::wstring CFTPProtocol::GetDisconnectReason() {
  std::lock_guard<std::mutex> lock(m_lockReason);
  return m_strDisconnectReason;
}

void CFTPProtocol::SetDisconnectReason(const std::wstring& reason) {
  std::lock_guard<std::mutex> lock(m_lockReason);
  m_strDisconnectReason = reason;
}

void CFTPProtocol::CloseSocketQuietly() {
  if (!m_bSocketOpen.exchange(false)) return;
  try {
    m_pSocketEngine->Close();
  } catch (const CBlockingSocketEngineException&) {
  }
}

void CFTPProtocol::CloseControlSocket() {
  if (!m_bSocketOpen.load()) return;
  CloseSocketQuietly();
  // A socket closed on this side raises no close event: the disconnect runs here.
  OnDisconnect(false);
}

// ---- engine slots -------------------------------------------------------------------------

bool CFTPProtocol::HookTimerEvent(int32_t timerEventId, CTimerSource* source, bool hook) {
  if (!source) return false;
  if (timerEventId == kIdleTimerId) {
    if (hook) {
      source->HookTimerEvent(this, &CFTPProtocol::OnIdleTimer);
      source->HookDummyEvent(this, &CFTPProtocol::OnIdleTimer);
    } else {
      source->UnhookTimerEvent(this, &CFTPProtocol::OnIdleTimer);
      source->UnhookDummyEvent(this, &CFTPProtocol::OnIdleTimer);
    }
    return true;
  }
  if (timerEventId == kLoginTimerId) {
    if (hook) source->HookTimerEvent(this, &CFTPProtocol::OnLoginTimeout);
    else source->UnhookTimerEvent(this, &CFTPProtocol::OnLoginTimeout);
    return true;
  }
  return false;
}

bool CFTPProtocol::HookSocketEvents(CSocketEngineSource* source, bool hook) {
  if (!source) return true;
  if (hook) {
    source->HookDisconnectEvent(this, &CFTPProtocol::OnDisconnect);
    source->HookAcceptEvent(this, &CFTPProtocol::OnAcceptComplete);
    source->HookReadEvent(this, &CFTPProtocol::OnReadComplete);
    source->HookWriteEvent(this, &CFTPProtocol::OnWriteComplete);
  } else {
    source->UnhookDisconnectEvent(this, &CFTPProtocol::OnDisconnect);
    source->UnhookAcceptEvent(this, &CFTPProtocol::OnAcceptComplete);
    source->UnhookReadEvent(this, &CFTPProtocol::OnReadComplete);
    source->UnhookWriteEvent(this, &CFTPProtocol::OnWriteComplete);
  }
  return true;
}

bool CFTPProtocol::OnTimerEvent(int32_t timerEventId, int32_t userValue) {
  switch (timerEventId) {
    case kIdleTimerId: OnIdleTimer(userValue); return true;
    case kLoginTimerId: OnLoginTimeout(userValue); return true;
    case kLoginWindowTimerId: OnLoginWindowTimer(userValue); return true;
    case kCacheTimerId: TrimMessageCaches(); return true;
    default: return false;
  }
}

void CFTPProtocol::RemoveTimers() {
  CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::Current();
  CSessionTimerWheel::Ref wheel = CSessionTimerWheel::Current();
  for (uint32_t* id : {&m_nIdleTimer, &m_nLoginTimer, &m_nLoginWindowTimer, &m_nCacheTimer}) {
    const uint32_t number = __atomic_exchange_n(id, 0u, __ATOMIC_ACQ_REL);
    if (!number) continue;
    // The login time-out is an engine timer; the timers of a logged-in session are on the wheel.
    if (id == &m_nLoginTimer) {
      if (timers) timers->DeleteTimer(number);
    } else if (wheel) {
      wheel->DeleteTimer(number);
    }
  }
}

void CFTPProtocol::UnregisterSocketEvents() {
  if (m_pConnectWait) {
    UnregisterSocketEvent(m_pConnectWait);
    m_pConnectWait = nullptr;
  }
  if (m_pCloseWait) {
    UnregisterSocketEvent(m_pCloseWait);
    m_pCloseWait = nullptr;
  }
}

void CFTPProtocol::AbortPendingOperations() {
  if (++m_abortRequestCount == 1) {
    m_abortStartTime = COleDateTimeValue::Now();
    return;
  }
  RemoveTimers();
  UnregisterSocketEvents();
  if (CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::Current()) timers->DeleteAllTimers(this);
  if (m_bSocketOpen.load()) return;
  const int64_t seconds = WholeSeconds(COleDateTimeValue::Now().date) - WholeSeconds(m_abortStartTime.date);
  if (seconds > 30)
    if (CServiceBaseManager::Ref registry = CServiceBaseManager::Current()) registry->DecrementPendingIO(this);
}

void CFTPProtocol::CleanUp() {
  // Guarded for every type: whatever the steps throw, the object is still unregistered below.
  RunGuarded(CatchSite{L"CFTPProtocol::CleanUp", L"D83A2EAF-710E", nullptr, kCatchEventLogOnly}, [&] {
    RemoveTimers();
    // A second delete frees the entries with no expiry in flight (the login time-out, ended at
    // the login) now rather than at the timer collection, whose raised count would keep the
    // whole session alive through one more collection of the registry.
    if (CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::Current()) timers->DeleteAllTimers(this);
    UnregisterSocketEvents();
    CutDataTransfer();
    CloseSocketQuietly();
    StopScripts();
    {
      std::lock_guard<std::mutex> lock(m_lockSend);
      std::string().swap(m_sendQueue);
    }
    if (m_nConnectionCounted.exchange(0) > 0) svc::ConnectionClosed();
    // The object itself waits for the registry's next collection; its descriptors do not: a
    // burst of short logins would otherwise fill the descriptor table with ended sessions' files.
    if (CFTPClientLogger* log = m_pClientLog.load()) log->Close();
  });
  CServiceBaseManager::Ref registry = CServiceBaseManager::GetSingleton();
  // A connection that never logged in made no transfer, script or login record that could
  // still point at it: it goes as soon as nothing is outstanding, so that a flood of
  // connections that close at once costs no memory in proportion to its rate.
  if (!m_bLoggedIn.load()) registry->DeleteWhenDone(this);
  registry->UnregisterObject(this);
}

void CFTPProtocol::OnDisconnect(bool) {
  try {
    CSeTranslatorInstaller translator;
    int closeError = 0;
    if (m_bSocketOpen.load()) {
      // The close wait. A client that has only stopped sending still gets the replies to what
      // it sent: the reader answers its lines, and its end of input closes the session once
      // those replies are out.
      platform::io::NetworkEvents events;
      m_pSocketEngine->IoSocket().EnumNetworkEvents(events);
      closeError = events.errorClose;
      if (closeError == 0) return;
    }
    CLockResource lock(m_lockLogin);
    if (m_bDisconnected.exchange(true)) return;
    m_hDisconnectedEvent.Set();
    if (closeError != 0 && GetDisconnectReason().empty())
      SetDisconnectReason(platform::tls::SocketErrorText(closeError));
    CloseSocketQuietly();
    // Nothing of the session runs on without its control connection; what the transfer
    // brought is booked before the logout record adds up the session's totals.
    CutDataTransfer();
    FireScriptEvent(kClientEventDisconnect);
    if (m_bLoggedIn.load()) svc::RecordUserLogout(*this);
    if (m_nConnectionCounted.exchange(0) > 0) svc::ConnectionClosed();
    if (const uint32_t timer = __atomic_exchange_n(&m_nIdleTimer, 0u, __ATOMIC_ACQ_REL))
      if (CSessionTimerWheel::Ref wheel = CSessionTimerWheel::Current()) wheel->DeleteTimer(timer);
    std::wstring reason = GetDisconnectReason();
    if (reason.empty()) reason = L"None";
    try {
      CSeTranslatorInstaller inner;
      AnnounceEvent(3, reason);
      WriteClientLogLines(reason);
    } catch (const CSeException& e) {
      ReportSeException(e, L"CFTPProtocol::OnDisconnect", L"D79C3B50", kCatchEventLogOnly);
    }
    svc::RemoveSession(this);
    svc::QueueStats(1, m_nConnectionID, {reason + L"\r\n"});
    svc::QueueStats(8, m_nConnectionID, {});
    if (CServiceBaseManager::Ref registry = CServiceBaseManager::Current()) registry->MarkForCleanup(this);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPProtocol::OnDisconnect", L"D79C3B50", kCatchEventLogOnly);
  }
}

// ---- admission ----------------------------------------------------------------------------

void CFTPProtocol::OnAcceptComplete(uint32_t, uint32_t status) {
  try {
    CSeTranslatorInstaller translator;
    if (!m_pSocketEngine || !m_bSocketOpen.load() || status != 0) {
      CloseSocketQuietly();
      m_bDisconnected.store(true);
      QueueForCleanup();
      svc::RemoveSession(this);
      return;
    }
    if (CWaitableTimerEngineManager::Ref timers = CWaitableTimerEngineManager::GetSingleton())
      m_nLoginTimer = timers->CreateTimer(this, kLoginTimerId, kLoginTimeoutMs, 0, 0);
    ++m_nConnectionCounted;
    m_pSocketEngine->BindToCompletionPort();
    RegisterDisconnectEvent();
    svc::ConnectionOpened();
    COverlappedSocketEngine::GetAcceptExSockaddrs(m_pAcceptBuffer.get(), m_LocalAddress, m_RemoteAddress);
    {
      CTraceIdentity who;
      who.protocolId = static_cast<int32_t>(m_nConnectionID);
      who.localAddress = m_LocalAddress.IPAddr();
      who.localPort = m_LocalAddress.Port();
      who.remoteAddress = m_RemoteAddress.IPAddr();
      who.remotePort = m_RemoteAddress.Port();
      m_trace.SetIdentity(who);
    }

    if (svc::IsRestrictedIP(m_RemoteAddress)) {
      SetDisconnectReason(L"Domain or IP not allowed on this server");
      CloseControlSocket();
      return;
    }
    svc::CheckConnectionFlood(m_RemoteAddress);
    const bool permanent = svc::IsBannedAddress(m_RemoteAddress);
    const bool temporary = svc::IsTemporarilyBannedAddress(m_RemoteAddress);
    if (permanent || temporary) {
      SetDisconnectReason(temporary ? L"IP has been temporarily banned by server" : L"Permanently banned IP");
      CloseControlSocket();
      return;
    }
    if (!svc::AdmitBeforeLogin(this, m_RemoteAddress)) {
      SendStringAndClose(L"421 Too many connections from your address. Try again later.\r\n", 0,
                         L"Too many connections waiting for their login from this address");
      return;
    }
    if (svc::IsSiteClosed()) {
      const std::wstring message = svc::GetSiteClosedMessage();
      std::wstring reply;
      if (message.empty()) {
        reply = L"421 Service not available, closing control connection.\r\n";
      } else {
        reply = L"421-Service not available\r\n" + FormatReplyLines(L"421-", message) +
                L"421 closing control connection.\r\n";
      }
      SendStringAndClose(reply, 0, L"Service not available");
      return;
    }
    // Clients send ABOR as urgent data, its last byte out of band: kept in line, the command
    // arrives whole instead of waiting for a line end that never comes.
    int inLine = 1;
    if (setsockopt(m_pSocketEngine->GetHandle(), SOL_SOCKET, SO_OOBINLINE, &inLine, sizeof inLine) != 0)
      WriteCatchLine(L"CFTPProtocol::OnAcceptComplete", L"A61D3F09",
                     L"SO_OOBINLINE: " + platform::net::SystemMessage(platform::net::SetLastErrorFromErrno()));
    std::wstring banner = svc::GetServerBanner();
    if (banner.empty()) banner = L"Orvik FTP Server";
    SendString(platform::text::Format(L"220 %s. Service Ready\r\n", banner.c_str()));
    ReadCommand();
    AnnounceEvent(2, {});
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::OnAcceptComplete", L"F7715129");
    if (m_bSocketOpen.load()) {
      SetDisconnectReason(L"Unable to extract remote or local ip address data [REF: 548BDC4B092C]");
      CloseControlSocket();
    } else {
      m_bDisconnected.store(true);
      QueueForCleanup();
      svc::RemoveSession(this);
    }
  } catch (CBlockingSocketEngineException& e) {
    WriteCatchLine(L"CFTPProtocol::OnAcceptComplete", L"F7715129", e.GetErrorString());
    CloseControlSocket();
  }
}

std::wstring CFTPProtocol::FormatReplyLines(const std::wstring& prefix, const std::wstring& text) {
  std::wstring out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find_first_of(L"\r\n", start);
    if (end == std::wstring::npos) end = text.size();
    if (end > start && end - start < kMaxCommandLine) {
      out += prefix;
      out.append(text, start, end - start);
      out += L"\r\n";
    }
    start = end + 1;
  }
  return out;
}

void CFTPProtocol::OnLoginTimeout(int32_t) {
  const int32_t state = m_nState.load();
  if ((state != kStateConnected && state != kStateUserGiven) || !m_bSocketOpen.load()) return;
  SetDisconnectReason(L"Login timeout detected");
  CloseControlSocket();
}

void CFTPProtocol::OnIdleTimer(int32_t) {
  CheckIdle();
  // The timer fires when there is something to look at, not every second.
  if (const uint32_t timer = __atomic_load_n(&m_nIdleTimer, __ATOMIC_ACQUIRE))
    if (CSessionTimerWheel::Ref wheel = CSessionTimerWheel::Current()) wheel->ChangeTimer(timer, NextIdleCheckMs());
}

uint32_t CFTPProtocol::NextIdleCheckMs() {
  // A closing reply, a control handshake and a running transfer are looked at every second.
  const int32_t state = m_nState.load();
  if (IsClosing() || IsNegotiatingControl() ||
      (m_pDataTransfer.load() && (state == kStateDownload || state == kStateUpload)))
    return kIdleCheckMs;
  // The limit is passed once the rounded seconds since the last activity exceed it: from the
  // half second before the whole second limit + 1 after it.
  const double nowSeconds = COleDateTimeValue::Now().date * 86400.0;
  const double passAt =
      static_cast<double>(WholeSeconds(m_dtLastActivity.load()) + svc::IdleTimeout(m_pUser.get()) + 1) - 0.5;
  const double waitMs = (passAt - nowSeconds) * 1000.0 + 10.0;
  // Passed already (the session is on its way out): the next look in a second, as before.
  if (waitMs <= 10.0) return kIdleCheckMs;
  if (waitMs > 86400000.0) return 86400000;
  return static_cast<uint32_t>(waitMs);
}

void CFTPProtocol::BringIdleCheckForward() {
  if (const uint32_t timer = __atomic_load_n(&m_nIdleTimer, __ATOMIC_ACQUIRE))
    if (CSessionTimerWheel::Ref wheel = CSessionTimerWheel::Current()) wheel->BringForward(timer, kIdleCheckMs);
}

void CFTPProtocol::CheckIdle() {
  CheckControlHandshakeTime();
  if (IsClosing()) {
    // The last reply is still not sent a few ticks later: the client takes nothing, so it
    // would never be closed; drop it.
    if (m_nClosingTicks.fetch_add(1) >= 2) CloseControlSocket();
    return;
  }
  const int32_t state = m_nState.load();
  if (m_pDataTransfer.load() && (state == kStateDownload || state == kStateUpload)) return;
  const int64_t idle = WholeSeconds(COleDateTimeValue::Now().date) - WholeSeconds(m_dtLastActivity.load());
  const int32_t limit = svc::IdleTimeout(m_pUser.get());
  if (idle <= limit) return;
  if (!m_bSocketOpen.load()) {
    if (CServiceBaseManager::Ref registry = CServiceBaseManager::Current()) registry->MarkForCleanup(this);
    return;
  }
  SendStringAndClose(platform::text::Format(L"221 Idle time limit exceeded. You were inactive for %d seconds. "
                                            L"Inactivity time is %d seconds. Goodbye\r\n",
                                            static_cast<int>(idle), limit),
                     0, platform::text::Format(L"Timed out (%d seconds)", limit));
}

void CFTPProtocol::OnLoginWindowTimer(int32_t) {
  if (!m_pUser || IsClosing()) return;
  if (svc::LoginWindowAllows(m_pUser.get(), LocalTm())) return;
  const uint32_t timer = __atomic_exchange_n(&m_nLoginWindowTimer, 0u, __ATOMIC_ACQ_REL);
  if (timer)
    if (CSessionTimerWheel::Ref wheel = CSessionTimerWheel::Current()) wheel->DeleteTimer(timer);
  SendStringAndClose(L"221 Session terminated. Login window is no longer valid. Goodbye\r\n", 0,
                     L"Session terminated. Login window is no longer valid");
}

void CFTPProtocol::TrimMessageCaches() {
  m_trace.TrimIndexProtocolMsgs();
  m_trace.TrimCacheProtocolMsgs();
}

// ---- reading ------------------------------------------------------------------------------

void CFTPProtocol::ReadCommand() {
  if (!m_bSocketOpen.load() || IsClosing() || m_nState.load() == kStateQuitting) return;
  if (m_bReadPending.exchange(true)) return;
  char* buffer = static_cast<char*>(std::calloc(1, kReceiveBufferSize));
  if (!buffer) {
    m_bReadPending.store(false);
    return;
  }
  try {
    m_pSocketEngine->PostReceive(buffer, kReceiveBufferSize, 0, this);
  } catch (const CBlockingSocketEngineException&) {
    m_bReadPending.store(false);
  }
}

void CFTPProtocol::OnReadComplete(char* buffer, int32_t, uint32_t bytes, uint32_t status) {
  m_bReadPending.store(false);
  const wchar_t* const site = L"CFTPProtocol::OnReadComplete";
  try {
    CSeTranslatorInstaller translator;
    if (!m_bSocketOpen.load()) return;
    if ((status != 0 || bytes == 0) && IsNegotiatingControl()) {
      // The client is gone in the middle of its handshake.
      CLockResource lock(m_lockLine);
      if (IsNegotiatingControl())
        FailControlHandshake(status != 0
                                 ? L"ReceiveSecurityToken: " + platform::tls::SocketErrorText(static_cast<int>(status))
                                 : std::wstring(L"ReceiveSecurityToken: The connection was closed by the peer"));
      return;
    }
    if (status != 0) {
      CutDataTransfer();
      SetDisconnectReason(platform::text::Format(L"Unexpected error code %d. Aborting.", static_cast<int>(status)));
      // A failure is not answered with a positive code.
      SendStringAndClose(L"421 Unexpected error code. Goodbye\r\n");
      return;
    }
    if (bytes == 0) {
      if (++m_nEmptyReads < kMaxEmptyReads) ReadCommand();
      else
        // The replies to what the client sent before its end still go out.
        CloseAfterSend(GetDisconnectReason().empty() ? L"Connection closed by client" : L"");
      return;
    }
    m_nEmptyReads.store(0);
    {
      CLockResource lock(m_lockLine);
      m_bResetIdle = svc::DataCountsAsActivity(m_pUser.get());
      if (!TakeWireBytes(buffer, bytes)) return;
      if (m_bResetIdle) SetActivityNow();
    }
    if (!m_bSocketOpen.load() || IsClosing() || m_nState.load() == kStateQuitting) return;
    if (m_bListingPending.load()) return;  // the listing reads on once it has started
    bool defer = false;
    {
      std::lock_guard<std::mutex> lock(m_lockSend);
      if (m_bSending && m_sendQueue.size() > kMaxQueuedReplyBytes) defer = m_bReadDeferred = true;
    }
    if (!defer) ReadCommand();
  } catch (CBlockingSocketEngineException& e) {
    WriteCatchLine(site, L"05637DEE", e.GetErrorString());
  } catch (const CSeException& e) {
    ReportSeCatch(e, site, L"E2871B16");
    ReadCommand();
  } catch (const CException& e) {
    ReportCatch(site, L"E2871B16", e.GetErrorMessage());
    ReadCommand();
  } catch (const std::exception& e) {
    ReportCatch(site, L"E2871B16", WhatText(e));
    ReadCommand();
  }
}

void CFTPProtocol::SetActivityNow() { m_dtLastActivity.store(COleDateTimeValue::Now().date); }

std::wstring CFTPProtocol::DecodeLine(std::string_view bytes) const {
  namespace text = platform::text;
  // FromUtf8 keeps the bytes that are no part of valid UTF-8, so a name that is not valid UTF-8
  // reaches the file system as the same bytes and no two such names meet.
  if (m_bUTF8 || text::IsValidUtf8(bytes)) return text::FromUtf8(bytes);
  const size_t nul = bytes.find('\0');
  return text::FromAnsi(nul == std::string_view::npos ? bytes : bytes.substr(0, nul));
}

void CFTPProtocol::TakeReceivedBytes(const char* data, size_t length) {
  // Telnet commands (the interrupt and synch before an ABOR) are no part of a command line.
  m_telnet.Filter(data, length, m_receiveBuffer);
  size_t pos = 0;
  while (true) {
    if (!m_bSocketOpen.load() || IsClosing() || m_nState.load() == kStateQuitting || m_bNegotiationStarted) {
      // Nothing more is handled once the session ends; what the client sent after is dropped.
      // So is what it sent in clear text behind an AUTH that has since protected the
      // connection: only what arrives encrypted counts as its commands.
      std::string().swap(m_receiveBuffer);
      m_bDiscardingLine = false;
      m_telnet.Reset();
      return;
    }
    if (m_bListingPending.load()) break;  // the lines behind a listing wait for it
    const size_t eol = m_receiveBuffer.find("\r\n", pos);
    if (eol == std::string::npos) break;
    const size_t end = eol + 2;
    const std::string_view lineBytes(m_receiveBuffer.data() + pos, end - pos);
    pos = end;
    if (m_bDiscardingLine) {
      // The end of a line already refused.
      m_bDiscardingLine = false;
      continue;
    }
    m_strLine = DecodeLine(lineBytes);
    if (m_strLine.size() > kMaxCommandLine) {
      m_strLine.clear();
      SendString(L"553 Requested action not taken (line too long).\r\n");
      continue;
    }
    HandleCommandLine(m_strLine);
    m_strLine.clear();
  }
  m_receiveBuffer.erase(0, pos);
  if (m_bListingPending.load()) return;  // what waits may hold whole lines
  if (m_receiveBuffer.size() > kMaxUnterminatedBytes || HeldTextIsTooLong(m_receiveBuffer)) {
    if (!m_bDiscardingLine) SendString(L"553 Requested action not taken (line too long).\r\n");
    m_bDiscardingLine = true;
    // A CR at the end may be the first half of the line end.
    const bool keepCR = m_receiveBuffer.back() == '\r';
    m_receiveBuffer.clear();
    if (keepCR) m_receiveBuffer.push_back('\r');
  }
  if (m_receiveBuffer.empty() && m_receiveBuffer.capacity() > kReceiveBufferSize) std::string().swap(m_receiveBuffer);
}

void CFTPProtocol::HandleCommandLine(const std::wstring& line) {
  const wchar_t* const site = L"CFTPProtocol::OnReadComplete";
  try {
    CSeTranslatorInstaller translator;
    const std::wstring shown = MaskCommandLine(line);
    AnnounceLine(shown, true);
    WriteClientLogLines(shown);
    svc::QueueStats(1, m_nConnectionID, {shown});
  } catch (const CSeException& e) {
    ReportSeCatch(e, site, L"8692C767");
  }
  try {
    CSeTranslatorInstaller translator;
    CFTPScanner scanner(line);
    CFTPToken verb = scanner.GetToken(kScanVerb);
    if (verb.m_nType != kTokenVerb) SendString(kReplyNotImplemented);
    else DispatchCommand(scanner, verb);
  } catch (const CBlockingSocketEngineException&) {
  } catch (const CSeException& e) {
    ReportSeCatch(e, site, L"578B7CBA");
  } catch (const CException& e) {
    // Whatever a handler throws ends that command only; the session reads on.
    ReportCatch(site, L"578B7CBA", e.GetErrorMessage());
  } catch (const std::exception& e) {
    ReportCatch(site, L"578B7CBA", WhatText(e));
  }
}

// ---- dispatch -----------------------------------------------------------------------------

bool CFTPProtocol::IsControlSecured() const { return m_pSecurityContext && m_pSecurityContext->IsEstablished(); }

void CFTPProtocol::DispatchCommand(CFTPScanner& scanner, CFTPToken verb) {
  const int32_t state = m_nState.load();
  const int32_t index = verb.m_nVerb;
  const std::wstring refusal = AdmissionReply(state, index, m_vecEnabledCommands);
  if (!refusal.empty()) {
    SendString(refusal);
    return;
  }
  const int32_t next = NextFTPState(state, index);
  switch (RouteOf(state, index)) {
    case Route::kUser: {
      if (svc::SecurityMode() == 1 && !IsControlSecured()) {
        SendString(L"530 Server is operating in secure mode. Use SSL or TLS to authenticate.\r\n");
        return;
      }
      CFTPToken token;
      std::wstring name;
      if (!scanner.ExpectArgument(token, name)) {
        SendString(kReplySyntax);
        return;
      }
      m_strUserName = name;
      m_nState.store(next);
      SendString(L"331 User name okay, need password.\r\n");
      return;
    }
    case Route::kUserAgain:
    case Route::kNotLoggedIn: SendString(kReplyNotLoggedIn); return;
    case Route::kAuth:
      if (svc::SecurityMode() == 2) {
        SendString(L"431 Secure FTP session extensions not permitted on this server.\r\n");
        return;
      }
      if (OnAUTHCommand(scanner)) m_nState.store(next);
      return;
    case Route::kSecurity: {
      if (svc::SecurityMode() == 1 && !IsControlSecured()) {
        SendString(L"530 Server is operating in secure mode. Use SSL or TLS to authenticate.\r\n");
        return;
      }
      const bool ok = index == kVerbPBSZ ? OnPBSZCommand(scanner) : OnPROTCommand(scanner);
      if (ok) m_nState.store(next);
      return;
    }
    case Route::kPass: {
      int32_t target = next;
      OnPassCommand(scanner, target);
      return;
    }
    case Route::kQuit:
      if (state == kStateLoggedIn) {
        if (m_hControlEvent.IsSet()) {
          ControlCommand(kOperatorDisconnectWhenIdle, {});
          return;
        }
      }
      OnQuitCommand(scanner);
      return;
    case Route::kTransfer: {
      if (m_hControlEvent.IsSet()) {
        ControlCommand(kOperatorDisconnectWhenIdle, {});
        return;
      }
      int32_t target = next;
      int32_t current = state;
      switch (index) {
        case kVerbRETR: OnRETRCommand(scanner, &target, &current); break;
        case kVerbSTOR: OnSTORCommand(scanner, &target, &current); break;
        case kVerbAPPE: OnAPPECommand(scanner, &target, &current); break;
        case kVerbLIST: OnLISTCommand(scanner, &target, &current); break;
        case kVerbNLST: OnNLSTCommand(scanner, &target, &current); break;
        default: OnMLSDCommand(scanner, &target, &current); break;
      }
      return;
    }
    case Route::kStat:
      if (m_hControlEvent.IsSet()) {
        ControlCommand(kOperatorDisconnectWhenIdle, {});
        return;
      }
      OnSTATCommand(scanner);
      return;
    case Route::kLoggedIn:
      if (m_hControlEvent.IsSet()) {
        ControlCommand(kOperatorDisconnectWhenIdle, {});
        return;
      }
      if (DispatchLoggedInCommand(scanner, verb)) m_nState.store(next);
      return;
    case Route::kTransferNoop: OnTransferNOOPCommand(scanner); return;
    case Route::kAbort: OnABORCommand(scanner); return;
    case Route::kRenameTo: OnRNTOCommand(scanner); return;
    case Route::kNone: SendString(kReplyBadSequence); return;
  }
}

bool CFTPProtocol::DispatchLoggedInCommand(CFTPScanner& scanner, CFTPToken verb) {
  switch (verb.m_nVerb) {
    case kVerbAUTH:
      if (svc::SecurityMode() == 2) {
        SendString(L"431 Secure FTP session extensions not permitted on this server.\r\n");
        return false;
      }
      return OnAUTHCommand(scanner);
    case kVerbCWD: return OnCWDCommand(scanner);
    case kVerbCDUP:
    case kVerbXCUP: return OnCDUPCommand(scanner);
    case kVerbQUIT: return OnQuitCommand(scanner);
    case kVerbPORT: return OnPORTCommand(scanner);
    case kVerbTYPE: return OnTYPECommand(scanner);
    case kVerbREST: return OnRESTCommand(scanner);
    case kVerbRNFR: return OnRNFRCommand(scanner);
    case kVerbDELE: return OnDELECommand(scanner);
    case kVerbRMD:
    case kVerbXRMD: return OnRMDCommand(scanner);
    case kVerbMKD:
    case kVerbXMKD: return OnMKDCommand(scanner);
    case kVerbPWD:
    case kVerbXPWD: return OnPWDCommand(scanner);
    case kVerbSYST: return OnSYSTCommand(scanner);
    case kVerbHELP: return OnHELPCommand(scanner);
    case kVerbNOOP: return OnNOOPCommand(scanner);
    case kVerbABOR: return OnABORCommand(scanner);
    case kVerbPASV: return OnPASVCommand(scanner);
    case kVerbSIZE: return OnSIZECommand(scanner);
    case kVerbMDTM: return OnMDTMCommand(scanner);
    case kVerbFEAT: return OnFEATCommand(scanner);
    case kVerbOPTS: return OnOPTSCommand(scanner);
    case kVerbSITE: return OnSITECommand(scanner);
    case kVerbPBSZ: return OnPBSZCommand(scanner);
    case kVerbPROT: return OnPROTCommand(scanner);
    case kVerbCLNT: return OnCLNTCommand(scanner);
    case kVerbSSCN: return OnSSCNCommand(scanner);
    case kVerbXCRC: return OnXCRCCommand(scanner);
    case kVerbEPRT: return OnEPRTCommand(scanner);
    case kVerbEPSV: return OnEPSVCommand(scanner);
    case kVerbMLST: return OnMLSTCommand(scanner);
    case kVerbMODE: return OnMODECommand(scanner);
    case kVerbCCC: return OnCCCCommand(scanner);
    case kVerbXMD5: return OnXMD5Command(scanner);
    case kVerbXSHA1: return OnXSHA1Command(scanner);
    default: SendString(kReplyBadSequence); return false;
  }
}

bool CFTPProtocol::OnQuitCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  SetDisconnectReason(L"User Quit");
  FireScriptEvent(kClientEventQuit,
                  {platform::com::Variant::Date(platform::com::NowLocal()), platform::com::Variant(L"User Quit")});
  m_nState.store(kStateQuitting);
  SendStringAndClose(L"221 Goodbye.\r\n");
  return true;
}

// ---- replies ------------------------------------------------------------------------------

bool CFTPProtocol::IsClosing() {
  std::lock_guard<std::mutex> lock(m_lockSend);
  return m_bCloseAfterSend;
}

std::string CFTPProtocol::EncodeReply(const std::wstring& text, uint32_t request) {
  std::string bytes = m_bUTF8 ? platform::text::ToUtf8(text) : platform::text::ToAnsi(text);
  const size_t nul = bytes.find('\0');
  if (nul != std::string::npos) bytes.resize(nul);
  if (bytes.size() < 3 || (request & 3) == 0) return bytes;
  int code = 0;
  for (int i = 0; i < 3 && bytes[i] >= '0' && bytes[i] <= '9'; ++i) code = code * 10 + (bytes[i] - '0');
  const std::wstring prefix = std::to_wstring(code) + L"-";
  auto statusLines = [&](const std::wstring& status) {
    std::string out;
    size_t start = 0;
    while (start < status.size()) {
      size_t end = status.find_first_of(L"\r\n", start);
      if (end == std::wstring::npos) end = status.size();
      if (end > start) {
        std::string line = platform::text::ToAnsi(prefix + status.substr(start, end - start) + L"\r\n");
        if (line.size() < kMaxCommandLine) out += line;
      }
      start = end + 1;
    }
    return out;
  };
  try {
    CSeTranslatorInstaller translator;
    if (request & 1) bytes.insert(0, statusLines(GetRatioStatus()));
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::SendString", L"3A14BA5B");
  }
  try {
    CSeTranslatorInstaller translator;
    if (request & 2) bytes.insert(0, statusLines(GetQuotaStatus()));
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::SendString", L"926D60C3");
  }
  return bytes;
}

void CFTPProtocol::SendString(std::wstring text, uint32_t request) { QueueReply(text, request, false, {}); }

void CFTPProtocol::SendStringAndClose(std::wstring text, uint32_t request, const std::wstring& reason) {
  QueueReply(text, request, true, reason);
  BringIdleCheckForward();  // a last reply the client never takes is dropped by the idle check
}

void CFTPProtocol::CloseAfterSend(const std::wstring& reason) {
  if (!reason.empty()) SetDisconnectReason(reason);
  bool closeNow = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSend);
    m_bCloseAfterSend = true;
    closeNow = !m_bSending && !PostCloseNotifyLocked();
  }
  if (closeNow) CloseControlSocket();
  else BringIdleCheckForward();
}

void CFTPProtocol::QueueReply(const std::wstring& text, uint32_t request, bool thenClose, const std::wstring& reason) {
  try {
    CSeTranslatorInstaller translator;
    if (!m_bSocketOpen.load()) return;
    std::string bytes = EncodeReply(FoldScriptReplyText(text), request);
    {
      std::lock_guard<std::mutex> lock(m_lockSend);
      // Once the session has said its last word nothing more goes out.
      if (m_bCloseAfterSend) return;
    }
    // The reply is shown, logged and fed before it leaves: once the client has it, its next
    // command (and the end of the session) may be handled on another thread at once, and must
    // not be recorded ahead of it.
    try {
      CSeTranslatorInstaller inner;
      const std::wstring shown = m_bUTF8 ? platform::text::FromUtf8(bytes) : platform::text::FromAnsi(bytes);
      AnnounceLine(shown, false);
      WriteClientLogLines(shown);
      svc::QueueStats(1, m_nConnectionID, {shown});
    } catch (const CSeException& e) {
      ReportSeCatch(e, L"CFTPProtocol::SendString", L"50E01381");
    }
    bool failed = false;
    {
      std::lock_guard<std::mutex> lock(m_lockSend);
      if (m_bCloseAfterSend) return;
      if (!reason.empty()) {
        std::lock_guard<std::mutex> reasonLock(m_lockReason);
        m_strDisconnectReason = reason;
      }
      if (thenClose) m_bCloseAfterSend = true;
      std::string wire;
      switch (m_controlTls) {
        case ControlTls::kClear: wire = bytes; break;
        case ControlTls::kNegotiating:
          m_heldReplies += bytes;  // leaves encrypted once the handshake has succeeded
          break;
        case ControlTls::kProtected:
          wire = bytes;
          // A context that can no longer encrypt ends the connection: it never goes on in clear.
          if (!ProtectReplyLocked(wire)) failed = true;
          break;
        case ControlTls::kEnded: break;
      }
      if (failed || m_controlTls == ControlTls::kNegotiating) {
      } else if (m_bSending) {
        m_sendQueue += wire;
      } else if (!wire.empty()) {
        failed = !PostSendLocked(wire);
      } else if (m_bCloseAfterSend) {
        failed = !PostCloseNotifyLocked();  // nothing else to wait for
      }
    }
    if (failed) CloseControlSocket();
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::SendString", L"F894C9D0");
  }
}

bool CFTPProtocol::PostSendLocked(const std::string& bytes) {
  char* buffer = static_cast<char*>(std::malloc(bytes.size()));
  if (!buffer) return false;
  std::memcpy(buffer, bytes.data(), bytes.size());
  m_bSending = true;
  try {
    m_pSocketEngine->PostSend(buffer, static_cast<uint32_t>(bytes.size()), 0, this);
    return true;
  } catch (const CBlockingSocketEngineException&) {
    m_bSending = false;
    return false;
  }
}

void CFTPProtocol::OnWriteComplete(char*, int32_t, uint32_t bytes, uint32_t status) {
  bool close = false, resumeRead = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSend);
    m_bSending = false;
    if (status != 0 || bytes == 0) {
      close = true;
    } else if (!m_sendQueue.empty()) {
      std::string next;
      next.swap(m_sendQueue);
      close = !PostSendLocked(next);
    } else if (m_bCloseAfterSend) {
      close = !PostCloseNotifyLocked();
    }
    if (!close && m_sendQueue.size() <= kMaxQueuedReplyBytes && m_bReadDeferred) {
      m_bReadDeferred = false;
      resumeRead = true;
    }
  }
  if (close) CloseControlSocket();
  else if (resumeRead) ReadCommand();
}

// ---- TLS of the control connection --------------------------------------------------------

namespace {

// The bytes of the layer's blocks in their order, the blocks freed.
std::string TakeChunkBytes(CSecurityChunkMap& chunks) {
  std::string bytes;
  for (const auto& chunk : chunks) bytes.append(chunk.second.pBuffer, chunk.second.nLength);
  FreeSecurityChunks(chunks);
  return bytes;
}

}  // namespace

bool CFTPProtocol::TakeWireBytes(const char* data, size_t length) {
  // Only the command thread and the handshake make or drop the context; a context that exists
  // but is no longer established has ended (or failed), and nothing more is read in clear text
  // after it.
  if (!m_pSecurityContext) {
    TakeReceivedBytes(data, length);
    // An AUTH among these lines has started the handshake: the next receive brings its bytes.
    m_bNegotiationStarted = false;
    return true;
  }
  if (IsNegotiatingControl()) return ContinueControlHandshake(data, length);
  int status = kDecryptIncomplete;
  std::string plain;
  std::wstring failure;
  {
    std::lock_guard<std::mutex> tls(m_lockTls);
    if (!m_pSecurityContext->IsEstablished()) return false;  // ended by this side
    try {
      CByteBuffer out = m_pSecurityContext->DecryptMessage(data, static_cast<int32_t>(length), status);
      if (out.getLength() > 0) plain.assign(static_cast<const char*>(out), static_cast<size_t>(out.getLength()));
    } catch (const CSecurityContextException& e) {
      failure = e.GetErrorMessage();
      if (failure.empty()) failure = L"Unknown error";
    }
  }
  SendPendingTlsOutput();
  if (!failure.empty()) {
    // The record stream cannot be resumed, and the connection never goes on in clear text.
    SetDisconnectReason(platform::text::Format(L"SSL decryption failed: %s", failure.c_str()));
    CloseControlSocket();
    return false;
  }
  if (!plain.empty()) TakeReceivedBytes(plain.data(), plain.size());
  if (status == kDecryptClosed) {
    // The client ended its TLS session: the replies to what it sent before go out, then this
    // side's close notification, then the connection closes.
    CloseAfterSend(L"Secure session ended by client");
    return false;
  }
  if (status == kDecryptRenegotiate) {
    SetDisconnectReason(L"SSL renegotiation refused");
    CloseControlSocket();
    return false;
  }
  return true;
}

bool CFTPProtocol::ProtectReplyLocked(std::string& bytes) {
  if (bytes.empty()) return true;
  std::wstring failure;
  std::string wire;
  int usable = 0;
  {
    std::lock_guard<std::mutex> tls(m_lockTls);
    CSecurityChunkMap chunks;
    try {
      m_pSecurityContext->EncryptMessage(bytes.data(), static_cast<uint32_t>(bytes.size()), chunks, usable);
    } catch (const CSecurityContextException& e) {
      failure = e.GetErrorMessage();
      if (failure.empty()) failure = L"Unknown error";
    }
    wire = TakeChunkBytes(chunks);
  }
  if (!failure.empty()) {
    m_controlTls = ControlTls::kEnded;
    bytes.clear();
    ReportCatch(L"CFTPProtocol::SendString", L"2B024FBC", failure);
    std::lock_guard<std::mutex> reasonLock(m_lockReason);
    m_strDisconnectReason = L"SSL encryption failed: " + failure;
    return false;
  }
  bytes.swap(wire);
  if (usable == 0) {
    // The session can carry no more data (it has expired, or the client has ended it): what was
    // encrypted still goes, then the close notification, then the connection closes.
    m_bCloseAfterSend = true;
    std::lock_guard<std::mutex> reasonLock(m_lockReason);
    m_strDisconnectReason = L"Secure session expired";
  }
  return true;
}

void CFTPProtocol::SendPendingTlsOutput() {
  bool failed = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSend);
    if (m_controlTls != ControlTls::kProtected) return;
    std::string wire;
    {
      std::lock_guard<std::mutex> tls(m_lockTls);
      CSecurityChunkMap chunks;
      m_pSecurityContext->TakePendingOutput(chunks);
      wire = TakeChunkBytes(chunks);
    }
    if (wire.empty()) return;
    if (m_bSending) m_sendQueue += wire;
    else failed = !PostSendLocked(wire);
  }
  if (failed) CloseControlSocket();
}

void CFTPProtocol::BeginControlNegotiation() {
  std::lock_guard<std::mutex> lock(m_lockSend);
  m_controlTls = ControlTls::kNegotiating;
}

void CFTPProtocol::EndControlNegotiation(bool established) {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSend);
    std::string held;
    held.swap(m_heldReplies);
    m_controlTls = established ? ControlTls::kProtected : ControlTls::kEnded;
    if (established) {
      if (!ProtectReplyLocked(held)) close = true;
      else if (m_bSending) m_sendQueue += held;
      else if (!held.empty()) close = !PostSendLocked(held);
      else if (m_bCloseAfterSend) close = true;
    }
  }
  if (close) CloseControlSocket();
}

bool CFTPProtocol::PostCloseNotifyLocked() {
  if (m_controlTls != ControlTls::kProtected) return false;
  m_controlTls = ControlTls::kEnded;
  std::string wire;
  {
    std::lock_guard<std::mutex> tls(m_lockTls);
    CSecurityChunkMap chunks;
    m_pSecurityContext->CloseNotify(chunks);
    wire = TakeChunkBytes(chunks);
  }
  return !wire.empty() && PostSendLocked(wire);
}

// ---- logs ---------------------------------------------------------------------------------

void CFTPProtocol::WriteClientLog(const std::wstring& text) {
  CFTPClientLogger* log = m_pClientLog.load();
  if (!log || text.empty()) return;
  log->WriteLog(text);
}

void CFTPProtocol::WriteClientLogLines(const std::wstring& text) {
  CFTPClientLogger* log = m_pClientLog.load();
  if (!log || text.empty()) return;
  log->WriteLog(CFTPClientLogger::FormatLines(text, m_strLogDatePrefix, LocalTm()));
}

void CFTPProtocol::ReportSeCatch(const CSeException& e, const wchar_t* site, const wchar_t* tag) {
  ReportSeException(e, site, tag, kCatchTestsStopEvent);
  if (CFTPClientLogger* log = m_pClientLog.load()) {
    log->WriteLog(FormatCatchLine(site, tag, {}, e.GetErrorText(), e.GetStackTrace()));
    log->WriteLog(platform::text::Format(L"STATE: %d\r\n", static_cast<int>(m_nState.load())));
  }
}

void CFTPProtocol::ReportCatch(const wchar_t* site, const wchar_t* tag, const std::wstring& message) {
  WriteCatchLine(site, tag, message);
  if (CFTPClientLogger* log = m_pClientLog.load()) {
    log->WriteLog(FormatCatchLine(site, tag, {}, message));
    log->WriteLog(platform::text::Format(L"STATE: %d\r\n", static_cast<int>(m_nState.load())));
  }
}

}  // namespace halyard
