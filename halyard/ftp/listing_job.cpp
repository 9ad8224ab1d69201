// Listings built away from the I/O threads. A listing of a large folder reads every entry's
// information and formats every line: on an I/O thread that time would hold up every other
// connection the thread serves. The session hands the listing to the data-transfer pool and
// reads no further commands until it has been answered, so commands keep their order exactly as
// when the listing was built in place.
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/common/stop_event.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/io/reactor.h"

namespace halyard {

bool CFTPProtocol::QueueListingCommand(const CListingRequest& request) {
  // Elsewhere (a pool thread, a test) the listing is built in place.
  if (!platform::io::Reactor::Default().IsIoThread()) return false;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry || !registry->GetEventSource(this)) return false;
  if (!m_pListingJob) {
    m_pListingJob = std::make_unique<CListingJob>();
    m_pListingJob->session = this;
  }
  m_pListingJob->request = request;
  m_bListingPending.store(true);
  // The session outlives the queued job.
  registry->IncrementPendingIO(this);
  if (PostDataTransferJob(m_pListingJob.get())) return true;
  registry->DecrementPendingIO(this);
  m_bListingPending.store(false);
  return false;
}

void CFTPProtocol::RunQueuedListing() {
  const wchar_t* const site = L"CFTPProtocol::OnReadComplete";
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry) return;
  bool readOn = false;
  if (!IsStopping() && registry->GetEventSource(this)) {
    CEngineUseGuard guard(this);
    CLockResource lock(m_lockLine);
    try {
      CSeTranslatorInstaller translator;
      if (m_bSocketOpen.load() && !IsClosing()) FinishListingCommand(m_pListingJob->request);
    } catch (CBlockingSocketEngineException& e) {
      WriteCatchLine(site, L"05637DEE", e.GetErrorString());
    } catch (const CSeException& e) {
      ReportSeCatch(e, site, L"578B7CBA");
    } catch (const CException& e) {
      ReportCatch(site, L"578B7CBA", e.GetErrorMessage());
    } catch (const std::exception& e) {
      ReportCatch(site, L"578B7CBA", WhatText(e));
    }
    m_bListingPending.store(false);
    try {
      CSeTranslatorInstaller translator;
      // The lines that came behind the listing, then the next read.
      TakeReceivedBytes(nullptr, 0);
      readOn = !m_bListingPending.load() && m_bSocketOpen.load() && !IsClosing() && m_nState.load() != kStateQuitting;
    } catch (const CSeException& e) {
      ReportSeCatch(e, site, L"E2871B16");
    } catch (const std::exception& e) {
      ReportCatch(site, L"E2871B16", WhatText(e));
    }
  } else {
    m_bListingPending.store(false);
  }
  if (readOn) ReadCommand();
  registry->DecrementPendingIO(this);
}

}  // namespace halyard
