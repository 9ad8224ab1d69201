/*
 * Prepares TLS credentials from the server's settings and carries a handshake through to an
 * established session. A server context calls LoadCertificate, then LoadCredentials, then starts
 * the handshake; a client may skip the certificate. The handshake has two drivers, RunHandshake on
 * a blocking socket and BeginHandshake with ContinueHandshake on bytes the owner moves, and both
 * go through StepHandshake and FinishStep. A step yields 0 for more bytes needed, 1 for another
 * round and 2 for done. Received bytes wait in m_strHandshake for the next step, and failures
 * leave as CSecurityContextException.
 */
#include "halyard/tls/security_context.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "halyard/common/system_error_text.h"
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/common/host_log.h"
#include "halyard/server/ftp_server.h"
#include "halyard/tls/security_context_internal.h"
#include "keelson/runtime/core/id_manager.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/tls/status_text.h"
#include "platform/tls/tls.h"

namespace halyard {

namespace tls = platform::tls;
using platform::text::Format;

namespace {

// Applies to each Send call, not to the token as a whole.
constexpr int kSendTimeoutSeconds = 60;
// The longest single wait. RunHandshake shortens it when less of the total time is left.
constexpr int kReceiveTimeoutSeconds = 30;
// The most one receive takes. A longer token arrives over several steps, with the library
// reporting it incomplete in between.
constexpr int kTokenBufferSize = 16384;
// A handshake is a handful of steps; a peer that drips bytes or stays silent is cut off.
constexpr int kMaxHandshakeSteps = 64;
constexpr int kHandshakeSeconds = 120;

}  // namespace

std::wstring SecurityStatusText(uint32_t status) { return CSystemErrorText(status).Trimmed(); }

// Sorts the library's error text by the phrases it contains, with case significant. Mismatch
// phrases are tried first, so a text with both kinds gives kSecEAlgorithmMismatch. An empty or
// unfamiliar text returns the fallback.
uint32_t LibraryFailureStatus(const std::string& detail, uint32_t fallback) {
  for (const char* mismatch : {"no shared cipher", "unsupported protocol", "version too low", "no protocols available",
                               "wrong version number", "no suitable signature algorithm"}) {
    if (detail.find(mismatch) != std::string::npos) return kSecEAlgorithmMismatch;
  }
  if (detail.find("bad record mac") != std::string::npos || detail.find("decryption failed") != std::string::npos)
    return kSecEDecryptFailure;
  return fallback;
}

// Adds only the time stamp in front; the line has to bring its own line end.
void LogSecurityLine(const std::wstring& line) { WriteServerLog(GetLogTimeStamp() + line); }

// Prefers the library's own words, and uses the system's text for the status only when there are
// none.
std::wstring LibraryFailureText(const std::string& detail, uint32_t fallback) {
  if (!detail.empty()) return platform::text::FromUtf8(detail);
  return SecurityStatusText(fallback);
}

// ---- exception ----

CSecurityContextException::CSecurityContextException(const std::wstring& text) : m_nStatus(0), m_strText(text) {}

// Leaves the text empty, which makes MessageText look up the system's text for the status when it
// is asked.
CSecurityContextException::CSecurityContextException(uint32_t status) : m_nStatus(status) {}

CSecurityContextException::CSecurityContextException(uint32_t status, const std::wstring& text)
    : m_nStatus(status), m_strText(text) {}

// Some callers throw the finished log line with its line end, so the text is trimmed before it is
// shown.
std::wstring CSecurityContextException::MessageText() const {
  if (!m_strText.empty()) return TrimText(m_strText);
  return SecurityStatusText(m_nStatus);
}

// ---- settings ----

CSecuritySettings CSecuritySettings::FromServer() {
  // Without a running server the defaults of the structure stand. The reference keeps the server
  // alive while the fields are read.
  CSecuritySettings s;
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
    s.nAuthType = server->AUTH_TYPE;
    s.nMinimumCipherStrength = server->MINIMUM_CIPHER_STRENGTH;
    s.nMaximumCipherStrength = server->MAXIMUM_CIPHER_STRENGTH;
    s.nCertificateVerification = server->CERTIFICATE_VERIFICATION;
    s.strServerCert = server->GetServerCertificate();
    s.strIssuerCert = server->GetIssuerCertificate();
  }
  return s;
}

// Releases with free because TakeChunk and CloseNotify allocate with malloc. Clearing the map
// afterwards keeps a second call from freeing the same blocks again.
void FreeSecurityChunks(CSecurityChunkMap& chunks) {
  for (auto& [number, chunk] : chunks) std::free(chunk.pBuffer);
  chunks.clear();
}

// ---- context ----

CSecurityContext::CSecurityContext() : CSecurityContext(CSecuritySettings::FromServer()) {}

CSecurityContext::CSecurityContext(const CSecuritySettings& settings)
    : m_Settings(settings), m_strTargetName(CIDManager::RandomString(8, 2)) {}

CSecurityContext::~CSecurityContext() = default;

// The setting holds a thumbprint, not the certificate itself; the match is searched in the "MY"
// store. m_pCertificate changes only after a successful search, so a failure leaves an earlier
// certificate in place.
void CSecurityContext::LoadCertificate() {
  if (m_Settings.strServerCert.empty())
    throw CSecurityContextException(std::wstring(L"Server Certificate String is Empty"));
  std::string digest;
  if (!tls::DecodeThumbprint(m_Settings.strServerCert, digest)) throw CSecurityContextException(kCryptENotFound);
  uint32_t error = 0;
  std::shared_ptr<tls::Certificate> found = tls::Certificate::Find("MY", digest, &error);
  if (!found) throw CSecurityContextException(error);
  m_pCertificate = std::move(found);
}

// The members are set only when the credentials were acquired. m_bClientSide then fixes the role:
// ServerHandshake and ClientHandshake refuse credentials loaded for the other one.
void CSecurityContext::LoadCredentials(bool clientSide) {
  // Every AUTH_TYPE gives TLS 1.2 and 1.3: the older protocols are broken.
  tls::CredentialOptions options;
  options.client = clientSide;
  // FinishStep tests the same two levels before it checks the peer's certificate. The two places
  // must stay in step, or a server would demand a certificate that it never asked the client for.
  options.requestPeerCertificate =
      !clientSide && (m_Settings.nCertificateVerification == 1 || m_Settings.nCertificateVerification == 2);
  // A negative strength is passed on as 0.
  options.minimumCipherBits = std::max(0, m_Settings.nMinimumCipherStrength);
  options.maximumCipherBits = std::max(0, m_Settings.nMaximumCipherStrength);
  if (!m_pCertificate && !clientSide) throw CSecurityContextException(kSecENoCredentials);
  uint32_t error = 0;
  std::shared_ptr<tls::Credentials> credentials = tls::Credentials::Acquire(m_pCertificate, options, &error);
  // The fallback status keeps the exception from carrying 0 when the library gives no reason.
  if (!credentials) throw CSecurityContextException(error ? error : kSecEInternalError);
  m_pCredentials = std::move(credentials);
  m_bClientSide = clientSide;
}

// Returns only when the whole token is sent: if 3000 of 5000 bytes go in the first call, the next
// one sends the other 2000. Socket errors are logged and rethrown as CSecurityContextException, so
// handshake code has one type to handle.
void CSecurityContext::SendSecurityToken(CBlockingSocketEngine& socket, const char* bytes, int length) {
  try {
    // A token always leaves whole: the socket may take less than asked in one call.
    int sent = 0;
    while (sent < length) {
      int n = socket.Send(bytes + sent, length - sent, kSendTimeoutSeconds);
      // Without this a call that takes nothing would repeat forever. It is reported as a
      // connection reset through the catch below.
      if (n <= 0) throw CBlockingSocketEngineException(L"Send", platform::net::kWsaEconnreset, true);
      sent += n;
    }
  } catch (CBlockingSocketEngineException& e) {
    std::wstring line = Format(L"SendSecurityToken: %s\r\n", tls::SocketErrorText(e.GetErrorCode()).c_str());
    LogSecurityLine(line);
    throw CSecurityContextException(line);
  }
  LogSecurityLine(Format(L"negotiating secure session: sent %d bytes\r\n", length));
}

// Has three outcomes: received bytes are added to m_strHandshake, a plain time-out returns
// normally with nothing added, and a socket error or a closed connection throws.
void CSecurityContext::ReceiveSecurityToken(CBlockingSocketEngine& socket, int timeoutSeconds) {
  char buffer[kTokenBufferSize];
  int received = 0;
  try {
    // A plain time-out then carries code 0.
    platform::net::SetLastWsaError(0);
    received = socket.Receive(buffer, kTokenBufferSize, timeoutSeconds);
  } catch (CBlockingSocketEngineException& e) {
    const int code = e.GetErrorCode();
    // A plain time-out carries no error of the system.
    const std::wstring text = code != 0 ? tls::SocketErrorText(code) : std::wstring(L"nothing received in time");
    std::wstring line = Format(L"ReceiveSecurityToken: %s\r\n", text.c_str());
    LogSecurityLine(line);
    if (code != 0) throw CSecurityContextException(line);
    return;  // the step runs again on what it has
  }
  LogSecurityLine(Format(L"negotiating secure session: recv %d bytes\r\n", received));
  if (received == 0) {
    // The peer closed its side: nothing more will come.
    throw CSecurityContextException(std::wstring(L"ReceiveSecurityToken: The connection was closed by the peer\r\n"));
  }
  m_strHandshake.append(buffer, static_cast<size_t>(received));
}

// Hands all waiting bytes to the library and translates its answer to 0, 1 or 2. The token is an
// output parameter because it can be filled even when this throws: it then holds the alert for the
// peer.
int CSecurityContext::StepHandshake(std::string& token) {
  // The library takes every byte; what follows the last handshake message stays in it for the
  // record layer.
  tls::Status st = m_pSession->Handshake(m_strHandshake.data(), m_strHandshake.size(), token);
  // Emptied before the result is looked at, so no bytes are fed twice, even after a failure.
  m_strHandshake.clear();
  switch (st) {
    case tls::Status::kIncompleteMessage: return 0;
    case tls::Status::kContinueNeeded: return 1;
    // The context is marked established here, while the last token is still waiting to be sent by
    // the caller.
    case tls::Status::kOk: CompleteHandshake(); return 2;
    default: {
      const std::string detail = m_pSession->LastError();
      const uint32_t status = LibraryFailureStatus(detail, kSecEIllegalMessage);
      const std::wstring text = LibraryFailureText(detail, status);
      LogSecurityLine(Format(L"Error negotiating secure session: %s\r\n", text.c_str()));
      throw CSecurityContextException(status, text);
    }
  }
}

// Runs after the step's token was sent or handed to the owner. A refused peer certificate
// therefore shows up only after our last handshake message has been passed on.
int CSecurityContext::FinishStep(int result) {
  // Each line says where the library's handshake stands, in its own words.
  const std::wstring state = platform::text::FromUtf8(m_pSession->StateText());
  switch (result) {
    case 0: LogSecurityLine(Format(L"SEC_E_INCOMPLETE_MESSAGE: %s\r\n", state.c_str())); break;
    case 1: LogSecurityLine(Format(L"SEC_I_CONTINUE_NEEDED: %s\r\n", state.c_str())); break;
    default:
      LogSecurityLine(Format(L"SEC_E_OK: %s\r\n", state.c_str()));
      if (m_Settings.nCertificateVerification == 1 || m_Settings.nCertificateVerification == 2) {
        try {
          CheckPeerCertificate();
        } catch (...) {
          // CompleteHandshake had already set this to 1. Taking it back means that ActiveShutDown
          // and CloseNotify treat the context as never established.
          m_nEstablished = 0;
          throw;
        }
      }
      break;
  }
  return result;
}

// One round on a socket: step, send the token, then log and check. Sending comes before the check
// in FinishStep, so the peer gets its token whatever the check decides.
int CSecurityContext::EstablishSecurityContext(CBlockingSocketEngine& socket) {
  std::string token;
  int result;
  try {
    result = StepHandshake(token);
  } catch (const CSecurityContextException&) {
    // The alert tells the peer why; it may be gone already.
    if (!token.empty()) {
      // A failure to send the alert is swallowed, so the caller sees the handshake error that
      // caused it.
      try {
        SendSecurityToken(socket, token.data(), static_cast<int>(token.size()));
      } catch (const CSecurityContextException&) {
      }
    }
    throw;
  }
  if (!token.empty()) SendSecurityToken(socket, token.data(), static_cast<int>(token.size()));
  return FinishStep(result);
}

// Starts over with a fresh session and no leftover bytes. A client gets its hello in out at once;
// a server gets nothing and waits for ContinueHandshake.
void CSecurityContext::BeginHandshake(std::string& out) {
  if (!m_pCredentials) throw CSecurityContextException(kSecENoCredentials);
  m_nEstablished = 0;
  m_strHandshake.clear();
  m_pSession = std::make_unique<tls::Session>(m_pCredentials);
  m_bFirstStep = true;
  if (!m_bClientSide) return;  // the server waits for the client's hello
  StepAndTake(out);
  m_bFirstStep = false;
}

// Takes what the owner received and returns true once the handshake is complete. Anything in out
// must be sent whether the result is true or false. A length of 0 means that the peer closed. The
// step and time limits of RunHandshake do not apply here, so the owner has to keep its own.
bool CSecurityContext::ContinueHandshake(const char* bytes, size_t length, std::string& out) {
  if (!m_pSession) throw CSecurityContextException(kSecEInvalidHandle);
  if (length == 0) {
    // The peer closed its side: nothing more will come.
    throw CSecurityContextException(std::wstring(L"ReceiveSecurityToken: The connection was closed by the peer\r\n"));
  }
  LogSecurityLine(Format(L"negotiating secure session: recv %d bytes\r\n", static_cast<int>(length)));
  m_strHandshake.append(bytes, length);
  const int result = StepAndTake(out);
  m_bFirstStep = false;
  return result == 2;
}

// The counterpart of EstablishSecurityContext for owners that do their own sending: tokens are
// appended to out instead of going to a socket.
int CSecurityContext::StepAndTake(std::string& out) {
  std::string token;
  int result;
  try {
    result = StepHandshake(token);
  } catch (const CSecurityContextException&) {
    out += token;  // the alert, for the owner to send if it can
    throw;
  }
  if (!token.empty()) {
    LogSecurityLine(Format(L"negotiating secure session: sent %d bytes\r\n", static_cast<int>(token.size())));
    out += token;
  }
  return FinishStep(result);
}

// Copies the library's record sizes and the negotiated algorithms into members. m_nMaximumMessage
// becomes the piece size of EncryptMessage, and m_ConnectionInfo is what GetProtocol, GetCipher,
// GetHash and GetExchange read.
void CSecurityContext::CompleteHandshake() {
  m_nHeader = static_cast<uint32_t>(tls::Session::kHeaderSize);
  m_nMaximumMessage = static_cast<uint32_t>(tls::Session::kMaxMessage);
  m_nTrailer = static_cast<uint32_t>(tls::Session::kTrailerSize);
  m_nEstablished = 1;
  const tls::ConnectionInfo info = m_pSession->Info();
  m_ConnectionInfo.dwProtocol = info.protocol;
  m_ConnectionInfo.aiCipher = info.cipher;
  m_ConnectionInfo.dwCipherStrength = info.cipherStrength;
  m_ConnectionInfo.aiHash = info.hash;
  m_ConnectionInfo.dwHashStrength = info.hashStrength;
  m_ConnectionInfo.aiExch = info.exchange;
  m_ConnectionInfo.dwExchStrength = info.exchangeStrength;
}

// Checks in order that a certificate was sent, that the configured issuer signed it, and that its
// chain passes the policy. The issuer step runs only at level 2 with an issuer set; otherwise the
// chain alone decides. Each failure is logged and thrown.
void CSecurityContext::CheckPeerCertificate() {
  if (!m_pSession->HasPeerCertificate()) {
    const std::wstring text = L"peer did not return a certificate";
    LogSecurityLine(
        Format(L"Error negotiating secure session (Valid Client Certificate Required): %s\r\n", text.c_str()));
    throw CSecurityContextException(kSecENoCredentials, text);
  }
  if (m_Settings.nCertificateVerification == 2 && !m_Settings.strIssuerCert.empty()) {
    std::string digest;
    // Preset so that a thumbprint that cannot be decoded, for which Find is never called, is
    // reported like an issuer missing from the store.
    uint32_t error = kCryptENotFound;
    std::shared_ptr<tls::Certificate> issuer;
    if (tls::DecodeThumbprint(m_Settings.strIssuerCert, digest))
      issuer = tls::Certificate::Find("ROOT", digest, &error);
    if (!issuer) {
      const wchar_t* kind = error == kCryptENotFound ? L"CertFindCertificate Error" : L"CertVerify Error";
      const std::wstring text = error == kCryptENotFound
                                    ? std::wstring(L"the issuer certificate is not in the ROOT store")
                                    : std::wstring(L"the ROOT store cannot be read");
      LogSecurityLine(Format(L"Error negotiating secure session (%s): %s\r\n", kind, text.c_str()));
      throw CSecurityContextException(error, text);
    }
    // Zero means that the issuer matches; any other value refuses the peer.
    if (m_pSession->VerifyPeerIssuedBy(*issuer) != 0) {
      const std::wstring line = L"Client Certificate not issued by specified root CA\r\n";
      LogSecurityLine(line);
      throw CSecurityContextException(line);
    }
  }
  // The client role checks the server's certificate for server use.
  std::string reason;
  // Zero passes. Any other value is the status to throw, explained by the reason text when there
  // is one.
  if (uint32_t policy = m_pSession->VerifyPeerChain(m_bClientSide, &reason)) {
    const std::wstring text = LibraryFailureText(reason, policy);
    LogSecurityLine(Format(L"Error negotiating secure session (Policy Error): %s\r\n", text.c_str()));
    throw CSecurityContextException(policy, text);
  }
}

// Drives the whole handshake on a blocking socket and returns only when it is complete; every
// other end is an exception. The old session and leftover bytes go first, so the context can be
// used for a new handshake.
void CSecurityContext::RunHandshake(CBlockingSocketEngine& socket) {
  if (!m_pCredentials) throw CSecurityContextException(kSecENoCredentials);
  m_nEstablished = 0;
  m_strHandshake.clear();
  m_pSession = std::make_unique<tls::Session>(m_pCredentials);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kHandshakeSeconds);
  m_bFirstStep = true;
  // Starting at 1 sends a server straight into the loop, where it reads before its first step. A
  // client replaces the value with the result of sending its hello.
  int result = 1;
  if (m_bClientSide) {
    result = EstablishSecurityContext(socket);  // the client hello, sent without reading
    m_bFirstStep = false;
  }
  for (int steps = 0; result == 0 || result == 1; ++steps) {
    const auto left =
        std::chrono::duration_cast<std::chrono::seconds>(deadline - std::chrono::steady_clock::now()).count();
    // A receive that times out still uses up a step, so a silent peer counts against both limits.
    // The time left is cut to whole seconds: after 119.5 of the 120 seconds it is 0 and the
    // handshake ends.
    if (steps >= kMaxHandshakeSteps || left <= 0) {
      const std::wstring line = L"Error negotiating secure session: the handshake did not complete in time\r\n";
      LogSecurityLine(line);
      throw CSecurityContextException(line);
    }
    // Waits no longer than the handshake has left: after 110 seconds the limit is 10 and not 30.
    ReceiveSecurityToken(socket, static_cast<int>(std::min<long long>(kReceiveTimeoutSeconds, left)));
    result = EstablishSecurityContext(socket);
    m_bFirstStep = false;
  }
}

// Refuses credentials that were loaded for the client role, before any session is created or byte
// exchanged.
void CSecurityContext::ServerHandshake(CBlockingSocketEngine& socket) {
  if (m_bClientSide) throw CSecurityContextException(kSecEUnknownCredentials);
  RunHandshake(socket);
}

void CSecurityContext::ClientHandshake(CBlockingSocketEngine& socket) {
  if (!m_bClientSide) throw CSecurityContextException(kSecEUnknownCredentials);
  RunHandshake(socket);
}

}  // namespace halyard
