#pragma once
// The service program's own blocking socket and its exception: a socket descriptor whose
// operations wait with a time-out in seconds and report every failure by throwing a
// CBlockingSocketEngineException that names the operation and carries the Winsock error code.
// The base of COverlappedSocketEngine, the socket of every control and data connection.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "keelson/runtime/net/socket_address.h"
#include "keelson/runtime/net/socket_core.h"
#include "keelson/runtime/net/socket_utility.h"

namespace halyard {

using SOCKET = ::SOCKET;
inline constexpr SOCKET kInvalidSocket = INVALID_SOCKET;

class CBlockingSocketEngineException : public CSocketExceptionBase {
 public:
  // Built from an operation name: the code is the thread's last Winsock error now.
  explicit CBlockingSocketEngineException(const std::wstring& operation) : CSocketExceptionBase(operation) {}
  // Built with an explicit text and code.
  CBlockingSocketEngineException(const std::wstring& text, int errorCode, bool systemText)
      : CSocketExceptionBase(text, errorCode, systemText) {}

  virtual const char* GetRuntimeClass() const { return "CBlockingSocketEngineException"; }
};

class CBlockingSocketEngine {
 public:
  CBlockingSocketEngine() = default;
  // Closes a still-open handle, ignoring the error.
  virtual ~CBlockingSocketEngine();
  CBlockingSocketEngine(const CBlockingSocketEngine&) = delete;
  CBlockingSocketEngine& operator=(const CBlockingSocketEngine&) = delete;

  virtual const char* GetRuntimeClass() const { return "CBlockingSocketEngine"; }
  virtual void Cleanup();
  virtual SOCKET Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0);
  virtual int Close();
  // Shuts the sending direction down; the handle stays and must still be closed.
  virtual int ShutDown();
  virtual void Bind(const sockaddr* address, int length = 0);
  virtual void Listen(int backlog = 5);
  virtual void Connect(const sockaddr* address);
  // True when a connection was accepted into the target; false when the wait was interrupted.
  virtual bool Accept(CBlockingSocketEngine& target, sockaddr* peer);
  virtual int Send(const char* buffer, int length, int timeoutSeconds);
  virtual int Receive(char* buffer, int capacity, int timeoutSeconds);
  virtual int SendDatagram(const char* buffer, int length, const sockaddr* to, int timeoutSeconds);
  virtual int ReceiveDatagram(char* buffer, int capacity, sockaddr* from, int timeoutSeconds);

  // The socket's local sixteen-byte address; failure throws "GetSockName".
  int GetSockName(sockaddr* address);
  // Resolves a host name (converted to ANSI) to its first IPv4 address; throws "GetHostByName".
  static CSocketAddress GetHostByName(const std::wstring& name, uint16_t portHost = 0);
  // Starts a non-blocking connect whose outcome arrives as a connect event.
  void StartConnect(const sockaddr* address);

  SOCKET GetHandle() const { return m_hSocket; }

 protected:
  SOCKET m_hSocket = kInvalidSocket;
};

// The machine's IPv4 interfaces: up to *count records (capacity in, records out); false when
// the list does not fit or cannot be read.
bool GetInterfaceList(CInterfaceInfo* list, int* count);

}  // namespace halyard
