/*
 * Runs the one-shot socket waits of engine objects and manages their connection numbers.
 * RegisterWait counts, records and arms a wait. When it fires, WaitCallback passes the record
 * through SocketEventCallBack to the pool, where a worker's Execute uses kPolicy to call the
 * owner's handler for that kind. The owner's wait count stays raised throughout, which keeps the
 * registry from deleting the owner while a record still points to it.
 */
#include "halyard/engine/service_base.h"

#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/engine/timed_destruction.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/worker_pool_owner.h"

namespace halyard {
namespace {

// Started and stopped by the unload's order (InitializeSocketEventPool / ShutdownSocketEventPool).
constinit CWorkerPoolOwner<CSocketEngineEventWorker> g_socketEventPool;
CWorkerPoolOwner<CSocketEngineEventWorker>& SocketEventPool() { return g_socketEventPool; }

// The registry of this run: null after the unload released it, when late deliveries still come.
CServiceBaseManager::Ref Registry() { return CServiceBaseManager::Current(); }
// False when the registry is gone as well as when the owner is unregistered or inactive, so
// callers treat both alike.
bool IsLive(CEngineBase* owner) {
  CServiceBaseManager::Ref r = Registry();
  return r && r->GetEventSource(owner);
}

// The context is the record RegisterWait gave to ArmSocketWait. The two unnamed middle arguments
// are dropped because the record's kind already says what was waited for.
void WaitCallback(void* context, uint32_t, int, bool timedOut) {
  CServiceBase::SocketEventCallBack(static_cast<CSocketEventWait*>(context), timedOut);
}

CSocketEventWait* Rec(CSocketWaitCore* record) { return static_cast<CSocketEventWait*>(record); }

const CSocketWaitMarks kMarks[] = {{L"0C55", L"0C55", L"1099", L"5A2A7B37-F8C6"},
                                   {L"BB78", L"A2A2", L"33FD", L"4A15F3D0-94A5"},
                                   {L"DA91", L"82C1", L"901D", L"7547688B-32DE"}};

// Matched by position. Four of the lambdas take only a record and return nothing (clear slot,
// unregister, mark released, lower count), so a swap among them would compile unnoticed.
const CSocketWaitPolicy kPolicy{
    L"CSocketEngineEventWorker::Execute",
    L"0AF89859",
    L"326B8DC7",
    L"7680B0CE",
    kCatchStopSilencesEvent,
    L"CServiceBase::SocketEventCallBack",
    L"BF320D43",
    L"58BD9722",
    3,
    kMarks,
    [] { return IsStopping(); },
    [](CSocketWaitCore* r) { return CTimedDestruction::GetSingleton()->Contains(Rec(r)); },
    [](CSocketWaitCore* r) { return SocketEventPool().QueueRequest(Rec(r)); },
    [](CSocketWaitCore* r) { return IsLive(Rec(r)->owner); },
    [](CSocketWaitCore* r) {
      CSocketEventWait*& slot = Rec(r)->owner->WaitSlot(r->kind);
      // The owner may have registered a newer wait of this kind meanwhile. If record A finishes
      // while the slot already holds B, the slot must keep B.
      if (slot == r) slot = nullptr;
    },
    [](CSocketWaitCore* r, bool timedOut) {
      CServiceBase* owner = Rec(r)->owner;
      // If the handler unregisters its owner, the raised in-use count keeps Idle() false, so the
      // object outlives the call; the guard's destructor then allows the deletion.
      CEngineUseGuard guard(owner);
      switch (r->kind) {
        case CSocketEventWait::kConnect: owner->OnConnectComplete(timedOut); break;
        case CSocketEventWait::kClose: owner->OnDisconnect(timedOut); break;
        // kAccept arrives here.
        default: owner->OnListenComplete(timedOut); break;
      }
    },
    [](CSocketWaitCore* r) {
      if (CServiceBaseManager::Ref m = Registry()) m->UnregisterObject(Rec(r)->owner);
    },
    [](CSocketWaitCore* r) { CTimedDestruction::GetSingleton()->MarkReleased(Rec(r)); },
    [](CSocketWaitCore* r) {
      // Balances the increment in RegisterWait. If this was the last count of a released owner
      // marked deleteWhenDone, the owner goes to the pool for deletion, so it must not be used
      // afterwards.
      if (CServiceBaseManager::Ref m = Registry()) m->DecrementWaitCount(Rec(r)->owner);
    },
};

}  // namespace

CServiceBase::CServiceBase() { m_nConnectionID = CIDManager::GetSingleton()->GetUniqueNumber(); }

CServiceBase::~CServiceBase() {
  // The number manager may already be gone at shutdown; then there is nothing to give the number
  // back to.
  if (auto ids = CIDManager::GetSingleton()) ids->RemoveNumber(m_nConnectionID);
}

// Returns a reference so that callers can both set and clear the member. An unknown kind gets the
// close slot.
CSocketEventWait*& CServiceBase::WaitSlot(int32_t kind) {
  switch (kind) {
    case CSocketEventWait::kAccept: return m_pAcceptWait;
    case CSocketEventWait::kConnect: return m_pConnectWait;
    default: return m_pCloseWait;
  }
}

bool CServiceBase::RegisterWait(int32_t kind, COverlappedSocketEngine* on, uint32_t events, uint32_t timeoutMs) {
  // Raised before anything can fire, so that the matching decrement cannot come first.
  if (CServiceBaseManager::Ref r = Registry()) r->IncrementWaitCount(this);
  auto* record = new CSocketEventWait;
  record->owner = this;
  record->kind = kind;
  // Filled before arming: the wait may fire at once on another thread, and a slot filled after the
  // worker's clearing step would keep naming a finished record.
  WaitSlot(kind) = record;
  // Also before arming, since the policy looks the record up in this list.
  CTimedDestruction::GetSingleton()->AddWait(record);
  // Registered also on a socket without descriptor (or without engine): the wait then ends at
  // its time-out. The count stays raised until the wait is finished or cancelled.
  return ArmSocketWait(record, on ? &on->IoSocket() : nullptr, events, timeoutMs, WaitCallback, record);
}

// Seconds become milliseconds in 32-bit unsigned arithmetic: 30 gives 30000. The largest value
// that fits is 4294967; 4294968 would wrap round to 704 ms.
bool CServiceBase::RegisterAcceptEvent(COverlappedSocketEngine* listener, int32_t timeoutSeconds) {
  return RegisterWait(CSocketEventWait::kAccept, listener, platform::io::kEventAccept,
                      static_cast<uint32_t>(timeoutSeconds) * 1000u);
}

void CServiceBase::BeginConnect(const CSocketAddress& remote, int32_t timeoutSeconds) {
  // The wait comes before the connect so that a quick outcome is not missed.
  RegisterWait(CSocketEventWait::kConnect, m_pSocketEngine, platform::io::kEventConnect,
               static_cast<uint32_t>(timeoutSeconds) * 1000u);
  if (!m_pSocketEngine) return;
  try {
    sockaddr_in to = remote;
    m_pSocketEngine->StartConnect(reinterpret_cast<const sockaddr*>(&to));
  } catch (const CBlockingSocketEngineException&) {
    // A refused or unreachable peer shows through the wait: the event or the time-out.
  }
}

bool CServiceBase::RegisterDisconnectEvent() {
  // Without a time-out this wait keeps the owner's count raised until the close event or a cancel,
  // and a released owner cannot be deleted before then.
  return RegisterWait(CSocketEventWait::kClose, m_pSocketEngine, platform::io::kEventClose, platform::io::kNoTimeout);
}

void CServiceBase::UnregisterSocketEvent(CSocketEventWait* record) { CancelSocketWait(kPolicy, record); }

void CServiceBase::SocketEventCallBack(CSocketEventWait* record, bool timedOut) {
  PostSocketWait(kPolicy, record, timedOut);
}

void CServiceBase::OnAcceptComplete(uint32_t, uint32_t) {}
// Ignoring the buffer leaks nothing, as it still belongs to the operation's context.
void CServiceBase::OnReadComplete(char*, int32_t, uint32_t, uint32_t) {}
void CServiceBase::OnWriteComplete(char*, int32_t, uint32_t, uint32_t) {}
void CServiceBase::OnWrite2Complete(char*, int32_t, uint32_t, uint32_t, void*, uintptr_t) {}
void CServiceBase::OnConnectComplete(bool) {}
void CServiceBase::OnDisconnect(bool) {}
void CServiceBase::OnListenComplete(bool) {}

// Runs on a pool thread, so a slow handler holds up a pool worker and not the I/O or timer thread
// that fired the wait.
void CSocketEngineEventWorker::Execute(RequestType record, void*, void*) { ExecuteSocketWait(kPolicy, record); }

// Has to run before the first wait fires, because handlers are reached only through this pool.
bool InitializeSocketEventPool(int threads) { return SocketEventPool().Initialize(nullptr, threads); }
void ShutdownSocketEventPool() { SocketEventPool().Shutdown(); }

}  // namespace halyard
