#pragma once
// Start and stop of Keelson's asynchronous runtime: its worker pools and process-wide
// registries. The service program calls Initialize on its start-up thread (after the socket
// layer is started, before it creates any object of the library) and Uninitialize on its unload
// thread (after it has released every service), once each.
#include <functional>
#include <memory>
#include <string>

#include "keelson/runtime/core/com_init.h"
#include "keelson/runtime/core/worker_pool_owner.h"

namespace platform::threading {
class Event;
}

class CService;
class CSocketEventWorker;
class CServiceCleanupWorker;

class CDllInit {
 public:
  CDllInit() = default;
  ~CDllInit() = default;

  // Starts, in this order: the stop event watch, the socket-event pool (1 thread), the
  // administration link's pools (when a hook is set), the service-cleanup pool (1 thread), the
  // service manager, the timer registry and the unique-number registry. `stopEvent` is the
  // service's stop event; null keeps the one the program has handed to the runtime already.
  static void Initialize(std::shared_ptr<platform::threading::Event> stopEvent = nullptr);
  // Stops in reverse: forgets the stop event (no test answers "set" afterwards), destroys the
  // timer registry and the service manager, shuts the service-cleanup pool, the administration
  // link's pools (when hooked) and the socket-event pool down. The unique-number registry stays.
  static void Uninitialize();

  // The administration link starts its own pools between the socket-event and the cleanup pool,
  // and stops them between the cleanup and the socket-event pool.
  static void SetAdminLinkHooks(std::function<void()> start, std::function<void()> stop);

  static CWorkerPoolOwner<CSocketEventWorker>& SocketEventPool();
  static CWorkerPoolOwner<CServiceCleanupWorker>& ServiceCleanupPool();
};

// The worker of the server-log pool: writes one heap text as a line of the server log and frees
// it. The poster hands the text over.
class CServerLogWorker {
 public:
  using RequestType = std::wstring*;
  bool Initialize(void* param);
  void Terminate(void* param);
  void Execute(std::wstring* text, void* param, void* overlapped);

 private:
  std::unique_ptr<CComInit> m_com;  // the pool thread's automation apartment
};
