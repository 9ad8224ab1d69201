// The feature commands of a logged-in session: FEAT lists the enabled extensions, OPTS tunes
// MLST facts, MODE Z and UTF-8, MLST gives the facts of one entry on the control connection.
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/command_texts.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "keelson/runtime/core/string_token.h"
#include "platform/text/text.h"

namespace halyard {

namespace svc = session_services;
using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

// The session's fact selection, as the session user formats MLST and MLSD lines with it.
void ShareMLSTFacts(const std::map<uint32_t, bool>& selection, CFTPUser* user) {
  // Without a user the selection stays in the session's map only; OnMLSTCommand shares it again
  // before it formats anything.
  if (!user) return;
  CMLSTFactMap facts;
  // The whole selection is copied into the user's int-keyed map, so each call passes the full
  // state and not just what changed.
  for (const auto& [index, on] : selection) facts[static_cast<int>(index)] = on;
  user->SetMLSTFacts(facts);
}

}  // namespace

bool CFTPProtocol::OnFEATCommand(CFTPScanner& scanner) {
  CFTPToken token;
  if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
    SendString(kReplySyntaxEOL);
    return false;
  }
  std::bitset<49> enabled;
  // Both bounds are needed: one keeps the index inside the command table, the other inside the 49
  // bits. Bits without a verb stay off.
  for (int i = 0; i < kFTPVerbCount && i < 49; ++i) enabled[i] = m_vecEnabledCommands[i];
  SendString(BuildFeatReply(enabled, m_mapMLSTFacts, svc::ModeZSupport()));
  return true;
}

bool CFTPProtocol::OnOPTSCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring argument;
  if (!scanner.ExpectArgument(token, argument)) {
    SendString(kReplySyntax);
    return false;
  }
  CStringToken split(argument, L" ");
  const std::vector<std::wstring> pieces(split.Begin(), split.End());
  // The text is built from the whole argument before the split pieces are examined, because
  // several branches below answer with it.
  const std::wstring unsupported = Format(L"451 %s not recognized or supported\r\n", argument.c_str());
  // An argument may yield no pieces at all, and pieces[0] is read right after this test.
  if (pieces.empty()) {
    SendString(unsupported);
    return false;
  }
  if (EqualsNoCase(pieces[0], L"MLST")) {
    SendString(ApplyMLSTOption(pieces, m_mapMLSTFacts));
    // Sharing must follow ApplyMLSTOption, which works on the session's map; the other way round
    // the user would keep formatting with the old selection.
    ShareMLSTFacts(m_mapMLSTFacts, m_pUser.get());
    return true;
  }
  if (EqualsNoCase(pieces[0], L"MODE")) {
    if (pieces.size() < 2 || !EqualsNoCase(pieces[1], L"Z")) {
      SendString(unsupported);
      return false;
    }
    const std::wstring reply = ApplyModeZOption(pieces, m_nModeZLevel);
    SendString(reply);
    // Success is read back from the reply text: only a reply that begins with 200 counts. A change
    // to the reply codes of ApplyModeZOption therefore changes the result of this command.
    return reply.compare(0, 3, L"200") == 0;
  }
  if (EqualsNoCase(pieces[0], L"UTF8")) {
    // When UTF-8 is limited, only a client that has given a name may use this option, whether to
    // switch it on or off. A session without a user is refused too.
    if (svc::LimitUTF8() && (!m_pUser || m_pUser->GetClientName().empty())) {
      SendString(Format(L"451 %s not supported for your client.\r\n", argument.c_str()));
      return false;
    }
    // Anything but ON, including no second word, switches UTF-8 off. The session and its user each
    // hold the flag, so both are set together.
    m_bUTF8 = pieces.size() > 1 && EqualsNoCase(pieces[1], L"ON");
    if (m_pUser) m_pUser->SetUseUTF8(m_bUTF8);
    SendString(L"200 Command Ok.\r\n");
    return true;
  }
  SendString(unsupported);
  return false;
}

bool CFTPProtocol::OnMLSTCommand(CFTPScanner& scanner) {
  ShareMLSTFacts(m_mapMLSTFacts, m_pUser.get());
  CFTPToken token = scanner.GetToken(kScanNumber);
  std::wstring path, facts, error;
  bool ok = false;
  if (token.m_nType == kTokenEndOfLine) {
    // Here path is an output, filled with the current folder; in the branch with an argument it is
    // the client's text. Without a user ok stays false and error empty, which ends in the 501
    // "Unknown error" reply.
    if (m_pUser) ok = m_pUser->GetCurrentMLSTInfo(path, facts, error);
  } else if (token.m_nType == kTokenSpace) {
    if (!scanner.Expect(kTokenArgument, token, kScanArgument)) {
      SendString(L"501 Syntax error in parameters or arguments. String Literal Expected\r\n");
      return false;
    }
    path = token.m_strArgument;
    if (!scanner.Expect(kTokenEndOfLine, token, kScanNumber)) {
      SendString(L"501 Syntax error in parameters or arguments.  End of line expected\r\n");
      return false;
    }
    if (m_pUser) ok = m_pUser->GetMLSTInfo(path, facts, error);
  } else {
    SendString(kReplySyntax);
    return false;
  }
  if (!ok) {
    SendString(error.empty() ? std::wstring(L"501 Unknown error\r\n") : error);
    return false;
  }
  // The closing 250 line must start on a line of its own, so a missing CRLF is added. The size
  // test comes first because size() - 2 would wrap around for a shorter text.
  if (facts.size() < 2 || facts.compare(facts.size() - 2, 2, L"\r\n") != 0) facts += L"\r\n";
  // The blank before the facts marks the entry line inside the multi-line reply, as MLST clients
  // expect.
  SendString(L"250-Begin\r\n " + facts + L"250 End\r\n");
  return true;
}

}  // namespace halyard
