// The logged-in commands that move through the folder tree and change it: CWD, CDUP/XCUP,
// MKD/XMKD, RMD/XRMD, DELE, RNFR/RNTO and NOOP. Every test and file operation goes through the
// session user, which resolves virtual paths through the account's folder tree under the
// session's logon token.
#include <filesystem>

#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/client_object.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/vfs/folder_data.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/text/text.h"

namespace halyard {

namespace svc = session_services;
using platform::text::Format;

namespace {

// CWD and CDUP pass this with every reply they send, refusals included; the other commands here
// send their replies without it.
constexpr uint32_t kStatusLines = 3;  // the ratio text and the quota line in front of the reply
constexpr const wchar_t* kReplyDone = L"250 Requested file action okay, completed.\r\n";
constexpr const wchar_t* kNotTaken = L"Requested action not taken";

// The session user may fail without giving a reason; this keeps the reply from being a bare
// number. The callers add the code in front and the CRLF behind, so the text must contain neither.
std::wstring OrNotTaken(const std::wstring& error) { return error.empty() ? std::wstring(kNotTaken) : error; }

}  // namespace

// The result does not say whether the folder changed: a syntax error or a refused permission gives
// false, but once the change has been attempted the result is true, even when the folder was not
// found. CDUP, MKD, RMD, DELE and RNTO follow the same rule.
bool CFTPProtocol::OnCWDCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax, kStatusLines);
    return false;
  }
  // DENY is a right that forbids, so holding it refuses the command; MKD and RMD test the opposite
  // way, for a right that must be present.
  if (!m_pUser || m_pUser->HasFolderPermission(FOLDER_PERMISSION_DENY, path)) {
    SendString(Format(L"550 Permission Denied, %s\r\n", path.c_str()), kStatusLines);
    return false;
  }
  if (!m_pUser->ChangeFolder(path)) {
    SendString(L"550 Requested action not taken. Folder not found\r\n", kStatusLines);
    return true;
  }
  SendString(kReplyDone, kStatusLines);
  // The event comes after the change, so the script is given the physical path of the new folder.
  // The client has its reply by then, and a script cannot stop the change.
  FireScriptEvent(kClientEventChangeFolder, {platform::com::Variant(m_pUser->GetCurrentPhysicalFolder())});

  const double now = TraceNow();
  m_trace.UpdateState([&](CTraceMessage& state) {
    state.folder = path;
    state.messageTime = now;
    state.activity = L"Browsing";
  });
  CProtocolTrace::Message note = m_trace.SendProtocolMessage({}, kTraceFolder, m_nState.load(), path);
  m_trace.SendState();
  // The same note is formatted twice: here with the date prefix of the client log, and below
  // without a prefix for the statistics. An empty text means there is nothing to log.
  const std::wstring logText = note->ToString(svc::ClientLogDatePrefix());
  if (!logText.empty()) WriteClientLog(logText);
  svc::QueueStats(5, m_nConnectionID, {path});
  svc::QueueStats(4, m_nConnectionID, {L"Browsing"});
  svc::QueueStats(1, m_nConnectionID, {note->ToString({})});
  return true;
}

bool CFTPProtocol::OnCDUPCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL, kStatusLines);
    return false;
  }
  // The right is tested on the parent, the folder about to be entered, and before the move, while
  // the current folder still determines which one that is.
  if (!m_pUser || m_pUser->HasParentFolderPermission(FOLDER_PERMISSION_DENY)) {
    SendString(kReplyPermissionDenied, kStatusLines);
    return false;
  }
  if (!m_pUser->ChangeToParentFolder()) {
    SendString(L"550 Requested action not taken\r\n", kStatusLines);
    return true;
  }
  SendString(kReplyOkay, kStatusLines);
  FireScriptEvent(kClientEventChangeFolder, {platform::com::Variant(m_pUser->GetCurrentPhysicalFolder())});
  ReportActivity(L"Browsing");
  return true;
}

bool CFTPProtocol::OnMKDCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);
    return false;
  }
  if (!m_pUser || !m_pUser->HasFolderPermission(FOLDER_PERMISSION_CREATE, path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  std::wstring created, error;
  if (!m_pUser->CreateFolder(path, created, error)) {
    SendString(Format(L"550 %s\r\n", OrNotTaken(error).c_str()));
    return true;
  }
  // The reply names the path that CreateFolder returned in created, not the argument as the client
  // typed it. The script part below starts from the same path.
  SendString(Format(L"257 \"%s\" created.\r\n", QuoteReplyPath(created).c_str()));
  // The physical path is needed only for the event, so it is looked up only when the session has
  // scripts.
  if (m_bHasScripts) {
    std::wstring physical;
    m_pUser->GetFolderPhysicalPath(created, physical);
    FireScriptEvent(kClientEventCreateFolder, {platform::com::Variant(physical)});
  }
  ReportActivity(L"Browsing");
  return true;
}

bool CFTPProtocol::OnRMDCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);
    return false;
  }
  if (!m_pUser || !m_pUser->HasFolderPermission(FOLDER_PERMISSION_REMOVE, path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  // The script is asked after the permission test and before anything is removed, so it can only
  // narrow what the account allows. It is given the path as the client sent it. The abort reply is
  // handed over with the call, hence no reply is sent here.
  if (IsVetoedByScript(kClientEventRemoveFolder, {platform::com::Variant(path)}, kReplyRemoveAbortedByScript))
    return false;
  std::wstring error;
  if (!m_pUser->RemoveFolder(path, error)) {
    SendString(Format(L"550 %s\r\n", OrNotTaken(error).c_str()));
    return true;
  }
  SendString(kReplyDone);
  ReportActivity(L"Browsing");
  return true;
}

bool CFTPProtocol::OnDELECommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);
    return false;
  }
  if (!m_pUser || !m_pUser->HasFilePermission(FILE_PERMISSION_DELETE, path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  if (IsVetoedByScript(kClientEventDelete, {platform::com::Variant(path)}, kReplyDeleteAbortedByScript)) return false;
  std::wstring error;
  // A failed deletion answers 450, where the failed folder commands answer 550, and it leaves
  // before the disk usage is recalculated.
  if (!m_pUser->DeleteFile(path, error)) {
    SendString(Format(L"450 %s\r\n", OrNotTaken(error).c_str()));
    return true;
  }
  // The freed space counts against the disk quota at once.
  if (m_pUser->ENABLE_QUOTA && m_pUser->QUOTA_TYPE == 0) m_pUser->CalculateDiskUsage();
  SendString(kReplyDone);
  ReportActivity(L"Browsing");
  return true;
}

bool CFTPProtocol::OnRNFRCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);
    return false;
  }
  // Existence is tested before the right, so a missing file gets the 450 reply even where renaming
  // is not permitted.
  if (!m_pUser || !m_pUser->FileExists(path)) {
    SendString(L"450 Requested file action not taken. File not found\r\n");
    return false;
  }
  if (!m_pUser->HasFilePermission(FILE_PERMISSION_RENAME, path)) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  // The source is stored only after both tests have passed. RNTO uses it without testing the
  // RENAME right again, so nothing untested may be put here.
  m_strRenameFrom = path;
  SendString(L"350 Requested file action pending further information.\r\n");
  ReportActivity(L"Browsing");
  return true;
}

bool CFTPProtocol::OnRNTOCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring path;
  if (!scanner.ExpectArgument(token, path)) {
    SendString(kReplySyntax);  // the session stays waiting for its target
    return false;
  }
  m_strRenameTo = path;
  // The wait for a target ends before the remaining tests. Any refusal, veto or failure from here
  // on uses up the RNFR, and the client has to send it again.
  m_nState.store(kStateLoggedIn);
  if (!m_pUser) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  // The target is a new entry of its folder: a file needs WRITE there, a folder CREATE, beside
  // the RENAME right that RNFR tested on the source.
  bool sourceIsFolder = false;
  std::wstring physical;
  // A source whose physical path cannot be found counts as a file, so the target then needs WRITE.
  if (m_pUser->GetFilePhysicalPath(m_strRenameFrom, physical)) {
    std::error_code ec;
    // The overload with an error code returns false on a failure instead of throwing, so an
    // unreadable source is also judged by the file rule.
    sourceIsFolder = std::filesystem::is_directory(platform::text::ToUtf8(physical), ec);
  }
  const bool allowed = sourceIsFolder ? m_pUser->HasFolderPermission(FOLDER_PERMISSION_CREATE, m_strRenameTo)
                                      : m_pUser->HasFilePermission(FILE_PERMISSION_WRITE, m_strRenameTo);
  if (!allowed) {
    SendString(kReplyPermissionDenied);
    return false;
  }
  // Source and target go to the script as the client sent them, once the rights are settled and
  // while nothing has been renamed yet.
  if (IsVetoedByScript(kClientEventRename,
                       {platform::com::Variant(m_strRenameFrom), platform::com::Variant(m_strRenameTo)},
                       kReplyRenameAbortedByScript))
    return false;
  std::wstring error;
  if (m_pUser->RenameFile(m_strRenameFrom, m_strRenameTo, error)) {
    SendString(kReplyDone);
    return true;
  }
  SendString(Format(L"553 %s\r\n", OrNotTaken(error).c_str()));
  return true;
}

bool CFTPProtocol::OnNOOPCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  SendString(kReplyOkay);
  // Whether a NOOP alone keeps an idle session open is the account's choice.
  if (m_pUser) m_bResetIdle = m_pUser->ENABLE_ALLOW_IDLING != 0;
  // The text is declared outside the try block because the statistics below are queued even after
  // a caught failure; they then carry an empty text.
  std::wstring text;
  try {
    CSeTranslatorInstaller translator;
    const double now = TraceNow();
    m_trace.UpdateState([&](CTraceMessage& state) {
      state.messageTime = now;
      state.activity = L"Idling";
    });
    CProtocolTrace::Message note = m_trace.SendProtocolMessage({}, kTraceKeepAlive, m_nState.load());
    m_trace.SendState();
    const std::wstring logText = note->ToString(svc::ClientLogDatePrefix());
    if (!logText.empty()) WriteClientLog(logText);
    text = note->ToString({});
  } catch (const CSeException& e) {
    // The client already has its reply, so a structured exception in the tracing is only reported
    // and NOOP still counts as done. Other exceptions are not caught here.
    ReportSeCatch(e, L"CFTPProtocol::OnNOOPCommand", L"3BE5FBC3");
  }
  svc::QueueStats(4, m_nConnectionID, {L"Idling"});
  svc::QueueStats(1, m_nConnectionID, {text});
  return true;
}

}  // namespace halyard
