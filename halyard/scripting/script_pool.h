#pragma once
// A script pool: one thread that runs every request queued to it, one at a time in queue order,
// so that the engines of the scripts it serves are only ever entered from that thread. The
// server's shared pool belongs to CScriptThreadManager; a session that does not use the shared
// script thread owns a pool of its own and calls it directly. The calls below wait for the pool:
// never make them on the pool's own thread (they would wait for themselves until the time-out),
// and never let the pool go from its own thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "halyard/scripting/script_request.h"
#include "platform/threading/worker_pool.h"

namespace halyard {

class CScriptPool;

// The pool's worker: executes one request on the pool thread (start, stop, event, close the
// cached database connection) and then sets its completion event.
class CScriptThreadManagerWorker {
 public:
  using RequestType = CScriptRequest*;
  bool Initialize(void* param);
  void Execute(RequestType request, void* param, void* overlapped);
  void Terminate(void* param);
};

class CScriptPool {
 public:
  using Ref = std::shared_ptr<CScriptPool>;

  CScriptPool() = default;
  ~CScriptPool();
  CScriptPool(const CScriptPool&) = delete;
  CScriptPool& operator=(const CScriptPool&) = delete;

  bool Start();
  // Runs what was queued before it, then stops the thread. A request queued while it stops may
  // be dropped without being signalled: its caller waits out the time-out.
  void Stop(uint32_t waitMs = platform::threading::kDefaultShutdownWaitMs);
  bool IsRunning() const { return m_pool.IsRunning(); }

  // The wait of every call and the engine's time-out of every request: the server's
  // SCRIPT_TIMEOUT (seconds) unless set here (ms; tests).
  uint32_t GetTimeoutMs() const;
  void SetTimeoutMs(uint32_t ms) { m_nTimeoutMs = ms; }

  // Queues a request; false (and nothing queued) when the pool is not running.
  bool Queue(const CScriptRequest::Ref& request);
  // Queues it and waits up to the time-out; true when the worker finished it.
  bool Execute(const CScriptRequest::Ref& request);

  // The calls sessions make, each waiting up to the time-out; true when the request completed.
  bool StartScript(const std::shared_ptr<CScriptManager>& script);
  bool StopScript(const std::shared_ptr<CScriptManager>& script);
  // An event of a session's Client object: delivered only while the engine registry still knows
  // the session, whose pending-I/O count is raised meanwhile. `result` (may be null) receives
  // the handlers' combined answer when the request completed, else stays as it was.
  bool FireClientEvent(CEngineBase* session, const std::shared_ptr<CScriptObject>& client, DISPID dispid,
                       platform::com::VariantArray args, platform::com::Variant* result);
  bool FireTimerEvent(const std::shared_ptr<CScriptTimer>& timer, DISPID dispid, platform::com::VariantArray args,
                      platform::com::Variant* result);
  // Closes the pool thread's cached database connection.
  bool CloseDBConnection();

  // True on the pool's own thread.
  bool IsPoolThread() const;

 private:
  friend class CScriptThreadManagerWorker;
  platform::threading::WorkerPool<CScriptThreadManagerWorker> m_pool;
  uint32_t m_nTimeoutMs = 0;
  std::atomic<std::thread::id> m_threadId{};
};

}  // namespace halyard
