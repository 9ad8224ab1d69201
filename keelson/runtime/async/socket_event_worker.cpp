#include "keelson/runtime/async/socket_event_worker.h"

#include "keelson/runtime/async/delay_free.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/worker_guard.h"

bool CSocketEventWorker::Initialize(void*) {
  m_com = std::make_unique<CComInit>(CComInit::COINIT_MULTITHREADED);
  return true;  // always, whatever the initialisation answered
}
void CSocketEventWorker::Terminate(void*) { m_com.reset(); }

void CSocketEventWorker::Execute(_tagRequest* rec, void*, void*) {
  static const CWorkerSite site{L"CSocketEventWorker::Execute", L"0AF89859", L"326B8DC7", L"7680B0CE"};
  RunWorkerEntry(site, [&] {
    if (!rec) return;
    uint8_t expected = _tagRequest::kOpen;
    if (!rec->state.compare_exchange_strong(expected, _tagRequest::kHandled)) return;  // unhooked
    if (rec->kind == 0 || rec->kind == 1) {
      CService* service = rec->service;
      CServiceManager* manager = CServiceManager::GetSingleton();
      std::atomic<CSocketEventRequestRecord*>& field =
          rec->kind == 0 ? service->m_pConnectRequest : service->m_pCloseRequest;
      // Only this registration's own reference is cleared: a newer one stays known to the service.
      CSocketEventRequestRecord* own = rec;
      field.compare_exchange_strong(own, nullptr);
      if (manager->IsServiceActive(service)) {
        const bool timedOut = rec->timedOut != 0;
        // A fault in the handler deactivates the service. Whatever the handler throws, the
        // registration is still finished: its count falls and it is released, so that the
        // service can be collected.
        try {
          CSeTranslatorInstaller translator;
          if (rec->kind == 0) service->OnConnect(timedOut);
          else service->OnDisconnect(timedOut);
        } catch (const CSeException& e) {
          ReportSeException(e, L"CSocketEventWorker::Execute", L"7547688B-32DE", kCatchDefault);
          manager->DeactivateService(service);
        } catch (CBlockingSocketException& e) {
          WriteCatchLine(site.name, site.socketTag, e.GetErrorString());
        } catch (const CException& e) {
          WriteCatchLine(site.name, site.otherTag, e.GetErrorMessage());
        } catch (const std::exception& e) {
          WriteCatchLine(site.name, site.otherTag, WhatText(e));
        } catch (...) {
          WriteCatchLine(site.name, site.otherTag, L"Unknown exception.");
        }
      }
      manager->ReleaseSocketEvent(service);
    }
    // The wait was one-shot and has fired: nothing is left registered with the reactor.
    CDelayFree::GetSingleton()->ReleaseRequest(rec);
  });
}
