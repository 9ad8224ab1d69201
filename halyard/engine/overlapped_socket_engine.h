#pragma once
// The socket of every control and data connection: accepts, receives and sends run as
// asynchronous operations on the reactor's I/O threads, and each completion is delivered to the
// engine object that posted it, but only while the engine registry still answers for that
// object, and not at all once the service is stopping. Each posted operation is described by one
// context kept in a locked list until its completion has been delivered; the data buffer of a
// receive or send belongs to its context from the moment of posting and is released with free().
// Every posted operation counts as pending I/O of its owner, so the owner (and with it this
// socket) outlives every completion. The work is done by the core shared with Keelson's twin.
#include <cstdint>

#include "halyard/engine/blocking_socket_engine.h"
#include "keelson/runtime/net/overlapped_core.h"
#include "platform/io/reactor.h"

namespace halyard {

class CServiceBase;
class COverlappedSocketEngine;

struct CSocketIOContext : socket_core::CIOContextCore {
  enum Kind : int32_t {
    kAccept = socket_core::kAcceptKind,
    kReceive = socket_core::kReceiveKind,
    kSend = socket_core::kSendKind,
    kSend2 = socket_core::kSend2Kind
  };
  CServiceBase* owner = nullptr;
  COverlappedSocketEngine* socket = nullptr;
};

class COverlappedSocketEngine : public CBlockingSocketEngine {
 public:
  COverlappedSocketEngine();
  // Closes the socket first (pending operations complete with 995), lets their deliveries end,
  // then frees every context left.
  ~COverlappedSocketEngine() override;

  SOCKET Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0) override;
  // Takes over a connection accepted elsewhere (the descriptor belongs to the engine from now on,
  // also when this throws).
  SOCKET Adopt(int descriptor);
  // Throws "Close [INVALID_SOCKET]" without a handle; pending operations complete with 995.
  int Close() override;
  void Cleanup() override;
  int ShutDown() override;
  // Waits up to kBlockingConnectSeconds for the connect on the reactor's non-blocking
  // descriptor; a failure or the time-out throws "Connect".
  void Connect(const sockaddr* address) override;

  // Attaches the socket to the I/O threads; answers 0 or a Winsock code.
  int BindToCompletionPort();
  // Posts an accept on this listening socket into acceptSocket (a created overlapped engine).
  // The 64-byte buffer, when given, receives the local address at 0 and the remote at 32.
  int PostAccept(COverlappedSocketEngine* acceptSocket, CServiceBase* owner, uintptr_t callerValue,
                 unsigned char* addressBuffer);
  int PostReceive(char* buffer, uint32_t capacity, uintptr_t callerValue, CServiceBase* owner);
  int PostSend(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner);
  // The second send kind: the context's address is stored in *context before the send can
  // complete, and the completion hands it and the caller value back.
  int PostSend2(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner, CSocketIOContext** context);

  static void SocketIOCompletionRoutine(uint32_t errorCode, uint32_t bytes, platform::io::Operation* overlapped);
  void FreeIOBuffer(CSocketIOContext* context);
  void FreeAllIOBuffers();

  // A non-blocking connect on this socket; its outcome arrives as the connect event.
  void StartConnect(const sockaddr* address);
  static void GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local, CSocketAddress& remote);

  platform::io::Socket& IoSocket() { return m_core->IoSocket(); }
  size_t ContextCount() { return m_core->ContextCount(); }

 private:
  CSocketIOContext* NewContext(uintptr_t callerValue, CServiceBase* owner);
  int PostSendKind(int32_t kind, char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner,
                   CSocketIOContext** context);

  socket_core::COverlappedCore* m_core;  // released, not deleted, by the destructor
};

}  // namespace halyard
