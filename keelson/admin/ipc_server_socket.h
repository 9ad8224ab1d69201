#pragma once
// The service's end of the administrator connection. It inflates what the administrator sends,
// cuts it into lines, steps the line state machine that collects one block into its message, and
// hands each complete message to the dispatcher; in the other direction it compresses and sends
// what the dispatcher addresses to the administrator, answers "PING" with "PONG" and sends
// "PONG" every 15 seconds.
//
// What a peer can make the connection hold for it is bounded: output posted and not yet taken
// by the peer (kMaxQueuedBytes; a peer past it does not read and is disconnected), at most one
// PONG posted and not yet taken (a PING meanwhile is not answered), and before the login at
// most kRepliesBeforeLogin answers to PING.
//
// Every way the connection ends (the peer closes, Terminate, a failed accept, the login
// time-out, a peer beyond the reader's bounds) leads to one clean-up on the clean-up pool, which
// lets the dispatcher and the listener go of the connection before the service manager may
// delete it. The dispatcher reaches the connection only through a shared link object whose
// pointer the clean-up clears under the link's lock, so no thread uses a deleted connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "keelson/admin/dispatcher.h"
#include "keelson/admin/ipc_line_reader.h"
#include "keelson/admin/ipc_scanner.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/codec/deflate_context.h"

class CIPCServer;
class CIPCServerSocket;

// What the dispatcher holds of the connection.
class CIPCServerSocketLink : public CAdminConnection {
 public:
  explicit CIPCServerSocketLink(CIPCServerSocket* socket) : m_socket(socket) {}
  void SendMessage(CRecipientList recipients, CMessage* message) override;
  void Terminate() override;
  bool IsLocal() const override;
  std::wstring PeerName() const override;
  // The connection is going: nothing reaches it through the link any more.
  void Detach();

 private:
  mutable std::mutex m_lock;
  CIPCServerSocket* m_socket;
};

class CIPCServerSocket : public CService {
 public:
  static constexpr uint32_t kPongTimer = 990;
  static constexpr uint32_t kLoginTimer = 991;
  static constexpr uint32_t kPongPeriodMs = 15000;
  static constexpr uint32_t kReceiveBytes = 32767;
  static constexpr int32_t kStateCount = 6;
  static constexpr size_t kMaxQueuedBytes = 4u << 20;
  static constexpr int kRepliesBeforeLogin = 8;

  // Registers with the service manager and creates its socket object.
  CIPCServerSocket(std::shared_ptr<CIPCServer> listener, uint32_t loginTimeoutMs);
  ~CIPCServerSocket() override;

  COverlappedSocket& Socket() { return *m_pSocket; }
  const std::shared_ptr<CIPCServerSocketLink>& Link() const { return m_link; }

  // CSafeBase / CWaitableBase / CService
  void DeleteSelf() override { delete this; }
  // Nothing is written off: the clean-up has closed the socket, so every posted operation
  // completes (aborted) and the counts fall on their own.
  void DeletePending() override {}
  bool HookTimerEvent(uint32_t timerEventId, CTimerSource*, bool) override {
    return timerEventId == kPongTimer || timerEventId == kLoginTimer;
  }
  bool HookSocketEvent(CSocketSource*, bool) override { return true; }
  bool HandleTimerEvent(uint32_t timerId, void* parameter) override;
  void Notify(CService*, int32_t, void*) override {}
  void CleanUp() override;

  void OnAcceptComplete(uint32_t bytes, uint32_t status) override;
  void OnReadComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) override;
  void OnDisconnect(bool timedOut) override;
  void OnWriteComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) override;

  // Compresses and sends a text; dropped when the socket is closed.
  void SendString(const std::wstring& text);
  void SendMessage(const CRecipientList& recipients, CMessage* message);
  // Ends the connection from this end.
  void Terminate();
  // True when the administrator connects over the loopback interface (127.0.0.0/8) from a socket
  // that belongs to root or to the service's own user (the kernel's socket table tells the owner
  // of the peer's end): only such an administrator counts as local, whatever other addresses
  // this machine has. Settled when the connection is accepted.
  bool IsLocal() const;
  int32_t State() const { return m_state; }
  // Output posted and not yet taken by the peer, in bytes.
  size_t QueuedBytes();
  // Sends a report with the text and closes once it has left (the refusal of a connection that
  // may not become the administrator): as plain single-byte text, uncompressed, when `plain`
  // (nothing has been sent on the connection yet), else as a block of the link.
  void RefuseAndClose(const std::wstring& reportText, bool plain);
  bool Terminated() const { return m_terminated; }
  // Who the peer is, for the bounds the listener keeps per peer: its address, and on loopback the
  // user owning its socket. Valid once the connection is accepted.
  uint64_t PeerKey() const;
  // The same as text ("10.0.0.2", "127.0.0.1 user 1000").
  std::wstring PeerName() const;

 private:
  void GetString();
  // One line whose first token is a keyword.
  bool Command(CIPCScanner& scanner, CIPCScanner::_Token& token);
  void HandleLine(const std::wstring& line);
  CMessage* BlockMessage(int32_t state);
  void CloseSocket();
  // Leaves the dispatcher and the listener (once); never called under the listener's lock.
  void LetGo();
  // Sends a text; `pong` marks the keep-alive, of which at most one is in flight. False when the
  // text went nowhere (a PONG still in flight, the socket closed).
  bool Post(const std::wstring& text, bool pong);
  // Sends bytes as they are, outside the link's stream.
  void PostRaw(const std::string& bytes);
  // Whether this connection is the administrator and has logged in.
  bool LoggedIn() const;

  std::shared_ptr<CIPCServer> m_listener;
  std::shared_ptr<CIPCServerSocketLink> m_link;
  uint32_t m_loginTimeoutMs;

  std::mutex m_receiveLock;  // the reader, the state machine and the dispatch of each block
  std::mutex m_sendLock;     // the deflate stream and the order of the sends
  CIPCLineReader m_reader;
  CDeflateContext m_deflate{-1};
  int32_t m_state = 0;
  std::unique_ptr<CMessage> m_messages[kStateCount];
  int m_pingReplies = 0;  // answers to PING before the login

  std::mutex m_queueLock;                              // the three below
  std::unordered_map<const char*, size_t> m_inFlight;  // posted send buffers and their sizes
  size_t m_queuedBytes = 0;
  const char* m_pongInFlight = nullptr;
  bool m_closeWhenSent = false;

  std::atomic<uint32_t> m_pongTimer{0};
  std::atomic<uint32_t> m_loginTimer{0};
  std::atomic<bool> m_accepted{false};
  bool m_local = false;                 // written before m_accepted is set
  std::optional<uint32_t> m_peerOwner;  // the same
  std::atomic<bool> m_terminated{false};
  std::atomic<bool> m_letGo{false};
};
