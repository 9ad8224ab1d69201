#pragma once
// The one implementation behind the twin socket classes: Keelson's CBlockingSocket and
// COverlappedSocket, and the service program's CBlockingSocketEngine and COverlappedSocketEngine.
// Each class keeps its own name, exception class, owners and receivers; the work itself is done
// here once, so that a mend reaches both.
//
// The blocking operations answer a Failure instead of throwing: the calling class turns it into
// its own exception with Raise, on the failing thread, right after the failed call (an exception
// built from an operation name takes the thread's last Winsock error, which the operation set).
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "keelson/runtime/core/exception.h"
#include "keelson/runtime/net/socket_address.h"

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;

// The body of both socket exception classes: the operation name or an explicit text, the
// Winsock code and whether the system's text describes it.
class CSocketExceptionBase : public CException {
 public:
  // "<text> error" when the code is 0; else the description of the code, trimmed, in at most
  // maxChars - 1 characters. Always true.
  bool GetErrorMessage(wchar_t* buffer, unsigned maxChars, unsigned* helpContext = nullptr) const override;
  using CException::GetErrorMessage;
  // Rewrites the text in place and answers a copy: an exception built from an operation name
  // first takes its message; then the system's text for the code replaces it, or, without the
  // system-text flag, " ErrorCode[<code>]" is appended (once more at every call).
  std::wstring GetErrorString();

  int GetErrorCode() const { return m_nError; }
  int GetKind() const { return m_nKind; }
  const std::wstring& GetText() const { return m_strError; }

 protected:
  // Built from an operation name: the code is the thread's last Winsock error now.
  explicit CSocketExceptionBase(const std::wstring& operation);
  // Built with an explicit text and code.
  CSocketExceptionBase(const std::wstring& text, int errorCode, bool systemText);

  std::wstring MessageText() const override;

 private:
  bool m_bSystemText;
  int m_nKind;   // 0: from an operation name; 1: explicit text and code
  int m_nError;  // Winsock code, 0 when none
  std::wstring m_strError;
};

namespace socket_core {

// What a failed operation throws; empty on success.
struct Failure {
  const wchar_t* text = nullptr;  // the operation name, or the explicit text
  bool explicitCode = false;      // false: the code is the thread's last Winsock error
  int code = 0;
  bool systemText = true;
  explicit operator bool() const { return text != nullptr; }
};

// The failure of an operation whose code the thread's last Winsock error holds.
inline Failure Named(const wchar_t* operation) { return Failure{operation}; }
inline Failure Explicit(const wchar_t* text, int code, bool systemText) {
  return Failure{text, true, code, systemText};
}

// Throws the calling class's exception for a failure; nothing on success.
template <class E>
void Raise(const Failure& f) {
  if (!f) return;
  if (f.explicitCode) throw E(f.text, f.code, f.systemText);
  throw E(f.text);
}

// Closes a descriptor so that a thread blocked on it wakes (a listener is shut down first, which
// ends a pending accept).
int CloseDescriptor(SOCKET s);

void Cleanup(SOCKET& handle);
Failure Create(SOCKET& handle, int family, int type, int protocol);
Failure Close(SOCKET& handle);
Failure ShutDown(SOCKET handle);
Failure Bind(SOCKET handle, const sockaddr* address, int length);
Failure Listen(SOCKET handle, int backlog);
Failure Connect(SOCKET handle, const sockaddr* address);
// accepted: true when a connection went into target; false (no failure) when the wait was
// interrupted by the listener's close from another thread.
Failure Accept(SOCKET& listener, SOCKET& target, sockaddr* peer, bool& accepted);
Failure Send(SOCKET handle, const char* buffer, int length, int timeoutSeconds, int& sent);
Failure Receive(SOCKET handle, char* buffer, int capacity, int timeoutSeconds, int& received);
Failure SendDatagram(SOCKET handle, const char* buffer, int length, const sockaddr* to, int timeoutSeconds, int& sent);
Failure ReceiveDatagram(SOCKET handle, char* buffer, int capacity, sockaddr* from, int timeoutSeconds, int& received);
Failure GetSockName(SOCKET handle, sockaddr* address);
Failure GetHostByName(const char* name, uint16_t portHost, CSocketAddress& out);
// A connect whose outcome arrives later as the connect event; success and "would block" are no
// failure.
Failure StartConnect(SOCKET handle, const sockaddr* address);

}  // namespace socket_core
