#pragma once
// Keelson's long-lived asynchronous objects ("services"). A service receives socket events,
// timer expiries and I/O completions on threads it does not own, so only the service manager
// deletes it, once it is deactivated and nothing can reach it any more.
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "keelson/runtime/core/com_init.h"
#include "keelson/runtime/net/socket_address.h"

class COverlappedSocket;
class CSocketSource;
class CTimerSource;
struct CSocketEventRequestRecord;

// The current local time as an OLE date (days since 30 December 1899).
double CurrentLocalOleDate();

class CSafeBase {
 public:
  CSafeBase();
  virtual ~CSafeBase() = default;
  CSafeBase(const CSafeBase&) = delete;
  CSafeBase& operator=(const CSafeBase&) = delete;

  // Deletes the object; called once by the service manager's worker after the manager has
  // removed the service from its registry.
  virtual void DeleteSelf() = 0;
  // Asked of a deactivated service whose counts are not all zero, once per collection run, to
  // give up what keeps them up.
  virtual void DeletePending() = 0;

 protected:
  int32_t m_nPendingDeletion = 0;
  double m_dtPendingDeletionStart;  // OLE date, local time
  bool m_bPendingDeletionStartValid = true;
};

class CWaitableBase : public CSafeBase {
 public:
  // Attaches (true) or detaches (false) the handler for one of the object's own timer event ids;
  // false when the id is not the object's.
  virtual bool HookTimerEvent(uint32_t timerEventId, CTimerSource* source, bool hook) = 0;
  // Attaches or detaches the object's socket handlers; the manager calls it at registration and
  // when it collects the service.
  virtual bool HookSocketEvent(CSocketSource* source, bool hook) = 0;
  // One expiry of a timer the object set with CWaitableTimers::SetTimer.
  virtual bool HandleTimerEvent(uint32_t timerId, void* parameter) = 0;
};

class CService : public CWaitableBase {
 public:
  CService();
  // Frees the accept address buffer and gives the id back; registrations, the socket and the
  // manager's record are not touched.
  ~CService() override;

  // A notification from another part of the administration link.
  virtual void Notify(CService* sender, int32_t code, void* data) = 0;
  // Releases what the service holds before its deletion; runs on the service-cleanup pool.
  virtual void CleanUp() {}

  // Receivers of socket events (connect and close waits) and of I/O completions. A service that
  // does not handle a kind keeps the default, which does nothing.
  virtual void OnConnect(bool timedOut) { (void)timedOut; }
  virtual void OnDisconnect(bool timedOut) { (void)timedOut; }
  virtual void OnAcceptComplete(uint32_t bytes, uint32_t status) { (void)bytes, (void)status; }
  virtual void OnReadComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) {
    (void)buffer, (void)sequence, (void)bytes, (void)status;
  }
  virtual void OnWriteComplete(char* buffer, int32_t sequence, uint32_t bytes, uint32_t status) {
    (void)buffer, (void)sequence, (void)bytes, (void)status;
  }

  COverlappedSocket* GetSocketContext() const { return m_pSocket; }
  uint32_t GetID() const { return m_nID; }
  unsigned char* GetAcceptAddressBuffer() { return m_pAcceptBuffer.get(); }

  // Posts the service to the service-cleanup pool once.
  void QueueCleanup();

  // Starts a non-blocking connect of the service's socket and registers a connect wait with a
  // time-out in seconds; the outcome arrives as OnConnect.
  void HookConnectEvent(CSocketAddress address, uint32_t timeoutSeconds);
  // Registers a close wait without time-out on the connected socket; arrives as OnDisconnect.
  void HookCloseEvent();
  // Cancels one of the service's registrations (waits for a wait callback that is running).
  void UnhookSocketEvent(CSocketEventRequestRecord* registration);
  // The wait callback: stores the time-out flag and posts the registration to the socket-event
  // pool.
  static void SocketEventCallBack(void* context, bool timedOut);

  // The latest registration of each kind; the socket-event worker clears it while the service's
  // clean-up may read it on another thread.
  std::atomic<CSocketEventRequestRecord*> m_pConnectRequest{nullptr};
  std::atomic<CSocketEventRequestRecord*> m_pCloseRequest{nullptr};
  // The registration whose events the socket reports: a new one replaces the selection of the
  // one before, which can then only time out or be unhooked.
  std::atomic<CSocketEventRequestRecord*> m_pSelectedRequest{nullptr};

 protected:
  std::atomic<int32_t> m_nCleanupQueued{0};
  uint32_t m_nID = 0;
  COverlappedSocket* m_pSocket = nullptr;  // set and owned by the subclass
  CSocketAddress m_LocalAddress;
  CSocketAddress m_RemoteAddress;
  std::unique_ptr<unsigned char[]> m_pAcceptBuffer;  // 64 bytes: local and remote address of an accept

 private:
  void RegisterWait(int32_t kind, uint32_t events, uint32_t timeoutMs, const CSocketAddress* connectTo);
};

// Raises the service's running-call count for its lifetime.
class CServiceFuncRefCounter {
 public:
  explicit CServiceFuncRefCounter(CWaitableBase* service);
  ~CServiceFuncRefCounter();
  CServiceFuncRefCounter(const CServiceFuncRefCounter&) = delete;
  CServiceFuncRefCounter& operator=(const CServiceFuncRefCounter&) = delete;

 private:
  CWaitableBase* m_pService;
};

// The worker of the service-cleanup pool: calls the service's CleanUp.
class CServiceCleanupWorker {
 public:
  using RequestType = CService*;
  bool Initialize(void* param);
  void Terminate(void* param);
  void Execute(CService* service, void* param, void* overlapped);

 private:
  std::unique_ptr<CComInit> m_com;  // the pool thread's automation apartment
};

// Event sources: lists of the handlers attached to each event. The service manager keeps one
// socket source per service; its address is the service's liveness token.
class CEventSourceBase {
 public:
  struct Entry {
    void* receiver;
    int member;  // which handler of the receiver
  };
  using HandlerList = std::vector<Entry>;
  void AddEventHandler(HandlerList& list, void* receiver, int member);
  // 0 when an entry was removed, 1 when none matched.
  int RemoveEventHandler(HandlerList& list, void* receiver, int member);
};

class CSocketSource : public CEventSourceBase {
 public:
  HandlerList ConnectEvent, DisconnectEvent, AcceptEvent, ReadEvent, WriteEvent;
};

class CTimerSource : public CEventSourceBase {
 public:
  HandlerList TimerEvent;
};
