#pragma once
// The engine object that owns a socket: base of control sessions and data connections. Besides
// its socket engine and the connection's addresses it offers three one-shot socket waits: a new
// connection on a listening socket (with a time-out), the completion of an outgoing connect (with
// a time-out) and the closing of the connection by the peer (no time-out). A wait's callback only
// hands the wait to the socket-event pool, whose worker calls the owner's handler. Wait records
// outlive their use by at least 15 s (CTimedDestruction).
#include <cstdint>
#include <memory>

#include "halyard/engine/engine_base.h"
#include "halyard/engine/socket_event_wait.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/threading/event.h"

namespace halyard {

class COverlappedSocketEngine;

class CServiceBase : public CEngineBase {
 public:
  CServiceBase();
  ~CServiceBase() override;

  // Accept wait on a listening engine (time-out in seconds); false when it cannot be registered.
  bool RegisterAcceptEvent(COverlappedSocketEngine* listener, int32_t timeoutSeconds);
  // Connect wait on the own socket, then the connect; its outcome comes only through the wait.
  void BeginConnect(const CSocketAddress& remote, int32_t timeoutSeconds);
  // Close wait on the own socket, without a time-out.
  bool RegisterDisconnectEvent();
  // Ends a wait the owner no longer wants; the owner's slot of that kind is cleared when it
  // still names the record (a wait the worker has taken is cleared by the worker). Must not be
  // called from a wait callback.
  void UnregisterSocketEvent(CSocketEventWait* record);
  // The callback of every registered wait (on an I/O or timer thread): posts the wait.
  static void SocketEventCallBack(CSocketEventWait* record, bool timedOut);

  COverlappedSocketEngine* GetSocketEngine() const { return m_pSocketEngine; }
  uint32_t GetConnectionID() const { return m_nConnectionID; }

  // Receivers of completions and waits; a class that does not override one receives nothing.
  virtual void OnAcceptComplete(uint32_t bytes, uint32_t status);
  virtual void OnReadComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status);
  virtual void OnWriteComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status);
  virtual void OnWrite2Complete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status, void* context,
                                uintptr_t callerValue);
  virtual void OnConnectComplete(bool timedOut);
  virtual void OnDisconnect(bool timedOut);
  virtual void OnListenComplete(bool timedOut);

  // The current wait of a kind (null when none); the worker clears it when it finishes one.
  CSocketEventWait*& WaitSlot(int32_t kind);

 protected:
  CSocketEventWait* m_pAcceptWait = nullptr;
  CSocketEventWait* m_pConnectWait = nullptr;
  CSocketEventWait* m_pCloseWait = nullptr;
  uint32_t m_nConnectionID = 0;
  COverlappedSocketEngine* m_pSocketEngine = nullptr;  // made by the derived class
  CSocketAddress m_LocalAddress;
  CSocketAddress m_RemoteAddress;
  // 64 zeroed bytes: the addresses of the accept.
  std::unique_ptr<unsigned char[]> m_pAcceptBuffer = std::make_unique<unsigned char[]>(64);
  platform::threading::Event m_hEvent{true, false};

 private:
  // Lists and arms a wait; true when it was armed (read before it may fire and be finished).
  bool RegisterWait(int32_t kind, COverlappedSocketEngine* on, uint32_t events, uint32_t timeoutMs);
};

// The worker of the socket-event pool: turns a fired wait into a call of its owner's handler.
class CSocketEngineEventWorker {
 public:
  using RequestType = CSocketEventWait*;
  bool Initialize(void*) { return true; }
  void Execute(RequestType record, void*, void*);
  void Terminate(void*) {}
};

// The socket-event pool (three threads), started by the start-up thread.
bool InitializeSocketEventPool(int threads);
void ShutdownSocketEventPool();

}  // namespace halyard
