/*
 * Connects the shared socket-wait code to services. Execute hands each record and kPolicy to
 * ExecuteSocketWait, which claims the record and calls back through the table: it clears the
 * service's reference, checks that the service is active, calls OnConnect or OnDisconnect,
 * releases the record and lowers the socket-event count.
 */
#include "keelson/runtime/async/socket_event_worker.h"

#include "keelson/runtime/async/delay_free.h"
#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/core/se_exception.h"

namespace {

// The cast is unchecked, so records used with kPolicy must be CSocketEventRequestRecord objects.
CSocketEventRequestRecord* Rec(CSocketWaitCore* record) { return static_cast<CSocketEventRequestRecord*>(record); }

// The manager of this run: null after the runtime's stop, when late deliveries still come and
// are dropped rather than creating a second manager.
CServiceManager::Ref Manager() { return CServiceManager::Current(); }

// Indexed by kind, 0 connect and 1 close; the length must match the kinds value of 2 in kPolicy.
const CSocketWaitMarks kMarks[] = {{L"", L"", L"", L"7547688B-32DE"}, {L"", L"", L"", L"7547688B-32DE"}};

// Entries are positional and must follow the member order of CSocketWaitPolicy. The two null
// pointers are stopping and listed, so neither test is made for services.
const CSocketWaitPolicy kPolicy{
    L"CSocketEventWorker::Execute",
    L"0AF89859",
    L"326B8DC7",
    L"7680B0CE",
    kCatchTestsStopEvent,
    L"CService::SocketEventCallBack",
    L"BF320D43",
    L"58BD9722",
    2,
    kMarks,
    nullptr,
    nullptr,
    [](CSocketWaitCore* r) { return CDllInit::SocketEventPool().QueueRequest(Rec(r)); },
    [](CSocketWaitCore* r) {
      // The reference keeps the manager alive during the query. With no manager the answer is
      // false: the handler is skipped but the wait is still finished.
      CServiceManager::Ref m = Manager();
      return m && m->IsServiceActive(Rec(r)->service) != nullptr;
    },
    [](CSocketWaitCore* r) {
      CService* service = Rec(r)->service;
      std::atomic<CSocketEventRequestRecord*>& field =
          r->kind == 0 ? service->m_pConnectRequest : service->m_pCloseRequest;
      // Only this registration's own reference is cleared: a newer one stays known to the service.
      CSocketEventRequestRecord* own = Rec(r);
      // A failed exchange overwrites own with the field's current value, hence the local copy.
      field.compare_exchange_strong(own, nullptr);
    },
    [](CSocketWaitCore* r, bool timedOut) {
      if (r->kind == 0) Rec(r)->service->OnConnect(timedOut);
      else Rec(r)->service->OnDisconnect(timedOut);
    },
    [](CSocketWaitCore* r) {
      if (CServiceManager::Ref m = Manager()) m->DeactivateService(Rec(r)->service);
    },
    [](CSocketWaitCore* r) { CDelayFree::GetSingleton()->ReleaseRequest(Rec(r)); },
    [](CSocketWaitCore* r) {
      // Finishing a wait ends with this step: at zero counts a deactivated service can be
      // collected, so the service must not be used afterwards.
      if (CServiceManager::Ref m = Manager()) m->ReleaseSocketEvent(Rec(r)->service);
    },
};

}  // namespace

const CSocketWaitPolicy& CSocketEventWorker::Policy() { return kPolicy; }

bool CSocketEventWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CSocketEventWorker::Terminate(void*) { m_com.reset(); }

void CSocketEventWorker::Execute(_tagRequest* rec, void*, void*) { ExecuteSocketWait(kPolicy, rec); }
