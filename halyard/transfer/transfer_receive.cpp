// Receiving a file: one large receive at a time into a buffer owned by the transfer, written
// straight to the file (after inflating for MODE Z, after decrypting when protected), with the
// disk quota and the transfer limits checked against the file bytes of every block. A plain
// upload that nothing reads on the way (no MODE Z, no protection, no cap, no CRC) is spliced
// instead: each block goes from the socket into a pipe and from there into the file, never
// through the process's memory, with the same checks before it reaches the file.
#include <cerrno>
#include <optional>

#include "halyard/accounts/file_owner_stream.h"
#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/transfer_limits.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/impersonate_user.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/transfer/transfer_file.h"
#include "keelson/runtime/codec/deflate_context.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"
#include "platform/tls/tls.h"

namespace halyard {
namespace {

namespace text = platform::text;
// The resumed part of a file is read for its CRC in pieces of this size.
constexpr size_t kCRCChunk = 256 << 10;
// MODE Z output is written in pieces of this size: however well a block compressed, the upload
// never holds more of its inflated bytes than this.
constexpr uint32_t kInflatePiece = 256 << 10;
// The pipe of a spliced upload: the size the system lets a pipe grow to without privileges. A
// spliced block fills it whatever the receive block's size, as no buffer of the process holds it:
// on a fast connection each step then moves a megabyte, not a receive block.
constexpr size_t kSplicePipeSize = 1 << 20;
// A protected upload receives its records this far into the block and decrypts them to the
// block's start, in place: the plain text written never reaches the records still to be read.
constexpr uint32_t kRecordLead = static_cast<uint32_t>(platform::tls::Session::kMaxMessage);

}  // namespace

void CFTPDataTransfer::StartCRC32(int64_t restartOffset) {
  CImpersonateUser as(m_bHasToken ? &m_Token : nullptr, m_bImpersonate);
  if (!as.Succeeded()) return;
  // The CRC of the kept part always comes from the file itself. A ".crc32" sidecar beside it
  // is not read: it says neither how many bytes it covers nor whether the file has changed
  // since, and a client can upload one under that name.
  CLockResource lock(m_lockError);
  const int fd = transfer_file::OpenForReading(m_strPath, m_pFolders.get());
  if (fd < 0) return;
  const int64_t size = transfer_file::SizeOf(fd);
  const int64_t n = std::min(size, restartOffset);
  std::unique_ptr<char[]> chunk(new char[kCRCChunk]);
  for (int64_t at = 0; at < n;) {
    const int64_t got =
        transfer_file::ReadAt(fd, chunk.get(), static_cast<size_t>(std::min<int64_t>(kCRCChunk, n - at)), at);
    if (got <= 0) break;
    m_CRC.Update(chunk.get(), static_cast<long>(got));
    at += got;
  }
  transfer_file::Close(fd);
}

void CFTPDataTransfer::StartFileReceive() {
  if (m_nRestartOffset > 0 && m_bComputeCRC && transfer_file::SizeOfPath(m_strPath) > 0) StartCRC32(m_nRestartOffset);
  if (!IsOwnerAlive()) {
    NotifyCompletion(425, L"The object managing the control connection is not valid [REF: EB33E9D1C42B]");
    return;
  }
  int openError = 0;
  {
    CImpersonateUser as(m_bHasToken ? &m_Token : nullptr, m_bImpersonate);
    if (!as.Succeeded()) openError = EACCES;
    else {
      // The file is cut only once this upload holds it: a second writer, refused, must leave
      // the first one's bytes alone.
      m_hFile = transfer_file::OpenForWriting(m_strPath, true, m_pFolders.get());
      if (m_hFile < 0) {
        openError = errno;
      } else if (!m_writeClaim.Take(m_hFile) || (m_nRestartOffset <= 0 && !transfer_file::Cut(m_hFile))) {
        openError = errno;
        m_writeClaim.Release();
        transfer_file::Close(m_hFile);
        m_hFile = -1;
      } else if (m_Settings.SHOW_FILE_OWNERSHIP) {
        std::wstring owner, group;
        if (m_pUser) {
          owner = m_pUser->GetAccountName();
          group = m_pUser->GetGroupName();
        }
        // On the file opened, not on whatever its name leads to by now.
        WriteOwnerRecordOf(m_hFile, owner, group, m_ControlPeer.DottedDecimal());
      }
    }
  }
  if (m_hFile < 0) {
    NotifyCompletion(451, transfer_file::ErrorText(openError));
    return;
  }
  m_nWriteOffset = std::max<int64_t>(0, m_nRestartOffset);
  m_nDirection = kTransferReceive;
  if (m_bReported) {
    m_bCounted = true;
    if (CFTPServer::Ref server = CFTPServer::GetSingleton()) server->AddActiveTransfers(true, +1);
    if (m_pUser) m_pUser->GetVolumeLimits(m_VolumeLimits);
    m_bLimitsPresent = !m_VolumeLimits.empty();
  }
  {
    CLockResource lock(m_lockReport);
    if (!Stopped()) m_nReviewTimer = CreateTimer(kBandwidthReviewTimerId, 5000, 5000);
  }
  m_ReceiveOp.capacity = m_nBlockSize;
  m_ReceiveOp.buffer = TakeTransferBuffer(m_nBlockSize);
  DecideThrottle();
  // Without a pipe the upload takes the buffered path; one capped from its start keeps to it.
  if (m_bFreeRunning && m_nProtectionLevel != 4 && !m_pInflate && !m_bComputeCRC)
    m_pSplicePipe = platform::fs::SplicePipe::Create(kSplicePipeSize);
  if (m_nProtectionLevel == 4 && !TakeBufferedProtectedInput()) return;
  if (m_bFreeRunning) PostNextReceive();
}

void CFTPDataTransfer::PostNextReceive() {
  if (Stopped() || m_hReceiveFinished.IsSet() || !m_ReceiveOp.buffer) return;
  if (!m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket) return;
  bool expected = false;
  if (!m_ReceiveOp.busy.compare_exchange_strong(expected, true)) return;  // one receive at a time
  uint32_t length = m_ReceiveOp.capacity;
  if (!m_bFreeRunning) {
    length = ThrottledBlock(length);
    if (length == 0) {
      m_ReceiveOp.busy = false;
      return;
    }
  }
  m_ReceiveOp.op = platform::io::Operation{};
  m_ReceiveOp.op.routine = &CFTPDataTransfer::DataOpRoutine;
  // What the completion finds in the record tells it where the bytes went: the record may be
  // posted anew before its handler has run.
  const bool spliced = SpliceWanted();
  if (spliced) {
    length = static_cast<uint32_t>(m_pSplicePipe->Capacity());
    m_ReceiveOp.op.single.iov_len = length;
    m_ReceiveOp.op.fileDescriptor = m_pSplicePipe->WriteEnd();
  } else {
    length = std::min(length, m_ReceiveOp.capacity - ReceiveLead());
    m_ReceiveOp.op.SetBuffer(m_ReceiveOp.buffer.get() + ReceiveLead(), length);
  }
  m_ReceiveOp.posted = length;
  ++m_nOutstandingReceives;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry) registry->IncrementPendingIO(this);
  platform::io::Socket& socket = m_pSocketEngine->IoSocket();
  if (int err = spliced ? socket.PostSpliceReceive(&m_ReceiveOp.op) : socket.PostReceive(&m_ReceiveOp.op)) {
    m_ReceiveOp.busy = false;
    --m_nOutstandingReceives;
    if (registry) registry->DecrementPendingIO(this);
    NotifyCompletion(426, platform::net::SystemMessage(err) + L" [REF: E6867AE9CCA5]");
  }
}

void CFTPDataTransfer::OnReceiveComplete(uint32_t error, uint32_t bytes, bool spliced) {
  --m_nOutstandingReceives;
  if (m_hEvent.IsSet() || m_hReceiveFinished.IsSet() || Stopped()) return;
  // One receive is outstanding at a time, so blocks are handled in order without a lock.
  m_nBytesReceived += bytes;
  if (error != 0) {
    if (error == static_cast<uint32_t>(platform::net::kErrorOperationAborted)) return;
    if (spliced && error == static_cast<uint32_t>(platform::net::kWsaEinval)) {
      // A socket the system cannot splice from: the pipe is empty, the buffered path goes on.
      m_pSplicePipe.reset();
      PostNextReceive();
      return;
    }
    NotifyCompletion(451, platform::net::SystemMessage(static_cast<int>(error)));
    return;
  }
  m_nLastActivityMs = platform::threading::TickCount64();
  if (bytes == 0) {
    // The client closed the connection after its last byte: everything has arrived.
    if (m_nProtectionLevel == 4 && !EndProtectedUpload()) return;
    if (!EndCompressedUpload()) return;
    m_bEndOfUpload = true;
    NotifyCompletion(226);
    return;
  }
  if (!m_bFreeRunning) m_nTickBudget -= bytes;
  if (!(spliced ? WriteFileBytes(nullptr, bytes) : HandleReceived(m_ReceiveOp.buffer.get() + ReceiveLead(), bytes)))
    return;
  if (m_bFreeRunning || m_nTickBudget.load() > 0) PostNextReceive();
}

uint32_t CFTPDataTransfer::ReceiveLead() const { return m_nProtectionLevel == 4 ? kRecordLead : 0; }

bool CFTPDataTransfer::SpliceWanted() const {
  // Throttling can start during an upload: its blocks are counted out of a buffer.
  return m_pSplicePipe && m_bFreeRunning && m_nProtectionLevel != 4 && !m_pInflate && !m_bComputeCRC;
}

bool CFTPDataTransfer::HandleReceived(const char* bytes, uint32_t length) {
  if (m_nProtectionLevel == 4) return DecryptReceivedData(bytes, length);
  return WriteReceivedData(bytes, length);
}

bool CFTPDataTransfer::WriteReceivedData(const char* bytes, uint32_t length) {
  if (!m_pInflate) return WriteFileBytes(bytes, length);
  if (!m_pInflated) m_pInflated.reset(new char[kInflatePiece]);
  try {
    return m_pInflate->Inflate(bytes, length, m_pInflated.get(), kInflatePiece,
                               [this](const char* piece, uint32_t made) { return WriteFileBytes(piece, made); });
  } catch (const CZLIBException& e) {
    NotifyCompletion(425, text::Format(L"(%s:4AABD2CE) ZLIB_INFLATE_EXCEPTION [%d]",
                                       L"CFTPDataTransfer::InflateMessage", e.GetErrorNum()));
    return false;
  }
}

bool CFTPDataTransfer::EndCompressedUpload() {
  // A compressed stream that stops short of its end lost its tail on the way; a client that sent
  // nothing at all sent an empty file.
  if (!m_pInflate || !m_pInflate->HasInput() || m_pInflate->HasEnded()) return true;
  NotifyCompletion(426, L"Compressed data ended before the end of its stream; transfer aborted.");
  return false;
}

// Without `bytes` the block waits in the splice pipe.
bool CFTPDataTransfer::WriteFileBytes(const char* bytes, size_t length) {
  if (m_hFile < 0) return false;
  auto put = [&](size_t n) {
    if (bytes) return transfer_file::WriteAt(m_hFile, bytes, n, m_nWriteOffset);
    size_t moved = 0;
    return m_pSplicePipe && m_pSplicePipe->MoveToFile(m_hFile, m_nWriteOffset, n, moved);
  };
  const int64_t kb = (m_nFileBytesWritten.load() + static_cast<int64_t>(length)) / 1024;
  if (m_pUser && IsOwnerAlive()) {
    CEngineBase* engine = m_pOwner->GetEngine();
    std::optional<CEngineUseGuard> guard;  // in place: this runs for every block
    if (engine) guard.emplace(engine);
    if (m_pUser->IsDiskQuotaExceeded(kb) && !m_pOwner->IsQuotaWaived()) {
      m_nFailureReason = kFailureDiskQuota;
      NotifyCompletion(426, L"Disk Quota Exceeded [REF: 0348105D6D0B]\r\n");
      return false;
    }
  }
  CTransferLimit hit;
  if (m_bLimitsPresent && m_bReported &&
      IsVolumeLimitExceeded(m_VolumeLimits, 1, m_nFileBytesWritten.load() + static_cast<int64_t>(length), &hit)) {
    // What fits under the ceiling is kept; the rest of the block is not written.
    const int64_t allowed = VolumeLimitBytes(m_VolumeLimits, 1) - m_nFileBytesWritten.load();
    if (allowed > 0 && put(static_cast<size_t>(allowed))) {
      if (m_bComputeCRC && bytes) {
        CLockResource lock(m_lockError);
        m_CRC.Update(bytes, static_cast<long>(allowed));
      }
      m_nWriteOffset += allowed;
      m_nFileBytesWritten += allowed;
    }
    m_nFailureReason = kFailureTransferLimit;
    NotifyCompletion(426, text::Format(L"Transfer Limit Exceeded. Limit=[%I64d KB] Transferred=[%I64d KB] "
                                       L"[REF: 8E118F94-E7DA]\r\n",
                                       hit.LIMIT, kb));
    return false;
  }
  if (m_bComputeCRC && bytes) {
    CLockResource lock(m_lockError);
    m_CRC.Update(bytes, static_cast<long>(length));
  }
  if (!put(length)) {
    NotifyCompletion(451, transfer_file::ErrorText(errno));
    return false;
  }
  m_nWriteOffset += static_cast<int64_t>(length);
  m_nFileBytesWritten += static_cast<int64_t>(length);
  return true;
}

}  // namespace halyard
