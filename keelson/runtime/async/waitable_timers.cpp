#include "keelson/runtime/async/waitable_timers.h"

#include <mutex>
#include <vector>

#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/worker_guard.h"

CWaitableTimers* CWaitableTimers::m_pSingleton = nullptr;

namespace {
// The registry's release destroys it on the releasing thread: it hands out raw pointers only.
constinit CSingleton<CWaitableTimers> g_slot{&CWaitableTimers::m_pSingleton};
platform::threading::TimerQueue& Queue() { return platform::threading::TimerQueue::Default(); }
// The registry if it exists; a late expiry must not create a new one.
CWaitableTimers* Current() { return g_slot.CurrentRaw(); }
}  // namespace

CWaitableTimers::CWaitableTimers() {
  m_pool.Initialize(nullptr, 2);
  m_gcTimer = Queue().Create([this] { RunGC(); }, 10000, 10000);
}

CWaitableTimers::~CWaitableTimers() {
  Queue().Delete(m_gcTimer, true);
  m_pool.Shutdown();
}

CWaitableTimers* CWaitableTimers::CreateSingleton() {
  return g_slot.CreateRawIfAbsent([] { return new CWaitableTimers; });
}

CWaitableTimers* CWaitableTimers::GetSingleton() {
  return g_slot.GetRaw([] { return new CWaitableTimers; });
}

void CWaitableTimers::ReleaseSingleton() { g_slot.Detach(); }

uint32_t CWaitableTimers::SetTimer(CWaitableBase* owner, uint32_t timerId, uint32_t dueMs, uint32_t periodMs,
                                   void* parameter) {
  CLockResource lock(&m_lock);
  auto info = std::make_unique<_tagTimerInfo>();
  info->timerId = timerId;
  info->handleId = CIDManager::GetSingleton()->GetUniqueNumber();
  info->owner = owner;
  info->parameter = parameter;
  const uint32_t handleId = info->handleId;
  info->timer = Queue().Create([handleId] { TimerAPCProc(handleId, true); }, dueMs, periodMs);
  if (!info->timer) {
    CIDManager::GetSingleton()->RemoveNumber(handleId);
    return 0;
  }
  CServiceManager::GetSingleton()->AddTimer(owner);  // lock order: timer registry, then manager
  m_registry.emplace(handleId, std::move(info));
  return handleId;
}

void CWaitableTimers::FreeLocked(std::map<uint32_t, std::unique_ptr<_tagTimerInfo>>::iterator it) {
  CServiceManager::GetSingleton()->ReleaseTimer(it->second->owner);
  CIDManager::GetSingleton()->RemoveNumber(it->first);
  m_registry.erase(it);
}

void CWaitableTimers::KillTimer(uint32_t handleId) {
  CLockResource lock(&m_lock);
  auto it = m_registry.find(handleId);
  if (it == m_registry.end()) return;
  _tagTimerInfo& t = *it->second;
  t.active = false;
  if (t.timer) {
    Queue().Delete(t.timer, false);  // no wait for a running callback
    t.timer = 0;
  }
  if (t.inFlight.load() <= 0) FreeLocked(it);
}

_tagTimerInfo* CWaitableTimers::FindTimer(uint32_t handleId, bool addReference) {
  CLockResource lock(&m_lock);
  auto it = m_registry.find(handleId);
  if (it == m_registry.end()) return nullptr;
  if (addReference) ++it->second->inFlight;
  return it->second.get();
}

void CWaitableTimers::TimerAPCProc(uint32_t handleId, bool) {
  static const CWorkerSite site{L"CWaitableTimers::TimerAPCProc", nullptr, L"3B511D3C", nullptr, kCatchDefault};
  RunWorkerEntry(site, [&] {
    CWaitableTimers* self = Current();
    if (!self) return;
    _tagTimerInfo* info = self->FindTimer(handleId, true);
    if (!info) return;
    // A failed post gives its reference back, so that the record can still be freed.
    if (!info->active || !self->m_pool.QueueRequest(handleId)) --info->inFlight;
  });
}

void CTimerWorker::Execute(uint32_t handleId, void*, void*) {
  static const CWorkerSite site{L"CTimerWorker::Execute", L"8291E8DB", L"68B0303C", L"A35DBD2C"};
  RunWorkerEntry(site, [&] {
    CWaitableTimers* self = Current();
    _tagTimerInfo* info = self ? self->FindTimer(handleId, false) : nullptr;
    if (!info) return;
    // The in-flight reference is given back whatever the handler does.
    struct Release {
      _tagTimerInfo* info;
      ~Release() { --info->inFlight; }
    } release{info};
    CServiceManager* manager = CServiceManager::GetSingleton();
    if (info->active && info->owner && manager->IsServiceActive(info->owner)) {
      CServiceFuncRefCounter running(info->owner);
      info->owner->HandleTimerEvent(info->timerId, info->parameter);
    }
  });
}

bool CTimerWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CTimerWorker::Terminate(void*) { m_com.reset(); }

void CWaitableTimers::RunGC() {
  if (IsRuntimeStopEventSet()) return;
  CLockResource lock(&m_lock);
  try {
    CSeTranslatorInstaller translator;
    std::vector<uint32_t> due;
    for (auto& [id, info] : m_registry)
      if (!info->active && info->inFlight.load() <= 0) due.push_back(id);
    for (uint32_t id : due) {
      auto it = m_registry.find(id);
      if (it != m_registry.end()) FreeLocked(it);
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CWaitableTimers::RunGC", L"22B16FFB-82B7", kCatchTestsStopEvent | kCatchEventLogOnly);
  }
}

size_t CWaitableTimers::Count() {
  CLockResource lock(&m_lock);
  return m_registry.size();
}
