// Sending a file or listing: the zero-copy path for plain stream downloads, and the buffered
// path (MODE Z, protection, caps) with a fixed set of send slots refilled by send passes.
#include <atomic>
#include <cerrno>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/transfer_limits.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/impersonate_user.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/transfer/transfer_file.h"
#include "keelson/runtime/codec/deflate_context.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

namespace halyard {
namespace {

namespace text = platform::text;
// One zero-copy send moves at most this much, so that limits, caps and aborts are looked at
// between slices.
constexpr int64_t kSendFileSlice = 8 << 20;
constexpr int kMaximumSendSlots = 16;
// A protected send gathers file blocks up to this much plain text, so that the records are as
// large as TLS allows and one send carries many of them.
constexpr uint32_t kProtectedBatchBytes = 256 << 10;
// Sends that complete at once would keep one I/O thread on one download, and the other events it
// took from the reactor waiting: every so many batches the next one is made on the pool instead.
constexpr uint32_t kInlineBatchesPerHandOff = 16;
// Protected batches in flight at a time: one being taken by the kernel and the next one ready
// behind it. More only grow the working set past what the caches hold (every batch is sealed
// before the first one leaves), and cost the server and a local client more per byte.
constexpr int32_t kProtectedBatchesInFlight = 2;

std::atomic<void (*)(int32_t)> g_sendCountedHook{nullptr};

}  // namespace

void CFTPDataTransfer::SetSendCountedHookForTesting(void (*hook)(int32_t outstanding)) { g_sendCountedHook = hook; }

void CFTPDataTransfer::StartFileSend() {
  if (!m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket) {
    NotifyCompletion(425, L"Unable to start transfer. socket is invalid [REF: 4B4D5B39E4B5]");
    return;
  }
  if (!IsOwnerAlive()) {
    NotifyCompletion(425, L"The object managing the control connection is not valid [REF: 2AD7ED64B201]");
    return;
  }
  int openError = 0;
  {
    CImpersonateUser as(m_bHasToken ? &m_Token : nullptr, m_bImpersonate);
    if (m_bModeZ && m_pDeflate && m_Settings.MODE_Z_CONFIG == 0) {
      float ratio = 1.0f;
      if (CDeflateContext::GuessCompressionRatio(m_strPath, ratio)) {
        if (ratio > 0.85f) m_pDeflate->SetCompressionLevel(0);
        else if (ratio >= 0.5f) m_pDeflate->SetCompressionLevel(1);
        else if (ratio <= 0.3f) m_pDeflate->SetCompressionLevel(-1);
      }
    }
    if (!as.Succeeded()) openError = EACCES;
    else {
      m_hFile = transfer_file::OpenForReading(m_strPath, m_pFolders.get());
      if (m_hFile < 0) openError = errno;
    }
  }
  if (m_hFile < 0) {
    NotifyCompletion(451, transfer_file::ErrorText(openError));
    return;
  }
  const int64_t size = transfer_file::SizeOf(m_hFile);
  m_nFileSize = size;
  if (size <= 0) {
    NotifyCompletion(226);
    return;
  }
  if (m_nRestartOffset < 0 || m_nRestartOffset > size) {
    NotifyCompletion(426, L"Error calculating bytes to transfer [REF: 5F7672DF8652]");
    return;
  }
  m_nReadOffset = m_nRestartOffset;
  m_nSendEnd = m_nReadEnd = size;
  m_nBytesSent = 0;
  m_nFileBytesSent = 0;
  if (m_bReported) {
    m_bCounted = true;
    if (CFTPServer::Ref server = CFTPServer::GetSingleton()) server->AddActiveTransfers(false, +1);
    if (m_pUser) m_pUser->GetVolumeLimits(m_VolumeLimits);
    m_bLimitsPresent = !m_VolumeLimits.empty();
    // Under a one-transfer ceiling nothing beyond it is read: the transfer fails once the
    // allowed bytes have gone and more of the file is left.
    const int64_t allowed = VolumeLimitBytes(m_VolumeLimits, 0);
    if (allowed >= 0 && m_nReadOffset + allowed < size) m_nReadEnd = m_nReadOffset + allowed;
  }
  {
    CLockResource lock(m_lockReport);
    if (!Stopped()) m_nReviewTimer = CreateTimer(kBandwidthReviewTimerId, 5000, 5000);
  }
  bool zeroCopy;
  {
    // A capped send's first throttle tick may ask for a pass at once, on another thread: the
    // slots are made under the pass's own section, so that pass finds it taken and leaves its
    // request raised for the pass queued below.
    std::lock_guard<std::mutex> pass(m_sendSection);
    DecideThrottle();
    // The kernel copies a plain file straight to the socket; everything that changes the bytes
    // or their pace goes through the slots.
    zeroCopy = m_bFreeRunning && !m_bModeZ && m_nProtectionLevel != 4 && !m_pSecurityContext;
    if (!zeroCopy && m_nReadOffset < m_nSendEnd) AllocateSendSlots();
  }
  if (m_nReadOffset >= m_nSendEnd) {
    m_bEndOfFile = m_bAllQueued = true;
    CompleteIfSent();
    return;
  }
  if (zeroCopy) {
    m_bZeroCopy = true;
    PostSendFileSlice();
    return;
  }
  QueueSendPass();
}

void CFTPDataTransfer::AllocateSendSlots() {
  if (!m_SendSlots.empty()) return;
  const int count = std::clamp(m_Settings.SEND_BUFFERS, 1, kMaximumSendSlots);
  for (int i = 0; i < count; ++i) {
    auto slot = std::make_unique<DataOp>();
    slot->transfer = this;
    slot->capacity = m_nChunkSize;
    slot->buffer = TakeTransferBuffer(m_nChunkSize);
    m_SendSlots.push_back(std::move(slot));
  }
  if (m_bModeZ || m_nProtectionLevel == 4) {
    m_nScratchSize = m_nChunkSize;
    if (!m_bModeZ) m_nScratchSize = std::max(m_nChunkSize, kProtectedBatchBytes / m_nChunkSize * m_nChunkSize);
    m_pScratch = TakeTransferBuffer(m_nScratchSize);
  }
}

bool CFTPDataTransfer::PostSendFileSlice() {
  if (Stopped() || !m_pSocketEngine) return false;
  const int64_t left = m_nReadEnd - m_nReadOffset;
  if (left <= 0) return false;
  const int64_t slice = std::min(left, kSendFileSlice);
  DataOp& op = m_SendFileOp;
  op.op = platform::io::Operation{};
  op.op.routine = &CFTPDataTransfer::DataOpRoutine;
  op.op.fileDescriptor = m_hFile;
  op.op.fileOffset = m_nReadOffset;
  op.op.single.iov_len = static_cast<size_t>(slice);
  op.posted = static_cast<uint32_t>(slice);
  op.fileBytes = slice;
  m_nReadOffset += slice;
  m_nFileBytesRead += slice;
  if (m_nReadOffset >= m_nSendEnd) m_bEndOfFile = m_bAllQueued = true;
  op.busy = true;
  ++m_nOutstandingSends;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry) registry->IncrementPendingIO(this);
  if (int err = m_pSocketEngine->IoSocket().PostSendFile(&op.op)) {
    op.busy = false;
    --m_nOutstandingSends;
    if (registry) registry->DecrementPendingIO(this);
    m_bStopReading = true;
    NotifyCompletion(451, L"Data Socket Handle is Invalid [REF: 78A1EC4E] " + platform::net::SystemMessage(err));
    return false;
  }
  return true;
}

bool CFTPDataTransfer::CheckDownloadLimit() {
  if (m_nReadEnd >= m_nSendEnd || m_nReadOffset < m_nReadEnd || m_nOutstandingSends.load() > 0) return false;
  // Everything allowed has been sent and more of the file is left.
  CTransferLimit hit;
  IsVolumeLimitExceeded(m_VolumeLimits, 0, m_nFileBytesRead.load() + 1024, &hit);
  m_nFailureReason = kFailureTransferLimit;
  NotifyCompletion(425, text::Format(L"Transfer Limit Exceeded. Limit=[%I64d KB] Transferred=[%I64d KB] "
                                     L"[REF: 7A49AF11-D2E9]\r\n",
                                     hit.LIMIT, m_nFileBytesRead.load() / 1024));
  return true;
}

void CFTPDataTransfer::CompleteIfSent() {
  if (m_bEndOfFile && m_bAllQueued && m_nOutstandingSends.load() == 0) NotifyCompletion(226);
}

int CFTPDataTransfer::FillSendBuffer(DataOp& slot, int64_t budget) {
  const int64_t left = m_nReadEnd - m_nReadOffset;
  if (left <= 0) return 0;
  const uint32_t want = static_cast<uint32_t>(std::min<int64_t>({left, budget, slot.capacity}));
  if (!m_pDeflate) {
    char* target = m_nProtectionLevel == 4 ? m_pScratch.get() : slot.buffer.get();
    const int64_t n = transfer_file::ReadAt(m_hFile, target, want, m_nReadOffset);
    if (n < 0) {
      m_bStopReading = true;
      NotifyCompletion(451, L"Internal Error Reading File: [CFTPDataTransfer::ReadDataFile:" +
                                transfer_file::ErrorText(errno) + L"] [REF: F603FBB4]");
      return -1;
    }
    if (n == 0) return 0;
    m_nReadOffset += n;
    m_nFileBytesRead += n;
    slot.posted = static_cast<uint32_t>(n);
    slot.fileBytes = n;
    return 1;
  }
  // MODE Z: deflate raw pieces until the block holds a chunk; every piece is flushed so that the
  // client can inflate each block as it arrives.
  slot.packed.setLength(0);
  slot.fileBytes = 0;
  const uint32_t raw = std::max<uint32_t>(1, want - want / 20);
  while (slot.packed.getLength() < static_cast<int32_t>(want) && m_nReadOffset < m_nReadEnd) {
    const uint32_t piece = static_cast<uint32_t>(std::min<int64_t>(raw, m_nReadEnd - m_nReadOffset));
    const int64_t n = transfer_file::ReadAt(m_hFile, m_pScratch.get(), std::min(piece, m_nScratchSize), m_nReadOffset);
    if (n < 0) {
      m_bStopReading = true;
      NotifyCompletion(451, L"Internal Error Reading File: [CFTPDataTransfer::ReadDataFile:" +
                                transfer_file::ErrorText(errno) + L"] [REF: 2EC4E1E7]");
      return -1;
    }
    if (n == 0) {
      m_nSendEnd = m_nReadEnd = m_nReadOffset;  // the file became shorter
      break;
    }
    try {
      m_pDeflate->Deflate(slot.packed, m_pScratch.get(), static_cast<uint32_t>(n), Z_SYNC_FLUSH);
    } catch (const CZLIBException& e) {
      m_bStopReading = true;
      NotifyCompletion(425, text::Format(L"ZLIB_DEFLATE_EXCEPTION [%d] [REF: BA9F9F86]", e.GetErrorNum()));
      return -1;
    }
    m_nReadOffset += n;
    m_nFileBytesRead += n;
    slot.fileBytes += n;
  }
  if (slot.packed.getLength() <= 0) return 0;
  slot.posted = static_cast<uint32_t>(slot.packed.getLength());
  return 1;
}

int CFTPDataTransfer::FillProtectedBatch(DataOp& slot) {
  // Whole blocks up to what the scratch holds, in one read: the records are cut from the run
  // anyway, and a read per block would cost a system call per few kilobytes.
  const int64_t left = m_nReadEnd - m_nReadOffset;
  if (left <= 0) return 0;
  const uint32_t blocks = std::max<uint32_t>(1, m_nScratchSize / m_nChunkSize);
  const uint32_t want = static_cast<uint32_t>(std::min<int64_t>(left, int64_t{blocks} * m_nChunkSize));
  const int64_t n = transfer_file::ReadAt(m_hFile, m_pScratch.get(), want, m_nReadOffset);
  if (n < 0) {
    m_bStopReading = true;
    NotifyCompletion(451, L"Internal Error Reading File: [CFTPDataTransfer::ReadDataFile:" +
                              transfer_file::ErrorText(errno) + L"] [REF: F603FBB4]");
    return -1;
  }
  m_nReadOffset += n;
  m_nFileBytesRead += n;
  slot.posted = static_cast<uint32_t>(n);
  slot.fileBytes = n;
  return n > 0 ? 1 : 0;
}

bool CFTPDataTransfer::PostSendOp(DataOp& slot, const char* bytes, uint32_t length) {
  if (!m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket) {
    m_bStopReading = true;
    NotifyCompletion(451, L"Data Socket Handle is Invalid [REF: 78A1EC4E]");
    return false;
  }
  slot.op = platform::io::Operation{};
  slot.op.routine = &CFTPDataTransfer::DataOpRoutine;
  slot.op.SetBuffer(const_cast<char*>(bytes), length);
  slot.posted = length;
  slot.busy = true;
  ++m_nOutstandingSends;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry) registry->IncrementPendingIO(this);
  if (int err = m_pSocketEngine->IoSocket().PostSend(&slot.op)) {
    slot.busy = false;
    --m_nOutstandingSends;
    if (registry) registry->DecrementPendingIO(this);
    m_bStopReading = true;
    NotifyCompletion(425, L"SEND DATA EXCEPTION [" + platform::net::SystemMessage(err) + L"] [REF: 9751A952]");
    return false;
  }
  return true;
}

void CFTPDataTransfer::SendData() {
  if (Stopped() || m_bZeroCopy) return;
  if (CheckDownloadLimit()) return;
  // A pass asked for while another runs is not lost: the flag is raised before the section is
  // tried, and the running pass looks at it again after it has left the section.
  m_bSendPassAgain = true;
  while (m_bSendPassAgain.load() && !Stopped() && !m_bEndOfFile) {
    std::unique_lock<std::mutex> pass(m_sendSection, std::try_to_lock);
    if (!pass.owns_lock()) return;
    m_bSendPassAgain = false;
    for (auto& slotPtr : m_SendSlots) {
      DataOp& slot = *slotPtr;
      if (Stopped() || m_bEndOfFile) break;
      if (slot.busy.load()) continue;
      int64_t budget = slot.capacity;
      if (!m_bFreeRunning) {
        budget = ThrottledBlock(slot.capacity);
        if (budget <= 0) break;
      }
      const bool batched = m_bFreeRunning && m_nProtectionLevel == 4 && !m_pDeflate;
      // The completion of a send in flight runs the next pass.
      if (batched && m_nOutstandingSends.load() >= kProtectedBatchesInFlight) break;
      const int filled = batched ? FillProtectedBatch(slot) : FillSendBuffer(slot, budget);
      if (filled < 0) return;
      if (filled == 0) {
        // Nothing more to read: the end of the file, unless the one-transfer ceiling stopped it.
        if (m_nReadOffset < m_nReadEnd || m_nReadEnd >= m_nSendEnd) m_bEndOfFile = m_bAllQueued = true;
        break;
      }
      if (!m_bFreeRunning) m_nTickBudget -= slot.fileBytes;
      // The end is marked only once the last block counts among the sends in flight: a send
      // completing before that would end the transfer, and close its TLS session, while the last
      // block is still being encrypted.
      const bool last = m_nReadOffset >= m_nSendEnd;
      const char* bytes = m_pDeflate ? reinterpret_cast<const char*>(slot.packed.getBytes()) : slot.buffer.get();
      const bool sent = m_nProtectionLevel == 4
                            ? SendProtected(slot, m_pDeflate ? bytes : m_pScratch.get(), slot.posted)
                            : PostSendOp(slot, bytes, slot.posted);
      if (!sent) return;
      if (last) m_bEndOfFile = m_bAllQueued = true;
    }
  }
  if (m_bEndOfFile) CompleteIfSent();
  else CheckDownloadLimit();
}

void CFTPDataTransfer::OnSendComplete(DataOp& slot, uint32_t error, uint32_t bytes) {
  m_nBytesSent += bytes;
  m_nLastActivityMs = platform::threading::TickCount64();
  const int32_t outstanding = --m_nOutstandingSends;
  if (m_hEvent.IsSet() || Stopped()) return;
  if (error != 0) {
    if (error != static_cast<uint32_t>(platform::net::kErrorOperationAborted))
      NotifyCompletion(426,
                       L"Data Transfer socket disconnected. " + platform::net::SystemMessage(static_cast<int>(error)));
    return;
  }
  if (&slot == &m_SendFileOp) {
    if (bytes < slot.posted) {
      // The file became shorter while it was sent: what it holds now has been sent.
      m_nFileBytesRead -= slot.posted - bytes;
      m_nSendEnd = m_nReadEnd = m_nReadOffset = slot.op.fileOffset + bytes;
      m_bEndOfFile = m_bAllQueued = true;
    }
    if (m_bEndOfFile && outstanding == 0) {
      NotifyCompletion(226);
      return;
    }
    if (CheckDownloadLimit()) return;
    if (!m_bFreeRunning) {
      // A cap came into force: the rest goes through the slots at its pace. The slots exist
      // before any pass may look at them.
      AllocateSendSlots();
      m_bZeroCopy = false;
      return;  // the throttle tick runs the next pass
    }
    slot.busy = false;
    PostSendFileSlice();
    return;
  }
  if (auto hook = g_sendCountedHook.load()) hook(outstanding);
  // The count taken above may be stale by now: a send pass can post the last blocks and mark the
  // end right after it fell to 0. The end is therefore decided on the count read after the mark,
  // as the pass itself does; whichever of the two reads last sees the final zero.
  if (m_bEndOfFile && m_bAllQueued) {
    CompleteIfSent();
    return;
  }
  if (CheckDownloadLimit()) return;
  // A protected free-running download encrypts its next batch on the thread that saw this one
  // leave: no hand-off per send.
  if (m_bFreeRunning && m_nProtectionLevel == 4 && !m_pDeflate && ++m_nInlineBatches % kInlineBatchesPerHandOff != 0)
    SendData();
  else if (m_bFreeRunning || m_nTickBudget.load() > 0) QueueSendPass();
}

}  // namespace halyard
