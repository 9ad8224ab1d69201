/*
 * Gives the socket operations of socket_core a class form: each method passes on its handle and
 * arguments and hands the outcome to Raise, which turns a failure into a
 * CBlockingSocketEngineException. Code after a Raise therefore runs only on success. Cleanup and
 * the destructor skip Raise and so report no error.
 */
#include "halyard/engine/blocking_socket_engine.h"

#include "platform/text/text.h"

namespace halyard {

// The operations themselves live in socket_core, shared with Keelson's twin.
using socket_core::Raise;
using Error = CBlockingSocketEngineException;

// Calls the core function directly, because a virtual call in a destructor no longer reaches an
// override in a derived class.
CBlockingSocketEngine::~CBlockingSocketEngine() { socket_core::Cleanup(m_hSocket); }

void CBlockingSocketEngine::Cleanup() { socket_core::Cleanup(m_hSocket); }

SOCKET CBlockingSocketEngine::Create(int family, int type, int protocol) {
  Raise<Error>(socket_core::Create(m_hSocket, family, type, protocol));
  return m_hSocket;
}

// The result is a constant 0, as failure leaves by exception; ShutDown and GetSockName do the
// same.
int CBlockingSocketEngine::Close() {
  Raise<Error>(socket_core::Close(m_hSocket));
  return 0;
}

int CBlockingSocketEngine::ShutDown() {
  Raise<Error>(socket_core::ShutDown(m_hSocket));
  return 0;
}

void CBlockingSocketEngine::Bind(const sockaddr* address, int length) {
  Raise<Error>(socket_core::Bind(m_hSocket, address, length));
}

void CBlockingSocketEngine::Listen(int backlog) { Raise<Error>(socket_core::Listen(m_hSocket, backlog)); }

void CBlockingSocketEngine::Connect(const sockaddr* address) { Raise<Error>(socket_core::Connect(m_hSocket, address)); }

bool CBlockingSocketEngine::Accept(CBlockingSocketEngine& target, sockaddr* peer) {
  // Starts as false so that an interrupted wait, which is not an error, is told apart from a
  // connection without throwing.
  bool accepted = false;
  Raise<Error>(socket_core::Accept(m_hSocket, target.m_hSocket, peer, accepted));
  return accepted;
}

int CBlockingSocketEngine::Send(const char* buffer, int length, int timeoutSeconds) {
  // The core reports the byte count through this variable and the outcome through its return
  // value, so a count reaches the caller only when nothing was thrown.
  int n = 0;
  Raise<Error>(socket_core::Send(m_hSocket, buffer, length, timeoutSeconds, n));
  return n;
}

int CBlockingSocketEngine::Receive(char* buffer, int capacity, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::Receive(m_hSocket, buffer, capacity, timeoutSeconds, n));
  return n;
}

int CBlockingSocketEngine::SendDatagram(const char* buffer, int length, const sockaddr* to, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::SendDatagram(m_hSocket, buffer, length, to, timeoutSeconds, n));
  return n;
}

int CBlockingSocketEngine::ReceiveDatagram(char* buffer, int capacity, sockaddr* from, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::ReceiveDatagram(m_hSocket, buffer, capacity, from, timeoutSeconds, n));
  return n;
}

int CBlockingSocketEngine::GetSockName(sockaddr* address) {
  Raise<Error>(socket_core::GetSockName(m_hSocket, address));
  return 0;
}

CSocketAddress CBlockingSocketEngine::GetHostByName(const std::wstring& name, uint16_t portHost) {
  CSocketAddress a;
  // The temporary ANSI string lives until the end of the full statement, which keeps the c_str
  // pointer valid throughout the lookup.
  Raise<Error>(socket_core::GetHostByName(platform::text::ToAnsi(name).c_str(), portHost, a));
  return a;
}

void CBlockingSocketEngine::StartConnect(const sockaddr* address) {
  Raise<Error>(socket_core::StartConnect(m_hSocket, address));
}

// Unlike the socket methods, this passes the failure on as false and does not go through Raise.
bool GetInterfaceList(CInterfaceInfo* list, int* count) { return CSocketUtility::GetInterfaceList(list, count); }

}  // namespace halyard
