#pragma once
// The administration program's end of the administration link. It connects to the service's
// listener, sends the administrator's messages, receives the service's blocks into one message
// object per kind and hands each completed block to the dispatcher once per recipient id named
// on its "CLIENT_SENDER_ID" line. Report blocks stay in their message and are announced through
// the report handle. Parsing runs on a one-thread pool of its own, so I/O threads never run
// message code and blocks are handled strictly in arrival order.
//
// The embedding program learns of connects and disconnects, reports, silence (90 s without any
// received chunk) and deletion through four events it supplies.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>

#include "keelson/admin/dispatcher.h"
#include "keelson/admin/ipc_line_reader.h"
#include "keelson/admin/ipc_scanner.h"
#include "keelson/admin/server_message.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/codec/deflate_context.h"
#include "platform/threading/event.h"

class CIPCClientSocket;

// What the dispatcher and the parser pool hold of the connection.
class CIPCClientSocketLink : public CAdminConnection {
 public:
  explicit CIPCClientSocketLink(CIPCClientSocket* socket) : m_socket(socket) {}
  void SendMessage(CRecipientList recipients, CMessage* message) override;
  void Terminate() override;
  bool IsLocal() const override;
  void Detach();
  // Runs `use` with the connection kept from deletion; false when it is gone.
  template <class F>
  bool Use(F&& use);

 private:
  mutable std::mutex m_lock;
  CIPCClientSocket* m_socket;
};

// One request of the parser pool: complete lines received by a connection.
struct CIPCClientParseRequest {
  std::shared_ptr<CIPCClientSocketLink> link;
  std::wstring text;
};

class CIPCClientParserWorker {
 public:
  using RequestType = CIPCClientParseRequest*;
  bool Initialize(void* param);
  void Terminate(void* param);
  void Execute(CIPCClientParseRequest* request, void* param, void* overlapped);
};

class CIPCClientSocket : public CService {
 public:
  using Ref = std::shared_ptr<CIPCClientSocket>;
  using EventRef = std::shared_ptr<platform::threading::Event>;

  static constexpr uint32_t kSilenceTimer = 900;
  static constexpr uint32_t kSilenceMs = 90000;
  static constexpr uint32_t kConnectTimeoutSeconds = 30;
  static constexpr uint32_t kReceiveBytes = 16384;
  static constexpr const wchar_t* kSyntaxError = L"501 Syntax error in parameters or arguments\r\n";

  // The connection of this process, made on first use by either. ReleaseSingleton empties the
  // slot; the connection is queued for clean-up when the last reference to it goes, so a user
  // that holds one never finds it deleted.
  static Ref CreateSingleton();
  static Ref GetSingleton() { return CreateSingleton(); }
  static void ReleaseSingleton();
  // The parser pool; the runtime starts and stops it with its other pools.
  static void InitializeThreadPools();
  static void DestroyThreadPools();

  CIPCClientSocket();
  ~CIPCClientSocket() override;

  // Starts a connect to a dotted IPv4 address (empty: any); true when started. The outcome
  // signals the notification handle.
  bool Connect(const std::wstring& address, uint16_t port);
  // A graceful close; the close event then ends the connection.
  void Disconnect();
  bool IsConnected() const { return m_connected.load(); }
  bool IsLocal() const { return m_local.load(); }
  uint32_t GetConnectError() const { return m_connectError.load(); }
  void SetConnectError(uint32_t code) { m_connectError = code; }

  void SetNotificationHandle(EventRef e);
  void SetReportNotificationHandle(EventRef e);
  void SetPingTimeoutNotificationHandle(EventRef e);
  void SetGCNotificationHandle(EventRef e);
  // A copy of the last report block's message.
  CServerReportMessage GetReportMessage();

  // Sends one administrator message (the dispatcher's SendServerMessage uses it).
  void SendMessage(CMessage* message);
  void SendString(const std::wstring& text);

  // On the parser thread: every line of the text through the state machine.
  void ParseIncomingData(const std::wstring& text);
  const std::list<int32_t>& SenderList() const { return m_senders; }

  // CSafeBase / CWaitableBase / CService
  void DeleteSelf() override;
  void DeletePending() override {}
  bool HookTimerEvent(uint32_t timerEventId, CTimerSource*, bool) override { return timerEventId == kSilenceTimer; }
  bool HookSocketEvent(CSocketSource*, bool) override { return true; }
  bool HandleTimerEvent(uint32_t timerId, void* parameter) override;
  void Notify(CService*, int32_t code, void*) override;
  void CleanUp() override;
  void OnConnect(bool timedOut) override;
  void OnDisconnect(bool timedOut) override;
  void OnReadComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) override;

 private:
  void ConnectedToClient();
  void GetString();
  bool Command(CIPCScanner& scanner, CIPCScanner::_Token& token);
  bool Match(CIPCScanner& scanner, CIPCScanner::TOKEN_ENUM wanted, CIPCScanner::_Token& token,
             CIPCScanner::SCANTYPE_ENUM scanType);
  void ParseSenderList(const std::wstring& text);
  void RestartSilenceTimer();
  void KillSilenceTimer();
  static void Signal(const EventRef& e) {
    if (e) e->Set();
  }
  EventRef Handle(const EventRef& e);

  std::shared_ptr<CIPCClientSocketLink> m_link;
  platform::threading::Event m_closing{true, false};
  std::atomic<bool> m_connected{false};
  std::atomic<bool> m_local{false};
  std::atomic<uint32_t> m_connectError{0};
  CSocketAddress m_targetAddress;

  mutable std::mutex m_handleLock;
  EventRef m_notify, m_reportNotify, m_pingTimeoutNotify, m_gcNotify;

  std::mutex m_receiveLock;                  // the reader and the silence timer
  std::mutex m_messageLock;                  // SendMessage, before the send lock
  std::mutex m_sendLock;                     // the deflate stream and the order of the sends
  std::unique_ptr<CIPCLineReader> m_reader;  // one per connection: a new one starts a new stream
  std::unique_ptr<CDeflateContext> m_deflate;
  std::atomic<uint32_t> m_silenceTimer{0};

  // Parser thread only.
  int32_t m_state = 0;
  std::list<int32_t> m_senders;
  std::unique_ptr<CMessage> m_messages[13];  // by type - 2000
  std::mutex m_reportLock;
  CServerReportMessage m_report;
};

template <class F>
bool CIPCClientSocketLink::Use(F&& use) {
  std::unique_lock<std::mutex> lock(m_lock);
  CIPCClientSocket* socket = m_socket;
  if (!socket) return false;
  // Taken while the connection is known to be there: the service manager keeps it until the
  // use has ended, also when its clean-up runs meanwhile.
  CServiceFuncRefCounter keep(socket);
  lock.unlock();
  use(*socket);
  return true;
}
