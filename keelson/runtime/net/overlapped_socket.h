#pragma once
// A socket whose accept, receive and send run as asynchronous operations on the reactor's I/O
// threads. Every completion enters SocketIOCompletionRoutine, which hands it to the owning
// service while the service manager still reports the owner active. Each posted operation is
// described by one context kept in a locked list until its completion has been delivered; the
// data buffer of a receive or send belongs to its context from the moment of posting and is
// released with free(). Every posted operation counts as pending I/O of its owner, so the owner
// (and with it this socket) outlives every completion.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "keelson/runtime/net/blocking_socket.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/io/reactor.h"

class CService;
class COverlappedSocket;

struct CSocketIOContext {
  platform::io::Operation overlapped;  // status and byte count of the completion
  struct {
    uint32_t len;
    char* buf;
  } buffer{};
  int32_t kind = 0;           // 1 accept, 2 receive, 3 send
  char* ownedBuffer = nullptr;  // receive, send: released with free()
  uintptr_t callerValue = 0;
  CService* owner = nullptr;
  COverlappedSocket* socket = nullptr;
  int32_t sequence = 0;        // 0 for an accept
  unsigned char* addressBuffer = nullptr;  // accept: where the addresses are written
};

class COverlappedSocket : public CBlockingSocket {
 public:
  COverlappedSocket();
  // Closes the handle (pending operations complete with 995), waits until every delivery has
  // ended, then frees every context left.
  ~COverlappedSocket() override;

  SOCKET Create(int family = AF_INET, int type = SOCK_STREAM, int protocol = 0) override;
  // Throws "Close [INVALID_SOCKET]" when there is no handle; pending operations complete with
  // 995 (operation aborted).
  int Close() override;
  // Closes through the reactor, like Close, without throwing.
  void Cleanup() override;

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

  platform::io::Socket& IoSocket() { return m_io; }
  size_t ContextCount();

 private:
  static void Complete(platform::io::Operation* op, uint32_t error, uint32_t bytes);
  // One posted operation has been delivered (or its post failed).
  void EndDelivery();

  platform::io::Socket m_io;
  std::list<CSocketIOContext*> m_contexts;
  CManagedCriticalSection m_lock{L"COverlappedSocket::CE0C996C-4989"};
  std::atomic<int32_t> m_nReceiveSequence{0};
  std::atomic<int32_t> m_nSendSequence{0};
  // Operations posted whose delivery has not ended. An accept counts on its owner's pending I/O,
  // not on the listening socket's owner, so the destructor waits for these itself.
  std::atomic<int32_t> m_nInFlight{0};
  std::mutex m_inFlightMutex;
  std::condition_variable m_inFlightDone;
};
