#include "keelson/runtime/async/service_manager.h"

#include <mutex>
#include <vector>

#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/async/worker_guard.h"

CServiceManager* CServiceManager::m_pSingleton = nullptr;

namespace {
// The manager's release destroys it on the releasing thread: it hands out raw pointers only.
constinit CSingleton<CServiceManager> g_slot{&CServiceManager::m_pSingleton};
}

CServiceManager::CServiceManager() {
  m_pool.Initialize(nullptr, 0);  // two threads per processor
  m_gcTimer = platform::threading::TimerQueue::Default().Create([this] { OnGarbageCollection(); }, 10000, 10000);
}

CServiceManager::~CServiceManager() {
  platform::threading::TimerQueue::Default().Delete(m_gcTimer, true);
  m_pool.Shutdown();
  // Services whose deletion could not be posted are deleted here, now that no worker runs.
  for (CWaitableBase* s : m_deleteRetry) s->DeleteSelf();
  m_deleteRetry.clear();
}

CServiceManager* CServiceManager::CreateSingleton() {
  return g_slot.CreateRawIfAbsent([] { return new CServiceManager; });
}

CServiceManager* CServiceManager::GetSingleton() {
  return g_slot.GetRaw([] { return new CServiceManager; });
}

CServiceManager* CServiceManager::Current() { return g_slot.CurrentRaw(); }

void CServiceManager::ReleaseSingleton() { g_slot.Detach(); }

void CServiceManager::RegisterService(CWaitableBase* service) {
  if (!service) return;
  CLockResource lock(&m_lock);
  if (m_registry.count(service)) return;
  auto info = std::make_unique<_tagServiceInfo>();
  CSocketSource* source = &info->source;
  m_registry.emplace(service, std::move(info));
  service->HookSocketEvent(source, true);
}

void CServiceManager::DeactivateService(CWaitableBase* service) {
  CLockResource lock(&m_lock);
  auto it = m_registry.find(service);
  if (it != m_registry.end()) it->second->active = false;
}

CSocketSource* CServiceManager::IsServiceActive(CWaitableBase* service) {
  CLockResource lock(&m_lock);
  auto it = m_registry.find(service);
  if (it == m_registry.end() || !it->second->active) return nullptr;
  return &it->second->source;
}

void CServiceManager::Change(CWaitableBase* service, int32_t _tagServiceInfo::*count, int delta) {
  CLockResource lock(&m_lock);
  auto it = m_registry.find(service);
  if (it != m_registry.end()) (*it->second).*count += delta;
}

void CServiceManager::AddPendingIO(CWaitableBase* s) { Change(s, &_tagServiceInfo::pendingIO, 1); }
void CServiceManager::ReleasePendingIO(CWaitableBase* s) { Change(s, &_tagServiceInfo::pendingIO, -1); }
void CServiceManager::AddTimer(CWaitableBase* s) { Change(s, &_tagServiceInfo::timers, 1); }
void CServiceManager::ReleaseTimer(CWaitableBase* s) { Change(s, &_tagServiceInfo::timers, -1); }
void CServiceManager::AddSocketEvent(CWaitableBase* s) { Change(s, &_tagServiceInfo::socketEvents, 1); }
void CServiceManager::ReleaseSocketEvent(CWaitableBase* s) { Change(s, &_tagServiceInfo::socketEvents, -1); }
void CServiceManager::AddFuncRef(CWaitableBase* s) { Change(s, &_tagServiceInfo::runningCalls, 1); }
void CServiceManager::ReleaseFuncRef(CWaitableBase* s) { Change(s, &_tagServiceInfo::runningCalls, -1); }

bool CServiceManager::GetCounts(CWaitableBase* service, _tagServiceInfo& out) {
  CLockResource lock(&m_lock);
  auto it = m_registry.find(service);
  if (it == m_registry.end()) return false;
  out.active = it->second->active;
  out.pendingIO = it->second->pendingIO;
  out.timers = it->second->timers;
  out.socketEvents = it->second->socketEvents;
  out.runningCalls = it->second->runningCalls;
  return true;
}

bool CServiceManager::PostRequest(CWaitableBase* service, int32_t kind) {
  auto* r = new CServiceManagerRequest{service, kind};
  if (m_pool.QueueRequest(r)) return true;
  delete r;
  return false;
}

void CServiceManager::OnGarbageCollection(void*) {
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(&m_lock);
    // Deletions that could not be posted at an earlier run.
    for (auto it = m_deleteRetry.begin(); it != m_deleteRetry.end();) {
      if (PostRequest(*it, 0)) it = m_deleteRetry.erase(it);
      else ++it;
    }
    std::vector<CWaitableBase*> deletions;
    for (auto& [service, info] : m_registry) {
      if (info->active) continue;
      if (info->pendingIO <= 0 && info->runningCalls <= 0 && info->timers <= 0 && info->socketEvents <= 0)
        deletions.push_back(service);
      else
        PostRequest(service, 1);  // a failed post is simply repeated at the next run
    }
    for (CWaitableBase* service : deletions) {
      auto it = m_registry.find(service);
      if (it == m_registry.end()) continue;
      std::unique_ptr<_tagServiceInfo> info = std::move(it->second);
      m_registry.erase(it);
      service->HookSocketEvent(&info->source, false);
      // The record is gone, so the service must not be left alive: a deletion that cannot be
      // posted now is retried at the next run.
      if (!PostRequest(service, 0)) m_deleteRetry.push_back(service);
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CServiceManager::OnGarbageCollection", L"D3ED62A6-687A",
                      kCatchTestsStopEvent | kCatchEventLogOnly);
  }
}

bool CServiceManager::HookTimerEvent(uint32_t timerEventId, CTimerSource* source, bool hook) {
  if (timerEventId != 900 || !source) return false;
  if (hook) source->AddEventHandler(source->TimerEvent, this, 900);
  else source->RemoveEventHandler(source->TimerEvent, this, 900);
  return true;
}

bool CServiceManager::HandleTimerEvent(uint32_t timerId, void*) {
  if (timerId != 900) return false;
  OnGarbageCollection();
  return true;
}

bool CServiceManagerWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CServiceManagerWorker::Terminate(void*) { m_com.reset(); }

void CServiceManagerWorker::Execute(CServiceManagerRequest* request, void*, void*) {
  static const CWorkerSite site{L"CServiceManagerWorker::Execute", L"68000E1A", L"FEC8475B", L"1C015FE4"};
  std::unique_ptr<CServiceManagerRequest> owned(request);
  RunWorkerEntry(site, [&] {
    if (!request) return;
    if (request->kind == 0) request->service->DeleteSelf();
    else if (request->kind == 1) request->service->DeletePending();
  });
}
