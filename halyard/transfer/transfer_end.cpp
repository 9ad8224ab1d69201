// The one end of a transfer, the idle time-out of its data socket and its progress figures.
#include <netinet/in.h>
#include <cmath>
#include <linux/tcp.h>

#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/impersonate_user.h"
#include "halyard/server/ftp_server.h"
#include "halyard/transfer/data_transfer_pool.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/transfer/transfer_file.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

namespace halyard {

void CFTPDataTransfer::NotifyCompletion(int32_t code) { NotifyCompletion(code, std::wstring()); }

void CFTPDataTransfer::NotifyCompletion(int32_t code, const std::wstring& text) {
  if (m_hDestroying.IsSet() || m_hCompleted.IsSet()) return;
  std::unique_lock<std::mutex> section(m_completionSection, std::try_to_lock);
  if (!section.owns_lock()) return;
  // Set inside the section: whoever comes later, from any thread, finds the transfer complete.
  if (m_bCompletedFlag.exchange(true)) return;
  bool closing = false;
  try {
    CSeTranslatorInstaller translator;
    if (!text.empty()) SetErrorMessage(text);
    {
      CLockResource lock(m_lockError);
      m_dtEnd = COleDateTimeValue::Now();
    }
    m_bStopReading = true;
    if (m_nDirection == kTransferReceive) m_hReceiveFinished.Set();
    // An upload whose file cannot be closed may have lost bytes: it failed, whatever came before.
    if (const int closeError = CloseFile(); closeError != 0 && m_nDirection == kTransferReceive && code < 400) {
      code = 451;
      SetErrorMessage(transfer_file::ErrorText(closeError) + L" [REF: 5C1E0F3A9B27]");
    }
    KillTimers();
    if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
      if (m_bCounted.exchange(false)) server->AddActiveTransfers(m_nDirection == kTransferReceive, -1);
      if (!m_bRatesRemoved.exchange(true)) {
        if (m_nDirection == kTransferReceive) server->RemoveUploadRate(static_cast<int32_t>(m_nConnectionID));
        else server->RemoveDownloadRate(static_cast<int32_t>(m_nConnectionID));
      }
    }
    CloseListener();
    // A download that went out whole ends its protected connection without a thread waiting
    // for the client; that end reports the transfer.
    m_nCompletionCode = code;
    closing = code == 226 && BeginProtectedClose();
    if (!closing) {
      ShutDownSecurity();
      CloseDataSocket();
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPDataTransfer::NotifyCompletion", L"DBBF17F9-0FC2", kCatchDefault);
  } catch (CBlockingSocketEngineException&) {
  } catch (const std::exception& e) {
    WriteCatchLine(L"CFTPDataTransfer::NotifyCompletion", L"DBBF17F9-0FC3", WhatText(e));
  }
  if (!closing) m_nCompletionCode = code;
  section.unlock();
  bool abortedBeforeCommand = false;
  if (closing || HoldReportUntilCommand(abortedBeforeCommand)) return;
  if (abortedBeforeCommand) {
    // The abort came while this end was being reached, before any command: it answers the end
    // as it answers one held for the command (Abort), whichever of the two came first.
    m_nCompletionCode = 426;
    SetErrorMessage(L"Abort initiated by control connection [REF: D0162B0CF6D6]");
  }
  // The session hears of the end on the data-transfer pool, never on an I/O thread.
  if (!PostDataTransferRequest(this, kDataTransferReport)) ReportCompletion();
}

void CFTPDataTransfer::ReportCompletion() {
  try {
    CSeTranslatorInstaller translator;
    if (!m_hDetach.IsSet() && IsOwnerAlive()) {
      CEngineBase* engine = m_pOwner->GetEngine();
      std::unique_ptr<CEngineUseGuard> guard(engine ? new CEngineUseGuard(engine) : nullptr);
      m_pOwner->OnDataTransferComplete(this, m_nCompletionCode.load());
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPDataTransfer::NotifyCompletion", L"DBBF17F9-0FC2", kCatchDefault);
  } catch (const std::exception& e) {
    WriteCatchLine(L"CFTPDataTransfer::NotifyCompletion", L"DBBF17F9-0FC3", WhatText(e));
  }
  m_hCompleted.Set();
  QueueForCleanup();
}

int CFTPDataTransfer::CloseFile() {
  if (m_hFile < 0) return 0;
  CImpersonateUser as(m_bHasToken ? &m_Token : nullptr, m_bImpersonate);
  const int closeError = transfer_file::Close(m_hFile);
  m_hFile = -1;
  // The move's result is not reported: the session answers for the transfer, not the rename.
  if (m_bRename && !m_strRenameTo.empty()) transfer_file::Rename(m_strPath, m_strRenameTo);
  m_writeClaim.Release();
  return closeError;
}

void CFTPDataTransfer::CloseDataSocket() {
  // Pending operations complete with 995 on the I/O threads; the engine object stays until the
  // destructor, so that those completions find it.
  if (m_pSocketEngine) m_pSocketEngine->Cleanup();
  m_nConnectionState = 0;
}

void CFTPDataTransfer::CloseListener() {
  if (m_pListenEngine) m_pListenEngine->Cleanup();
}

void CFTPDataTransfer::CheckDataTimeout() {
  if (Stopped() || !m_Settings.ENABLE_DATA_TRANSFER_TIMEOUT) return;
  const uint64_t now = platform::threading::TickCount64();
  // A large send completes only when all of it is taken: while one is outstanding, bytes the
  // client acknowledged since the last check count as activity.
  if (m_nOutstandingSends.load() > 0 && m_pSocketEngine) {
    tcp_info info{};
    socklen_t length = sizeof info;
    const SOCKET s = m_pSocketEngine->GetHandle();
    if (s != kInvalidSocket && getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) == 0) {
      if (info.tcpi_bytes_acked != m_nLastAcked) m_nLastActivityMs = now;
      m_nLastAcked = info.tcpi_bytes_acked;
    }
  }
  const uint64_t idleMs = now - std::min(now, m_nLastActivityMs.load());
  if (idleMs / 1000 <= static_cast<uint64_t>(std::max(0, m_Settings.DATA_TRANSFER_TIMEOUT))) return;
  CloseListener();
  const CSocketAddress remote = GetRemoteAddress();
  const wchar_t* format = m_nMode == kTransferPassive
                              ? L"Passive transfer failure. data socket timed out. remote ip[%s:%d] [REF: CD202B7A1033]"
                              : L"Active transfer failure. data socket timed out. remote ip[%s:%d] [REF: 1625434D9475]";
  NotifyCompletion(426, platform::text::Format(format, remote.DottedDecimal().c_str(), remote.Port()));
}

void CFTPDataTransfer::OnDisconnect(bool) {
  if (m_hDestroying.IsSet()) return;
  m_hDisconnected.Set();
  // The end is decided by the data path itself: a receive sees the client's close (226 once
  // every byte is written) or its reset (an error), a send sees the reset. A half-closed
  // connection that still takes data is no reason to end a download, and an upload whose bytes
  // have not all been read must not be answered early.
}

void CFTPDataTransfer::ReportProgress() {
  if (Stopped() || m_hEvent.IsSet() || !m_bReported) return;
  const COleDateTimeValue now = COleDateTimeValue::Now();
  double seconds;
  double total;
  {
    CLockResource lock(m_lockError);
    seconds = (now.date - m_dtLastSample.date) * 86400.0;
    total = std::round((now.date - m_dtStart.date) * 86400.0);
    m_dtLastSample = now;
  }
  const int64_t bytes = GetNetworkBytes();
  if (seconds > 0) m_dCurrentSpeed = static_cast<double>(bytes - m_nLastSampleBytes) / seconds;
  m_nLastSampleBytes = bytes;
  if (total > 0) {
    // The progress for the watching administrators: the file's bytes so far and their average
    // rate since the start, with the rate of the last sample.
    const int64_t moved = GetBytesTransferred();
    SendTransferReport(m_nDirection == kTransferReceive ? 3 : 2, moved, static_cast<double>(moved) / total,
                       m_dCurrentSpeed.load());
  }
  if (m_bRatesRemoved.load()) return;
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
    if (m_nDirection == kTransferReceive) server->SetUploadRate(static_cast<int32_t>(m_nConnectionID), m_dCurrentSpeed);
    else server->SetDownloadRate(static_cast<int32_t>(m_nConnectionID), m_dCurrentSpeed);
  }
}

}  // namespace halyard
