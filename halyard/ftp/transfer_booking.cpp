// The end of a data transfer as the session sees it: the booking of a finished file transfer
// (quota totals, transfer log, server and session counters, watchers), the final reply of the
// transfer command and the return to the logged-in state. Runs on a thread of the data channel
// while the session's command thread may be handling ABOR, NOOP or STAT.
#include <algorithm>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/quota_cache.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/client_object.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/session_services.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/operator_commands.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/text.h"

namespace halyard {

namespace svc = session_services;
using platform::text::Format;

std::wstring TransferReplyText(int32_t code, const std::wstring& error) {
  const wchar_t* fallback = nullptr;
  switch (code) {
    case 425: fallback = L"Can't open data connection."; break;
    case 426: fallback = L"Data Connection closed; transfer aborted."; break;
    case 451: fallback = L"Requested action aborted: local error in processing."; break;
    case 452: fallback = L"Requested action not taken. Insufficient storage space in system."; break;
    case 522: fallback = L"Requested action not taken: SSL Negotiation Error."; break;
    case 552: fallback = L"Requested file action aborted. Exceeded storage allocation ."; break;
    case 553: fallback = L"Requested action not taken: File name not allowed."; break;
    default:
      return Format(L"%d Requested action not taken: Error Code (%d).\r\n", static_cast<int>(code),
                    static_cast<int>(code));
  }
  std::wstring text = error.empty() ? std::wstring(fallback) : error;
  // An error text may already end in a line end: the reply has exactly one.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r')) text.pop_back();
  return Format(L"%d %s\r\n", static_cast<int>(code), text.c_str());
}

void CFTPProtocol::BookFileTransfer(CFTPDataTransfer* transfer, int32_t code, int64_t bytes) {
  if (m_bResetIdle) m_dtLastActivity.store(COleDateTimeValue::Now().date);
  const bool upload = transfer->GetDirection() == kTransferReceive;
  const bool succeeded = code == 226;
  const std::wstring path = transfer->GetFilePath();
  if (CFTPUser* user = m_pUser.get()) {
    const int64_t kb = bytes / 1024;
    const uint32_t rate = static_cast<uint32_t>(std::max<int32_t>(transfer->GetTransferRate(), 0) / 1024);
    const bool freeFile = !upload && user->IsFreeFile(path);
    // The cache books a completed transfer only, and never a free file.
    GetQuotaCache()->BookTransfer(*user, upload, bytes, code, freeFile);
    CServerUse server;
    if (server && user->HasAccountID() && (server->LOG_FILE_TRANSFERS || user->LOG_FILE_TRANSFERS != 0)) {
      // Every file transfer has its row; one that failed is marked so.
      CTransferRecord record;
      record.accountID = user->GetAccountID();
      record.fileName = path;
      record.clientAddress = m_RemoteAddress.DottedDecimal();
      record.kbTransferred = kb;
      record.kbPerSecond = static_cast<int32_t>(rate);
      record.direction = platform::com::Variant(upload ? 1 : 0);
      record.succeeded = succeeded;
      record.startTime = transfer->GetStartTime();
      record.endTime = transfer->GetEndTime();
      record.sessionID = NumberToText(static_cast<int32_t>(m_nConnectionID));
      server->LogFileTransfer(std::move(record));
    }
    // The counters see only what arrived whole: an aborted or failed transfer counts nowhere.
    if (succeeded) {
      if (server) server->AddTransferredFile(upload, kb);
      if (upload) {
        if (user->ENABLE_QUOTA != 0 && user->QUOTA_TYPE == 0) user->CalculateDiskUsage();
        m_nMaxUploadRate = std::max(m_nMaxUploadRate, rate);
        m_nKBUploaded += kb;
        m_nFilesUploaded += 1;
      } else {
        m_nMaxDownloadRate = std::max(m_nMaxDownloadRate, rate);
        if (!freeFile) {
          m_nKBDownloaded += kb;
          m_nFilesDownloaded += 1;
        }
      }
      svc::QueueTransferStats(m_nConnectionID, {m_nKBDownloaded, m_nKBUploaded, m_nFilesDownloaded, m_nFilesUploaded,
                                                m_nMaxDownloadRate, m_nMaxUploadRate});
      svc::QueueStats(upload ? 2 : 3, m_nConnectionID, {path});
    }
  }

  // The transfer report for the watching administrators.
  CTraceMessage report;
  report.type = kTransferMessageType;
  report.code = upload ? 5 : 4;
  report.messageTime = TraceNow();
  report.eventTime = report.messageTime;
  report.state = m_nState.load();
  report.text = path;
  if (!succeeded) report.status = Format(L"Code[%d]. %s", static_cast<int>(code), transfer->GetErrorText().c_str());
  m_trace.SendTransferMessage(report);

  if (m_bHasScripts && m_bLoggedIn.load()) {
    using platform::com::Variant;
    platform::com::VariantArray args = {Variant(path),
                                        Variant::I4(static_cast<int32_t>(bytes)),
                                        Variant::I4(std::max<int32_t>(transfer->GetTransferRate(), 0)),
                                        Variant::Date(transfer->GetStartTime().date),
                                        Variant::Date(transfer->GetEndTime().date),
                                        Variant::I4(succeeded ? 0 : code)};
    if (upload) args.push_back(Variant::I4(static_cast<int32_t>(transfer->GetCRC32())));
    FireScriptEvent(upload ? kClientEventUploadComplete : kClientEventDownloadComplete, std::move(args));
  }
}

void CFTPProtocol::CutDataTransfer() {
  constexpr const wchar_t* kSite = L"CFTPProtocol::CutDataTransfer";
  // Taken before the transfer ends, so that its own report finds it no longer the session's.
  CFTPDataTransfer* transfer = m_pDataTransfer.exchange(nullptr);
  if (!transfer) return;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry || !registry->GetEventSource(transfer)) return;
  try {
    CSeTranslatorInstaller translator;
    CEngineUseGuard use(transfer);
    int32_t code = transfer->Cut();
    // A file transfer command had started it (the command gives it its direction): it has its
    // booking, as a transfer that ended with its control connection. A listing, or a data
    // connection that no command used, has none.
    const bool started = transfer->IsReported() && transfer->GetDirection() != 0;
    if (started && transfer->TakeSessionReport()) {
      if (code == 0 || (code == 226 && transfer->GetDirection() == kTransferReceive && !transfer->IsUploadComplete()))
        code = 426;
      BookFileTransfer(transfer, code, transfer->GetBytesTransferred());
    }
  } catch (const CSeException& e) {
    ReportSeCatch(e, kSite, L"2400DC43");
  } catch (const CException& e) {
    ReportCatch(kSite, L"2400DC43", e.GetErrorMessage());
  } catch (const std::exception& e) {
    ReportCatch(kSite, L"2400DC43", WhatText(e));
  }
  // An ABOR or an operator's abort waiting for the end of the transfer goes on.
  m_hEvent.Set();
}

void CFTPProtocol::OnDataTransferComplete(CFTPDataTransfer* transfer, int32_t code) {
  constexpr const wchar_t* kSite = L"CFTPProtocol::OnDataTransferComplete";
  if (!transfer || transfer != m_pDataTransfer.load()) return;
  // A cut of the transfer may have booked it already.
  if (!transfer->TakeSessionReport()) return;
  bool diskQuota = false;
  int64_t bytes = 0;
  std::wstring error;
  bool fileTransfer = false;
  try {
    CSeTranslatorInstaller translator;
    error = transfer->GetErrorText();
    diskQuota = transfer->IsDiskQuotaExceeded();
    bytes = transfer->GetBytesTransferred();
    fileTransfer = transfer->IsReported();
    // An upload whose data did not all arrive is no success, whatever ended it.
    if (code == 226 && transfer->GetDirection() == kTransferReceive && !transfer->IsUploadComplete()) code = 426;
    // A listing's file belongs to its folder, which replaces it with the next listing.
    if (fileTransfer) BookFileTransfer(transfer, code, bytes);
  } catch (const CSeException& e) {
    ReportSeCatch(e, kSite, L"186F4A60");
  } catch (const CException& e) {
    ReportCatch(kSite, L"186F4A60", e.GetErrorMessage());
  } catch (const std::exception& e) {
    ReportCatch(kSite, L"186F4A60", WhatText(e));
  }

  try {
    CSeTranslatorInstaller translator;
    // The transfer is no longer the session's; a later command needs a new one.
    CFTPDataTransfer* expected = transfer;
    m_pDataTransfer.compare_exchange_strong(expected, nullptr);
    m_nRestartOffset.store(0);
    m_nState.store(kStateLoggedIn);
    if (fileTransfer) ReportActivity(L"Idling");
    if (diskQuota) {
      const int64_t current = m_pUser ? m_pUser->m_diskUsageKB : 0;
      const int32_t maximum = m_pUser ? m_pUser->MAX_QUOTA : 0;
      SendString(Format(L"452 Disk Quota Exceeded. Transfer aborted. Current=%I64d KB  Maximum=%d KB\r\n", current,
                        static_cast<int>(maximum)));
    } else if (code == 226) {
      SendString(Format(L"226 Closing data connection. Transfer Complete (%I64d bytes)\r\n", bytes), 3);
    } else {
      SendString(TransferReplyText(code, error), 3);
    }
    GetRatioStatus();
    m_trace.SendState();
    // ABOR waits for this.
    m_hEvent.Set();
    if (m_hControlEvent.IsSet()) ControlCommand(kOperatorDisconnectWhenIdle, {});
  } catch (const CSeException& e) {
    ReportSeCatch(e, kSite, L"2892B8BF-528C");
  } catch (const CException& e) {
    ReportCatch(kSite, L"2892B8BF-528C", e.GetErrorMessage());
  } catch (const std::exception& e) {
    ReportCatch(kSite, L"2892B8BF-528C", WhatText(e));
  }
}

}  // namespace halyard
