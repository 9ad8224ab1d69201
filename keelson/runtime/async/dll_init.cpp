/*
 * Starts the worker pools before the service and timer registries and, on the way down, releases
 * those registries before it shuts the pools. The administration link joins through two stored
 * functions, called between the two pools in both directions. The worker at the end takes heap
 * texts posted to it and writes them to the server log.
 */
#include "keelson/runtime/async/dll_init.h"

#include <mutex>

#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/socket_event_worker.h"
#include "keelson/runtime/async/waitable_timers.h"
#include "keelson/runtime/async/worker_guard.h"
#include "platform/threading/event.h"

namespace {
std::mutex g_hookMutex;
std::function<void()> g_adminStart, g_adminStop;
// Constant-initialised, so a post from another object's static initialisation finds them; each
// pool is made by Initialize and stopped by Uninitialize.
constinit CWorkerPoolOwner<CSocketEventWorker> g_socketEventPool;
constinit CWorkerPoolOwner<CServiceCleanupWorker> g_serviceCleanupPool;
}  // namespace

CWorkerPoolOwner<CSocketEventWorker>& CDllInit::SocketEventPool() { return g_socketEventPool; }

CWorkerPoolOwner<CServiceCleanupWorker>& CDllInit::ServiceCleanupPool() { return g_serviceCleanupPool; }

void CDllInit::SetAdminLinkHooks(std::function<void()> start, std::function<void()> stop) {
  std::lock_guard<std::mutex> lock(g_hookMutex);
  g_adminStart = std::move(start);
  g_adminStop = std::move(stop);
}

void CDllInit::Initialize(std::shared_ptr<platform::threading::Event> stopEvent) {
  if (stopEvent) SetRuntimeStopEvent(std::move(stopEvent));
  SocketEventPool().Initialize(nullptr, 1);
  std::function<void()> adminStart;
  {
    // The hook is copied under the lock and called after its release; a hook that itself called
    // SetAdminLinkHooks would otherwise deadlock on this non-recursive mutex.
    std::lock_guard<std::mutex> lock(g_hookMutex);
    adminStart = g_adminStart;
  }
  if (adminStart) adminStart();
  ServiceCleanupPool().Initialize(nullptr, 1);
  CServiceManager::CreateSingleton();
  CWaitableTimers::CreateSingleton();
  CIDManager::CreateSingleton();
}

void CDllInit::Uninitialize() {
  SetRuntimeStopEvent(nullptr);
  CWaitableTimers::ReleaseSingleton();
  CServiceManager::ReleaseSingleton();
  ServiceCleanupPool().Shutdown();
  std::function<void()> adminStop;
  {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    adminStop = g_adminStop;
  }
  if (adminStop) adminStop();
  SocketEventPool().Shutdown();
}

bool CServerLogWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
// COM has to be left on the thread that entered it, so the apartment is released here and not left
// to the worker's destructor.
void CServerLogWorker::Terminate(void*) { m_com.reset(); }

void CServerLogWorker::Execute(std::wstring* text, void*, void*) {
  static const CWorkerSite site{L"CServerLogWorker::Execute", nullptr, L"07913074", L"5891CA64"};
  // Ownership is taken before the guarded body, so the text is freed on each way out, also when
  // there is no logger and the line is dropped.
  std::unique_ptr<std::wstring> owned(text);
  RunWorkerEntry(site, [&] {
    if (!text) return;
    if (auto log = CFTPLogger::GetSingleton(false)) log->WriteLog(*text);
  });
}
