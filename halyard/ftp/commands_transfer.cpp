// The transfer commands RETR, STOR, APPE, LIST, NLST and MLSD: each checks its argument, the
// account's rights and rules, hands the prepared data transfer its file and direction and opens
// the data connection. The final reply comes with the transfer's end (transfer_booking.cpp).
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/client_object.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace halyard {

namespace svc = session_services;
using platform::text::Format;

namespace {

constexpr const wchar_t* kReplyNoDataTransfer =
    L"451 Requested action aborted: Use PORT or PASV before downloading.\r\n";
constexpr const wchar_t* kReplyOpening = L"150 File status okay; about to open data connection.\r\n";

uint32_t ClampKB(int64_t kb) {
  if (kb < 0) return 0;
  return kb > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(kb);
}

// Where STOR and APPE start writing into an existing file: APPE at its end, STOR at the REST
// offset but never past the end.
int64_t ResumedStoreOffset(bool append, int64_t fileSize, int64_t restartOffset) {
  if (append || fileSize < restartOffset) return fileSize;
  return restartOffset;
}

}  // namespace

bool CFTPProtocol::StartDataTransfer(int32_t direction, const std::wstring& path, int32_t nextState,
                                     int32_t previousState, bool fileTransfer, const wchar_t* activity) {
  CFTPDataTransfer* transfer = m_pDataTransfer.load();
  if (!transfer) {
    SendString(kReplyNoDataTransfer);
    return false;
  }
  m_nState.store(nextState);
  SendString(kReplyOpening);
  if (fileTransfer) {
    transfer->SetClientList(m_trace.GetWatchers());
  } else {
    // A listing is no transfer of the account's: no statistics, no accounting, and its file
    // is read under the service's own identity.
    transfer->SetReported(false);
    transfer->SetImpersonate(false);
  }
  // A listing always starts at its beginning, whatever REST said for the next file.
  const int64_t offset = fileTransfer ? m_nRestartOffset.load() : 0;
  transfer->SetTransferInfo(direction, path, svc::IdleTimeout(m_pUser.get()), offset, &m_addrDataPeer);
  CFolderData* root = fileTransfer && m_pUser ? m_pUser->GetRootFolder() : nullptr;
  transfer->SetFolderAccess(root ? root->GetMappedFolders() : nullptr);
  transfer->SetProtectionLevel(m_nProtLevel);
  if (fileTransfer) transfer->SetClientSideTLS(m_bSSCN);
  transfer->SetModeZ(m_bModeZ == 1, m_nModeZLevel);
  if (!transfer->OpenDataConnection()) {
    m_nState.store(previousState);
    const std::wstring error = transfer->GetErrorText();
    // The transfer never reports a start that failed; it is released here.
    if (m_pDataTransfer.compare_exchange_strong(transfer, nullptr)) transfer->QueueForCleanup();
    SendString(error.empty() ? std::wstring(L"451 Requested action aborted. Local error in processing.\r\n")
                             : Format(L"451 %s\r\n", error.c_str()));
    return false;
  }
  // From here on the transfer runs on its own threads and may already have ended.
  ReportActivity(activity);
  if (fileTransfer && m_pUser && m_pUser->ENABLE_ALLOW_IDLING == 0) m_bResetIdle = true;
  return true;
}

bool CFTPProtocol::OnRETRCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);
    return false;
  }
  if (!m_pUser || !m_pUser->HasFilePermission(FILE_PERMISSION_READ, path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  std::wstring physical, error;
  int64_t size = 0;
  if (!m_pUser->LocateFile(path, physical, size, error)) {
    SendString(Format(L"450 %s\r\n", error.empty() ? L"Requested file action not taken." : error.c_str()));
    return false;
  }
  if (!m_pUser->IsFreeFile(path)) {
    // Only what is still to be sent counts against the account's rules.
    const uint32_t kb = ClampKB(size / 1024 - m_nRestartOffset.load() / 1024);
    std::wstring reply;
    if (IsRatioExceeded(1, kb, reply)) {
      SendString(reply);
      return false;
    }
    m_bQuotaWaivedByScript = false;
    if (IsQuotaExceeded(1, kb, reply) && !IsQuotaWaivedByScripts()) {
      SendString(reply);
      return false;
    }
    CTransferLimitList limits;
    m_pUser->GetDownloadLimits(limits);
    for (const CTransferLimit& limit : limits) {
      m_bQuotaWaivedByScript = false;
      if (IsLimitExceeded(limit, kb, reply) && !IsLimitWaivedByScripts(limit)) {
        SendString(reply);
        return false;
      }
    }
  }
  if (IsVetoedByScript(kClientEventDownload, {platform::com::Variant(physical)}, kReplyAbortedByScript)) return false;
  return StartDataTransfer(kTransferSend, physical, *nextState, *currentState, true, L"Downloading");
}

bool CFTPProtocol::OnStoreCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState, bool append) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);
    return false;
  }
  if (!m_pUser || !m_pUser->HasFilePermission(FILE_PERMISSION_WRITE, path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  if (m_pUser->FileExists(path)) {
    // Writing into a file that exists needs the right to add to it, also for STOR.
    if (!m_pUser->HasFilePermission(FILE_PERMISSION_APPEND, path)) {
      SendString(L"450 Resume Permission Denied\r\n");
      return false;
    }
    int64_t size = 0;
    if (!m_pUser->GetFileSize(path, size)) {
      SendString(L"450 Unable to determine file size\r\n");
      return false;
    }
    m_nRestartOffset.store(ResumedStoreOffset(append, size, m_nRestartOffset.load()));
  }
  if (m_pUser->ENABLE_QUOTA != 0 && m_pUser->QUOTA_TYPE == 0) m_pUser->CalculateDiskUsage();
  std::wstring reply;
  m_bQuotaWaivedByScript = false;
  if (IsQuotaExceeded(0, 0, reply) && !IsQuotaWaivedByScripts()) {
    SendString(reply);
    return false;
  }
  CTransferLimitList limits;
  m_pUser->GetUploadLimits(limits);
  for (const CTransferLimit& limit : limits) {
    m_bQuotaWaivedByScript = false;
    if (IsLimitExceeded(limit, 0, reply) && !IsLimitWaivedByScripts(limit)) {
      SendString(reply);
      return false;
    }
  }
  std::wstring physical, error;
  if (!m_pUser->GetUploadPath(path, physical, error)) {
    SendString(Format(L"550 %s\r\n", error.empty() ? L"Requested file action not taken." : error.c_str()));
    return false;
  }
  if (IsVetoedByScript(kClientEventUpload, {platform::com::Variant(physical)}, kReplyAbortedByScript)) return false;
  return StartDataTransfer(kTransferReceive, physical, *nextState, *currentState, true, L"Uploading");
}

bool CFTPProtocol::OnSTORCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState) {
  return OnStoreCommand(scanner, nextState, currentState, false);
}

bool CFTPProtocol::OnAPPECommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState) {
  return OnStoreCommand(scanner, nextState, currentState, true);
}

bool CFTPProtocol::MayList(const std::wstring& path) {
  if (!m_pUser || !m_pUser->HasFolderPermission(FOLDER_PERMISSION_LIST, path)) return false;
  // A mask or a file name is listed inside the folder that holds it, so that folder's LIST right
  // decides too; a right that does not pass down would otherwise be skipped for it.
  const std::wstring np = NormalizeVirtualPath(path);
  std::wstring physical;
  if (np.empty() || np == L"/" || path.back() == L'/' || m_pUser->GetFolderPhysicalPath(np, physical)) return true;
  const size_t slash = np.rfind(L'/');
  const std::wstring parent = slash == std::wstring::npos ? std::wstring(L".")
                              : slash == 0                ? std::wstring(L"/")
                                                          : np.substr(0, slash);
  return m_pUser->HasFolderPermission(FOLDER_PERMISSION_LIST, parent);
}

bool CFTPProtocol::OnListingCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState, bool nlst,
                                    bool mlsd) {
  std::wstring path;
  bool reverseOrder = false, orderByTime = false;
  CFTPToken token = scanner.GetToken(kScanNumber);
  if (token.m_nType == kTokenSpace && scanner.Expect(kTokenArgument, token, kScanArgument))
    ParseStatArgument(token.m_strArgument, path, reverseOrder, orderByTime);
  if (!MayList(path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  if (!m_pDataTransfer.load()) {
    SendString(kReplyNoDataTransfer);
    return false;
  }
  const CListingRequest request{path, nlst, mlsd, reverseOrder, orderByTime, *nextState, *currentState, false};
  if (QueueListingCommand(request)) return true;
  return FinishListingCommand(request);
}

bool CFTPProtocol::FinishListingCommand(const CListingRequest& request) {
  if (request.status) return ReplyDirectoryStatus(request);
  const std::wstring listing =
      m_pUser->GetDirectoryListing(request.path, request.nlst, request.mlsd, request.reverseOrder, request.orderByTime);
  if (listing.empty()) {
    // The path names no folder of the account.
    SendString(L"550 Requested action not taken\r\n");
    return false;
  }
  return StartDataTransfer(kTransferSend, listing, request.nextState, request.currentState, false, L"Browsing");
}

bool CFTPProtocol::OnLISTCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState) {
  return OnListingCommand(scanner, nextState, currentState, false, false);
}

bool CFTPProtocol::OnNLSTCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState) {
  return OnListingCommand(scanner, nextState, currentState, true, false);
}

bool CFTPProtocol::OnMLSDCommand(CFTPScanner& scanner, int32_t* nextState, int32_t* currentState) {
  return OnListingCommand(scanner, nextState, currentState, false, true);
}

}  // namespace halyard
