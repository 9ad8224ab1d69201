#pragma once
// A socket handle with blocking operations that wait with a time-out in seconds and report every
// failure by throwing a CBlockingSocketException that names the operation and carries the
// Winsock error code.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "keelson/runtime/net/socket_address.h"
#include "keelson/runtime/net/socket_core.h"

class CBlockingSocketException : public CSocketExceptionBase {
 public:
  // Built from an operation name: the code is the thread's last Winsock error now.
  explicit CBlockingSocketException(const std::wstring& operation) : CSocketExceptionBase(operation) {}
  // Built with an explicit text and code.
  CBlockingSocketException(const std::wstring& text, int errorCode, bool systemText)
      : CSocketExceptionBase(text, errorCode, systemText) {}

  virtual const char* GetRuntimeClass() const { return "CBlockingSocketException"; }
};

class CBlockingSocket {
 public:
  CBlockingSocket() = default;
  // Closes a handle that is still open, like Cleanup.
  virtual ~CBlockingSocket();
  CBlockingSocket(const CBlockingSocket&) = delete;
  CBlockingSocket& operator=(const CBlockingSocket&) = delete;

  virtual const char* GetRuntimeClass() const { return "CBlockingSocket"; }
  // Closes a valid handle, ignoring errors; never throws.
  virtual void Cleanup();
  virtual SOCKET Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0);
  // 0; throws "Close" and keeps the handle when closing fails.
  virtual int Close();
  // Shuts the sending direction down; the handle must still be closed.
  virtual int ShutDown();
  // Length 0 means 16.
  virtual void Bind(const sockaddr* address, int length = 0);
  virtual void Listen(int backlog = 5);
  virtual void Connect(const sockaddr* address);
  // Accepts one connection into the target's handle (the previous one is overwritten, not
  // closed). False, without throwing, when the wait was interrupted (the listener was closed by
  // another thread).
  virtual bool Accept(CBlockingSocket& target, sockaddr* peer);
  virtual int Send(const char* buffer, int length, int timeoutSeconds);
  virtual int Receive(char* buffer, int capacity, int timeoutSeconds);
  virtual int SendDatagram(const char* buffer, int length, const sockaddr* to, int timeoutSeconds);
  virtual int ReceiveDatagram(char* buffer, int capacity, sockaddr* from, int timeoutSeconds);

  // Resolves an IPv4 host name (ANSI); throws "GetHostByName" when nothing is found.
  static CSocketAddress GetHostByName(const char* name, uint16_t portHost = 0);
  // Starts a connect that completes later on a non-blocking socket; the outcome arrives as the
  // connect network event.
  void StartConnect(const sockaddr* address);

  SOCKET GetHandle() const { return m_hSocket; }
  operator SOCKET() const { return m_hSocket; }

 protected:
  // Closes a descriptor so that a thread blocked on it wakes (listening sockets are shut down
  // first, which ends a pending accept).
  static int CloseDescriptor(SOCKET s) { return socket_core::CloseDescriptor(s); }

  SOCKET m_hSocket = INVALID_SOCKET;
};
