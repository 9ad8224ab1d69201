#pragma once
// Asynchronous sockets over an epoll reactor: the stand-in for overlapped Winsock (AcceptEx,
// WSARecv, WSASend, ConnectEx) and for WSAEventSelect with registered waits.
//
// A fixed set of I/O threads waits on one epoll set (edge-triggered, one registration per
// descriptor) and turns readiness into completions:
//   - every posted operation completes exactly once, on an I/O thread, through the routine in its
//     Operation record, also when it could have finished at once (never inside the post call);
//   - accept completes into the caller's pre-created target socket: the target keeps its object
//     and descriptor number and now holds the accepted connection; the local and remote addresses
//     are in the record;
//   - a receive completes with at least one byte, or with 0 bytes when the peer closed gracefully;
//   - a send completes only when every byte of every buffer has been taken (gather);
//   - receives complete in posting order, sends too; a receive and a send on one socket may
//     complete at the same time on two threads;
//   - closing a socket completes its pending operations with 995 (operation aborted).
// Errors are Winsock codes (platform/net). The caller owns each Operation record and its buffers
// until the routine has been called.
//
// Socket-event waits watch a socket for network events (accept, connect, read, write, close), are
// keyed by the socket object and its descriptor generation (never by descriptor number) and call
// back on an I/O or timer thread. A one-shot wait fires once, for an event or for its time-out; a
// repeating wait fires for each new event (the events are also recorded for EnumNetworkEvents).
// CancelWait can wait for a running callback. A wait made with Socket::Register belongs to its
// WaitHandle instead: it outlives the socket object and its descriptor (it still times out) and
// is cancelled through the handle.
#include <sys/socket.h>
#include <sys/uio.h>
#include <netinet/in.h>

#include <cstdint>
#include <memory>

namespace platform::io {

class Socket;
class Reactor;
class WaitHandle;

// Network events, with the Winsock FD_* values.
inline constexpr uint32_t kEventRead = 0x01;
inline constexpr uint32_t kEventWrite = 0x02;
inline constexpr uint32_t kEventAccept = 0x08;
inline constexpr uint32_t kEventConnect = 0x10;
inline constexpr uint32_t kEventClose = 0x20;

inline constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

enum class OpKind : uint8_t { None, Accept, Receive, Send, Connect, SendFile, SpliceReceive };

// One posted operation (the OVERLAPPED of this layer). Set `routine` and the fields of the kind,
// then post it; the record must stay alive until the routine has been called.
struct Operation {
  using Routine = void (*)(Operation* op, uint32_t error, uint32_t bytes);
  Routine routine = nullptr;
  void* user = nullptr;  // free for the caller

  // Receive and send: the buffers. For one buffer, point `buffers` at `single`.
  iovec single{};
  iovec* buffers = &single;
  int bufferCount = 1;

  // Accept: filled on success. Connect: `remote` is the address to connect to.
  sockaddr_in local{};
  sockaddr_in remote{};

  // Send from a file: `single.iov_len` bytes of the open descriptor from its offset, copied by
  // the kernel without passing through the caller's memory.
  int fileDescriptor = -1;
  int64_t fileOffset = 0;

  // Results, also passed to the routine.
  uint32_t error = 0;
  uint32_t bytes = 0;

  // Owned by the reactor while the operation is pending.
  OpKind kind = OpKind::None;
  Operation* next = nullptr;
  Socket* target = nullptr;  // accept: the socket that receives the connection
  size_t progress = 0;       // send: bytes taken so far

  void SetBuffer(void* data, size_t length) {
    single.iov_base = data;
    single.iov_len = length;
    buffers = &single;
    bufferCount = 1;
  }
};

// The network events recorded on a socket since the last enumeration, with the error of each.
struct NetworkEvents {
  uint32_t events = 0;
  int errorRead = 0, errorWrite = 0, errorAccept = 0, errorConnect = 0, errorClose = 0;
  int ErrorOf(uint32_t event) const;
};

using WaitId = uint64_t;  // 0 is never a valid id
// fired: the events that ended the wait (0 when timed out); error: the error code of the event.
using WaitCallback = void (*)(void* context, uint32_t fired, int error, bool timedOut);

// An asynchronous socket. Not copyable; the object's address stays fixed while it is in use.
class Socket {
 public:
  explicit Socket(Reactor* reactor = nullptr);  // null: the process-wide reactor
  // Closes the descriptor (pending operations complete with 995) and drops every wait of the
  // socket without calling it, waiting for a callback that is running on another thread.
  ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // A new non-blocking descriptor. Answers 0 or a Winsock code.
  int Create(int family, int type, int protocol);
  // Takes over an open descriptor (made non-blocking). Any descriptor held before is closed.
  int Adopt(int fd);
  // Attaches the descriptor to the reactor (done by the first post or wait anyway). 0 or a code.
  int Bind();
  // Closes the descriptor: pending operations complete with 995; waits of the socket stay
  // registered (they can still time out) but no event of this descriptor reaches them. 0 when a
  // descriptor was open, else WSAENOTSOCK.
  int Close();
  // shutdown(2) with SHUT_RD/SHUT_WR/SHUT_RDWR; 0 or a code.
  int Shutdown(int how);

  int Handle() const;  // -1 when none
  bool IsOpen() const { return Handle() >= 0; }
  uint64_t Generation() const;  // raised with every new descriptor and every close

  // Posts: 0 when posted (the routine will be called once), else a Winsock code and the routine
  // is not called. The target of an accept must be created (its descriptor is replaced).
  int PostAccept(Socket& target, Operation* op);
  int PostReceive(Operation* op);
  int PostSend(Operation* op);
  int PostConnect(const sockaddr_in& to, Operation* op);
  // A send of `op->single.iov_len` bytes of the file `op->fileDescriptor` from
  // `op->fileOffset`; completes when all are taken, or earlier with the bytes taken when the
  // file ends first. Queued with the sends, in posting order.
  int PostSendFile(Operation* op);
  // A receive of up to `op->single.iov_len` bytes into the pipe `op->fileDescriptor` (its write
  // end), moved by the kernel without passing through the caller's memory; completes with the
  // bytes moved, 0 at the end of the stream. The pipe must have room for them.
  int PostSpliceReceive(Operation* op);

  // A plain non-blocking connect whose outcome is seen through a wait for kEventConnect.
  // 0, WSAEWOULDBLOCK (in progress) or another code.
  int StartConnect(const sockaddr_in& to);

  // Registers a wait for any of `events`. oneShot: fires once for an event or after timeoutMs
  // (kNoTimeout: never times out). Repeating: fires for every new event, never times out.
  // Answers 0 when it cannot be registered (no descriptor).
  WaitId Wait(uint32_t events, uint32_t timeoutMs, bool oneShot, WaitCallback cb, void* context);
  // Cancels a wait. When waitForCallback is set and the wait's callback runs on another thread,
  // returns after it has ended. True when the wait was cancelled before it fired (one-shot) or was
  // still registered (repeating); false when it had fired already or is unknown.
  bool CancelWait(WaitId id, bool waitForCallback);
  // The events recorded since the last call (all kinds, whatever the waits), and resets them.
  void EnumNetworkEvents(NetworkEvents& out);

  // A one-shot wait owned by the returned handle: it fires once, for one of `events` on the
  // socket's current descriptor or after timeoutMs (kNoTimeout: never times out). A socket
  // without descriptor registers it too (only its time-out can fire). Closing, replacing or
  // destroying the socket does not drop it. Empty only without a callback.
  WaitHandle Register(uint32_t events, uint32_t timeoutMs, WaitCallback cb, void* context);
  // A wait on no socket at all: it fires only at its time-out.
  static WaitHandle RegisterTimeout(uint32_t timeoutMs, WaitCallback cb, void* context);

  Reactor& GetReactor() const { return *m_reactor; }

  struct Core;  // internal

 private:
  Reactor* m_reactor;
  std::shared_ptr<Core> m_core;
};

// The holder of a wait made with Socket::Register; copies refer to the same wait.
class WaitHandle {
 public:
  WaitHandle() = default;
  // As Socket::CancelWait: true when the wait was cancelled before it fired; false when it had
  // fired, was cancelled already, or the handle is empty.
  bool Cancel(bool waitForCallback);
  WaitId Id() const { return m_id; }
  explicit operator bool() const { return m_id != 0; }

 private:
  friend class Socket;
  std::shared_ptr<Socket::Core> m_core;
  WaitId m_id = 0;
};

// The reactor: one epoll set, a fixed set of I/O threads and a bounded reserve of spare ones.
// A completion routine that waits for long marks the wait with a platform::threading::
// BlockingRegion; while it waits, the work its thread had taken and not begun goes to the other
// threads, and when no other thread is left free for the next event a spare starts (at most
// `reserve` of them at a time). A spare ends after `spareIdleMs` without an event once the
// threads outside regions are enough again. The order of one socket's completions is kept: a
// direction whose routine waits stays taken until it returns.
class Reactor {
 public:
  static constexpr int kDefaultReserve = 256;
  static constexpr uint32_t kDefaultSpareIdleMs = 5000;
  explicit Reactor(int threads, int reserve = kDefaultReserve, uint32_t spareIdleMs = kDefaultSpareIdleMs);
  ~Reactor();  // stops the threads; sockets must be gone by then
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The process-wide reactor, started on first use with a fixed thread count; it lives until
  // the process ends.
  static Reactor& Default();
  int ThreadCount() const;     // the fixed threads
  int RunningThreads() const;  // the fixed threads and the spares running now
  // True when RunningThreads() is `count`, or becomes it within timeoutMs.
  bool WaitRunningThreads(int count, uint32_t timeoutMs) const;
  // 0, or the Winsock code of the failure that kept the reactor from being set up (reported on
  // standard error when it happened); sockets on such a reactor cannot be created.
  uint32_t SetupError() const;
  // True on one of this reactor's I/O threads.
  bool IsIoThread() const;

  struct Impl;  // internal
  Impl& GetImpl() { return *m_impl; }

 private:
  std::unique_ptr<Impl> m_impl;
};

}  // namespace platform::io
