#pragma once
// One-shot socket-event registrations of services (connect and close waits) and the worker of
// the socket-event pool that delivers them. A registration is finished exactly once: by the
// worker after a delivery, or by the service's unhook before one. The deferred-free registry
// owns every registration and deletes it well after its release.
#include <memory>

#include "keelson/runtime/async/socket_wait_core.h"
#include "keelson/runtime/core/com_init.h"

class CService;

struct CSocketEventRequestRecord : CSocketWaitCore {
  CService* service = nullptr;  // kind 0 connect, 1 close
  // The hand-off between the worker and the unhook, in the names of this side.
  enum : int32_t { kOpen = kListed, kHandled = kTaken, kUnhooked = kCancelled };

  bool IsHandled() const { return IsTaken(); }
  bool IsUnhooked() const { return IsCancelled(); }
};

class CSocketEventWorker {
 public:
  using _tagRequest = CSocketEventRequestRecord;
  using RequestType = _tagRequest*;

  CSocketEventWorker() = default;
  ~CSocketEventWorker() = default;
  bool Initialize(void* param);
  void Terminate(void* param);
  void Execute(_tagRequest* request, void* param = nullptr, void* overlapped = nullptr);
  // How the shared socket-wait body reaches services, their manager and this pool.
  static const CSocketWaitPolicy& Policy();

 private:
  std::unique_ptr<CComInit> m_com;  // the pool thread's automation apartment
};
