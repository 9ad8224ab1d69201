/*
 * Carries out the socket operations on plain descriptors and builds the error texts of the
 * exception classes. Sends and receives first wait in poll for their time-out and then make the
 * system call, so a result is either a count or a Failure naming the step that went wrong. Accept
 * waits in short slices and rereads the caller's handle, which Close and Cleanup reset atomically;
 * that is how a close on one thread ends an accept on another. The exception base keeps only the
 * code and turns it into text when asked.
 */
#include "keelson/runtime/net/socket_core.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwchar>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/threading/blocking_region.h"

namespace net = platform::net;

namespace {

// Text of nothing but blanks gives an empty string. For " a b\r\n" the first kept index is 1 and
// the last 3, so three characters, "a b", remain.
std::wstring Trim(const std::wstring& s) {
  const wchar_t* ws = L" \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::wstring::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

// The description of a code: the socket classes' own text, else the system's, trimmed.
std::wstring Describe(int code) {
  const wchar_t* own = net::WsaDescription(code);
  if (own && *own) return own;
  return Trim(net::SystemMessage(code));
}

// Must run straight after the failing call, since another library call in between could overwrite
// errno.
socket_core::Failure FromErrno(const wchar_t* operation) {
  net::SetLastErrorFromErrno();
  return socket_core::Named(operation);
}

// Waits for `events` on s up to the time-out in seconds: >0 ready, 0 timed out, -1 failed (the
// thread's last error set).
int WaitFor(SOCKET s, short events, int timeoutSeconds) {
  // poll skips a negative descriptor and would only time out: a missing socket fails the wait.
  if (s < 0) {
    net::SetLastWsaError(net::kWsaEnotsock);
    return -1;
  }
  pollfd p{s, events, 0};
  // Seconds beyond what poll takes in milliseconds wait as long as poll can.
  const int64_t wanted = timeoutSeconds < 0 ? 0 : int64_t(timeoutSeconds) * 1000;
  // The product is formed in 64 bits before it is clipped: 3,000,000 seconds make 3,000,000,000
  // ms, more than an int holds, and become 2,147,483,647 ms, nearly 25 days. A negative time-out
  // has become 0, one look without waiting.
  const int ms = static_cast<int>(std::min<int64_t>(wanted, INT32_MAX));
  for (;;) {
    int r = ::poll(&p, 1, ms);
    // A signal does not end the wait; it begins again with the full time-out. A hang-up or error
    // on the socket also counts as ready, and the caller's own system call then reports it.
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) net::SetLastErrorFromErrno();
    return r;
  }
}

}  // namespace

// ------------------------------------------------------------ CSocketExceptionBase

CSocketExceptionBase::CSocketExceptionBase(const std::wstring& operation)
    : m_bSystemText(true), m_nKind(0), m_nError(net::GetLastWsaError()), m_strError(operation) {}

CSocketExceptionBase::CSocketExceptionBase(const std::wstring& text, int errorCode, bool systemText)
    : m_bSystemText(systemText), m_nKind(1), m_nError(errorCode), m_strError(text) {}

bool CSocketExceptionBase::GetErrorMessage(wchar_t* buffer, unsigned maxChars, unsigned* helpContext) const {
  if (helpContext) *helpContext = 0;
  std::wstring message = m_nError == 0 ? m_strError + L" error" : Describe(m_nError);
  if (message.size() > 1023) message.resize(1023);  // the working buffer holds 1024 characters
  if (buffer && maxChars > 0) {
    // One place is kept for the terminator: with maxChars 6, "Close error" is cut to the five
    // characters "Close".
    size_t n = std::min<size_t>(message.size(), maxChars - 1);
    std::wmemcpy(buffer, message.data(), n);
    buffer[n] = L'\0';
  }
  return true;
}

std::wstring CSocketExceptionBase::MessageText() const {
  wchar_t buf[1024];
  GetErrorMessage(buf, 1024);
  return buf;
}

std::wstring CSocketExceptionBase::GetErrorString() {
  if (m_nKind == 0) {
    wchar_t buf[1024];
    GetErrorMessage(buf, 1024);
    m_strError = buf;
  }
  if (m_nKind == 0 || m_nKind == 1) {
    // Code 0 gets no special text here, unlike in GetErrorMessage: an operation name without a
    // code reads "Close error" there, but takes the system's text for 0 here.
    if (m_bSystemText) m_strError = Trim(net::SystemMessage(m_nError));
    else m_strError += platform::text::Format(L" ErrorCode[%d]", m_nError);
  }
  return m_strError;
}

// ------------------------------------------------------------ blocking operations

namespace socket_core {

int CloseDescriptor(SOCKET s) {
  int listening = 0;
  socklen_t len = sizeof listening;
  // A failed query, as on a bad descriptor, is passed over, so that close fails in its turn and
  // leaves the errno the caller reports.
  if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) ::shutdown(s, SHUT_RDWR);
  return ::close(s);
}

// The quiet counterpart of Close: a missing handle is no error, and the result of closing is
// dropped.
void Cleanup(SOCKET& handle) {
  if (handle == INVALID_SOCKET) return;
  CloseDescriptor(handle);
  // Stored atomically because an Accept on another thread may be loading this same variable to
  // learn whether its listener is still there.
  std::atomic_ref<SOCKET>(handle).store(INVALID_SOCKET);
}

Failure Create(SOCKET& handle, int family, int type, int protocol) {
  // The close-on-exec flag keeps programs started by this process from inheriting the descriptor.
  // The handle is written only on success.
  SOCKET s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) return FromErrno(L"Create");
  handle = s;
  return {};
}

// Does not skip a missing handle: closing -1 fails, so a second Close is reported to the caller.
// After a failure the handle keeps its value.
Failure Close(SOCKET& handle) {
  if (CloseDescriptor(handle) != 0) return FromErrno(L"Close");
  std::atomic_ref<SOCKET>(handle).store(INVALID_SOCKET);
  return {};
}

Failure ShutDown(SOCKET handle) {
  // Ends only the sending side: the peer reads 0 bytes once it has taken all data, while this side
  // can still receive.
  if (::shutdown(handle, SHUT_WR) != 0) return FromErrno(L"ShutDown");
  return {};
}

Failure Bind(SOCKET handle, const sockaddr* address, int length) {
  if (length == 0) length = 16;
  if (::bind(handle, address, static_cast<socklen_t>(length)) != 0) return FromErrno(L"Bind");
  return {};
}

Failure Listen(SOCKET handle, int backlog) {
  if (::listen(handle, backlog) != 0) return FromErrno(L"Listen");
  return {};
}

Failure Connect(SOCKET handle, const sockaddr* address) {
  if (::connect(handle, address, 16) != 0) return FromErrno(L"Connect");
  return {};
}

Failure Accept(SOCKET& listenerHandle, SOCKET& target, sockaddr* peer, bool& accepted) {
  accepted = false;
  // The descriptor is read once and used from this copy; the caller's variable is looked at again
  // only to see whether it has changed.
  const SOCKET listener = std::atomic_ref<SOCKET>(listenerHandle).load();
  // A socket that is gone already, or does not listen, fails at once: only a close that ends a
  // wait under way interrupts it.
  if (listener == INVALID_SOCKET) {
    net::SetLastWsaError(net::kWsaEnotsock);
    return Named(L"Accept");
  }
  int listening = 0;
  socklen_t optLen = sizeof listening;
  if (getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &optLen) != 0) return FromErrno(L"Accept");
  if (!listening) {
    net::SetLastWsaError(net::kWsaEinval);
    return Named(L"Accept");
  }
  for (;;) {
    // Waiting in poll rather than in accept lets a close of the listener by another thread
    // (which shuts it down first) end the wait.
    pollfd p{listener, POLLIN, 0};
    // Slices of 200 ms bound how long a close can go unnoticed when poll itself reports nothing.
    int r = ::poll(&p, 1, 200);
    // A close by another thread that the wait did not see ends it at the next slice.
    if (r == 0) {
      if (std::atomic_ref<SOCKET>(listenerHandle).load() != listener) {
        // An interrupted wait leaves accepted false and answers no failure, so nothing is thrown;
        // only the last error tells why it ended.
        net::SetLastWsaError(net::kWsaEintr);
        return {};
      }
      continue;
    }
    if (r < 0) {
      if (errno == EINTR) return {};
      return FromErrno(L"Accept");
    }
    // Looked at before accepting: the shutdown that precedes the close of a listener shows up here
    // as a hang-up.
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      net::SetLastWsaError(net::kWsaEintr);
      return {};
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (s >= 0) {
      target = s;
      if (peer) std::memcpy(peer, &from, 16);
      accepted = true;
      return {};
    }
    // The connection that woke poll can be gone before it is taken, for example when the client
    // aborts. That concerns one client, not the listener, so the wait goes on.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EINTR || errno == EINVAL || errno == EBADF) {  // interrupted or closed meanwhile
      net::SetLastWsaError(net::kWsaEintr);
      return {};
    }
    return FromErrno(L"Accept");
  }
}

Failure Send(SOCKET handle, const char* buffer, int length, int timeoutSeconds, int& sent) {
  // Only a time-out ends the call here. A failed wait goes on to send, which fails on the same
  // descriptor and is reported as "Send". In Receive a failed wait is reported under the
  // time-out's name.
  if (WaitFor(handle, POLLOUT, timeoutSeconds) == 0) return Named(L"Send timeout");
  // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE, which
  // by default ends the process; with it the call just fails.
  ssize_t n = ::send(handle, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) return FromErrno(L"Send");
  sent = static_cast<int>(n);
  return {};
}

Failure Receive(SOCKET handle, char* buffer, int capacity, int timeoutSeconds, int& received) {
  if (WaitFor(handle, POLLIN, timeoutSeconds) <= 0) return Named(L"Receive timeout");
  ssize_t n;
  do {
    n = ::recv(handle, buffer, static_cast<size_t>(capacity), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return FromErrno(L"Receive");
  // 0 is a success: the peer has ended its side of the stream.
  received = static_cast<int>(n);
  return {};
}

Failure SendDatagram(SOCKET handle, const char* buffer, int length, const sockaddr* to, int timeoutSeconds, int& sent) {
  if (WaitFor(handle, POLLOUT, timeoutSeconds) == 0) return Named(L"Send timeout");
  ssize_t n = ::sendto(handle, buffer, static_cast<size_t>(length), MSG_NOSIGNAL, to, 16);
  if (n < 0) return FromErrno(L"SendDatagram");
  sent = static_cast<int>(n);
  return {};
}

Failure ReceiveDatagram(SOCKET handle, char* buffer, int capacity, sockaddr* from, int timeoutSeconds, int& received) {
  if (WaitFor(handle, POLLIN, timeoutSeconds) == 0) return Named(L"Receive timeout");
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(handle, buffer, static_cast<size_t>(capacity), 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (n < 0) return FromErrno(L"ReceiveDatagram");
  // The sender is received into a local structure, so `from` may be null and stays untouched on
  // failure.
  if (from) std::memcpy(from, &src, 16);
  received = static_cast<int>(n);
  return {};
}

Failure GetSockName(SOCKET handle, sockaddr* address) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(handle, reinterpret_cast<sockaddr*>(&a), &len) != 0) return FromErrno(L"GetSockName");
  std::memcpy(address, &a, 16);
  return {};
}

Failure GetHostByName(const char* name, uint16_t portHost, CSocketAddress& out) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int r;
  {
    platform::threading::BlockingRegion lookup;
    r = ::getaddrinfo(name, nullptr, &hints, &res);
  }
  if (r != 0 || !res) {
    net::SetLastWsaError(r != 0 ? net::WsaFromAddrInfo(r) : net::kWsaHostNotFound);
    if (res) freeaddrinfo(res);
    return Named(L"GetHostByName");
  }
  // Takes the first address of the list, and copies it before the list is freed.
  CSocketAddress a(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  freeaddrinfo(res);
  a.sin_family = AF_INET;
  a.sin_port = htons(portHost);
  std::memset(a.sin_zero, 0, sizeof a.sin_zero);
  out = a;
  return {};
}

Failure StartConnect(SOCKET handle, const sockaddr* address) {
  if (handle == INVALID_SOCKET) return Explicit(L"WSAConnect [INVALID_SOCKET]", 0, false);
  if (::connect(handle, address, 16) == 0) return {};
  // The code is captured at once and travels inside the Failure, so the exception does not depend
  // on the last error still being the same when it is built. On a non-blocking socket "in
  // progress" is the normal answer.
  int code = net::SetLastErrorFromErrno();
  if (code == net::kWsaEwouldblock || code == net::kWsaEinprogress) return {};
  return Explicit(L"Connect Failed", code, true);
}

}  // namespace socket_core
