#include "halyard/engine/overlapped_socket_engine.h"

#include <cstdlib>
#include <cstring>

#include "halyard/engine/service_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/host/stop_event.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/net/winsock_error.h"

namespace halyard {
namespace {

namespace net = platform::net;
constexpr const wchar_t* kRoutine = L"COverlappedSocketEngine::SocketIOCompletionRoutine";

// The registry of this run: null after the unload released it, when late deliveries still come.
CServiceBaseManager* Registry() { return CServiceBaseManager::Current(); }

// A receiver that faults loses its registration: nothing more is delivered to it. Any other
// exception of a receiver is written as the routine writes it, and the completion still frees its
// context and gives its pending I/O back.
template <typename F>
void CallReceiver(CServiceBase* owner, const wchar_t* tag, F&& receiver) {
  try {
    CSeTranslatorInstaller translator;
    receiver();
  } catch (const CSeException& e) {
    ReportSeException(e, kRoutine, tag, kCatchDefault);
    if (CServiceBaseManager* r = Registry()) r->UnregisterObject(owner);
  } catch (CBlockingSocketEngineException& e) {
    WriteCatchLine(kRoutine, L"A54E3093", e.GetErrorString());
  } catch (const CException& e) {
    WriteCatchLine(kRoutine, L"97953DBC", e.GetErrorMessage());
  } catch (const std::exception& e) {
    WriteCatchLine(kRoutine, L"97953DBC", WhatText(e));
  }
}

}  // namespace

COverlappedSocketEngine::COverlappedSocketEngine() = default;

COverlappedSocketEngine::~COverlappedSocketEngine() {
  FreeAllIOBuffers();
  if (m_hSocket != kInvalidSocket) {
    m_io.Close();
    m_hSocket = kInvalidSocket;
  }
  CLockResource lock(m_lock);
  m_contexts.clear();
}

SOCKET COverlappedSocketEngine::Create(int family, int type, int protocol) {
  if (int err = m_io.Create(family, type, protocol)) {
    net::SetLastWsaError(err);
    throw CBlockingSocketEngineException(L"Create");
  }
  m_hSocket = m_io.Handle();
  return m_hSocket;
}

SOCKET COverlappedSocketEngine::Adopt(int descriptor) {
  if (int err = m_io.Adopt(descriptor)) {
    net::SetLastWsaError(err);
    throw CBlockingSocketEngineException(L"Adopt");
  }
  m_hSocket = m_io.Handle();
  return m_hSocket;
}

int COverlappedSocketEngine::Close() {
  if (m_hSocket == kInvalidSocket) throw CBlockingSocketEngineException(L"Close [INVALID_SOCKET]");
  if (int err = m_io.Close()) {
    net::SetLastWsaError(err);
    throw CBlockingSocketEngineException(L"Close");
  }
  m_hSocket = kInvalidSocket;
  return 0;
}

void COverlappedSocketEngine::Cleanup() {
  if (m_hSocket == kInvalidSocket) return;
  m_io.Close();
  m_hSocket = kInvalidSocket;
}

int COverlappedSocketEngine::ShutDown() {
  if (int err = m_io.Shutdown(SHUT_WR)) {
    net::SetLastWsaError(err);
    throw CBlockingSocketEngineException(L"ShutDown");
  }
  return 0;
}

int COverlappedSocketEngine::BindToCompletionPort() { return m_io.Bind(); }

void COverlappedSocketEngine::StartConnect(const sockaddr* address) {
  if (m_hSocket == kInvalidSocket) throw CBlockingSocketEngineException(L"WSAConnect [INVALID_SOCKET]", 0, false);
  sockaddr_in to{};
  std::memcpy(&to, address, sizeof to);
  int code = m_io.StartConnect(to);
  if (code == 0 || code == net::kWsaEwouldblock || code == net::kWsaEinprogress) return;
  throw CBlockingSocketEngineException(L"Connect Failed", code, true);
}

CSocketIOContext* COverlappedSocketEngine::NewContext(int32_t kind, char* buffer, uint32_t length,
                                                      uintptr_t callerValue, CServiceBase* owner) {
  auto* ctx = new CSocketIOContext;
  ctx->kind = kind;
  ctx->buffer = {length, buffer};
  ctx->ownedBuffer = buffer;
  ctx->callerValue = callerValue;
  ctx->owner = owner;
  ctx->socket = this;
  ctx->overlapped.routine = &Complete;
  if (buffer) ctx->overlapped.SetBuffer(buffer, length);
  return ctx;
}

int COverlappedSocketEngine::PostAccept(COverlappedSocketEngine* acceptSocket, CServiceBase* owner,
                                        uintptr_t callerValue, unsigned char* addressBuffer) {
  if (m_hSocket == kInvalidSocket || !acceptSocket || acceptSocket->GetHandle() == kInvalidSocket)
    throw CBlockingSocketEngineException(L"AcceptEx [INVALID_SOCKET]", 0, false);
  CSocketIOContext* ctx = NewContext(CSocketIOContext::kAccept, nullptr, 0, callerValue, owner);
  ctx->addressBuffer = addressBuffer;
  {
    CLockResource lock(m_lock);
    m_contexts.push_back(ctx);
  }
  if (CServiceBaseManager* r = Registry()) r->IncrementPendingIO(owner);
  if (addressBuffer) std::memset(addressBuffer, 0, 64);
  if (int err = m_io.PostAccept(acceptSocket->m_io, &ctx->overlapped)) {
    if (CServiceBaseManager* r = Registry()) r->DecrementPendingIO(owner);
    throw CBlockingSocketEngineException(L"Accept Failed", err, true);  // the context stays listed
  }
  return 1;
}

int COverlappedSocketEngine::PostReceive(char* buffer, uint32_t capacity, uintptr_t callerValue,
                                         CServiceBase* owner) {
  if (m_hSocket == kInvalidSocket) {
    std::free(buffer);
    throw CBlockingSocketEngineException(L"WSAReceive [INVALID_SOCKET]", 0, false);
  }
  CLockResource lock(m_lock);  // held until the receive is posted
  CSocketIOContext* ctx = NewContext(CSocketIOContext::kReceive, buffer, capacity, callerValue, owner);
  ctx->sequence = ++m_nReceiveSequence;
  m_contexts.push_back(ctx);
  if (CServiceBaseManager* r = Registry()) r->IncrementPendingIO(owner);
  if (int err = m_io.PostReceive(&ctx->overlapped)) {
    if (CServiceBaseManager* r = Registry()) r->DecrementPendingIO(owner);
    throw CBlockingSocketEngineException(L"WSAReceive Failed", err, true);  // the context keeps its buffer
  }
  return 0;
}

int COverlappedSocketEngine::PostSendKind(int32_t kind, char* buffer, uint32_t length, uintptr_t callerValue,
                                          CServiceBase* owner, CSocketIOContext** context) {
  if (m_hSocket == kInvalidSocket) {
    std::free(buffer);
    throw CBlockingSocketEngineException(L"WSASend [INVALID_SOCKET]", 0, false);
  }
  CSocketIOContext* ctx = NewContext(kind, buffer, length, callerValue, owner);
  ctx->sequence = ++m_nSendSequence;
  {
    CLockResource lock(m_lock);
    m_contexts.push_back(ctx);
    if (context) *context = ctx;  // known to the caller before the send can complete
  }
  if (CServiceBaseManager* r = Registry()) r->IncrementPendingIO(owner);
  if (int err = m_io.PostSend(&ctx->overlapped)) {
    if (CServiceBaseManager* r = Registry()) r->DecrementPendingIO(owner);
    throw CBlockingSocketEngineException(L"WSASend Failed", err, true);
  }
  return 0;
}

int COverlappedSocketEngine::PostSend(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner) {
  return PostSendKind(CSocketIOContext::kSend, buffer, length, callerValue, owner, nullptr);
}

int COverlappedSocketEngine::PostSend2(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner,
                                       CSocketIOContext** context) {
  return PostSendKind(CSocketIOContext::kSend2, buffer, length, callerValue, owner, context);
}

void COverlappedSocketEngine::Complete(platform::io::Operation* op, uint32_t error, uint32_t bytes) {
  SocketIOCompletionRoutine(error, bytes, op);
}

void COverlappedSocketEngine::GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local,
                                                   CSocketAddress& remote) {
  sockaddr_in a;
  std::memcpy(&a, buffer, 16);
  local = a;
  std::memcpy(&a, buffer + 32, 16);
  remote = a;
}

void COverlappedSocketEngine::SocketIOCompletionRoutine(uint32_t, uint32_t, platform::io::Operation* overlapped) {
  // While the service stops nothing is delivered and nothing is counted back.
  if (IsStopping()) return;
  RunSocketGuarded<CBlockingSocketEngineException>(CatchSite{kRoutine, L"E7163AAE", L"97953DBC", kCatchDefault},
                                                   L"A54E3093", [&] {
    if (!overlapped) return;
    auto* ctx = reinterpret_cast<CSocketIOContext*>(overlapped);
    const uint32_t status = overlapped->error;
    const uint32_t bytes = overlapped->bytes;
    CServiceBase* owner = ctx->owner;
    CServiceBaseManager* registry = Registry();
    if (!registry) return;
    if (ctx->kind == CSocketIOContext::kAccept && ctx->addressBuffer && status == 0) {
      std::memcpy(ctx->addressBuffer, &overlapped->local, 16);
      std::memcpy(ctx->addressBuffer + 32, &overlapped->remote, 16);
    }
    if (registry->GetEventSource(owner)) {
      switch (ctx->kind) {
        case CSocketIOContext::kAccept:
          CallReceiver(owner, L"731FEEE4-D633", [&] { owner->OnAcceptComplete(bytes, status); });
          break;
        case CSocketIOContext::kReceive:
          CallReceiver(owner, L"65F5C811-91DD",
                       [&] { owner->OnReadComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); });
          break;
        case CSocketIOContext::kSend:
          CallReceiver(owner, L"BC83CE36-424A",
                       [&] { owner->OnWriteComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); });
          break;
        case CSocketIOContext::kSend2:
          CallReceiver(owner, L"F989C9A6-44F4", [&] {
            owner->OnWrite2Complete(ctx->ownedBuffer, ctx->sequence, bytes, status, ctx, ctx->callerValue);
          });
          break;
        default:
          break;
      }
    }
    // A released owner leaves its context to the socket's destructor.
    if (registry->GetEventSource(owner)) ctx->socket->FreeIOBuffer(ctx);
    registry->DecrementPendingIO(owner);
  });
}

void COverlappedSocketEngine::FreeIOBuffer(CSocketIOContext* context) {
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    for (auto it = m_contexts.begin(); it != m_contexts.end(); ++it) {
      if (*it != context) continue;
      std::free(context->ownedBuffer);
      delete context;
      m_contexts.erase(it);
      return;
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"COverlappedSocketEngine::FreeIOBuffer", L"67E4B65D-2C3D", kCatchDefault);
  }
}

void COverlappedSocketEngine::FreeAllIOBuffers() {
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    for (CSocketIOContext*& c : m_contexts) {
      if (!c) continue;
      std::free(c->ownedBuffer);
      delete c;
      c = nullptr;
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"COverlappedSocketEngine::FreeAllIOBuffers", L"C1FC4A5D-5EDF", kCatchDefault);
  }
}

size_t COverlappedSocketEngine::ContextCount() {
  CLockResource lock(m_lock);
  size_t n = 0;
  for (CSocketIOContext* c : m_contexts)
    if (c) ++n;
  return n;
}

}  // namespace halyard
