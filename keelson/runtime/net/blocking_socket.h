#pragma once
// A socket handle with blocking operations that wait with a time-out in seconds and report every
// failure by throwing a CBlockingSocketException that names the operation and carries the
// Winsock error code.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "keelson/runtime/core/exception.h"
#include "keelson/runtime/net/socket_address.h"

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

class CBlockingSocketException : public CException {
 public:
  // Built from an operation name: the code is the thread's last Winsock error now.
  explicit CBlockingSocketException(const std::wstring& operation);
  // Built with an explicit text and code.
  CBlockingSocketException(const std::wstring& text, int errorCode, bool systemText);

  virtual const char* GetRuntimeClass() const { return "CBlockingSocketException"; }
  // "<text> error" when the code is 0; else the description of the code, trimmed, in at most
  // maxChars - 1 characters. Always true.
  bool GetErrorMessage(wchar_t* buffer, unsigned maxChars, unsigned* helpContext = nullptr) const override;
  using CException::GetErrorMessage;
  // Rewrites the text in place (see the class comment in the source) and answers a copy.
  std::wstring GetErrorString();

  int GetErrorCode() const { return m_nError; }
  int GetKind() const { return m_nKind; }
  const std::wstring& GetText() const { return m_strError; }

 protected:
  std::wstring MessageText() const override;

 private:
  bool m_bSystemText;
  int m_nKind;   // 0: from an operation name; 1: explicit text and code
  int m_nError;  // Winsock code, 0 when none
  std::wstring m_strError;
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
  static int CloseDescriptor(SOCKET s);

  SOCKET m_hSocket = INVALID_SOCKET;
};
