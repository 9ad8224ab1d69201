#pragma once
// The socket of every control and data connection: accepts, receives and sends run as
// asynchronous operations on the reactor's I/O threads, and each completion is delivered to the
// engine object that posted it, but only while the engine registry still answers for that
// object, and not at all once the service is stopping. Each posted operation is described by one
// context kept in a locked list until its completion has been delivered; the data buffer of a
// receive or send belongs to its context from the moment of posting and is released with free().
// Every posted operation counts as pending I/O of its owner, so the owner (and with it this
// socket) outlives every completion.
#include <atomic>
#include <cstdint>
#include <list>

#include "halyard/engine/blocking_socket_engine.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/io/reactor.h"

namespace halyard {

class CServiceBase;
class COverlappedSocketEngine;

struct CSocketIOContext {
  enum Kind : int32_t { kAccept = 1, kReceive = 2, kSend = 3, kSend2 = 4 };
  platform::io::Operation overlapped;  // first member: the completion's record is the context
  struct {
    uint32_t len;
    char* buf;
  } buffer{};
  int32_t kind = 0;
  char* ownedBuffer = nullptr;  // receive and sends: released with free()
  uintptr_t callerValue = 0;
  CServiceBase* owner = nullptr;
  COverlappedSocketEngine* socket = nullptr;
  int32_t sequence = 0;  // 0 for an accept
  unsigned char* addressBuffer = nullptr;
};

class COverlappedSocketEngine : public CBlockingSocketEngine {
 public:
  COverlappedSocketEngine();
  ~COverlappedSocketEngine() override;

  SOCKET Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0) override;
  // Takes over a connection accepted elsewhere (the descriptor belongs to the engine from now on,
  // also when this throws).
  SOCKET Adopt(int descriptor);
  // Throws "Close [INVALID_SOCKET]" without a handle; pending operations complete with 995.
  int Close() override;
  void Cleanup() override;
  int ShutDown() override;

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
  int PostSend2(char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner,
                CSocketIOContext** context);

  static void SocketIOCompletionRoutine(uint32_t errorCode, uint32_t bytes, platform::io::Operation* overlapped);
  void FreeIOBuffer(CSocketIOContext* context);
  void FreeAllIOBuffers();

  // A non-blocking connect on this socket; its outcome arrives as the connect event.
  void StartConnect(const sockaddr* address);
  static void GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local, CSocketAddress& remote);

  platform::io::Socket& IoSocket() { return m_io; }
  size_t ContextCount();

 private:
  static void Complete(platform::io::Operation* op, uint32_t error, uint32_t bytes);
  CSocketIOContext* NewContext(int32_t kind, char* buffer, uint32_t length, uintptr_t callerValue,
                               CServiceBase* owner);
  int PostSendKind(int32_t kind, char* buffer, uint32_t length, uintptr_t callerValue, CServiceBase* owner,
                   CSocketIOContext** context);

  platform::io::Socket m_io;
  std::list<CSocketIOContext*> m_contexts;
  CManagedCriticalSection m_lock{L"COverlappedSocketEngine::8E2AC8EA-70EF"};
  std::atomic<int32_t> m_nReceiveSequence{0};
  std::atomic<int32_t> m_nSendSequence{0};
};

}  // namespace halyard
