/*
 * Implements the shared parts of the engine objects: the local time stamp, the default event
 * hooks, and the way to clean-up. QueueForCleanup posts an object to the pool, whose worker then
 * calls the object's CleanUp inside an exception guard. The pool must be initialized before the
 * first object is queued.
 */
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/engine_base.h"

#include <ctime>

#include "halyard/common/stop_event.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/worker_pool_owner.h"

namespace halyard {
namespace {

// Started and stopped by the unload's order (InitializeCleanupPool / ShutdownCleanupPool).
constinit CWorkerPoolOwner<CServiceBaseCleanupWorker> g_cleanupPool;
CWorkerPoolOwner<CServiceBaseCleanupWorker>& CleanupPool() { return g_cleanupPool; }

}  // namespace

// The zone offset is added before dividing, so the date is local: time 0 at offset 0 gives
// 25569.0, and an offset of 3600 seconds adds 1/24. A failed conversion returns a value with valid
// false.
COleDateTimeValue COleDateTimeValue::Now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (!localtime_r(&now, &tm)) return {};
  return {static_cast<double>(now + tm.tm_gmtoff) / 86400.0 + 25569.0, true};
}

CSafeEngineBase::CSafeEngineBase() : m_abortStartTime(COleDateTimeValue::Now()) {}
CSafeEngineBase::~CSafeEngineBase() = default;

void CSafeEngineBase::QueueForCleanup() {
  bool expected = false;
  // The exchange lets exactly one caller through even when several threads ask at once, and the
  // flag is not reset.
  if (!m_queuedForCleanup.compare_exchange_strong(expected, true)) return;
  CleanupPool().QueueRequest(this);  // a failed post leaves the object uncleaned, as it must
}

bool CEngineBase::HookTimerEvent(int32_t, CTimerSource*, bool) { return false; }
bool CEngineBase::HookSocketEvents(CSocketEngineSource*, bool) { return false; }
bool CEngineBase::OnTimerEvent(int32_t, int32_t) { return false; }

// A forward_list keeps no size, so the entries are walked. The event indexes the array unchecked
// and must be within its nine lists.
size_t CEventSourceLists::Count(int event) const {
  size_t n = 0;
  for (auto it = m_lists[event].begin(); it != m_lists[event].end(); ++it) ++n;
  return n;
}

void CServiceBaseCleanupWorker::Execute(RequestType object, void*, void*) {
  // No test of the stop event: clean-up also runs while the service stops.
  RunSocketGuarded<CBlockingSocketEngineException>(
      CatchSite{L"CServiceBaseCleanupWorker::Execute", L"707BA1E2", L"ABC3D024", kCatchStopSilencesEvent}, L"0D48BDFA",
      [&] { object->CleanUp(); });
}

bool InitializeCleanupPool() { return CleanupPool().Initialize(nullptr, 1); }
void ShutdownCleanupPool() { CleanupPool().Shutdown(); }

}  // namespace halyard
