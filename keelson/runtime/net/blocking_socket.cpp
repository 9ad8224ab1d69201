/*
 * Gives each socket operation one calling convention: the work is done on m_hSocket by
 * socket_core, whose result goes straight into Raise, which throws CBlockingSocketException on
 * failure and otherwise lets the method go on. A normal return therefore means success, and counts
 * or flags come back through out parameters that are read only after Raise has passed.
 */
#include "keelson/runtime/net/blocking_socket.h"

// The operations themselves live in socket_core, shared with the service program's twin.
using socket_core::Raise;
using Error = CBlockingSocketException;

// Calls socket_core directly, since virtual dispatch no longer reaches a derived class here.
// COverlappedSocket has already set m_hSocket to INVALID_SOCKET by now, so its descriptor is not
// closed twice.
CBlockingSocket::~CBlockingSocket() { socket_core::Cleanup(m_hSocket); }

void CBlockingSocket::Cleanup() { socket_core::Cleanup(m_hSocket); }

SOCKET CBlockingSocket::Create(int family, int type, int protocol) {
  Raise<Error>(socket_core::Create(m_hSocket, family, type, protocol));
  return m_hSocket;
}

// The result is 0 or an exception, so callers have no error code to test.
int CBlockingSocket::Close() {
  Raise<Error>(socket_core::Close(m_hSocket));
  return 0;
}

int CBlockingSocket::ShutDown() {
  Raise<Error>(socket_core::ShutDown(m_hSocket));
  return 0;
}

void CBlockingSocket::Bind(const sockaddr* address, int length) {
  Raise<Error>(socket_core::Bind(m_hSocket, address, length));
}

void CBlockingSocket::Listen(int backlog) { Raise<Error>(socket_core::Listen(m_hSocket, backlog)); }

void CBlockingSocket::Connect(const sockaddr* address) { Raise<Error>(socket_core::Connect(m_hSocket, address)); }

bool CBlockingSocket::Accept(CBlockingSocket& target, sockaddr* peer) {
  // Stays false when the wait is interrupted, which Raise does not treat as a failure; callers
  // must test the result before using target.
  bool accepted = false;
  Raise<Error>(socket_core::Accept(m_hSocket, target.m_hSocket, peer, accepted));
  return accepted;
}

int CBlockingSocket::Send(const char* buffer, int length, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::Send(m_hSocket, buffer, length, timeoutSeconds, n));
  return n;
}

int CBlockingSocket::Receive(char* buffer, int capacity, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::Receive(m_hSocket, buffer, capacity, timeoutSeconds, n));
  return n;
}

int CBlockingSocket::SendDatagram(const char* buffer, int length, const sockaddr* to, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::SendDatagram(m_hSocket, buffer, length, to, timeoutSeconds, n));
  return n;
}

int CBlockingSocket::ReceiveDatagram(char* buffer, int capacity, sockaddr* from, int timeoutSeconds) {
  int n = 0;
  Raise<Error>(socket_core::ReceiveDatagram(m_hSocket, buffer, capacity, from, timeoutSeconds, n));
  return n;
}

CSocketAddress CBlockingSocket::GetHostByName(const char* name, uint16_t portHost) {
  CSocketAddress a;
  Raise<Error>(socket_core::GetHostByName(name, portHost, a));
  return a;
}

void CBlockingSocket::StartConnect(const sockaddr* address) {
  Raise<Error>(socket_core::StartConnect(m_hSocket, address));
}
