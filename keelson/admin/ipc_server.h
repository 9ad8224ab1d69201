#pragma once
// The administration listener: one administrator connection at a time. The first connection
// becomes a CIPCServerSocket and holds the administrator slot until it closes; it is closed
// itself when it has not logged in within the login time-out, so a silent peer cannot keep the
// slot. Any further connection while the slot is held gets the refusal report as plain
// single-byte text and is closed at once.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "keelson/runtime/net/overlapped_socket.h"

class CIPCServerSocket;

class CIPCServer : public std::enable_shared_from_this<CIPCServer> {
 public:
  using Ref = std::shared_ptr<CIPCServer>;

  static constexpr uint16_t kDefaultPort = 52111;
  static constexpr uint32_t kDefaultLoginTimeoutMs = 30000;
  static constexpr const wchar_t* kRefusalText =
      L"Login as Administrator failed. An existing administrator is already logged in";

  // The listener, made on first use. Connections hold a reference, so one that closes after the
  // release still finds the listener it belongs to.
  static Ref GetSingleton();
  static Ref CreateSingleton() { return GetSingleton(); }
  static void ReleaseSingleton();
  // The listener or null, without making one.
  static Ref Current();

  ~CIPCServer();
  CIPCServer(const CIPCServer&) = delete;
  CIPCServer& operator=(const CIPCServer&) = delete;

  // Empty or "Default" (any case): every interface; a text starting with a letter: a host name,
  // resolved to its first address (empty when it cannot be resolved); else used as it is. The
  // port is the listening port (0: one the kernel chooses).
  void SetInterface(const std::wstring& interfaceText, uint16_t port);
  const std::wstring& GetInterface() const { return m_interface; }
  void SetLoginTimeout(uint32_t ms) { m_loginTimeoutMs.store(ms ? ms : kDefaultLoginTimeoutMs); }
  uint32_t GetLoginTimeout() const { return m_loginTimeoutMs.load(); }

  // Opens the listener; false when it could not (the reason goes to the server log).
  bool Online();
  // Closes the listener for good; a connected administrator stays connected.
  void Offline();
  // The port listened on (the one bound, also when the kernel chose it), 0 when closed.
  uint16_t ListeningPort() const { return m_boundPort.load(); }

  // The connection gives the slot back when it closes.
  void ReleaseClient(CIPCServerSocket* connection);
  // The connection's accept has completed (or failed): connections that came meanwhile are
  // dealt with now.
  void AcceptCompleted(CIPCServerSocket* connection);
  // Whether a connection holds the slot (for tests).
  bool HasClient();

 private:
  CIPCServer() = default;
  static void ListenCallBack(void* context, uint32_t fired, int error, bool timedOut);
  void OnAcceptSignal();
  void Refuse(int descriptor);
  void CloseListener();

  std::wstring m_interface;
  uint16_t m_port = kDefaultPort;
  std::atomic<uint32_t> m_loginTimeoutMs{kDefaultLoginTimeoutMs};
  std::atomic<uint16_t> m_boundPort{0};

  std::mutex m_lock;                      // the slot, the socket and the wait
  CIPCServerSocket* m_current = nullptr;  // only compared, never used through this pointer
  // The current connection's accept is posted and has not completed: a signal meanwhile may be
  // the very connection it is about to take, so nothing is refused until it completes.
  bool m_acceptPending = false;
  std::unique_ptr<COverlappedSocket> m_listen;
  platform::io::WaitId m_wait = 0;
};
