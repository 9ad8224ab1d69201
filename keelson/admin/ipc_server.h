#pragma once
// The administration listener: one administrator at a time. A connection holds the
// administrator slot only once it has logged in (or, as a local administrator without a
// password, once it sends its first block): connections that have not are kept aside, each with
// its login time-out, and a stranger that connects again and again never keeps the owner out.
// The blocks of connections that do not hold the slot are admitted one at a time: a block that
// comes while nobody holds the slot takes it for its dispatch, and keeps it when the server then
// counts the administrator as logged in. While a logged-in administrator holds the slot, any
// further connection gets the refusal report (as plain single-byte text when it connects, as a
// report block when it was connected before) and is closed.
//
// What waits aside is bounded: at most kPendingPerPeer connections of one peer (the address,
// and on loopback the user owning the peer's socket) and kMaxPending in all; a further one
// closes the oldest of its peer, or of the peer with the most.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "keelson/runtime/net/overlapped_socket.h"

class CIPCServerSocket;
class CMessage;

class CIPCServer : public std::enable_shared_from_this<CIPCServer> {
 public:
  using Ref = std::shared_ptr<CIPCServer>;

  static constexpr uint16_t kDefaultPort = 52111;
  static constexpr uint32_t kDefaultLoginTimeoutMs = 30000;
  static constexpr size_t kPendingPerPeer = 4;
  static constexpr size_t kMaxPending = 64;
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

  // The connection gives the slot back (or leaves the ones kept aside) when it closes.
  void ReleaseClient(CIPCServerSocket* connection);
  // The connection's accept has completed (or failed): connections that came meanwhile are
  // dealt with now.
  void AcceptCompleted(CIPCServerSocket* connection);
  // One block the connection has received, handed to the dispatcher when the connection holds
  // the slot or may take it (see above); a connection refused here is closed.
  void Dispatch(CIPCServerSocket* connection, CMessage* message);
  // Whether a connection holds the slot (for tests).
  bool HasClient();
  // The connections open, holding the slot or not (for tests).
  size_t ConnectionCount();

 private:
  CIPCServer() = default;
  static void ListenCallBack(void* context, uint32_t fired, int error, bool timedOut);
  void OnAcceptSignal();
  // Whether a connection waits on the listener to be accepted (a look, no wait).
  bool ConnectionWaiting();
  void Refuse(int descriptor);
  void CloseListener();

  std::wstring m_interface;
  uint16_t m_port = kDefaultPort;
  std::atomic<uint32_t> m_loginTimeoutMs{kDefaultLoginTimeoutMs};
  std::atomic<uint16_t> m_boundPort{0};

  // Whether the connection holding the slot has logged in; false when none holds it.
  bool HolderLoggedIn();
  // Closes the oldest connection aside of the fullest peer while a bound is passed.
  void TrimPending(std::unique_lock<std::mutex>& lock);

  std::mutex m_admission;                    // the blocks of connections, one at a time
  std::mutex m_lock;                         // the slot, the connections aside, the socket, the wait
  CIPCServerSocket* m_current = nullptr;     // holds the slot; listed connections are alive
  std::vector<CIPCServerSocket*> m_pending;  // accepted, not holding the slot; oldest first
  // A connection whose accept is posted and has not completed: a signal meanwhile may be the
  // very connection it is about to take, so nothing is refused or accepted until it completes.
  CIPCServerSocket* m_accepting = nullptr;
  std::unique_ptr<COverlappedSocket> m_listen;
  platform::io::WaitId m_wait = 0;
};
