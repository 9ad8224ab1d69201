// Protection of the data channel (protection level 4): the one place where the bytes of a
// transfer are encrypted and decrypted. A protected transfer never falls back to clear text: a
// context that cannot be set up fails it with 522, one that fails or expires during it with
// 425 or 426.
#include <netinet/in.h>
#include <linux/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>

#include <algorithm>

#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/tls/security_context.h"
#include "halyard/transfer/data_transfer_pool.h"
#include "halyard/transfer/ftp_data_transfer.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/net/winsock_error.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"
#include "platform/tls/status_text.h"

namespace halyard {

namespace {

constexpr uint32_t kHandshakeReceiveSize = 16384;
// How long the client has to answer the close notification: the closing sequence's read bound.
constexpr uint32_t kCloseWaitMs = 30000;

using platform::tls::SocketErrorText;

// The text of a failure of the layer, without the line end some of its texts carry.
std::wstring FailureText(const CSecurityContextException& e) {
  std::wstring text = e.GetErrorMessage();
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) text.pop_back();
  return text.empty() ? std::wstring(L"Unknown error") : text;
}

// Runs `use` on the data channel's context under its lock, when the context is established; the
// text of what stopped it, or nothing.
template <class Use>
std::wstring WithEstablishedContext(std::mutex& lock, const std::unique_ptr<CSecurityContext>& context, Use&& use) {
  std::lock_guard<std::mutex> guard(lock);
  if (!context || !context->IsEstablished()) return L"no security context";
  try {
    use(*context);
  } catch (const CSecurityContextException& e) {
    return FailureText(e);
  }
  return {};
}

}  // namespace

bool CFTPDataTransfer::AcceptEarly() {
  if (m_nMode != kTransferPassive || !m_pListenEngine) return false;
  {
    std::lock_guard<std::mutex> lock(m_lockEarly);
    if (m_bCommanded) return false;
    m_bEarly = true;
  }
  m_nAcceptDeadlineMs = kNoAcceptDeadline;
  m_nConnectionState = 1;
  if (RegisterAcceptEvent(m_pListenEngine.get(), std::max(1, m_Settings.DATA_CONNECTION_TIMEOUT))) return true;
  std::lock_guard<std::mutex> lock(m_lockEarly);
  m_bEarly = false;
  m_nConnectionState = 0;
  return false;
}

bool CFTPDataTransfer::OpenEarlyConnection() {
  const uint64_t timeoutMs = static_cast<uint64_t>(std::max(1, m_Settings.DATA_CONNECTION_TIMEOUT)) * 1000u;
  bool held = false, secured = false, ready = false;
  {
    std::lock_guard<std::mutex> lock(m_lockEarly);
    if (!m_bEarly) return false;
    // From the command on, a connection still to come has the usual time to come.
    m_nAcceptDeadlineMs = platform::threading::TickCount64() + timeoutMs;
    m_bCommanded = true;
    held = m_bReportHeld;
    m_bReportHeld = false;
    secured = m_bEarlySecured;
    ready = m_bEarlyReady;
  }
  if (held) {
    // An end reached before the command (a failed handshake, a closed connection) is its answer.
    if (!PostDataTransferRequest(this, kDataTransferReport)) ReportCompletion();
    return true;
  }
  // A connection that has not come yet is taken and set up as the command asks.
  if (!secured) return true;
  // It was secured as TLS server at level 4: nothing goes over it in any other way.
  if (m_nProtectionLevel != 4 || m_bClientSideTLS) {
    FailHandshake(L"the data connection was secured for a protection that the transfer does not use");
    return true;
  }
  if (ready) {
    StartTransfer();
    return true;
  }
  // The handshake under way has the time it would have had, from now.
  std::lock_guard<std::mutex> lock(m_lockHandshake);
  StartHandshakeTimerLocked();
  return true;
}

bool CFTPDataTransfer::HoldReportUntilCommand(bool& abortedBeforeCommand) {
  std::lock_guard<std::mutex> lock(m_lockEarly);
  abortedBeforeCommand = false;
  // An abort or a detach is answered as now, without waiting.
  if (!BeforeCommandLocked() || m_hDetach.IsSet()) return false;
  if (m_hEvent.IsSet()) {
    abortedBeforeCommand = true;
    return false;
  }
  m_bReportHeld = true;
  return true;
}

bool CFTPDataTransfer::TakeHeldReport() {
  std::lock_guard<std::mutex> lock(m_lockEarly);
  const bool held = m_bReportHeld;
  m_bReportHeld = false;
  return held;
}

void CFTPDataTransfer::SetUpSecurity(bool clientSide, bool timed) {
  auto context = std::make_unique<CSecurityContext>();
  try {
    context->LoadCertificate();
    context->LoadCredentials(clientSide);
  } catch (const CSecurityContextException& e) {
    NotifyCompletion(
        522, platform::text::Format(L"Error loading certificates or credentials: %s\r\n", FailureText(e).c_str()));
    return;
  }
  std::string hello;
  try {
    context->BeginHandshake(hello);
  } catch (const CSecurityContextException& e) {
    FailHandshake(FailureText(e));
    return;
  }
  context->SetUser(m_pUser);
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    m_pSecurityContext = std::move(context);
  }
  m_HandshakeReceiveOp.transfer = this;
  m_HandshakeSendOp.transfer = this;
  if (!m_HandshakeReceiveOp.buffer) {
    m_HandshakeReceiveOp.buffer = TakeTransferBuffer(kHandshakeReceiveSize);
    m_HandshakeReceiveOp.capacity = kHandshakeReceiveSize;
  }
  std::wstring failure;
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    if (timed) StartHandshakeTimerLocked();
    if (!hello.empty()) failure = SendHandshakeBytesLocked(std::move(hello));
  }
  if (!failure.empty()) {
    FailHandshake(failure);
    return;
  }
  PostHandshakeReceive();
}

void CFTPDataTransfer::StartHandshakeTimerLocked() {
  // A client that connects and then says nothing must not keep the transfer waiting longer
  // than one that never connects.
  const uint32_t seconds = static_cast<uint32_t>(std::max(1, m_Settings.DATA_CONNECTION_TIMEOUT));
  if (!Stopped() && !m_bHandshakeDone && m_nHandshakeTimer == 0)
    m_nHandshakeTimer = CreateTimer(kHandshakeTimerId, seconds * 1000u, 0);
}

void CFTPDataTransfer::PostHandshakeReceive() {
  if (Stopped() || !m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket) return;
  if (int err = PostHandshakeSlotReceive()) FailHandshake(L"ReceiveSecurityToken: " + SocketErrorText(err));
}

int CFTPDataTransfer::PostHandshakeSlotReceive() {
  DataOp& slot = m_HandshakeReceiveOp;
  slot.op = platform::io::Operation{};
  slot.op.routine = &CFTPDataTransfer::HandshakeOpRoutine;
  slot.op.SetBuffer(slot.buffer.get(), slot.capacity);
  slot.posted = slot.capacity;
  slot.busy = true;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry) registry->IncrementPendingIO(this);
  const int err = m_pSocketEngine->IoSocket().PostReceive(&slot.op);
  if (err) {
    slot.busy = false;
    if (registry) registry->DecrementPendingIO(this);
  }
  return err;
}

std::wstring CFTPDataTransfer::SendHandshakeBytesLocked(std::string bytes) {
  if (bytes.empty()) return {};
  if (m_bHandshakeSending) {
    m_strHandshakeQueue += bytes;
    return {};
  }
  if (!m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket)
    return L"SendSecurityToken: " + SocketErrorText(platform::net::kWsaEnotsock);
  DataOp& slot = m_HandshakeSendOp;
  slot.sealed = std::move(bytes);
  slot.op = platform::io::Operation{};
  slot.op.routine = &CFTPDataTransfer::HandshakeOpRoutine;
  slot.op.SetBuffer(slot.sealed.data(), static_cast<uint32_t>(slot.sealed.size()));
  slot.posted = static_cast<uint32_t>(slot.sealed.size());
  slot.busy = true;
  m_bHandshakeSending = true;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry) registry->IncrementPendingIO(this);
  if (int err = m_pSocketEngine->IoSocket().PostSend(&slot.op)) {
    slot.busy = false;
    m_bHandshakeSending = false;
    if (registry) registry->DecrementPendingIO(this);
    return L"SendSecurityToken: " + SocketErrorText(err);
  }
  return {};
}

void CFTPDataTransfer::OnHandshakeReceive(uint32_t error, uint32_t bytes) {
  if (Stopped() || m_hEvent.IsSet()) return;
  if (error != 0) {
    if (error != static_cast<uint32_t>(platform::net::kErrorOperationAborted))
      FailHandshake(L"ReceiveSecurityToken: " + SocketErrorText(static_cast<int>(error)));
    return;
  }
  m_nBytesReceived += bytes;
  std::string out;
  std::wstring failure;
  bool done = false;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    if (!m_pSecurityContext) return;
    try {
      done = m_pSecurityContext->ContinueHandshake(m_HandshakeReceiveOp.buffer.get(), bytes, out);
    } catch (const CSecurityContextException& e) {
      failure = FailureText(e);
    }
  }
  std::wstring sendFailure;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    // An alert that goes with a failure is sent too, as far as the close lets it.
    sendFailure = SendHandshakeBytesLocked(std::move(out));
    if (done && failure.empty() && sendFailure.empty()) {
      m_bHandshakeDone = true;
      start = !m_bHandshakeSending;  // else the send completion starts the transfer
    }
  }
  if (!failure.empty() || !sendFailure.empty()) {
    FailHandshake(failure.empty() ? sendFailure : failure);
    return;
  }
  if (!done) PostHandshakeReceive();
  else if (start) FinishHandshake();
}

void CFTPDataTransfer::OnHandshakeSent(uint32_t error, uint32_t bytes) {
  std::wstring failure;
  bool start = false;
  if (error == 0) m_nHandshakeBytesSent += bytes;
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    m_bHandshakeSending = false;
    if (error != 0) {
      if (error == static_cast<uint32_t>(platform::net::kErrorOperationAborted)) return;
      failure = L"SendSecurityToken: " + SocketErrorText(static_cast<int>(error));
    } else if (!m_strHandshakeQueue.empty()) {
      std::string next;
      next.swap(m_strHandshakeQueue);
      failure = SendHandshakeBytesLocked(std::move(next));
    } else {
      start = m_bHandshakeDone;
    }
  }
  if (Stopped() || m_hEvent.IsSet()) return;
  if (!failure.empty()) FailHandshake(failure);
  else if (start) FinishHandshake();
}

void CFTPDataTransfer::FinishHandshake() {
  uint32_t timer = 0;
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    std::swap(timer, m_nHandshakeTimer);
  }
  DeleteTimer(timer);
  {
    // Before its command the connection stands ready for it; the command starts the transfer.
    std::lock_guard<std::mutex> lock(m_lockEarly);
    if (BeforeCommandLocked()) {
      m_bEarlyReady = true;
      return;
    }
  }
  // The handshake's last bytes have left: the records of the transfer follow them.
  StartTransfer();
}

void CFTPDataTransfer::OnHandshakeTimeout() {
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    m_nHandshakeTimer = 0;
    if (m_bHandshakeDone) return;
  }
  if (Stopped()) return;
  NotifyCompletion(425, L"Timeout occurred while negotiating secure session on the data connection");
}

void CFTPDataTransfer::FailHandshake(const std::wstring& failure) {
  NotifyCompletion(522, platform::text::Format(L"Error negotiating secure session: %s\r\n", failure.c_str()));
}

void CFTPDataTransfer::HandshakeOpRoutine(platform::io::Operation* op, uint32_t error, uint32_t bytes) {
  auto* slot = reinterpret_cast<DataOp*>(op);
  CFTPDataTransfer* self = slot->transfer;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry) return;
  slot->busy.store(false);
  // The protected close goes on while the service stops: its end is what reports the transfer.
  const bool closing = self->m_nCloseState.load() != 0;
  if ((closing || !IsStopping()) && registry->GetEventSource(self)) {
    try {
      CSeTranslatorInstaller translator;
      CEngineUseGuard guard(self);
      if (closing && slot == &self->m_HandshakeReceiveOp) self->OnCloseReceive(error, bytes);
      else if (closing) self->OnCloseNotifySent(error, bytes);
      else if (slot == &self->m_HandshakeReceiveOp) self->OnHandshakeReceive(error, bytes);
      else self->OnHandshakeSent(error, bytes);
    } catch (const CSeException& e) {
      ReportSeException(e, L"CFTPDataTransfer::HandshakeOpRoutine", L"5B0E7A31", kCatchDefault);
      if (closing) self->EndProtectedClose();
      else self->NotifyCompletion(522);
    } catch (const std::exception& e) {
      WriteCatchLine(L"CFTPDataTransfer::HandshakeOpRoutine", L"5B0E7A32", WhatText(e));
      if (closing) self->EndProtectedClose();
      else self->NotifyCompletion(522);
    }
  }
  registry->DecrementPendingIO(self);
}

bool CFTPDataTransfer::SendProtected(DataOp& slot, const char* bytes, uint32_t length) {
  // The records of one block (or batch) leave in one send, from storage the slot keeps.
  std::string& sealed = slot.sealed;
  sealed.clear();
  int status = 1;
  std::wstring failure = WithEstablishedContext(m_lockSecurity, m_pSecurityContext, [&](CSecurityContext& context) {
    context.EncryptInto(bytes, length, sealed, status);
  });
  if (failure.empty() && status == 0) failure = L"the security context has expired";
  if (!failure.empty()) {
    m_bStopReading = true;
    NotifyCompletion(status == 0 ? 426 : 425,
                     platform::text::Format(L"Encrypt Message Exception: [%s] [REF: BDAE92D2]", failure.c_str()));
    return false;
  }
  return PostSendOp(slot, sealed.data(), static_cast<uint32_t>(sealed.size()));
}

bool CFTPDataTransfer::DecryptReceivedData(const char* bytes, uint32_t length) {
  // The plain text goes to the start of the receive buffer, over the records it came from (they
  // were received behind it, see ReceiveLead), and from there to the file: no block of its own.
  char* plain = m_ReceiveOp.buffer.get();
  const size_t capacity = m_ReceiveOp.capacity;
  for (;;) {
    int status = kDecryptIncomplete;
    size_t produced = 0;
    std::string owed;
    std::wstring failure = WithEstablishedContext(m_lockSecurity, m_pSecurityContext, [&](CSecurityContext& context) {
      context.DecryptInto(bytes, length, plain, capacity, produced, status);
      CSecurityChunkMap chunks;
      context.TakePendingOutput(chunks);
      for (const auto& chunk : chunks) owed.append(chunk.second.pBuffer, chunk.second.nLength);
      FreeSecurityChunks(chunks);
    });
    bytes = nullptr;
    length = 0;
    if (!failure.empty()) {
      NotifyCompletion(425, platform::text::Format(L"%s [REF: 32D711B79844]", failure.c_str()));
      return false;
    }
    // What the layer owes the client (an alert, a key update): nothing else is sent during an
    // upload, so it goes straight out.
    if (!owed.empty()) {
      try {
        for (size_t sent = 0; sent < owed.size();)
          sent +=
              static_cast<size_t>(m_pSocketEngine->Send(owed.data() + sent, static_cast<int>(owed.size() - sent), 10));
      } catch (CBlockingSocketEngineException&) {
      }
    }
    if (produced > 0 && !WriteReceivedData(plain, static_cast<uint32_t>(produced))) return false;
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
    // A full buffer may leave plain text in the layer.
    if (produced < capacity) return true;
  }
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
    log->WriteLog(
        platform::text::Format(L"%sProtected upload ended without the client's close notification "
                               L"(possibly truncated): %s\r\n",
                               GetLogTimeStamp().c_str(), m_strPath.c_str()));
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

bool CFTPDataTransfer::BeginProtectedClose() {
  if (m_nDirection != kTransferSend || !m_pSocketEngine || m_pSocketEngine->GetHandle() == kInvalidSocket ||
      m_nOutstandingSends.load() != 0 || m_HandshakeSendOp.busy.load() || m_HandshakeReceiveOp.busy.load() ||
      !m_HandshakeReceiveOp.buffer)
    return false;
  std::string notify;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    if (!m_pSecurityContext || !m_pSecurityContext->IsEstablished()) return false;
    CSecurityChunkMap chunks;
    m_pSecurityContext->CloseNotify(chunks);
    for (const auto& chunk : chunks) notify.append(chunk.second.pBuffer, chunk.second.nLength);
    FreeSecurityChunks(chunks);
  }
  if (notify.empty()) return false;
  int32_t expected = 0;
  if (!m_nCloseState.compare_exchange_strong(expected, 1)) return false;
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    ClientTookEverySentByte(&m_nCloseAcked);
    m_nCloseTimer = CreateTimer(kCloseWaitTimerId, kCloseWaitMs, 0);
  }
  DataOp& slot = m_HandshakeSendOp;
  slot.sealed = std::move(notify);
  slot.op = platform::io::Operation{};
  slot.op.routine = &CFTPDataTransfer::HandshakeOpRoutine;
  slot.op.SetBuffer(slot.sealed.data(), static_cast<uint32_t>(slot.sealed.size()));
  slot.posted = static_cast<uint32_t>(slot.sealed.size());
  slot.busy = true;
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (registry) registry->IncrementPendingIO(this);
  if (m_pSocketEngine->IoSocket().PostSend(&slot.op) != 0) {
    slot.busy = false;
    if (registry) registry->DecrementPendingIO(this);
    EndProtectedClose();
  }
  return true;
}

void CFTPDataTransfer::OnCloseNotifySent(uint32_t error, uint32_t) {
  if (error != 0 || !m_pSocketEngine) {
    EndProtectedClose();
    return;
  }
  // The end of the stream follows the close notification, for clients that wait for it; the
  // receiving side stays open so that nothing the client sends now is refused with a reset.
  m_pSocketEngine->IoSocket().Shutdown(SHUT_WR);
  PostCloseReceive();
}

void CFTPDataTransfer::PostCloseReceive() {
  if (m_nCloseState.load() != 1 || !m_pSocketEngine) return;
  if (PostHandshakeSlotReceive() != 0) EndProtectedClose();
}

void CFTPDataTransfer::OnCloseReceive(uint32_t error, uint32_t bytes) {
  if (error != 0 || bytes == 0) {
    EndProtectedClose();
    return;
  }
  bool ended = false;
  std::wstring failure;
  {
    std::lock_guard<std::mutex> lock(m_lockSecurity);
    if (!m_pSecurityContext) {
      ended = true;
    } else {
      // Tickets and the like are taken by the layer and dropped; its close notification ends the wait.
      try {
        int status = kDecryptIncomplete;
        m_pSecurityContext->DecryptMessage(m_HandshakeReceiveOp.buffer.get(), static_cast<int32_t>(bytes), status);
        ended = status == kDecryptClosed;
      } catch (const CSecurityContextException& e) {
        failure = FailureText(e);
        ended = true;
      }
    }
  }
  // Nothing more is read then; whether the download stands depends on what the client took.
  if (!failure.empty())
    if (auto log = CFTPLogger::GetSingleton())
      log->WriteLog(platform::text::Format(L"%sBad TLS record from the client after the close notification: %s\r\n",
                                           GetLogTimeStamp().c_str(), failure.c_str()));
  if (ended) EndProtectedClose();
  else PostCloseReceive();
}

void CFTPDataTransfer::OnCloseWaitTimeout() {
  uint64_t acked = 0;
  const bool whole = ClientTookEverySentByte(&acked);
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    m_nCloseTimer = 0;
    // A slow client still taking the last records gets the wait again while it makes progress.
    if (!whole && acked != m_nCloseAcked && m_nCloseState.load() == 1) {
      m_nCloseAcked = acked;
      m_nCloseTimer = CreateTimer(kCloseWaitTimerId, kCloseWaitMs, 0);
      return;
    }
  }
  EndProtectedClose();
}

bool CFTPDataTransfer::ClientTookEverySentByte(uint64_t* acked) {
  const SOCKET s = m_pSocketEngine ? m_pSocketEngine->GetHandle() : kInvalidSocket;
  if (s == kInvalidSocket) return false;
  tcp_info info{};
  socklen_t length = sizeof info;
  if (getsockopt(s, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
  if (acked) *acked = info.tcpi_bytes_acked;
  // The acknowledged bytes cover the handshake and every record, up to the close notification.
  return static_cast<int64_t>(info.tcpi_bytes_acked) >= m_nHandshakeBytesSent.load() + m_nBytesSent.load();
}

void CFTPDataTransfer::EndProtectedClose() {
  int32_t expected = 1;
  if (!m_nCloseState.compare_exchange_strong(expected, 2)) return;
  uint32_t timer = 0;
  {
    std::lock_guard<std::mutex> lock(m_lockHandshake);
    std::swap(timer, m_nCloseTimer);
  }
  DeleteTimer(timer);
  if (!ClientTookEverySentByte() && m_nCompletionCode.load() == 226) {
    m_nCompletionCode = 426;
    SetErrorMessage(L"Data Transfer socket disconnected before the client took every byte sent.");
  }
  CloseDataSocket();
  if (!PostDataTransferRequest(this, kDataTransferReport)) ReportCompletion();
}

void CFTPDataTransfer::ReleaseSecurity() {
  std::lock_guard<std::mutex> lock(m_lockSecurity);
  m_pSecurityContext.reset();
}

}  // namespace halyard
