#include "halyard/engine/blocking_socket_engine.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include "platform/net/winsock_error.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace net = platform::net;

std::wstring Trim(const std::wstring& s) {
  const wchar_t* ws = L" \t\r\n";
  size_t b = s.find_first_not_of(ws);
  if (b == std::wstring::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::wstring Describe(int code) {
  const wchar_t* own = net::WsaDescription(code);
  if (own && *own) return own;
  return Trim(net::SystemMessage(code));
}

[[noreturn]] void ThrowFromErrno(const wchar_t* operation) {
  net::SetLastErrorFromErrno();
  throw CBlockingSocketEngineException(operation);
}

// >0 ready, 0 timed out, -1 failed (the thread's last error set).
int WaitFor(SOCKET s, short events, int timeoutSeconds) {
  pollfd p{s, events, 0};
  // Seconds beyond what poll takes in milliseconds wait as long as poll can.
  const int64_t wanted = timeoutSeconds < 0 ? 0 : static_cast<int64_t>(timeoutSeconds) * 1000;
  const int ms = static_cast<int>(std::min<int64_t>(wanted, INT32_MAX));
  for (;;) {
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) net::SetLastErrorFromErrno();
    return r;
  }
}

int CloseDescriptor(SOCKET s) {
  // A listener blocked in Accept on another thread is woken by the shutdown.
  int listening = 0;
  socklen_t len = sizeof listening;
  if (getsockopt(s, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) ::shutdown(s, SHUT_RDWR);
  return ::close(s);
}

}  // namespace

CBlockingSocketEngineException::CBlockingSocketEngineException(const std::wstring& operation)
    : m_bSystemText(true), m_nKind(0), m_nError(net::GetLastWsaError()), m_strError(operation) {}

CBlockingSocketEngineException::CBlockingSocketEngineException(const std::wstring& text, int errorCode,
                                                               bool systemText)
    : m_bSystemText(systemText), m_nKind(1), m_nError(errorCode), m_strError(text) {}

bool CBlockingSocketEngineException::GetErrorMessage(wchar_t* buffer, unsigned maxChars,
                                                     unsigned* helpContext) const {
  if (helpContext) *helpContext = 0;
  std::wstring message = m_nError == 0 ? m_strError + L" error" : Describe(m_nError);
  if (message.size() > 1023) message.resize(1023);
  if (buffer && maxChars > 0) {
    size_t n = std::min<size_t>(message.size(), maxChars - 1);
    std::wmemcpy(buffer, message.data(), n);
    buffer[n] = L'\0';
  }
  return true;
}

std::wstring CBlockingSocketEngineException::MessageText() const {
  wchar_t buf[1024];
  GetErrorMessage(buf, 1024);
  return buf;
}

std::wstring CBlockingSocketEngineException::GetErrorString() {
  if (m_nKind == 0) {
    wchar_t buf[1024];
    GetErrorMessage(buf, 1024);
    m_strError = buf;
  }
  if (m_bSystemText) m_strError = Trim(net::SystemMessage(m_nError));
  else m_strError += platform::text::Format(L" ErrorCode[%d]", m_nError);
  return m_strError;
}

CBlockingSocketEngine::~CBlockingSocketEngine() {
  if (m_hSocket != kInvalidSocket) CloseDescriptor(m_hSocket);
}

void CBlockingSocketEngine::Cleanup() {
  if (m_hSocket == kInvalidSocket) return;
  CloseDescriptor(m_hSocket);
  m_hSocket = kInvalidSocket;
}

SOCKET CBlockingSocketEngine::Create(int family, int type, int protocol) {
  SOCKET s = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (s < 0) ThrowFromErrno(L"Create");
  m_hSocket = s;
  return s;
}

int CBlockingSocketEngine::Close() {
  if (CloseDescriptor(m_hSocket) != 0) ThrowFromErrno(L"Close");
  m_hSocket = kInvalidSocket;
  return 0;
}

int CBlockingSocketEngine::ShutDown() {
  if (::shutdown(m_hSocket, SHUT_WR) != 0) ThrowFromErrno(L"ShutDown");
  return 0;
}

void CBlockingSocketEngine::Bind(const sockaddr* address, int length) {
  if (::bind(m_hSocket, address, static_cast<socklen_t>(length == 0 ? 16 : length)) != 0) ThrowFromErrno(L"Bind");
}

void CBlockingSocketEngine::Listen(int backlog) {
  if (::listen(m_hSocket, backlog) != 0) ThrowFromErrno(L"Listen");
}

void CBlockingSocketEngine::Connect(const sockaddr* address) {
  if (::connect(m_hSocket, address, 16) != 0) ThrowFromErrno(L"Connect");
}

bool CBlockingSocketEngine::Accept(CBlockingSocketEngine& target, sockaddr* peer) {
  const SOCKET listener = m_hSocket;
  for (;;) {
    pollfd p{listener, POLLIN, 0};
    int r = ::poll(&p, 1, -1);
    if (r < 0) {
      if (errno == EINTR) return false;
      ThrowFromErrno(L"Accept");
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
      net::SetLastWsaError(net::kWsaEintr);
      return false;
    }
    sockaddr_in from{};
    socklen_t len = sizeof from;
    SOCKET s = ::accept4(listener, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (s >= 0) {
      target.m_hSocket = s;
      if (peer) std::memcpy(peer, &from, 16);
      return true;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) continue;
    if (errno == EINTR || errno == EINVAL || errno == EBADF) {
      net::SetLastWsaError(net::kWsaEintr);
      return false;
    }
    ThrowFromErrno(L"Accept");
  }
}

int CBlockingSocketEngine::Send(const char* buffer, int length, int timeoutSeconds) {
  if (WaitFor(m_hSocket, POLLOUT, timeoutSeconds) == 0) throw CBlockingSocketEngineException(L"Send timeout");
  ssize_t n = ::send(m_hSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) ThrowFromErrno(L"Send");
  return static_cast<int>(n);
}

int CBlockingSocketEngine::Receive(char* buffer, int capacity, int timeoutSeconds) {
  if (WaitFor(m_hSocket, POLLIN, timeoutSeconds) <= 0) throw CBlockingSocketEngineException(L"Receive timeout");
  ssize_t n;
  do {
    n = ::recv(m_hSocket, buffer, static_cast<size_t>(capacity), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) ThrowFromErrno(L"Receive");
  return static_cast<int>(n);
}

int CBlockingSocketEngine::SendDatagram(const char* buffer, int length, const sockaddr* to, int timeoutSeconds) {
  if (WaitFor(m_hSocket, POLLOUT, timeoutSeconds) == 0) throw CBlockingSocketEngineException(L"Send timeout");
  ssize_t n = ::sendto(m_hSocket, buffer, static_cast<size_t>(length), MSG_NOSIGNAL, to, 16);
  if (n < 0) ThrowFromErrno(L"SendDatagram");
  return static_cast<int>(n);
}

int CBlockingSocketEngine::ReceiveDatagram(char* buffer, int capacity, sockaddr* from, int timeoutSeconds) {
  if (WaitFor(m_hSocket, POLLIN, timeoutSeconds) == 0) throw CBlockingSocketEngineException(L"Receive timeout");
  sockaddr_in src{};
  socklen_t len = sizeof src;
  ssize_t n = ::recvfrom(m_hSocket, buffer, static_cast<size_t>(capacity), 0, reinterpret_cast<sockaddr*>(&src), &len);
  if (n < 0) ThrowFromErrno(L"ReceiveDatagram");
  if (from) std::memcpy(from, &src, 16);
  return static_cast<int>(n);
}

int CBlockingSocketEngine::GetSockName(sockaddr* address) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0) ThrowFromErrno(L"GetSockName");
  std::memcpy(address, &a, 16);
  return 0;
}

CSocketAddress CBlockingSocketEngine::GetHostByName(const std::wstring& name, uint16_t portHost) {
  const std::string ansi = platform::text::ToAnsi(name);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  int r = ::getaddrinfo(ansi.c_str(), nullptr, &hints, &res);
  if (r != 0 || !res) {
    net::SetLastWsaError(r != 0 ? net::WsaFromAddrInfo(r) : net::kWsaHostNotFound);
    if (res) freeaddrinfo(res);
    throw CBlockingSocketEngineException(L"GetHostByName");
  }
  CSocketAddress a(*reinterpret_cast<sockaddr_in*>(res->ai_addr));
  freeaddrinfo(res);
  a.sin_family = AF_INET;
  a.sin_port = htons(portHost);
  std::memset(a.sin_zero, 0, sizeof a.sin_zero);
  return a;
}

void CBlockingSocketEngine::StartConnect(const sockaddr* address) {
  if (m_hSocket == kInvalidSocket) throw CBlockingSocketEngineException(L"WSAConnect [INVALID_SOCKET]", 0, false);
  if (::connect(m_hSocket, address, 16) == 0) return;
  int code = net::SetLastErrorFromErrno();
  if (code == net::kWsaEwouldblock || code == net::kWsaEinprogress) return;
  throw CBlockingSocketEngineException(L"Connect Failed", code, true);
}

bool GetInterfaceList(CInterfaceInfo* list, int* count) { return CSocketUtility::GetInterfaceList(list, count); }

}  // namespace halyard
