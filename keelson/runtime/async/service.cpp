/*
 * Runs the socket waits and the queued clean-up of asynchronous services. A wait starts in
 * RegisterWait, which counts it with the service manager, lists its record for deferred freeing
 * and arms it; when it fires, WaitThunk filters out stale events and SocketEventCallBack posts the
 * rest to the socket-event pool. Clean-up goes through QueueCleanup to the cleanup pool, whose
 * worker calls CleanUp on the service.
 */
#include "keelson/runtime/async/service.h"

#include <algorithm>

#include "keelson/runtime/async/delay_free.h"
#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/net/overlapped_socket.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/socket_event_worker.h"
#include "keelson/runtime/async/worker_guard.h"
#include "platform/com/variant.h"

double CurrentLocalOleDate() { return platform::com::NowLocal(); }

CSafeBase::CSafeBase() : m_dtPendingDeletionStart(CurrentLocalOleDate()) {}

// ------------------------------------------------------------ CService

CService::CService() : m_pAcceptBuffer(new unsigned char[64]()) {
  m_nID = CIDManager::GetSingleton()->GetUniqueNumber();
}

CService::~CService() {
  if (auto ids = CIDManager::GetSingleton()) ids->RemoveNumber(m_nID);
}

void CService::QueueCleanup() {
  // The atomic exchange lets one caller through: the first reads 0 and posts, later ones read 1
  // and return, so concurrent calls do not post the service twice.
  if (m_nCleanupQueued.exchange(1) == 1) return;
  CDllInit::ServiceCleanupPool().QueueRequest(this);
}

namespace {
// With a close wait registered after a connect wait, the selected record is the close one: a late
// connect event stops here, while a connect time-out still goes on to the pool.
void WaitThunk(void* context, uint32_t, int, bool timedOut) {
  auto* rec = static_cast<CSocketEventRequestRecord*>(context);
  // An event of a registration whose selection a later one replaced is not reported; its time-out
  // still is.
  if (!timedOut && rec->service->m_pSelectedRequest.load() != rec) return;
  CService::SocketEventCallBack(context, timedOut);
}
}  // namespace

void CService::RegisterWait(int32_t kind, uint32_t events, uint32_t timeoutMs, const CSocketAddress* connectTo) {
  if (CServiceManager::Ref m = CServiceManager::Current()) m->AddSocketEvent(this);
  auto* rec = new CSocketEventRequestRecord;
  rec->service = this;
  rec->kind = kind;
  (kind == 0 ? m_pConnectRequest : m_pCloseRequest) = rec;
  CDelayFree::GetSingleton()->AddRequest(rec);
  // Selection comes before arming: once armed, the wait may fire on another thread, and WaitThunk
  // would discard the event of a record not selected yet.
  m_pSelectedRequest.store(rec);
  // Registered also on a socket without descriptor (or without socket): a connect wait must
  // still end at its time-out, so that the service can be collected.
  ArmSocketWait(rec, m_pSocket ? &m_pSocket->IoSocket() : nullptr, events, timeoutMs, &WaitThunk, rec);
  // Connecting starts after the wait is armed, so that even an immediate outcome finds it in
  // place.
  if (connectTo && m_pSocket) {
    try {
      m_pSocket->StartConnect(*connectTo);
    } catch (CBlockingSocketException&) {
      // The outcome reaches the service through the wait only.
    }
  }
}

void CService::HookConnectEvent(CSocketAddress address, uint32_t timeoutSeconds) {
  // The product is formed in 64 bits: 5,000,000 seconds make 5,000,000,000 ms, which would wrap in
  // 32. Large values are capped one below the no-timeout value, so a connect wait stays finite.
  uint64_t ms = uint64_t(timeoutSeconds) * 1000;
  RegisterWait(0, platform::io::kEventConnect,
               ms >= platform::io::kNoTimeout ? platform::io::kNoTimeout - 1 : uint32_t(ms), &address);
}

void CService::HookCloseEvent() { RegisterWait(1, platform::io::kEventClose, platform::io::kNoTimeout, nullptr); }

void CService::UnhookSocketEvent(CSocketEventRequestRecord* rec) {
  CancelSocketWait(CSocketEventWorker::Policy(), rec);
}

void CService::SocketEventCallBack(void* context, bool timedOut) {
  PostSocketWait(CSocketEventWorker::Policy(), static_cast<CSocketEventRequestRecord*>(context), timedOut);
}

// ------------------------------------------------------------ helpers

CServiceFuncRefCounter::CServiceFuncRefCounter(CWaitableBase* service) : m_pService(service) {
  // The call is counted for this object's lifetime; a collection pass leaves a service with a
  // non-zero count in the table.
  if (CServiceManager::Ref m = CServiceManager::Current()) m->AddFuncRef(m_pService);
}

CServiceFuncRefCounter::~CServiceFuncRefCounter() {
  if (CServiceManager::Ref m = CServiceManager::Current()) m->ReleaseFuncRef(m_pService);
}

bool CServiceCleanupWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CServiceCleanupWorker::Terminate(void*) { m_com.reset(); }
void CServiceCleanupWorker::Execute(CService* service, void*, void*) {
  static const CWorkerSite site{L"CServiceCleanupWorker::Execute", L"0D48BDFA", L"707BA1E2", L"ABC3D024"};
  RunWorkerEntry(site, [&] {
    if (service) service->CleanUp();
  });
}

void CEventSourceBase::AddEventHandler(HandlerList& list, void* receiver, int member) {
  list.push_back(Entry{receiver, member});
}

// Takes out the first matching pair and answers 0, or 1 when there is none; a pair added twice
// therefore needs two removals.
int CEventSourceBase::RemoveEventHandler(HandlerList& list, void* receiver, int member) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const Entry& e) { return e.receiver == receiver && e.member == member; });
  if (it == list.end()) return 1;
  list.erase(it);
  return 0;
}
