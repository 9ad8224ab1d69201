/*
 * Packs a pointer and a request kind into one word, the kind in the low two bits, and queues it to
 * a worker pool. The posting calls refuse once stopping has begun and start the pool if needed;
 * Execute unpacks the word on a pool thread and dispatches on the kind. Transfers are counted in
 * the registry around this trip, jobs are not.
 */
#include "halyard/transfer/data_transfer_pool.h"

#include <mutex>

#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/worker_pool_owner.h"

namespace halyard {
namespace {

// Started on first use or by the start-up thread, stopped by the unload's order.
constinit CWorkerPoolOwner<CFTPDataTransferWorker> g_pool;
CWorkerPoolOwner<CFTPDataTransferWorker>& Pool() { return g_pool; }
std::mutex g_poolLock;

}  // namespace

bool InitializeDataTransferPool() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  // Posters test IsRunning without the lock, so two may arrive here together; the second finds the
  // pool up and reports success.
  if (Pool().IsRunning()) return true;
  return Pool().Initialize(nullptr, kDataTransferPoolThreads);
}

void ShutdownDataTransferPool() {
  std::lock_guard<std::mutex> lock(g_poolLock);
  Pool().Shutdown();
}

bool PostDataTransferRequest(CFTPDataTransfer* transfer, uintptr_t kind) {
  if (IsStopping()) return false;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry || !registry->GetEventSource(transfer)) return false;
  if (!Pool().IsRunning() && !InitializeDataTransferPool()) return false;
  // Raised before queueing, because a worker may run the request and lower the count before
  // QueueRequest returns; a refused request is undone below.
  registry->IncrementPendingIO(transfer);
  if (Pool().QueueRequest(reinterpret_cast<uintptr_t>(transfer) | kind)) return true;
  registry->DecrementPendingIO(transfer);
  return false;
}

bool PostDataTransferJob(CDataTransferPoolJob* job) {
  if (IsStopping()) return false;
  if (!Pool().IsRunning() && !InitializeDataTransferPool()) return false;
  return Pool().QueueRequest(reinterpret_cast<uintptr_t>(job) | kDataTransferJob);
}

void CFTPDataTransferWorker::Execute(RequestType request, void*, void*) {
  if ((request & 3) == kDataTransferJob) {
    // The job reports its own faults and answers for its owner's life.
    reinterpret_cast<CDataTransferPoolJob*>(request & ~uintptr_t{3})->RunPooled();
    return;
  }
  // A transfer at 0x1000 posted with kind 3 arrives as 0x1003 and splits into 0x1000 and 3, so
  // addresses must be divisible by four.
  auto* transfer = reinterpret_cast<CFTPDataTransfer*>(request & ~uintptr_t{3});
  const uintptr_t kind = request & 3;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry) return;
  try {
    CSeTranslatorInstaller translator;
    if (kind == kDataTransferReport) {
      // The report is owed whatever happened since: it also releases the transfer.
      transfer->ReportCompletion();
    } else if (!IsStopping() && registry->GetEventSource(transfer)) {
      if (kind == kDataTransferAbort) {
        transfer->NotifyCompletion(426, L"Abort initiated by control connection [REF: D0162B0CF6D6]");
      } else {
        transfer->SendData();
      }
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPDataTransferWorker::Execute", L"DBCE6A47", kCatchStopSilencesEvent);
  } catch (const std::exception& e) {
    WriteCatchLine(L"CFTPDataTransferWorker::Execute", L"DBCE6A48", WhatText(e));
  }
  // Dropped, completed and caught requests all come through here, pairing the increment made when
  // posting.
  registry->DecrementPendingIO(transfer);
}

}  // namespace halyard
