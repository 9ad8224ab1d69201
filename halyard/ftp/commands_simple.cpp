// The commands that the dispatcher answers with a reply of their own and little else: TYPE,
// REST, PWD, SYST, HELP, NOOP and ABOR while a transfer runs, MODE, SIZE, CLNT, SSCN, CCC and
// STAT.
#include <fstream>
#include <iterator>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/tls/security_context.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "halyard/vfs/folder_data.h"
#include "platform/text/text.h"

namespace halyard {

namespace svc = session_services;
using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

constexpr const wchar_t* kReplyStringExpected =
    L"501 Syntax error in parameters or arguments. String Literal Expected\r\n";
constexpr const wchar_t* kReplyEOLExpectedTwoBlanks =
    L"501 Syntax error in parameters or arguments.  End of line expected\r\n";
constexpr const wchar_t* kReplyUnrecognized = L"500 Syntax error, command unrecognized.\r\n";

// The bytes of a listing file as text (UTF-8 when the session lists in UTF-8 or the ANSI code
// page is UTF-8, keeping the bytes of names that are not valid UTF-8; else the ANSI code page);
// false when it cannot be read.
bool ReadListingFile(const std::wstring& path, bool utf8, std::wstring& text) {
  namespace txt = platform::text;
  // Opened in binary mode so that the line ends of the listing reach the client unchanged.
  std::ifstream in(txt::ToUtf8(path), std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  if (utf8 || txt::SystemAnsiCodePage() == txt::AnsiCodePage::kUtf8) text = txt::FromUtf8(bytes);
  else text = txt::FromAnsi(bytes);
  return true;
}

}  // namespace

bool CFTPProtocol::OnTYPECommand(CFTPScanner& scanner) {
  // The representation type is not kept: files always move byte for byte.
  scanner.NextChar();
  SendString(kReplyOkay);
  return true;
}

// Stores the offset for a later transfer command. Nothing is checked against a file here, because
// no file has been named yet.
bool CFTPProtocol::OnRESTCommand(CFTPScanner& scanner) {
  CFTPToken token;
  int64_t offset = 0;
  if (!scanner.ExpectNumber(token, offset)) {
    SendString(kReplySyntax);
    return false;
  }
  // A negative number counts as the start of the file: -5 is stored as 0.
  m_nRestartOffset.store(offset > 0 ? offset : 0);
  // The reply reads the stored value back, so the client sees the offset after the lower bound was
  // applied and not the number it sent.
  SendString(
      Format(L"350 Restarting at %I64d. Send STORE or RETRIEVE to initiate transfer\r\n", m_nRestartOffset.load()));
  return true;
}

bool CFTPProtocol::OnPWDCommand(CFTPScanner& scanner) {
  CFTPToken token;
  // PWD takes no argument, so anything before the end of the line is a syntax error.
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  // Without a user the root stands in for the current folder.
  const std::wstring folder = m_pUser ? m_pUser->GetCurrentFolder() : std::wstring(L"/");
  // The path stands between double quotes in the reply, which is why it passes through
  // QuoteReplyPath first.
  SendString(Format(L"257 \"%s\" is the current directory\r\n", QuoteReplyPath(folder).c_str()));
  return true;
}

bool CFTPProtocol::OnSYSTCommand(CFTPScanner&) {
  SendString(L"215 UNIX Type: L8\r\n");
  return true;
}

bool CFTPProtocol::OnHELPCommand(CFTPScanner& scanner) {
  CFTPToken token = scanner.GetToken(kScanNumber);
  if (token.m_nType == kTokenEndOfLine) {
    // The hyphen after 214 opens a reply of several lines and the blank after the last 214 closes
    // it, so these three sends must stay together and in this order.
    SendString(L"214-The following  commands are recognized.\r\n");
    SendString(BuildHelpVerbList());
    SendString(L"214 HELP command successful.\r\n");
    return true;
  }
  if (token.m_nType != kTokenSpace) {
    SendString(kReplyUnrecognized);
    return true;
  }
  if (!scanner.Expect(kTokenArgument, token, kScanArgument)) {
    SendString(kReplyStringExpected);
    return false;
  }
  // Copied now because the next Expect writes into the same token.
  const std::wstring topic = token.m_strArgument;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplyEOLExpectedTwoBlanks);
    return false;
  }
  SendString(BuildHelpTopicReply(topic));
  return true;
}

bool CFTPProtocol::OnTransferNOOPCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  SendString(kReplyOkay);
  return true;
}

// Asks the running transfer to stop and waits a limited time for its end before it answers. The
// order of reset, check, abort and wait below is what keeps the end signal from being missed.
bool CFTPProtocol::OnABORCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  CFTPDataTransfer* transfer = m_pDataTransfer.load();
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  // The pointer alone is not enough: the transfer must also still be known to the registry,
  // otherwise it counts as finished and the answer is 225.
  if (!transfer || !registry || !registry->GetEventSource(transfer)) {
    SendString(L"225 No transfer in progress.\r\n");
    return true;
  }
  // The transfer answers for itself (426) and then signals its end; that reply normally comes
  // first, this one after it or after the wait.
  const int32_t state = m_nState.load();
  bool ended = false;
  {
    // Marks the transfer as in use while it is compared and aborted. The block ends before the
    // wait, so the mark is not held while this thread sleeps.
    CEngineUseGuard use(transfer);
    // The reset has to come before Abort. The other way round it could wipe out the signal of a
    // transfer that ends at once, and the wait would run its full time.
    m_hEvent.Reset();
    // A transfer that ended just before the reset has already answered.
    ended = m_pDataTransfer.load() != transfer;
    if (!ended) transfer->Abort();
  }
  // Waits up to 2 seconds if the session was in the logged-in state when the command came, else up
  // to 5. The result is not looked at, so the 226 goes out after a timeout too.
  if (!ended) m_hEvent.Wait(state == kStateLoggedIn ? 2000 : 5000);
  SendString(L"226 ABOR command successful.\r\n");
  return true;
}

bool CFTPProtocol::OnMODECommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring mode;
  if (!scanner.ExpectArgument(token, mode)) {
    SendString(kReplySyntax);
    return false;
  }
  if (EqualsNoCase(mode, L"S")) {
    SendString(L"200 Command Ok.\r\n");
    m_bModeZ = 0;
    return true;
  }
  if (EqualsNoCase(mode, L"Z")) {
    // With the support switched off, the mode chosen earlier stays in force.
    if (!svc::ModeZSupport()) {
      SendString(L"451 Mode Z support is disabled.\r\n");
      return false;
    }
    SendString(L"200 Command Ok.\r\n");
    m_bModeZ = 1;
    return true;
  }
  // A refused mode leaves the connection open, so the reply must not be one that announces a
  // close (421).
  SendString(L"504 Mode not supported.\r\n");
  return false;
}

// The read right is tested before the file is looked up, so an account without it gets the same
// refusal whether or not the path exists.
bool CFTPProtocol::OnSIZECommand(CFTPScanner& scanner) {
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
  int64_t size = 0;
  // A size that cannot be had is answered with 550, yet the command still returns true; false is
  // kept for syntax and permission failures.
  if (m_pUser->GetFileSize(path, size)) SendString(Format(L"213 %I64d\r\n", size));
  else SendString(L"550 Requested action not taken\r\n");
  return true;
}

bool CFTPProtocol::OnCLNTCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring name;
  if (!scanner.ExpectArgument(token, name)) {
    SendString(kReplySyntax);
    return false;
  }
  m_strClientName = name;
  // The session keeps the name as well, since there may be no user yet to hold it.
  if (m_pUser) m_pUser->SetClientName(name);
  SendString(L"200 Noted.\r\n");
  return true;
}

// Without an argument SSCN only reports the current setting; with one it changes the setting first
// and then reports it through the same reply.
bool CFTPProtocol::OnSSCNCommand(CFTPScanner& scanner) {
  CFTPToken token = scanner.GetToken(kScanNumber);
  if (token.m_nType == kTokenSpace) {
    if (!scanner.Expect(kTokenArgument, token, kScanArgument)) {
      SendString(kReplyStringExpected);
      return false;
    }
    const std::wstring argument = token.m_strArgument;
    if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
      SendString(kReplyEOLExpectedTwoBlanks);
      return false;
    }
    // Whatever is not ON, in upper or lower case, switches the setting off: "SSCN xyz" answers
    // SERVER.
    m_bSSCN = EqualsNoCase(argument, L"ON");
  } else if (token.m_nType != kTokenEndOfLine) {
    SendString(kReplyUnrecognized);
    return true;
  }
  SendString(Format(L"200 SSCN: %s METHOD.\r\n", m_bSSCN ? L"CLIENT" : L"SERVER"));
  return true;
}

bool CFTPProtocol::OnCCCCommand(CFTPScanner&) {
  SendString(L"534 Clearing the command channel is not supported.\r\n");
  return false;
}

// Has two forms: with a path it becomes a listing request answered on the control connection,
// without one it describes the session itself.
bool CFTPProtocol::OnSTATCommand(CFTPScanner& scanner) {
  std::wstring path;
  bool reverseOrder = false, orderByTime = false;
  CFTPToken token = scanner.GetToken(kScanNumber);
  if (token.m_nType == kTokenSpace) {
    token = scanner.GetToken(kScanArgument);
    // An argument from which no path results leaves path empty, and the command goes on to the
    // session status.
    if (token.m_nType == kTokenArgument) ParseStatArgument(token.m_strArgument, path, reverseOrder, orderByTime);
  }

  if (!path.empty()) {
    // The right is tested before the request is built, so a refused path never reaches the listing
    // queue.
    if (!MayList(path)) {
      SendString(kReplyPermissionDenied);
      return false;
    }
    CListingRequest request;
    request.path = path;
    request.reverseOrder = reverseOrder;
    request.orderByTime = orderByTime;
    // Marks the request as the STAT form, to tell it from the listings that use a data connection.
    request.status = true;
    // A request that is not queued is finished right here, and its result becomes the result of
    // the command.
    if (QueueListingCommand(request)) return true;
    return FinishListingCommand(request);
  }

  const std::wstring dotted = m_RemoteAddress.DottedDecimal();
  std::wstring host = svc::ResolveHostName(dotted);
  // An address that has no name is shown in its dotted form.
  if (host.empty()) host = dotted;
  const std::wstring account = m_pUser ? m_pUser->GetAccountName() : std::wstring();
  // One copy of the trace state is taken for the reply, so later updates by a transfer do not
  // touch it.
  const CTraceMessage state = m_trace.GetState();
  // The lines between the opening 211- and the closing 211 start with blanks, so a client cannot
  // take one of them for the end of the reply.
  std::wstring reply = L"211-FTP Server Status\r\n";
  reply += Format(L"    Connected to %s\r\n", host.c_str());
  reply += Format(L"    Login Time: %s\r\n", FormatOleDate(L"%A, %H:%M:%S", m_dtConnected.date).c_str());
  reply += Format(L"    Logged in as %s\r\n", account.c_str());
  reply += Format(L"    Current Activity: %s\r\n", state.activity.c_str());
  reply += Format(L"    Transfer MODE: %s\r\n", m_bModeZ == 1 ? L"MODE_Z" : L"STREAM");
  // The security context is read only behind this test, as a session in clear text may have none.
  if (IsControlSecured()) {
    const CSecurityConnectionInfo& info = m_pSecurityContext->GetConnectionInfo();
    const wchar_t* protection = L"N/A";
    // The levels are those that PROT and AUTH store: PROT P gives 4 and shows PRIVATE, PROT C
    // gives 1 and shows CLEAR, and a refused PROT S gives 0 and stays at N/A.
    switch (m_nProtLevel) {
      case 1: protection = L"CLEAR"; break;
      case 2: protection = L"SAFE"; break;
      case 3: protection = L"CONFIDENTIAL"; break;
      case 4: protection = L"PRIVATE"; break;
      default: break;
    }
    reply += Format(L"    Protocol: %s\r\n", m_pSecurityContext->GetProtocol().c_str());
    reply += Format(L"    Cipher: %s, %d bits\r\n", m_pSecurityContext->GetCipher().c_str(),
                    static_cast<int>(info.dwCipherStrength));
    reply += Format(L"    Hash: %s, %d bits\r\n", m_pSecurityContext->GetHash().c_str(),
                    static_cast<int>(info.dwHashStrength));
    reply += Format(L"    Exchange: %s, %d bits\r\n", m_pSecurityContext->GetExchange().c_str(),
                    static_cast<int>(info.dwExchStrength));
    reply += Format(L"    Transfer Channel Protection: %s\r\n", protection);
  }
  reply += L"211 Command okay.\r\n";
  SendString(reply);
  return true;
}

// The directory status of STAT with a path: the listing in the LIST form on the control
// connection.
bool CFTPProtocol::ReplyDirectoryStatus(const CListingRequest& request) {
  // The user is used from here on without a test, so this may run only for a session that has one.
  const std::wstring& path = request.path;
  const std::wstring file = m_pUser->GetDirectoryListing(path, false, false, request.reverseOrder, request.orderByTime);
  std::wstring listing;
  // The listing file is opened only when a path came back; an empty path counts as a failed read
  // and leads to the 550 below.
  const bool read = !file.empty() && ReadListingFile(file, m_pUser->GetUseUTF8(), listing);
  // A path that names nothing is an error, not an empty directory; a mask that matches
  // nothing, or an empty folder, lists nothing.
  std::wstring folder;
  // The tests stop at the first that holds, so the folder and file lookups run only for an empty
  // listing without a mask. For example, "*.txt" without a match gives an empty 212 reply, while a
  // plain name that is neither folder nor file gives 550.
  const bool named = path.find_first_of(L"*?") != std::wstring::npos || !listing.empty() ||
                     m_pUser->GetFolderPhysicalPath(path, folder) || m_pUser->FileExists(path);
  if (!read || !named) {
    SendString(L"550 Requested action not taken\r\n");
    return false;
  }
  // Sent as one string, so no other reply can fall between the opening 212- and the closing 212.
  SendString(L"212-Directory Status\r\n" + listing + L"212 End of directory status\r\n");
  return true;
}

}  // namespace halyard
