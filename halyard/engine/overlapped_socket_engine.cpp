/*
 * Adapts the shared overlapped socket core to engine objects: kPolicy supplies the steps that
 * depend on the owner, and the class forwards its calls to m_core. A post wraps its arguments in a
 * context naming the owner. SocketIOCompletionRoutine hands the finished operation back to the
 * core, and the policy turns the context's kind into a call of one of the owner's completion
 * handlers. m_hSocket repeats the core's handle for the base class, so the methods that open or
 * close the core's socket must keep the two in step.
 */
#include "halyard/engine/overlapped_socket_engine.h"

#include <cstring>

#include "halyard/engine/service_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"

namespace halyard {
namespace {

// The registry of this run: null after the unload released it, when late deliveries still come.
CServiceBaseManager::Ref Registry() { return CServiceBaseManager::Current(); }

// The void pointer must have started as a CServiceBase pointer, as in NewContext; one made from
// another base class could carry a different address.
CServiceBase* OwnerOf(void* owner) { return static_cast<CServiceBase*>(owner); }

// Entries are matched by position, so they must follow the field order of COverlappedPolicy. The
// raising, lowering and unregistering lambdas have the same signature, so swapping two of them
// would still compile.
const socket_core::COverlappedPolicy kPolicy{
    L"COverlappedSocketEngine::SocketIOCompletionRoutine",
    L"COverlappedSocketEngine::FreeIOBuffer",
    L"COverlappedSocketEngine::FreeAllIOBuffers",
    L"COverlappedSocketEngine::8E2AC8EA-70EF",
    [] { return IsStopping(); },
    [](void* c) {
      // The Ref holds the registry alive for the length of the call; without a registry the count
      // is simply skipped, here and in the lowering step.
      if (CServiceBaseManager::Ref r = Registry()) r->IncrementPendingIO(OwnerOf(c));
    },
    [](void* c) {
      if (CServiceBaseManager::Ref r = Registry()) r->DecrementPendingIO(OwnerOf(c));
    },
    [](void* c) {
      CServiceBaseManager::Ref r = Registry();
      return r && r->GetEventSource(OwnerOf(c)) != nullptr;
    },
    // A receiver that faults loses its registration: nothing more is delivered to it.
    [](void* c) {
      if (CServiceBaseManager::Ref r = Registry()) r->UnregisterObject(OwnerOf(c));
    },
    [](socket_core::CIOContextCore* c, uint32_t bytes, uint32_t status) {
      // The downcast holds because the contexts posted by this engine come from NewContext.
      auto* ctx = static_cast<CSocketIOContext*>(c);
      CServiceBase* owner = ctx->owner;
      switch (ctx->kind) {
        case CSocketIOContext::kAccept: owner->OnAcceptComplete(bytes, status); break;
        case CSocketIOContext::kReceive: owner->OnReadComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); break;
        case CSocketIOContext::kSend: owner->OnWriteComplete(ctx->ownedBuffer, ctx->sequence, bytes, status); break;
        case CSocketIOContext::kSend2:
          // The context goes along so that the receiver can match it with the pointer PostSend2
          // stored for it.
          owner->OnWrite2Complete(ctx->ownedBuffer, ctx->sequence, bytes, status, ctx, ctx->callerValue);
          break;
        default: break;
      }
    },
    [](int32_t kind) -> const wchar_t* {
      switch (kind) {
        case CSocketIOContext::kAccept: return L"731FEEE4-D633";
        case CSocketIOContext::kReceive: return L"65F5C811-91DD";
        case CSocketIOContext::kSend: return L"BC83CE36-424A";
        // kSend2 has no case of its own and shares this text with unknown kinds.
        default: return L"F989C9A6-44F4";
      }
    },
    [](const socket_core::Failure& f) { socket_core::Raise<CBlockingSocketEngineException>(f); },
    [](socket_core::CIOContextCore* c) { delete static_cast<CSocketIOContext*>(c); },
};

}  // namespace

COverlappedSocketEngine::COverlappedSocketEngine() : m_core(new socket_core::COverlappedCore(kPolicy)) {}

COverlappedSocketEngine::~COverlappedSocketEngine() {
  m_core->Release();
  // The base destructor runs next and must not find a handle the core has already given up.
  m_hSocket = kInvalidSocket;
}

SOCKET COverlappedSocketEngine::Create(int family, int type, int protocol) {
  // If the core throws, the assignment is skipped and m_hSocket keeps its earlier value.
  m_hSocket = m_core->Create(family, type, protocol);
  return m_hSocket;
}

SOCKET COverlappedSocketEngine::Adopt(int descriptor) {
  m_hSocket = m_core->Adopt(descriptor);
  return m_hSocket;
}

int COverlappedSocketEngine::Close() {
  m_core->Close();
  m_hSocket = kInvalidSocket;
  return 0;
}

void COverlappedSocketEngine::Cleanup() {
  // Makes a repeated call, or one before Create, do nothing, where Close would throw.
  if (m_hSocket == kInvalidSocket) return;
  m_core->Cleanup();
  m_hSocket = kInvalidSocket;
}

int COverlappedSocketEngine::ShutDown() {
  // Ends only the sending half; data from the peer can still be received.
  m_core->ShutDown(SHUT_WR);
  return 0;
}

void COverlappedSocketEngine::Connect(const sockaddr* address) {
  m_core->Connect(address, socket_core::kBlockingConnectSeconds);
}

int COverlappedSocketEngine::BindToCompletionPort() { return m_core->BindIoCompletion(); }

void COverlappedSocketEngine::StartConnect(const sockaddr* address) { m_core->StartConnect(address); }

// The owner is stored twice: ownerRef for the core, owner for the handler calls. Both must name
// the same object, or the pending count would be raised on one and the completion delivered to
// another.
CSocketIOContext* COverlappedSocketEngine::NewContext(uintptr_t callerValue, CServiceBase* owner) {
  auto* ctx = new CSocketIOContext;
  ctx->callerValue = callerValue;
  ctx->owner = owner;
  ctx->ownerRef = owner;
  ctx->socket = this;
  return ctx;
}

// Answers 1 once posted, while the receive and send posts answer 0, so callers cannot test them
// alike.
int COverlappedSocketEngine::PostAccept(COverlappedSocketEngine* acceptSocket, CServiceBase* owner,
                                        uintptr_t callerValue, unsigned char* addressBuffer) {
  CSocketIOContext* ctx = NewContext(callerValue, owner);
  ctx->addressBuffer = addressBuffer;
  m_core->PostAccept(ctx, acceptSocket ? &acceptSocket->IoSocket() : nullptr);
  return 1;
}

int COverlappedSocketEngine::PostReceive(char* buffer, uint32_t capacity, uintptr_t callerValue, CServiceBase* owner) {
  // The context passes to the core with this call; nothing here frees it afterwards.
  m_core->PostReceive(NewContext(callerValue, owner), buffer, capacity);
  return 0;
}

// Serves both send kinds. If the core is not open, *context is left as the caller set it, so the
// caller should initialise it.
int COverlappedSocketEngine::PostSendKind(int32_t kind, char* buffer, uint32_t length, uintptr_t callerValue,
                                          CServiceBase* owner, CSocketIOContext** context) {
  CSocketIOContext* ctx = NewContext(callerValue, owner);
  // Set before posting, because the completion may run at once on an I/O thread and picks its
  // handler by this value.
  ctx->kind = kind;
  // Known to the caller before the send can complete.
  if (context && m_core->IsOpen()) *context = ctx;
  // The send may have completed and its context been freed by the time this returns, so ctx is not
  // touched again.
  m_core->PostSend(ctx, buffer, length);
  return 0;
}

// OnWriteComplete is not given callerValue; a sender that needs it back uses PostSend2.
int COverlappedSocketEngine::PostSend(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner) {
  return PostSendKind(CSocketIOContext::kSend, buffer, length, callerValue, owner, nullptr);
}

int COverlappedSocketEngine::PostSend2(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner,
                                       CSocketIOContext** context) {
  return PostSendKind(CSocketIOContext::kSend2, buffer, length, callerValue, owner, context);
}

void COverlappedSocketEngine::SocketIOCompletionRoutine(uint32_t, uint32_t, platform::io::Operation* overlapped) {
  // The operation alone has to lead back to its context, as the other two arguments are not passed
  // on.
  socket_core::COverlappedCore::Deliver(overlapped);
}

void COverlappedSocketEngine::FreeIOBuffer(CSocketIOContext* context) { m_core->FreeIOBuffer(context); }

void COverlappedSocketEngine::FreeAllIOBuffers() { m_core->FreeAllIOBuffers(); }

void COverlappedSocketEngine::GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local,
                                                   CSocketAddress& remote) {
  socket_core::COverlappedCore::GetAcceptExSockaddrs(buffer, local, remote);
}

}  // namespace halyard
