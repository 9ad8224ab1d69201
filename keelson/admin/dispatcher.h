#pragma once
// The process-wide router of administration messages.
//
// Service side: every block the administrator's connection parses becomes one call of the
// server's CServerController (after the access check); every message the service produces goes
// to the administrator and, for session, transfer and server events, becomes an activity line of
// the daily server log (written on a one-thread pool, so no sender waits for the disk) that is
// also handed to the server when server-log generation is on.
//
// Administration-program side: received messages are delivered to the observer registered for
// their client id, and the program's own messages go out through the client connection.
//
// The connection and the controller are held as shared references taken under a lock: a message
// sent while the connection closes reaches the old connection, still alive, or none; never a
// freed one.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "keelson/admin/message.h"
#include "keelson/admin/server_controller.h"
#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/critical_section.h"
#include "platform/threading/worker_pool.h"

class CObserver;

// One end of the administration link as the dispatcher uses it: the service's connection to the
// administrator, or the administration program's connection to the service.
class CAdminConnection {
 public:
  virtual ~CAdminConnection() = default;
  // Queues the block of the message for the peer; the ids travel on its recipient line.
  virtual void SendMessage(CRecipientList recipients, CMessage* message) = 0;
  // Ends the connection.
  virtual void Terminate() = 0;
  // True when the peer connects from one of this machine's own addresses.
  virtual bool IsLocal() const = 0;
  // Who the peer is, for counting its failed logins (its address, on loopback with the user of
  // its socket); empty when unknown.
  virtual std::wstring PeerName() const { return {}; }
};

class CDispatcher {
 public:
  using Ref = std::shared_ptr<CDispatcher>;

  // Both answer the instance, creating it when there is none. A reference keeps the instance
  // (and its log pool) alive while it is used, also across a release.
  static Ref CreateSingleton();
  static Ref GetSingleton();
  // The instance if there is one, never creating it (work that runs late, during a release).
  static Ref Current();
  // Forgets the instance; it is destroyed (its queued activity lines written first) when the last
  // reference goes.
  static void ReleaseSingleton();
  // The instance, or null (for tests of presence).
  static CDispatcher* m_pSingleton;

  virtual ~CDispatcher();
  CDispatcher(const CDispatcher&) = delete;
  CDispatcher& operator=(const CDispatcher&) = delete;

  void SetServerController(std::shared_ptr<CServerController> controller) {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    m_pController = std::move(controller);
  }
  std::shared_ptr<CServerController> GetServerController() const {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    return m_pController;
  }
  void SetServerSocket(std::shared_ptr<CAdminConnection> connection) {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    m_pServerSocket = std::move(connection);
  }
  std::shared_ptr<CAdminConnection> GetServerSocket() const {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    return m_pServerSocket;
  }
  // The administration program's connection to the service (what SendServerMessage uses).
  void SetClientSocket(std::shared_ptr<CAdminConnection> connection) {
    std::lock_guard<std::mutex> lock(m_pointerLock);
    m_pClientSocket = std::move(connection);
  }
  void SetGenerateServerLog(bool generate) { m_bGenerateServerLog.store(generate); }
  bool GetGenerateServerLog() const { return m_bGenerateServerLog.load(); }

  // The administrator has gone: the server forgets its subscriptions, and the connection is let go.
  void ClearObservers();
  // True when no administrator is connected or the one connected is not local.
  bool IsRemoteAdmin() const;
  // The connected administrator's PeerName, or empty.
  std::wstring AdminPeerName() const;

  // Service side: one block received from the administrator (the caller keeps the message).
  void DispatchServerMessage(CMessage* message);
  // Service side: sends a message to the administrator and, unless `noActivityLine`, writes its
  // activity line. The caller keeps the message.
  void SendClientMessage(CRecipientList recipients, CMessage* message, bool noActivityLine = false);
  // The activity line of a message, or empty when it has none.
  static std::wstring ActivityLine(const CMessage& message);

  // Administration-program side.
  void AddClient(int32_t clientId, CObserver* observer);
  void RemoveClient(int32_t clientId);
  void DispatchClientMessage(int32_t clientId, CMessage* message);
  void SendServerMessage(CMessage* message);

 private:
  CDispatcher();
  void RunControlAction(CServerController& controller, const CMessage& message, int32_t r);
  void WriteActivityLine(const std::wstring& line);

  mutable std::mutex m_pointerLock;  // guards the three shared references below
  std::shared_ptr<CAdminConnection> m_pServerSocket;
  std::shared_ptr<CServerController> m_pController;
  std::shared_ptr<CAdminConnection> m_pClientSocket;
  std::atomic<bool> m_bGenerateServerLog{true};

  std::map<int32_t, CObserver*> m_mapObservers;  // observers not owned
  CCriticalSection m_csObservers;

  platform::threading::WorkerPool<CServerLogWorker> m_stlLogPool;
};
