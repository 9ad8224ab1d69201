// Protection of the data channel (protection level 4): the one place where the bytes of a
// transfer are encrypted and decrypted. A protected transfer never falls back to clear text: a
// context that cannot be set up fails it with 522, one that fails or expires during it with
// 425 or 426.
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/tls/security_context.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/text/text.h"

namespace halyard {

namespace {

// The text of a failure of the layer, without the line end some of its texts carry.
std::wstring FailureText(const CSecurityContextException& e) {
  std::wstring text = e.GetErrorMessage();
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text.empty() ? std::wstring(L"Unknown error") : text;
}

}  // namespace

bool CFTPDataTransfer::SetUpSecurity() {
  auto context = std::make_unique<CSecurityContext>();
  try {
    context->LoadCertificate();
    context->LoadCredentials(m_bClientSideTLS);
  } catch (const CSecurityContextException& e) {
    NotifyCompletion(522, platform::text::Format(L"Error loading certificates or credentials: %s\r\n",
                                                 FailureText(e).c_str()));
    return false;
  }
  try {
    if (m_bClientSideTLS)
      context->ClientHandshake(*m_pSocketEngine);
    else
      context->ServerHandshake(*m_pSocketEngine);
  } catch (const CSecurityContextException& e) {
    NotifyCompletion(522, platform::text::Format(L"Error negotiating secure session: %s\r\n", FailureText(e).c_str()));
    return false;
  }
  context->SetUser(m_pUser);
  std::lock_guard<std::mutex> lock(m_lockSecurity);
  m_pSecurityContext = context.release();
  return true;
}

bool CFTPDataTransfer::SendProtected(DataOp& slot, const char* bytes, uint32_t length) {
  CSecurityChunkMap chunks;
  int status = 1;
  std::wstring failure;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    if (!m_pSecurityContext || !m_pSecurityContext->IsEstablished()) {
      failure = L"no security context";
    } else {
      try {
        m_pSecurityContext->EncryptMessage(bytes, length, chunks, status);
      } catch (const CSecurityContextException& e) {
        failure = FailureText(e);
      }
    }
  }
  if (failure.empty() && status == 0) failure = L"the security context has expired";
  if (!failure.empty()) {
    FreeSecurityChunks(chunks);
    m_bStopReading = true;
    NotifyCompletion(status == 0 ? 426 : 425,
                     platform::text::Format(L"Encrypt Message Exception: [%s] [REF: BDAE92D2]", failure.c_str()));
    return false;
  }
  // The records of one block leave in one send, from storage the slot keeps between blocks.
  std::string& sealed = slot.sealed;
  sealed.clear();
  for (const auto& chunk : chunks) sealed.append(chunk.second.pBuffer, chunk.second.nLength);
  FreeSecurityChunks(chunks);
  return PostSendOp(slot, sealed.data(), static_cast<uint32_t>(sealed.size()));
}

bool CFTPDataTransfer::DecryptReceivedData(const char* bytes, uint32_t length) {
  int status = kDecryptIncomplete;
  std::wstring failure;
  CByteBuffer plain;
  std::string owed;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    if (!m_pSecurityContext || !m_pSecurityContext->IsEstablished()) {
      failure = L"no security context";
    } else {
      try {
        plain = m_pSecurityContext->DecryptMessage(bytes, static_cast<int32_t>(length), status);
        CSecurityChunkMap chunks;
        m_pSecurityContext->TakePendingOutput(chunks);
        for (const auto& chunk : chunks) owed.append(chunk.second.pBuffer, chunk.second.nLength);
        FreeSecurityChunks(chunks);
      } catch (const CSecurityContextException& e) {
        failure = FailureText(e);
      }
    }
  }
  if (!failure.empty()) {
    NotifyCompletion(425, platform::text::Format(L"%s [REF: 32D711B79844]", failure.c_str()));
    return false;
  }
  // What the layer owes the client (an alert, a key update): nothing else is sent during an
  // upload, so it goes straight out.
  if (!owed.empty()) {
    try {
      for (size_t sent = 0; sent < owed.size();)
        sent += static_cast<size_t>(m_pSocketEngine->Send(owed.data() + sent, static_cast<int>(owed.size() - sent), 10));
    } catch (CBlockingSocketEngineException&) {
    }
  }
  if (plain.getLength() > 0 && !WriteReceivedData(static_cast<const char*>(plain), static_cast<uint32_t>(plain.getLength())))
    return false;
  if (status == kDecryptClosed) {
    // The client ended its TLS session after its last byte: answer it, and the upload is whole.
    {
      std::lock_guard<std::mutex> lock(m_lockSecurity);
      if (m_pSecurityContext) m_pSecurityContext->ShutDown(*m_pSocketEngine);
    }
    if (!EndCompressedUpload()) return false;
    m_bEndOfUpload = true;
    NotifyCompletion(226);
    return false;
  }
  if (status == kDecryptRenegotiate) {
    NotifyCompletion(425, L"Renegotation requested but not supported on the data channel");
    return false;
  }
  return true;
}

bool CFTPDataTransfer::TakeBufferedProtectedInput() {
  bool buffered = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    buffered = m_pSecurityContext && m_pSecurityContext->IsEstablished() && m_pSecurityContext->HasBufferedInput();
  }
  return !buffered || DecryptReceivedData(nullptr, 0);
}

bool CFTPDataTransfer::EndProtectedUpload() {
  // Records that came with the handshake's end or with the last read may still be kept.
  if (!TakeBufferedProtectedInput()) return false;
  // Bytes of a record left over mean that the stream was cut inside it: whatever the client
  // meant to send did not all arrive, and the upload fails as one cut off in clear text does.
  bool cut = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    cut = m_pSecurityContext && m_pSecurityContext->HasPartialRecord();
  }
  if (cut) {
    NotifyCompletion(426, L"Data connection closed inside a TLS record; transfer aborted.");
    return false;
  }
  // Without the client's close notification nothing proves that the file arrived whole; the
  // transfer still completes as the client expects, and the server log says so.
  if (auto log = CFTPLogger::GetSingleton())
    log->WriteLog(platform::text::Format(L"Protected upload ended without the client's close notification "
                                         L"(possibly truncated): %s\r\n",
                                         m_strPath.c_str()));
  return true;
}

void CFTPDataTransfer::ShutDownSecurity() {
  std::lock_guard<std::mutex> lock(m_lockSecurity);
  if (!m_pSecurityContext || !m_pSecurityContext->IsEstablished() || !m_pSocketEngine) return;
  // The close notification goes behind the last record; while a send is still out it would cut
  // into it, and the connection is cut short anyway.
  if (m_nOutstandingSends.load() != 0) return;
  m_pSecurityContext->ActiveShutDown(*m_pSocketEngine);
  // What the peer sent and nobody read (a TLS server's session tickets, when this side is the
  // client) would make the close a reset, which can destroy the last records still in flight.
  const int handle = m_pSocketEngine->GetHandle();
  char discard[4096];
  for (int i = 0; handle != kInvalidSocket && i < 64; ++i)
    if (::recv(handle, discard, sizeof discard, MSG_DONTWAIT) <= 0) break;
}

void CFTPDataTransfer::ReleaseSecurity() {
  std::lock_guard<std::mutex> lock(m_lockSecurity);
  delete m_pSecurityContext;
  m_pSecurityContext = nullptr;
}

}  // namespace halyard
