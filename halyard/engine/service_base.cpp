#include "halyard/engine/service_base.h"

#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/host/stop_event.h"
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
CServiceBaseManager* Registry() { return CServiceBaseManager::Current(); }
bool IsLive(CEngineBase* owner) {
  CServiceBaseManager* r = Registry();
  return r && r->GetEventSource(owner);
}

void WaitCallback(void* context, uint32_t, int, bool timedOut) {
  CServiceBase::SocketEventCallBack(static_cast<CSocketEventWait*>(context), timedOut);
}

// Finishes a wait on the side that took it: the owner's reference goes, the record is released
// to the timed destruction and the owner's wait count is lowered, once.
void FinishTaken(CSocketEventWait* record) {
  CServiceBase* owner = record->owner;
  CSocketEventWait*& slot = owner->WaitSlot(record->kind);
  if (slot == record) slot = nullptr;
  CTimedDestruction::GetSingleton()->MarkReleased(record);
  if (CServiceBaseManager* r = Registry()) r->DecrementWaitCount(owner);
}

}  // namespace

CServiceBase::CServiceBase() {
  m_nConnectionID = CIDManager::GetSingleton()->GetUniqueNumber();
}

CServiceBase::~CServiceBase() {
  if (auto ids = CIDManager::GetSingleton()) ids->RemoveNumber(m_nConnectionID);
}

CSocketEventWait*& CServiceBase::WaitSlot(int32_t kind) {
  switch (kind) {
    case CSocketEventWait::kAccept: return m_pAcceptWait;
    case CSocketEventWait::kConnect: return m_pConnectWait;
    default: return m_pCloseWait;
  }
}

CSocketEventWait* CServiceBase::RegisterWait(int32_t kind, COverlappedSocketEngine* on, uint32_t events,
                                             uint32_t timeoutMs) {
  if (CServiceBaseManager* r = Registry()) r->IncrementWaitCount(this);
  auto* record = new CSocketEventWait;
  record->owner = this;
  record->kind = kind;
  WaitSlot(kind) = record;
  CTimedDestruction::GetSingleton()->AddWait(record);
  // Registered also on a socket without descriptor (or without engine): the wait then ends at
  // its time-out. The count stays raised until the wait is finished or cancelled.
  // A cancel that came first (on another thread) leaves nothing to register.
  std::lock_guard<std::mutex> lock(record->waitLock);
  if (record->state.load() == CSocketEventWait::kListed)
    record->wait = on ? on->IoSocket().Register(events, timeoutMs, WaitCallback, record)
                      : platform::io::Socket::RegisterTimeout(timeoutMs, WaitCallback, record);
  return record;
}

bool CServiceBase::RegisterAcceptEvent(COverlappedSocketEngine* listener, int32_t timeoutSeconds) {
  CSocketEventWait* r = RegisterWait(CSocketEventWait::kAccept, listener, platform::io::kEventAccept,
                                     static_cast<uint32_t>(timeoutSeconds) * 1000u);
  return static_cast<bool>(r->wait);
}

void CServiceBase::BeginConnect(const CSocketAddress& remote, int32_t timeoutSeconds) {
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
  CSocketEventWait* r =
      RegisterWait(CSocketEventWait::kClose, m_pSocketEngine, platform::io::kEventClose, platform::io::kNoTimeout);
  return static_cast<bool>(r->wait);
}

void CServiceBase::UnregisterSocketEvent(CSocketEventWait* record) {
  if (!record) return;
  // The one decision: a wait the worker has taken is finished by the worker.
  if (!record->Claim(CSocketEventWait::kCancelled)) return;
  // The owner forgets the record now: it is freed 15 s after this release, and a slot still
  // naming it then would hand freed memory to the next clean-up or abort pass.
  CSocketEventWait*& slot = record->owner->WaitSlot(record->kind);
  if (slot == record) slot = nullptr;
  platform::io::WaitHandle wait;
  {
    std::lock_guard<std::mutex> lock(record->waitLock);
    wait = record->wait;
  }
  wait.Cancel(true);  // through the record: the watched socket may be gone
  CTimedDestruction::GetSingleton()->MarkReleased(record);
  if (CServiceBaseManager* r = Registry()) r->DecrementWaitCount(record->owner);
}

void CServiceBase::SocketEventCallBack(CSocketEventWait* record, bool timedOut) {
  try {
    CSeTranslatorInstaller translator;
    record->timedOut = timedOut;
    if (SocketEventPool().QueueRequest(record)) return;
    // Without the pool the wait is finished here, undelivered, so that its owner can go.
    if (record->Claim(CSocketEventWait::kTaken)) FinishTaken(record);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CServiceBase::SocketEventCallBack", L"BF320D43", kCatchDefault);
  }
}

void CServiceBase::OnAcceptComplete(uint32_t, uint32_t) {}
void CServiceBase::OnReadComplete(char*, int32_t, uint32_t, uint32_t) {}
void CServiceBase::OnWriteComplete(char*, int32_t, uint32_t, uint32_t) {}
void CServiceBase::OnWrite2Complete(char*, int32_t, uint32_t, uint32_t, void*, uintptr_t) {}
void CServiceBase::OnConnectComplete(bool) {}
void CServiceBase::OnDisconnect(bool) {}
void CServiceBase::OnListenComplete(bool) {}

void CSocketEngineEventWorker::Execute(RequestType record, void*, void*) {
  if (IsStopping()) return;
  const wchar_t* const site = L"CSocketEngineEventWorker::Execute";
  RunSocketGuarded<CBlockingSocketEngineException>(CatchSite{site, L"326B8DC7", L"7680B0CE", kCatchStopSilencesEvent},
                                                   L"0AF89859", [&] {
    if (!CTimedDestruction::GetSingleton()->Contains(record)) {
      WriteCatchLine(site, L"58BD9722", L"request object is invalid");
      return;
    }
    if (!record->Claim(CSocketEventWait::kTaken)) return;  // the owner cancelled it
    CServiceBase* owner = record->owner;
    struct Marks {
      const wchar_t *before, *during, *after, *tag;
    };
    static const Marks kMarks[] = {{L"0C55", L"0C55", L"1099", L"5A2A7B37-F8C6"},
                                   {L"BB78", L"A2A2", L"33FD", L"4A15F3D0-94A5"},
                                   {L"DA91", L"82C1", L"901D", L"7547688B-32DE"}};
    if (record->kind >= 0 && record->kind <= 2) {
      const Marks& m = kMarks[record->kind];
      const wchar_t* mark = m.before;
      if (IsLive(owner)) {
        CSocketEventWait*& slot = owner->WaitSlot(record->kind);
        if (slot == record) slot = nullptr;
        try {
          CSeTranslatorInstaller inner;
          CEngineUseGuard guard(owner);
          const bool timedOut = record->timedOut.load();
          mark = m.during;
          switch (record->kind) {
            case CSocketEventWait::kConnect: owner->OnConnectComplete(timedOut); break;
            case CSocketEventWait::kClose: owner->OnDisconnect(timedOut); break;
            default: owner->OnListenComplete(timedOut); break;
          }
          mark = m.after;
        } catch (const CSeException& e) {
          ReportSeException(e, site, m.tag, kCatchDefault, mark);
          if (CServiceBaseManager* r = Registry()) r->UnregisterObject(owner);
        } catch (CBlockingSocketEngineException& e) {
          // Written as the worker writes it; the wait is still finished below, once.
          WriteCatchLine(site, L"0AF89859", e.GetErrorString());
        } catch (const CException& e) {
          WriteCatchLine(site, L"7680B0CE", e.GetErrorMessage());
        } catch (const std::exception& e) {
          WriteCatchLine(site, L"7680B0CE", WhatText(e));
        }
      }
      FinishTaken(record);
    } else {
      CTimedDestruction::GetSingleton()->MarkReleased(record);
    }
  });
}

bool InitializeSocketEventPool(int threads) { return SocketEventPool().Initialize(nullptr, threads); }
void ShutdownSocketEventPool() { SocketEventPool().Shutdown(); }

}  // namespace halyard
