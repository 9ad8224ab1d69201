// The security commands: AUTH negotiates TLS on the control connection, PBSZ and PROT choose the
// protection of later data connections. CCC is refused by the dispatcher.
#include <memory>
#include <system_error>
#include <thread>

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

namespace halyard {

namespace svc = session_services;
using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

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
  // clear text between its records. What the client sent behind AUTH is dropped.
  BeginControlNegotiation();
  m_bNegotiationStarted = true;
  auto use = std::make_shared<CEngineUseGuard>(this);
  try {
    std::thread([this, use, kind, level] { RunControlHandshake(kind, level); }).detach();
  } catch (const std::system_error& e) {
    EndControlNegotiation(false);
    SetDisconnectReason(L"SSL negotiations failed: " + WhatText(e));
    CloseControlSocket();
  }
  return true;
}

void CFTPProtocol::RunControlHandshake(int32_t kind, int32_t level) {
  std::wstring failure;
  try {
    CSeTranslatorInstaller translator;
    try {
      m_pSecurityContext->ServerHandshake(*m_pSocketEngine);
      m_pSecurityContext->SetUser(m_pUser);
    } catch (const CSecurityContextException& e) {
      failure = e.GetErrorMessage();
    } catch (const CException& e) {
      failure = e.GetErrorMessage();
    } catch (const std::exception& e) {
      failure = WhatText(e);
    }
    // Texts of the layer may carry their own line end.
    while (!failure.empty() && (failure.back() == L'\n' || failure.back() == L'\r' || failure.back() == L' '))
      failure.pop_back();
    if (failure.empty() && !m_pSecurityContext->IsEstablished()) failure = L"Unknown error";
    // Commands are handled one at a time: what came with the handshake's end waits for this.
    CLockResource lock(m_lockLine);
    if (!failure.empty()) {
      EndControlNegotiation(false);
      const std::wstring line = Format(L"Error negotiating secure session: %s\r\n", failure.c_str());
      if (auto log = CFTPLogger::GetSingleton()) log->WriteLog(line);
      svc::QueueStats(1, m_nConnectionID, {line});
      SetDisconnectReason(Format(L"SSL negotiations failed: %s", failure.c_str()));
      CloseControlSocket();
      return;
    }
    m_nAuthKind = kind;
    m_nProtLevel = level;
    EndControlNegotiation(true);
    bool buffered = false;
    {
      std::lock_guard<std::mutex> tls(m_lockTls);
      buffered = m_pSecurityContext->HasBufferedInput();
    }
    // The client's first command may have come with the last message of its handshake.
    if (buffered && !TakeWireBytes(nullptr, 0)) return;
    if (m_bResetIdle) SetActivityNow();
    ReadCommand();
  } catch (const CSeException& e) {
    ReportSeCatch(e, L"CFTPProtocol::OnAUTHCommand", L"9C41E0B7");
    CloseControlSocket();
  } catch (const CException& e) {
    ReportCatch(L"CFTPProtocol::OnAUTHCommand", L"9C41E0B7", e.GetErrorMessage());
    CloseControlSocket();
  } catch (const std::exception& e) {
    ReportCatch(L"CFTPProtocol::OnAUTHCommand", L"9C41E0B7", WhatText(e));
    CloseControlSocket();
  }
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
