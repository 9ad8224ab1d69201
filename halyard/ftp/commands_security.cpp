// The security commands: AUTH negotiates TLS on the control connection, PBSZ and PROT choose the
// protection of later data connections. CCC is refused by the dispatcher.
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/tls/security_context.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/text/text.h"

namespace halyard {

namespace svc = session_services;
using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

constexpr const wchar_t* kReplyOkay = L"200 Command okay.\r\n";
constexpr const wchar_t* kReplyNotForParameter = L"504 Command not implemented for that parameter.\r\n";
constexpr const wchar_t* kReplyNotEstablished = L"503 Secure session not established.\r\n";
constexpr const wchar_t* kReplyPolicy = L"534 Request denied for policy reasons.\r\n";

}  // namespace

bool CFTPProtocol::OnAUTHCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring mechanism;
  if (!scanner.ExpectArgument(token, mechanism)) {
    SendString(kReplySyntax);
    return false;
  }
  // A protected control connection is never given up for a new negotiation: the new one would
  // start in clear text.
  if (IsControlSecured()) {
    SendString(kReplyPolicy);
    return false;
  }
  m_nAuthKind = 0;
  m_nProtLevel = 0;
  const int32_t allowed = svc::AuthType();
  int32_t kind = 0, level = 0;
  if ((EqualsNoCase(mechanism, L"SSL") || EqualsNoCase(mechanism, L"TLS-P")) && (allowed == 0 || allowed == 1)) {
    kind = 1;
    level = 4;
  } else if ((EqualsNoCase(mechanism, L"TLS") || EqualsNoCase(mechanism, L"TLS-C")) &&
             (allowed == 0 || allowed == 2)) {
    kind = 2;
    level = 1;
  }
  if (kind == 0) {
    SendString(kReplyNotForParameter);
    return false;
  }

  // No other thread touches the context before the connection is protected.
  delete m_pSecurityContext;
  m_pSecurityContext = new CSecurityContext();
  try {
    m_pSecurityContext->LoadCertificate();
    m_pSecurityContext->LoadCredentials(false);
  } catch (const CSecurityContextException& e) {
    delete m_pSecurityContext;
    m_pSecurityContext = nullptr;
    SendString(Format(L"502 %s, command not implemented.\r\n", e.GetErrorMessage().c_str()));
    return false;
  }

  SendString(L"234 Negotiating secure session...\r\n");
  // From here until the handshake ends replies are held back: nothing may reach the client in
  // clear text between its records.
  BeginControlNegotiation();
  std::wstring failure;
  try {
    m_pSecurityContext->ServerHandshake(*m_pSocketEngine);
    m_pSecurityContext->SetUser(m_pUser);
  } catch (const CSecurityContextException& e) {
    failure = e.GetErrorMessage();
    if (failure.empty()) failure = L"Unknown error";
  }
  if (!failure.empty()) {
    EndControlNegotiation(false);
    const std::wstring line = Format(L"Error negotiating secure session: %s\r\n", failure.c_str());
    if (CFTPLogger* log = CFTPLogger::GetSingleton()) log->WriteLog(line);
    svc::QueueStats(1, m_nConnectionID, {line});
    SetDisconnectReason(Format(L"SSL negotiations failed: %s", failure.c_str()));
    CloseControlSocket();
    return false;
  }
  m_nAuthKind = kind;
  m_nProtLevel = level;
  EndControlNegotiation(true);
  return true;
}

bool CFTPProtocol::OnPBSZCommand(CFTPScanner&) {
  if (!IsControlSecured()) {
    SendString(kReplyNotEstablished);
    return false;
  }
  SendString(kReplyOkay);
  return true;
}

bool CFTPProtocol::OnPROTCommand(CFTPScanner& scanner) {
  CFTPToken token;
  std::wstring argument;
  if (!scanner.ExpectArgument(token, argument)) {
    SendString(kReplySyntax);
    return false;
  }
  int32_t level = -1;
  if (EqualsNoCase(argument, L"C"))
    level = 1;
  else if (EqualsNoCase(argument, L"P"))
    level = 4;
  else if (EqualsNoCase(argument, L"S") || EqualsNoCase(argument, L"E"))
    level = 0;
  if (level < 0) {
    SendString(kReplyNotForParameter);
    return false;
  }
  if (!IsControlSecured()) {
    SendString(kReplyNotEstablished);
    return false;
  }
  m_nProtLevel = level;
  SendString(level != 0 ? kReplyOkay : kReplyPolicy);
  return true;
}

}  // namespace halyard
