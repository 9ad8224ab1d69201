#pragma once
// One-shot socket-event registrations of services (connect and close waits) and the worker of
// the socket-event pool that delivers them. A registration is finished exactly once: by the
// worker after a delivery, or by the service's unhook before one. The deferred-free registry
// owns every registration and deletes it well after its release.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "keelson/runtime/core/com_init.h"
#include "platform/io/reactor.h"

class CService;

struct CSocketEventRequestRecord {
  CService* service = nullptr;
  int32_t kind = 0;           // 0 connect, 1 close
  uint8_t timedOut = 0;       // set by the wait callback
  // The registration owns its wait, whatever happens to the service's socket meanwhile; the
  // lock orders the hook's storing of it with an unhook on another thread.
  std::mutex waitLock;
  platform::io::WaitHandle wait;
  // The hand-off between the worker and the unhook: one state word changed by exchange.
  enum : uint8_t { kOpen = 0, kHandled = 1, kUnhooked = 2 };
  std::atomic<uint8_t> state{kOpen};

  bool IsHandled() const { return state.load() == kHandled; }
  bool IsUnhooked() const { return state.load() == kUnhooked; }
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

 private:
  std::unique_ptr<CComInit> m_com;  // the pool thread's automation apartment
};
