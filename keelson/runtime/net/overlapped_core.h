#pragma once
// The shared body of the twin overlapped socket classes (Keelson's COverlappedSocket and the
// service program's COverlappedSocketEngine): the asynchronous socket, the locked list of
// posted-operation contexts, the sequence numbers, the posts and the delivery of completions.
// What differs between the twins (the registry that counts an owner's pending I/O and answers
// whether it is still live, the receivers, the exception class, the names in catch lines, an
// early return while the service stops) comes from the class's COverlappedPolicy.
//
// The core outlives its socket object while completions are still being delivered: the socket's
// destructor closes the descriptor (pending operations complete with 995), waits for their
// deliveries when it can, and otherwise leaves the last delivery to free the contexts and the
// core. A context is therefore never freed while the reactor or a delivery can still reach it.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>

#include "keelson/runtime/net/socket_core.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/io/reactor.h"

namespace socket_core {

class COverlappedCore;

// The part of a posted-operation context that the core reads and writes; each class's
// CSocketIOContext adds its typed owner and socket.
struct CIOContextCore {
  platform::io::Operation overlapped;  // first member: the completion's record is the context
  struct {
    uint32_t len;
    char* buf;
  } buffer{};
  int32_t kind = 0;             // 1 accept, 2 receive, 3 send, 4 second send kind
  char* ownedBuffer = nullptr;  // receive and sends: released with free()
  uintptr_t callerValue = 0;
  int32_t sequence = 0;                    // 0 for an accept
  unsigned char* addressBuffer = nullptr;  // accept: where the addresses are written
  COverlappedCore* core = nullptr;
  void* ownerRef = nullptr;  // the owner, as the policy's counting functions take it
};

// How long the blocking connect of an overlapped socket waits for its outcome.
inline constexpr int kBlockingConnectSeconds = 30;

inline constexpr int32_t kAcceptKind = 1;
inline constexpr int32_t kReceiveKind = 2;
inline constexpr int32_t kSendKind = 3;
inline constexpr int32_t kSend2Kind = 4;

// What a class adds to the core. The counting functions take the owner of an operation (its
// context's ownerRef), the receiver the context itself.
struct COverlappedPolicy {
  const wchar_t* routineName;  // "<class>::SocketIOCompletionRoutine"
  const wchar_t* freeName;     // "<class>::FreeIOBuffer"
  const wchar_t* freeAllName;  // "<class>::FreeAllIOBuffers"
  const wchar_t* lockName;
  bool (*stopping)();  // null: never; while true, completions are dropped without a count
  void (*addPendingIO)(void* owner);
  void (*releasePendingIO)(void* owner);
  bool (*ownerLive)(void* owner);
  // After a fault in a receiver: nothing more is delivered to the owner.
  void (*ownerFaulted)(void* owner);
  // Calls the owner's receiver of the context's kind (nothing when it has none).
  void (*receive)(CIOContextCore* context, uint32_t bytes, uint32_t status);
  // The catch tag of a fault in the receiver of a kind.
  const wchar_t* (*receiverTag)(int32_t kind);
  void (*raise)(const Failure& failure);            // throws the class's exception
  void (*destroyContext)(CIOContextCore* context);  // deletes the class's context record
};

class COverlappedCore {
 public:
  explicit COverlappedCore(const COverlappedPolicy& policy);
  COverlappedCore(const COverlappedCore&) = delete;
  COverlappedCore& operator=(const COverlappedCore&) = delete;

  // Called by the socket's destructor in place of delete: closes the descriptor, lets the
  // deliveries still under way finish, then frees every context left and the core.
  void Release();

  SOCKET Create(int family, int type, int protocol);
  SOCKET Adopt(int descriptor);
  // Throws "Close [INVALID_SOCKET]" without a descriptor; pending operations complete with 995.
  void Close();
  // Closes without throwing.
  void Cleanup();
  void ShutDown(int how);
  int BindIoCompletion();
  // A connect that blocks up to timeoutSeconds on the non-blocking descriptor; throws "Connect".
  void Connect(const sockaddr* address, int timeoutSeconds);
  // Non-blocking connect whose outcome arrives as the connect event.
  void StartConnect(const sockaddr* address);

  // Posts of a context the class allocated and filled with its owner; the core owns it from now
  // on. Failures throw through the policy (a receive or send without descriptor frees its buffer
  // and context first).
  void PostAccept(CIOContextCore* context, platform::io::Socket* target);
  void PostReceive(CIOContextCore* context, char* buffer, uint32_t capacity);
  // The context's kind is set by the class (send or second send kind).
  void PostSend(CIOContextCore* context, char* buffer, uint32_t length);

  // A completion of one of the core's operations (the reactor's routine).
  static void Deliver(platform::io::Operation* overlapped);
  void FreeIOBuffer(CIOContextCore* context);
  void FreeAllIOBuffers();
  size_t ContextCount();
  // The addresses an accept wrote into its 64-byte buffer: local at 0, remote at 32.
  static void GetAcceptExSockaddrs(const unsigned char* buffer, CSocketAddress& local, CSocketAddress& remote);

  bool IsOpen() const { return m_io.IsOpen(); }
  SOCKET Handle() const { return m_io.Handle(); }
  platform::io::Socket& IoSocket() { return m_io; }

 private:
  ~COverlappedCore();
  static void Completed(platform::io::Operation* op, uint32_t error, uint32_t bytes);
  // The steps the posts share.
  void Attach(CIOContextCore* context);
  void SetData(CIOContextCore* context, char* buffer, uint32_t length, std::atomic<int32_t>& sequence);
  [[noreturn]] void Reject(CIOContextCore* context, char* buffer, const wchar_t* text);
  void BeginDelivery(CIOContextCore* context);
  [[noreturn]] void AbandonDelivery(CIOContextCore* context, const wchar_t* text, int error);
  // One posted operation has been delivered (or its post failed); the last one out after the
  // socket's release frees the core.
  void EndDelivery();
  void DeleteContext(CIOContextCore* context);

  const COverlappedPolicy& m_policy;
  platform::io::Socket m_io;
  std::list<CIOContextCore*> m_contexts;
  CManagedCriticalSection m_lock;
  std::atomic<int32_t> m_nReceiveSequence{0};
  std::atomic<int32_t> m_nSendSequence{0};
  // Operations posted whose delivery has not ended: an accept counts on the accepted owner's
  // pending I/O, not on the listener's, so the core keeps its own count.
  int32_t m_nInFlight = 0;
  bool m_bReleased = false;
  std::mutex m_inFlightMutex;
  std::condition_variable m_inFlightDone;
};

}  // namespace socket_core
