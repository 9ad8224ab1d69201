#include "keelson/runtime/net/overlapped_socket.h"

#include <cstdlib>
#include <chrono>
#include <cstring>

#include "keelson/runtime/core/com_init.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/worker_guard.h"
#include "platform/net/winsock_error.h"

namespace net = platform::net;

namespace {
constexpr const wchar_t* kRoutine = L"COverlappedSocket::SocketIOCompletionRoutine";
}

COverlappedSocket::COverlappedSocket() = default;

COverlappedSocket::~COverlappedSocket() {
  // Closing first aborts what is still pending; its contexts may only go once delivered.
  if (m_hSocket != INVALID_SOCKET) {
    m_io.Close();
    m_hSocket = INVALID_SOCKET;
  }
  bool delivered;
  {
    // Taken even when nothing is in flight: the last delivery may still be inside EndDelivery.
    std::unique_lock<std::mutex> lock(m_inFlightMutex);
    auto done = [&] { return m_nInFlight.load() <= 0; };
    delivered = done() || (!m_io.GetReactor().IsIoThread() &&
                           m_inFlightDone.wait_for(lock, std::chrono::seconds(30), done));
  }
  // Contexts still in delivery (the socket destroyed from a completion on an I/O thread) are left
  // to the process rather than freed under a running delivery.
  if (delivered) FreeAllIOBuffers();
  CLockResource lock(m_lock);
  m_contexts.clear();
}

SOCKET COverlappedSocket::Create(int family, int type, int protocol) {
  int err = m_io.Create(family, type, protocol);
  if (err) {
    net::SetLastWsaError(err);
    throw CBlockingSocketException(L"Create");
  }
  m_hSocket = m_io.Handle();
  return m_hSocket;
}

int COverlappedSocket::Close() {
  if (m_hSocket == INVALID_SOCKET) throw CBlockingSocketException(L"Close [INVALID_SOCKET]");
  int err = m_io.Close();
  if (err) {
    net::SetLastWsaError(err);
    throw CBlockingSocketException(L"Close");
  }
  m_hSocket = INVALID_SOCKET;
  return 0;
}

void COverlappedSocket::Cleanup() {
  if (m_hSocket == INVALID_SOCKET) return;
  m_io.Close();
  m_hSocket = INVALID_SOCKET;
}

int COverlappedSocket::BindIoCompletion() { return m_io.Bind(); }

int COverlappedSocket::AcceptAsync(CBlockingSocket* acceptSocket, CService* owner, uintptr_t callerValue,
                                   unsigned char* addressBuffer) {
  if (m_hSocket == INVALID_SOCKET || !acceptSocket || acceptSocket->GetHandle() == INVALID_SOCKET)
    throw CBlockingSocketException(L"AcceptEx [INVALID_SOCKET]", 0, false);
  auto* ctx = new CSocketIOContext;
  ctx->kind = 1;
  ctx->callerValue = callerValue;
  ctx->owner = owner;
  ctx->socket = this;
  ctx->addressBuffer = addressBuffer;
  ctx->overlapped.routine = &Complete;
  {
    CLockResource lock(m_lock);
    m_contexts.push_back(ctx);
  }
  CServiceManager* manager = CServiceManager::GetSingleton();
  manager->AddPendingIO(owner);
  if (addressBuffer) std::memset(addressBuffer, 0, 64);
  // The accepted connection takes over the accept socket's object and descriptor number.
  auto* target = dynamic_cast<COverlappedSocket*>(acceptSocket);
  ++m_nInFlight;
  int err = target ? m_io.PostAccept(target->m_io, &ctx->overlapped) : net::kWsaEnotsock;
  if (err) {
    EndDelivery();
    manager->ReleasePendingIO(owner);
    throw CBlockingSocketException(L"Accept Failed", err, true);  // the context stays listed
  }
  return 1;
}

int COverlappedSocket::ReceiveAsync(char* buffer, uint32_t capacity, uintptr_t callerValue, CService* owner) {
  if (m_hSocket == INVALID_SOCKET) {
    std::free(buffer);
    throw CBlockingSocketException(L"WSAReceive [INVALID_SOCKET]", 0, false);
  }
  CLockResource lock(m_lock);  // held until the receive is posted
  auto* ctx = new CSocketIOContext;
  ctx->kind = 2;
  ctx->buffer = {capacity, buffer};
  ctx->ownedBuffer = buffer;
  ctx->callerValue = callerValue;
  ctx->owner = owner;
  ctx->socket = this;
  ctx->sequence = ++m_nReceiveSequence;
  ctx->overlapped.routine = &Complete;
  ctx->overlapped.SetBuffer(buffer, capacity);
  m_contexts.push_back(ctx);
  CServiceManager* manager = CServiceManager::GetSingleton();
  manager->AddPendingIO(owner);
  ++m_nInFlight;
  int err = m_io.PostReceive(&ctx->overlapped);
  if (err) {
    EndDelivery();
    manager->ReleasePendingIO(owner);
    throw CBlockingSocketException(L"WSAReceive Failed", err, true);  // the context keeps its buffer
  }
  return 0;
}

int COverlappedSocket::SendAsync(char* buffer, uint32_t length, uintptr_t callerValue, CService* owner) {
  if (m_hSocket == INVALID_SOCKET) {
    std::free(buffer);
    throw CBlockingSocketException(L"WSASend [INVALID_SOCKET]", 0, false);
  }
  auto* ctx = new CSocketIOContext;
  ctx->kind = 3;
  ctx->buffer = {length, buffer};
  ctx->ownedBuffer = buffer;
  ctx->callerValue = callerValue;
  ctx->owner = owner;
  ctx->socket = this;
  ctx->sequence = ++m_nSendSequence;
  ctx->overlapped.routine = &Complete;
  ctx->overlapped.SetBuffer(buffer, length);
  {
    CLockResource lock(m_lock);
    m_contexts.push_back(ctx);
  }
  CServiceManager* manager = CServiceManager::GetSingleton();
  manager->AddPendingIO(owner);
  ++m_nInFlight;
  int err = m_io.PostSend(&ctx->overlapped);
  if (err) {
    EndDelivery();
    manager->ReleasePendingIO(owner);
    throw CBlockingSocketException(L"WSASend Failed", err, true);
  }
  return 0;
}

void COverlappedSocket::Complete(platform::io::Operation* op, uint32_t error, uint32_t bytes) {
  SocketIOCompletionRoutine(error, bytes, op);
}

void COverlappedSocket::GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local, CSocketAddress& remote) {
  sockaddr_in a;
  std::memcpy(&a, buffer, 16);
  local = a;
  std::memcpy(&a, buffer + 32, 16);
  remote = a;
}

namespace {
// A fault in a handler ends deliveries to its owner. Any other exception of a handler is written
// as the routine writes it, and the completion still frees its context and gives its pending I/O
// back, so that the owner can be collected.
template <typename F>
void CallHandler(CService* owner, const wchar_t* tag, F&& handler) {
  try {
    CSeTranslatorInstaller translator;
    handler();
  } catch (const CSeException& e) {
    ReportSeException(e, kRoutine, tag, kCatchDefault);
    CServiceManager::GetSingleton()->DeactivateService(owner);
  } catch (CBlockingSocketException& e) {
    WriteCatchLine(kRoutine, L"A54E3093", e.GetErrorString());
  } catch (const CException& e) {
    WriteCatchLine(kRoutine, L"97953DBC", e.GetErrorMessage());
  } catch (const std::exception& e) {
    WriteCatchLine(kRoutine, L"97953DBC", WhatText(e));
  }
}
}  // namespace

void COverlappedSocket::SocketIOCompletionRoutine(uint32_t, uint32_t, platform::io::Operation* overlapped) {
  static const CWorkerSite site{kRoutine, L"A54E3093", L"E7163AAE", L"97953DBC", kCatchDefault};
  COverlappedSocket* socket = overlapped ? reinterpret_cast<CSocketIOContext*>(overlapped)->socket : nullptr;
  CComInit com(CComInit::COINIT_MULTITHREADED);  // for the duration of the delivery
  RunWorkerEntry(site, [&] {
    if (!overlapped) return;
    auto* ctx = reinterpret_cast<CSocketIOContext*>(overlapped);  // the record is the context's first member
    const uint32_t status = overlapped->error;
    const uint32_t bytes = overlapped->bytes;
    CService* owner = ctx->owner;
    CServiceManager* manager = CServiceManager::GetSingleton();
    if (ctx->kind == 1 && ctx->addressBuffer && status == 0) {
      std::memcpy(ctx->addressBuffer, &overlapped->local, 16);
      std::memcpy(ctx->addressBuffer + 32, &overlapped->remote, 16);
    }
    if (manager->IsServiceActive(owner)) {
      switch (ctx->kind) {
        case 1:
          CallHandler(owner, L"731FEEE4-D633", [&] { owner->OnAcceptComplete(bytes, status); });
          break;
        case 2:
          CallHandler(owner, L"65F5C811-91DD",
                      [&] { owner->OnReadComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); });
          break;
        case 3:
          CallHandler(owner, L"BC83CE36-424A",
                      [&] { owner->OnWriteComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); });
          break;
        default:
          break;
      }
    }
    // An owner that is no longer active leaves its context to the socket's destructor.
    if (manager->IsServiceActive(owner)) ctx->socket->FreeIOBuffer(ctx);
    manager->ReleasePendingIO(owner);
  });
  if (socket) socket->EndDelivery();  // the last touch of the socket
}

void COverlappedSocket::EndDelivery() {
  // Under the lock, so that a destructor waiting for the count goes on only after this thread
  // has let go of the socket.
  std::lock_guard<std::mutex> lock(m_inFlightMutex);
  if (--m_nInFlight <= 0) m_inFlightDone.notify_all();
}

void COverlappedSocket::FreeIOBuffer(CSocketIOContext* context) {
  static const CWorkerSite site{L"COverlappedSocket::FreeIOBuffer", nullptr, L"67E4B65D-2C3D", nullptr, kCatchDefault};
  RunWorkerEntry(site, [&] {
    CLockResource lock(m_lock);
    for (auto it = m_contexts.begin(); it != m_contexts.end(); ++it) {
      if (*it != context) continue;
      std::free(context->ownedBuffer);
      delete context;
      m_contexts.erase(it);
      return;
    }
  });
}

void COverlappedSocket::FreeAllIOBuffers() {
  static const CWorkerSite site{L"COverlappedSocket::FreeAllIOBuffers", nullptr, L"C1FC4A5D-5EDF", nullptr, kCatchDefault};
  RunWorkerEntry(site, [&] {
    CLockResource lock(m_lock);
    for (CSocketIOContext*& c : m_contexts) {
      if (!c) continue;
      std::free(c->ownedBuffer);
      delete c;
      c = nullptr;
    }
  });
}

size_t COverlappedSocket::ContextCount() {
  CLockResource lock(m_lock);
  size_t n = 0;
  for (CSocketIOContext* c : m_contexts)
    if (c) ++n;
  return n;
}
