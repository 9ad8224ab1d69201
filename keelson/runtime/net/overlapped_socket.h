#pragma once
// A socket whose accept, receive and send run as asynchronous operations on the reactor's I/O
// threads. Every completion enters SocketIOCompletionRoutine, which hands it to the owning
// service while the service manager still reports the owner active. Each posted operation is
// described by one context kept in a locked list until its completion has been delivered; the
// data buffer of a receive or send belongs to its context from the moment of posting and is
// released with free(). Every posted operation counts as pending I/O of its owner, so the owner
// (and with it this socket) outlives every completion. The work is done by the core shared with
// the service program's twin.
#include <cstdint>

#include "keelson/runtime/net/blocking_socket.h"
#include "keelson/runtime/net/overlapped_core.h"
#include "platform/io/reactor.h"

class CService;
class COverlappedSocket;

struct CSocketIOContext : socket_core::CIOContextCore {
  CService* owner = nullptr;
  COverlappedSocket* socket = nullptr;
};

class COverlappedSocket : public CBlockingSocket {
 public:
  COverlappedSocket();
  // Closes the handle (pending operations complete with 995), lets every delivery end, then
  // frees every context left.
  ~COverlappedSocket() override;

  SOCKET Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0) override;
  // Throws "Close [INVALID_SOCKET]" when there is no handle; pending operations complete with
  // 995 (operation aborted).
  int Close() override;
  // Closes through the reactor, like Close, without throwing.
  void Cleanup() override;
  int ShutDown() override;
  // Waits up to kBlockingConnectSeconds for the connect on the reactor's non-blocking
  // descriptor; a failure or the time-out throws "Connect".
  void Connect(const sockaddr* address) override;

  // Attaches the socket to the I/O threads; the owner does it once before its first receive.
  int BindIoCompletion();
  // Posts an accept on this listening socket into acceptSocket (created, an overlapped socket).
  // The 64-byte address buffer, when given, receives the local address at offset 0 and the
  // remote one at offset 32 (read them with GetAcceptExSockaddrs). Returns 1.
  int AcceptAsync(CBlockingSocket* acceptSocket, CService* owner, uintptr_t callerValue, unsigned char* addressBuffer);
  // Posts one receive into `buffer` (from malloc; the socket owns it from now on). Returns 0.
  int ReceiveAsync(char* buffer, uint32_t capacity, uintptr_t callerValue, CService* owner);
  // Posts one send of `buffer` (from malloc; owned from now on); completes when all is taken.
  int SendAsync(char* buffer, uint32_t length, uintptr_t callerValue, CService* owner);

  static void SocketIOCompletionRoutine(uint32_t errorCode, uint32_t bytes, platform::io::Operation* overlapped);
  void FreeIOBuffer(CSocketIOContext* context);
  void FreeAllIOBuffers();

  // The addresses an accept wrote into its 64-byte buffer.
  static void GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local, CSocketAddress& remote);

  platform::io::Socket& IoSocket() { return m_core->IoSocket(); }
  size_t ContextCount() { return m_core->ContextCount(); }

 private:
  CSocketIOContext* NewContext(uintptr_t callerValue, CService* owner);

  socket_core::COverlappedCore* m_core;  // released, not deleted, by the destructor
};
