#pragma once
// The data-transfer pool: five threads that run the send passes of downloads (reading the file
// and posting its buffers), the aborts asked for by sessions and the reports of transfers' ends,
// away from the I/O threads. Nothing here waits for a peer. A request is one word: the
// transfer's address with the request kind in its low bits. Each queued request keeps the
// transfer's pending count raised until it has run, so the transfer outlives it.
#include <cstdint>

namespace halyard {

class CFTPDataTransfer;

inline constexpr uintptr_t kDataTransferSend = 0;
inline constexpr uintptr_t kDataTransferAbort = 1;
// Work of a session that must not run on an I/O thread (a listing): see CDataTransferPoolJob.
inline constexpr uintptr_t kDataTransferJob = 2;
// The report of a transfer's end to its session.
inline constexpr uintptr_t kDataTransferReport = 3;
inline constexpr int kDataTransferPoolThreads = 5;

class CFTPDataTransferWorker {
 public:
  using RequestType = uintptr_t;
  bool Initialize(void*) { return true; }
  void Execute(RequestType request, void*, void*);
  void Terminate(void*) {}
};

// A piece of work run once by a pool thread. Its owner keeps itself alive until RunPooled has
// returned (and learns from it whether it still may act).
class CDataTransferPoolJob {
 public:
  virtual void RunPooled() = 0;

 protected:
  ~CDataTransferPoolJob() = default;
};

// Started on first use, or explicitly by the start-up thread; shut down by the unload.
bool InitializeDataTransferPool();
void ShutdownDataTransferPool();
// False when the pool cannot take the request (the caller then does the work itself).
bool PostDataTransferRequest(CFTPDataTransfer* transfer, uintptr_t kind);
// False when the pool cannot take the job (the caller then runs it itself).
bool PostDataTransferJob(CDataTransferPoolJob* job);

}  // namespace halyard
