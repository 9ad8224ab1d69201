/*
 * Posts accepts, receives and sends for a CService and routes their completions back to its
 * handlers. Each post wraps its arguments in a context from NewContext and gives it to the
 * COverlappedCore, which later calls back through kPolicy. The inherited m_hSocket mirrors the
 * core's descriptor, so the methods here that open or close the socket update both.
 */
#include "keelson/runtime/net/overlapped_socket.h"

#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"

namespace {

CService* OwnerOf(void* owner) { return static_cast<CService*>(owner); }

// Entries are positional and must follow the field order of COverlappedPolicy. The core keeps a
// reference to this object, hence its static lifetime. The nullptr is the stopping test, so
// deliveries here are not dropped for a stop.
const socket_core::COverlappedPolicy kPolicy{
    L"COverlappedSocket::SocketIOCompletionRoutine",
    L"COverlappedSocket::FreeIOBuffer",
    L"COverlappedSocket::FreeAllIOBuffers",
    L"COverlappedSocket::CE0C996C-4989",
    nullptr,
    [](void* c) { CServiceManager::GetSingleton()->AddPendingIO(OwnerOf(c)); },
    [](void* c) { CServiceManager::GetSingleton()->ReleasePendingIO(OwnerOf(c)); },
    [](void* c) { return CServiceManager::GetSingleton()->IsServiceActive(OwnerOf(c)) != nullptr; },
    // A fault in a handler ends deliveries to its owner.
    [](void* c) { CServiceManager::GetSingleton()->DeactivateService(OwnerOf(c)); },
    [](socket_core::CIOContextCore* c, uint32_t bytes, uint32_t status) {
      auto* ctx = static_cast<CSocketIOContext*>(c);
      CService* owner = ctx->owner;
      switch (ctx->kind) {
        case socket_core::kAcceptKind: owner->OnAcceptComplete(bytes, status); break;
        // The buffer is freed once the handler returns if the owner is still active, so a handler
        // must copy what it wants to keep. Failed operations arrive here too, with a non-zero
        // status.
        case socket_core::kReceiveKind: owner->OnReadComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); break;
        case socket_core::kSendKind: owner->OnWriteComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); break;
        default: break;
      }
    },
    [](int32_t kind) -> const wchar_t* {
      switch (kind) {
        case socket_core::kAcceptKind: return L"731FEEE4-D633";
        case socket_core::kReceiveKind: return L"65F5C811-91DD";
        default: return L"BC83CE36-424A";
      }
    },
    [](const socket_core::Failure& f) { socket_core::Raise<CBlockingSocketException>(f); },
    [](socket_core::CIOContextCore* c) { delete static_cast<CSocketIOContext*>(c); },
};

}  // namespace

COverlappedSocket::COverlappedSocket() : m_core(new socket_core::COverlappedCore(kPolicy)) {}

COverlappedSocket::~COverlappedSocket() {
  // May block up to 30 seconds for outstanding deliveries, except on an I/O thread, and may delete
  // the core, so m_core must not be used afterwards.
  m_core->Release();
  m_hSocket = INVALID_SOCKET;
}

SOCKET COverlappedSocket::Create(int family, int type, int protocol) {
  m_hSocket = m_core->Create(family, type, protocol);
  return m_hSocket;
}

int COverlappedSocket::Close() {
  // Throws when nothing is open, which skips the reset below.
  m_core->Close();
  m_hSocket = INVALID_SOCKET;
  return 0;
}

void COverlappedSocket::Cleanup() {
  if (m_hSocket == INVALID_SOCKET) return;
  m_core->Cleanup();
  m_hSocket = INVALID_SOCKET;
}

int COverlappedSocket::ShutDown() {
  m_core->ShutDown(SHUT_WR);
  return 0;
}

void COverlappedSocket::Connect(const sockaddr* address) {
  m_core->Connect(address, socket_core::kBlockingConnectSeconds);
}

int COverlappedSocket::BindIoCompletion() { return m_core->BindIoCompletion(); }

CSocketIOContext* COverlappedSocket::NewContext(uintptr_t callerValue, CService* owner) {
  auto* ctx = new CSocketIOContext;
  ctx->callerValue = callerValue;
  ctx->owner = owner;
  // The same pointer as owner, untyped: the policy's counting functions cast it back to CService*,
  // so it must be stored as exactly that type.
  ctx->ownerRef = owner;
  ctx->socket = this;
  return ctx;
}

// A non-null addressBuffer must hold 64 bytes and stay valid until completion. An acceptSocket
// that is not a COverlappedSocket becomes a null target, for which the core deletes the context
// and throws.
int COverlappedSocket::AcceptAsync(CBlockingSocket* acceptSocket, CService* owner, uintptr_t callerValue,
                                   unsigned char* addressBuffer) {
  CSocketIOContext* ctx = NewContext(callerValue, owner);
  ctx->addressBuffer = addressBuffer;
  // The accepted connection takes over the accept socket's object and descriptor number.
  auto* target = dynamic_cast<COverlappedSocket*>(acceptSocket);
  m_core->PostAccept(ctx, target ? &target->IoSocket() : nullptr);
  return 1;
}

// The buffer must come from malloc and belongs to the core even if this throws, so the caller must
// not free it. Receives are numbered from 1 in posting order.
int COverlappedSocket::ReceiveAsync(char* buffer, uint32_t capacity, uintptr_t callerValue, CService* owner) {
  m_core->PostReceive(NewContext(callerValue, owner), buffer, capacity);
  return 0;
}

int COverlappedSocket::SendAsync(char* buffer, uint32_t length, uintptr_t callerValue, CService* owner) {
  CSocketIOContext* ctx = NewContext(callerValue, owner);
  // PostSend does not set the kind; left at 0, the completion would reach no handler.
  ctx->kind = socket_core::kSendKind;
  m_core->PostSend(ctx, buffer, length);
  return 0;
}

// Both numbers are ignored because Deliver reads the error and byte count from the operation
// itself.
void COverlappedSocket::SocketIOCompletionRoutine(uint32_t, uint32_t, platform::io::Operation* overlapped) {
  socket_core::COverlappedCore::Deliver(overlapped);
}

void COverlappedSocket::FreeIOBuffer(CSocketIOContext* context) { m_core->FreeIOBuffer(context); }

// Frees listed contexts even if still pending, so no delivery may be outstanding.
void COverlappedSocket::FreeAllIOBuffers() { m_core->FreeAllIOBuffers(); }

void COverlappedSocket::GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local,
                                             CSocketAddress& remote) {
  socket_core::COverlappedCore::GetAcceptExSockaddrs(buffer, local, remote);
}
