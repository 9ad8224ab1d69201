// The security commands: AUTH negotiates TLS on the control connection, PBSZ and PROT choose the
// protection of later data connections. CCC is refused by the dispatcher.
#include <memory>

#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"
#include "halyard/ftp/session_services.h"
#include "halyard/tls/security_context.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

namespace halyard {

namespace svc = session_services;
using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

constexpr const wchar_t* kReplyNotForParameter = L"504 Command not implemented for that parameter.\r\n";
constexpr const wchar_t* kReplyNotEstablished = L"503 Secure session not established.\r\n";
constexpr const wchar_t* kReplyPolicy = L"534 Request denied for policy reasons.\r\n";
// How long a client has for the handshake of AUTH.
constexpr uint64_t kControlHandshakeMs = 120000;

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
  } else if ((EqualsNoCase(mechanism, L"TLS") || EqualsNoCase(mechanism, L"TLS-C")) && (allowed == 0 || allowed == 2)) {
    kind = 2;
    level = 1;
  }
  if (kind == 0) {
    SendString(kReplyNotForParameter);
    return false;
  }

  // No other thread touches the context before the connection is protected.
  m_pSecurityContext = std::make_unique<CSecurityContext>();
  try {
    m_pSecurityContext->LoadCertificate();
    m_pSecurityContext->LoadCredentials(false);
  } catch (const CSecurityContextException& e) {
    m_pSecurityContext.reset();
    SendString(Format(L"502 %s, command not implemented.\r\n", e.GetErrorMessage().c_str()));
    return false;
  }

  SendString(L"234 Negotiating secure session...\r\n");
  // From here until the handshake ends replies are held back: nothing may reach the client in
  // clear text between its records. What the client sent behind AUTH is dropped. The handshake
  // is driven by the control connection's own receives: no thread waits for the client.
  BeginControlNegotiation();
  m_bNegotiationStarted = true;
  m_nPendingAuthKind = kind;
  m_nPendingProtLevel = level;
  m_nHandshakeDeadlineMs = platform::threading::TickCount64() + kControlHandshakeMs;
  BringIdleCheckForward();  // the idle check ends a handshake that takes too long
  std::string hello;        // the server side has nothing to say before the client's hello
  try {
    std::lock_guard<std::mutex> tls(m_lockTls);
    m_pSecurityContext->BeginHandshake(hello);
  } catch (const CSecurityContextException& e) {
    FailControlHandshake(e.GetErrorMessage());
  }
  return true;
}

bool CFTPProtocol::IsNegotiatingControl() {
  std::lock_guard<std::mutex> lock(m_lockSend);
  return m_controlTls == ControlTls::kNegotiating;
}

bool CFTPProtocol::ContinueControlHandshake(const char* data, size_t length) {
  std::string out;
  std::wstring failure;
  bool done = false;
  {
    std::lock_guard<std::mutex> tls(m_lockTls);
    try {
      done = m_pSecurityContext->ContinueHandshake(data, length, out);
    } catch (const CSecurityContextException& e) {
      failure = e.GetErrorMessage();
      if (failure.empty()) failure = L"Unknown error";
    }
  }
  // The handshake's own records go out as they are, in order behind the 234 reply.
  bool sent = true;
  if (!out.empty()) {
    std::lock_guard<std::mutex> lock(m_lockSend);
    if (m_bSending) m_sendQueue += out;
    else sent = PostSendLocked(out);
  }
  if (failure.empty() && !sent) failure = L"SendSecurityToken: the control connection cannot send";
  if (!failure.empty()) {
    FailControlHandshake(failure);
    return false;
  }
  if (!done) return true;  // the next receive carries the handshake on
  m_pSecurityContext->SetUser(m_pUser.get());
  m_nAuthKind = m_nPendingAuthKind;
  m_nProtLevel = m_nPendingProtLevel;
  EndControlNegotiation(true);
  bool buffered = false;
  {
    std::lock_guard<std::mutex> tls(m_lockTls);
    buffered = m_pSecurityContext->HasBufferedInput();
  }
  // The client's first command may have come with the last message of its handshake.
  return !buffered || TakeWireBytes(nullptr, 0);
}

void CFTPProtocol::FailControlHandshake(std::wstring failure) {
  // Texts of the layer may carry their own line end.
  while (!failure.empty() && (failure.back() == L'\n' || failure.back() == L'\r' || failure.back() == L' '))
    failure.pop_back();
  if (failure.empty()) failure = L"Unknown error";
  EndControlNegotiation(false);
  const std::wstring line = Format(L"Error negotiating secure session: %s\r\n", failure.c_str());
  if (auto log = CFTPLogger::GetSingleton()) log->WriteLog(GetLogTimeStamp() + line);
  svc::QueueStats(1, m_nConnectionID, {line});
  SetDisconnectReason(Format(L"SSL negotiations failed: %s", failure.c_str()));
  CloseControlSocket();
}

void CFTPProtocol::CheckControlHandshakeTime() {
  if (platform::threading::TickCount64() < m_nHandshakeDeadlineMs.load() || !IsNegotiatingControl()) return;
  CLockResource lock(m_lockLine);
  // A step may have ended the handshake meanwhile.
  if (!IsNegotiatingControl() || !m_bSocketOpen.load()) return;
  FailControlHandshake(L"the handshake did not complete in time");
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
  if (EqualsNoCase(argument, L"C")) level = 1;
  else if (EqualsNoCase(argument, L"P")) level = 4;
  else if (EqualsNoCase(argument, L"S") || EqualsNoCase(argument, L"E")) level = 0;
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
