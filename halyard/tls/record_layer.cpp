// The record layer of CSecurityContext: encryption into one block a record, decryption of
// whatever arrived, and the closing sequence.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/common/host_log.h"
#include "halyard/tls/security_context.h"
#include "halyard/tls/security_context_internal.h"
#include "platform/text/text.h"
#include "platform/tls/tls.h"

namespace halyard {

namespace tls = platform::tls;
using platform::text::Format;

namespace {

// Names the step in the log lines of both NegotiateActiveShutdownSeq and ActiveShutDown.
constexpr const wchar_t* kShutdownMethod = L"CSecurityContext::NegotiateActiveShutdownSeq";
constexpr int kShutdownReceiveSeconds = 30;

// The session's last error text decides the status: "wrong version number" gives
// kSecEAlgorithmMismatch, and a text that is not recognised counts as a decryption failure. Being
// noreturn, it can end DecryptMessage's loop without a return value.
[[noreturn]] void ThrowBadRecord(const tls::Session& session) {
  const std::string detail = session.LastError();
  const uint32_t failure = LibraryFailureStatus(detail, kSecEDecryptFailure);
  throw CSecurityContextException(failure, LibraryFailureText(detail, failure));
}

}  // namespace

// Moves all output waiting in the session into one new block at the end of the map: after number 4
// comes 5, and an empty map starts at 0. The map owns the block, which must come from malloc
// because FreeSecurityChunks releases it with free.
void CSecurityContext::TakeChunk(CSecurityChunkMap& chunks) {
  const size_t pending = m_pSession->PendingOutput();
  if (pending == 0) return;
  auto* block = static_cast<char*>(std::malloc(pending));
  if (!block) throw CSecurityContextException(kSecEInsufficientMemory);
  const size_t n = m_pSession->ReadOutput(block, pending);
  const int number = chunks.empty() ? 0 : chunks.rbegin()->first + 1;
  chunks[number] = CSecurityChunk{block, static_cast<uint32_t>(n)};
}

// Cuts the message into pieces and adds one chunk for each, in order. With a maximum of 16000,
// 40000 bytes become pieces of 16000, 16000 and 8000. Status becomes 1 once a piece is encrypted
// and 0 if the session has closed; an empty message leaves it untouched.
void CSecurityContext::EncryptMessage(const void* bytes, uint32_t length, CSecurityChunkMap& chunks, int& status) {
  if (length == 0) return;
  if (!m_pSession) throw CSecurityContextException(kSecEInvalidHandle);
  // Marks where this call's own chunks begin. If the map ends at 2, release removes from 3
  // upwards, and chunks queued before the call survive a failure.
  const int firstNew = chunks.empty() ? 0 : chunks.rbegin()->first + 1;
  auto release = [&] {
    for (auto it = chunks.lower_bound(firstNew); it != chunks.end();) {
      std::free(it->second.pBuffer);
      it = chunks.erase(it);
    }
  };
  const char* p = static_cast<const char*>(bytes);
  uint32_t left = length;
  // CompleteHandshake sets the member; while it is zero the library's own limit applies.
  const uint32_t maximum = m_nMaximumMessage ? m_nMaximumMessage : static_cast<uint32_t>(tls::Session::kMaxMessage);
  try {
    while (left > 0) {
      const uint32_t piece = std::min(left, maximum);
      // Without an output string the record stays in the session, where TakeChunk collects it.
      const tls::Status st = m_pSession->Encrypt(p, piece, nullptr);
      if (st == tls::Status::kClosed) {
        // The session has ended: nothing more can be sent under it.
        status = 0;
        return;
      }
      if (st != tls::Status::kOk) {
        const std::string detail = m_pSession->LastError();
        const uint32_t failure = LibraryFailureStatus(detail, kSecEInternalError);
        throw CSecurityContextException(failure, LibraryFailureText(detail, failure));
      }
      TakeChunk(chunks);
      p += piece;
      left -= piece;
      status = 1;
    }
  } catch (...) {
    release();
    throw;
  }
}

// Works like EncryptMessage but appends to a string and hands the whole length to the library in
// one call.
void CSecurityContext::EncryptInto(const void* bytes, size_t length, std::string& out, int& status) {
  if (length == 0) return;
  if (!m_pSession) throw CSecurityContextException(kSecEInvalidHandle);
  const size_t before = out.size();
  const tls::Status st = m_pSession->Encrypt(bytes, length, &out);
  if (st == tls::Status::kClosed) {
    status = 0;
    return;
  }
  if (st != tls::Status::kOk) {
    // Cuts off whatever this call appended, so the caller is left with only the earlier output and
    // no half-written message.
    out.resize(before);
    const std::string detail = m_pSession->LastError();
    const uint32_t failure = LibraryFailureStatus(detail, kSecEInternalError);
    throw CSecurityContextException(failure, LibraryFailureText(detail, failure));
  }
  status = 1;
}

// Feeds the bytes, then reads until the session has no further complete record. The call may carry
// no bytes at all, and then only drains what the session already holds.
CByteBuffer CSecurityContext::DecryptMessage(const void* bytes, int32_t length, int& status) {
  if (!m_pSession) throw CSecurityContextException(kSecEInvalidHandle);
  if (length < 0) length = 0;
  if (bytes && length > 0 && !m_pSession->Feed(bytes, static_cast<size_t>(length)))
    throw CSecurityContextException(kSecEInsufficientMemory);
  CByteBuffer plain(length, 4096);
  for (;;) {
    int32_t used = plain.getLength();
    // Keeps at least 1024 bytes free for each read. With 3200 of 4096 bytes used only 896 remain,
    // so the buffer grows to hold one more full message. The second test catches a resize that
    // gave no room.
    if (plain.getMaxLength() - used < 1024) {
      plain.Resize(used + static_cast<int32_t>(tls::Session::kMaxMessage), false);
      if (plain.getMaxLength() - used < 1024) throw CSecurityContextException(kSecEInsufficientMemory);
    }
    size_t got = 0;
    const tls::Status st =
        m_pSession->Read(plain.getBytes() + used, static_cast<size_t>(plain.getMaxLength() - used), &got);
    if (st == tls::Status::kOk) {
      plain.setLength(used + static_cast<int32_t>(got));
      continue;
    }
    if (st == tls::Status::kIncompleteMessage) {
      // The normal end of the loop. Plaintext gathered so far counts as data even if part of a
      // further record is waiting in the session for the next call.
      status = plain.getLength() > 0 ? kDecryptData : kDecryptIncomplete;
      return plain;
    }
    if (st == tls::Status::kClosed) {
      // Plaintext read before the close is returned together with this status, so a caller should
      // use the buffer before acting on the close.
      status = kDecryptClosed;
      return plain;
    }
    ThrowBadRecord(*m_pSession);
  }
}

// Makes a single pass into the caller's buffer and never grows it. No plaintext is not an error:
// status then says incomplete and produced is 0.
void CSecurityContext::DecryptInto(const void* bytes, size_t length, char* plain, size_t capacity, size_t& produced,
                                   int& status) {
  produced = 0;
  if (!m_pSession) throw CSecurityContextException(kSecEInvalidHandle);
  const tls::Status st = m_pSession->DecryptInto(bytes, bytes ? length : 0, plain, capacity, &produced);
  if (st == tls::Status::kOk) {
    status = produced > 0 ? kDecryptData : kDecryptIncomplete;
    return;
  }
  if (st == tls::Status::kClosed) {
    status = kDecryptClosed;
    return;
  }
  ThrowBadRecord(*m_pSession);
}

bool CSecurityContext::HasBufferedInput() const { return m_pSession && m_pSession->HasBufferedInput(); }

bool CSecurityContext::HasPartialRecord() const { return m_pSession && m_pSession->HoldsPartialRecord(); }

// Having no session simply means nothing to take here, unlike in the encrypting and decrypting
// methods, which throw.
void CSecurityContext::TakePendingOutput(CSecurityChunkMap& chunks) {
  if (m_pSession) TakeChunk(chunks);
}

// The caller must have checked that a session exists, as ActiveShutDown does. Returns 2, the value
// a finished handshake step also uses.
int CSecurityContext::NegotiateActiveShutdownSeq(CBlockingSocketEngine& socket) {
  std::string notify;
  m_pSession->Shutdown(notify);
  if (!notify.empty()) {
    SendSecurityToken(socket, notify.data(), static_cast<int>(notify.size()));
    // One client kind closes its socket badly unless its answering notification is read first.
    std::wstring client;
    if (m_pUser) client = platform::text::ToLower(m_pUser->GetClientName());
    // A match at position 0 tests for a prefix, so any version text after the client name does not
    // matter.
    if (client.rfind(L"smartftp", 0) == 0) ReceiveSecurityToken(socket, kShutdownReceiveSeconds);
  } else {
    WriteServerLog(Format(L"%s %s[Warning!! SEC_I_CONTINUE_NEEDED]: no token sent to client\r\n",
                          GetLogTimeStamp().c_str(), kShutdownMethod));
  }
  // Drops the answer that may just have been received, so it is not fed to a later handshake.
  m_strHandshake.clear();
  return 2;
}

// A failed goodbye is logged and not passed on. SendSecurityToken turns socket errors into the
// exception caught here, so a lost connection also ends with the context marked as not
// established.
void CSecurityContext::ActiveShutDown(CBlockingSocketEngine& socket) {
  if (m_nEstablished == 0 || !m_pSession) {
    m_nEstablished = 0;
    return;
  }
  m_strHandshake.clear();
  try {
    NegotiateActiveShutdownSeq(socket);
  } catch (const CSecurityContextException& e) {
    WriteServerLog(Format(L"%s %s[Error negotiating secure session]: %s\r\n", GetLogTimeStamp().c_str(),
                          kShutdownMethod, e.GetErrorMessage().c_str()));
  }
  m_nEstablished = 0;
}

void CSecurityContext::ShutDown(CBlockingSocketEngine& socket) { ActiveShutDown(socket); }

// The closing notification for an owner that sends the chunks itself. If no block can be
// allocated, the notification is left out and the context closes all the same.
void CSecurityContext::CloseNotify(CSecurityChunkMap& chunks) {
  if (m_nEstablished == 1 && m_pSession) {
    std::string notify;
    m_pSession->Shutdown(notify);
    if (!notify.empty()) {
      auto* block = static_cast<char*>(std::malloc(notify.size()));
      if (block) {
        std::memcpy(block, notify.data(), notify.size());
        const int number = chunks.empty() ? 0 : chunks.rbegin()->first + 1;
        chunks[number] = CSecurityChunk{block, static_cast<uint32_t>(notify.size())};
      }
    }
  }
  // Cleared on every path, so a second call adds no second notification.
  m_nEstablished = 0;
}

}  // namespace halyard
