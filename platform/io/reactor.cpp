#include "platform/io/reactor.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/epoll.h>
#include <sys/sendfile.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/net/winsock_error.h"
#include "platform/threading/blocking_region.h"
#include "platform/threading/fault_report.h"
#include "platform/threading/timer_queue.h"

namespace platform::io {

using platform::net::WsaFromErrno;
namespace wsa = platform::net;

int NetworkEvents::ErrorOf(uint32_t event) const {
  switch (event) {
    case kEventRead: return errorRead;
    case kEventWrite: return errorWrite;
    case kEventAccept: return errorAccept;
    case kEventConnect: return errorConnect;
    case kEventClose: return errorClose;
    default: return 0;
  }
}

namespace {

constexpr uint32_t kEpollEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr uint64_t kWakeKey = ~uint64_t(0);

thread_local const Reactor::Impl* t_ioThreadOf = nullptr;

void CallRoutine(Operation* op) {
  if (!op->routine) return;
  try {
    op->routine(op, op->error, op->bytes);
  } catch (...) {
    // Completion routines catch their own faults; nothing may leave an I/O thread.
    threading::ReportCurrentFault(L"Reactor::CallRoutine", L"3D5A7C10");
  }
}

struct OpQueue {
  Operation* head = nullptr;
  Operation* tail = nullptr;
  bool busy = false;       // a thread is running this direction
  bool again = false;      // new readiness or a new post arrived while busy
  uint32_t readiness = 0;  // the epoll event that lets this direction go on

  void Push(Operation* op) {
    op->next = nullptr;
    if (tail) tail->next = op;
    else head = op;
    tail = op;
  }
  Operation* Pop() {
    Operation* op = head;
    if (op) {
      head = op->next;
      if (!head) tail = nullptr;
      op->next = nullptr;
    }
    return op;
  }
  Operation* TakeAll() {
    Operation* all = head;
    head = tail = nullptr;
    return all;
  }
};

// Directions that a post on an I/O thread left to that thread: run once the current completion
// routine has returned, which saves a re-arm and a wake-up of another thread.
struct DeferredRun {
  std::shared_ptr<Socket::Core> core;
  OpQueue* queue;
};
thread_local std::vector<DeferredRun>* t_deferred = nullptr;

// The events of the calling I/O thread's last wake-up that it has not handled yet.
struct EventBatch {
  epoll_event* events = nullptr;
  int next = 0;  // the first event not yet taken
  int count = 0;
};
thread_local EventBatch* t_batch = nullptr;

struct WaitRec {
  WaitId id = 0;
  uint32_t events = 0;
  bool oneShot = true;
  WaitCallback cb = nullptr;
  void* context = nullptr;
  uint64_t generation = 0;
  bool owned = false;  // held by a WaitHandle: the socket object does not drop it
  enum State { Armed, Fired, Cancelled } state = Armed;
  int running = 0;
  std::thread::id runner;
  threading::TimerQueue::TimerId timer = 0;
};

std::atomic<uint64_t> g_nextWaitId{1};

}  // namespace

struct Reactor::Impl {
  int epfd = -1;
  int wakefd = -1;
  int setupErrno = 0;  // the first failure of the set-up; nothing can be served after one
  std::vector<std::thread> threads;
  std::atomic<bool> stopping{false};

  // The reserve: while I/O threads wait inside a blocking region, spare threads serve the epoll
  // set in their place, so that the sessions whose work does not wait are served as if nothing
  // waited. A spare starts when a thread enters a region and no other thread is left waiting for
  // events; it ends once it has had nothing to do for a while and enough threads are free.
  int baseThreads = 0;
  int reserveLimit = 0;
  uint32_t spareIdleMs = 0;
  std::mutex poolMutex;
  std::condition_variable poolChanged;
  int running = 0;              // threads inside Run, base and spares
  int blocked = 0;              // of them, inside a blocking region
  std::atomic<int> waiting{0};  // of them, inside epoll_wait
  threading::BlockingHooks hooks{&EnterBlocking, &LeaveBlocking, this};

  struct Slot {
    std::shared_ptr<Socket::Core> core;
    uint32_t gen = 1;
  };
  std::mutex slotMutex;
  std::vector<Slot> slots;
  std::vector<uint32_t> freeSlots;

  std::mutex postedMutex;
  std::deque<Operation*> posted;

  uint64_t AddSlot(const std::shared_ptr<Socket::Core>& core) {
    std::lock_guard<std::mutex> lock(slotMutex);
    uint32_t idx;
    if (!freeSlots.empty()) {
      idx = freeSlots.back();
      freeSlots.pop_back();
    } else {
      idx = static_cast<uint32_t>(slots.size());
      slots.emplace_back();
    }
    slots[idx].core = core;
    return (uint64_t(slots[idx].gen) << 32) | idx;
  }
  void FreeSlot(uint64_t key) {
    std::shared_ptr<Socket::Core> drop;  // released outside the lock
    std::lock_guard<std::mutex> lock(slotMutex);
    uint32_t idx = static_cast<uint32_t>(key);
    if (idx >= slots.size() || slots[idx].gen != uint32_t(key >> 32)) return;
    drop.swap(slots[idx].core);
    if (++slots[idx].gen == 0) slots[idx].gen = 1;
    freeSlots.push_back(idx);
  }
  std::shared_ptr<Socket::Core> Lookup(uint64_t key) {
    std::lock_guard<std::mutex> lock(slotMutex);
    uint32_t idx = static_cast<uint32_t>(key);
    if (idx >= slots.size() || slots[idx].gen != uint32_t(key >> 32)) return nullptr;
    return slots[idx].core;
  }

  // Completes operations on an I/O thread, never on the caller's.
  void PostCompletions(Operation* list, uint32_t error) {
    if (!list) return;
    {
      std::lock_guard<std::mutex> lock(postedMutex);
      for (Operation* op = list; op;) {
        Operation* next = op->next;
        op->next = nullptr;
        op->error = error;
        op->bytes = 0;
        op->kind = OpKind::None;
        posted.push_back(op);
        op = next;
      }
    }
    uint64_t one = 1;
    ssize_t r = write(wakefd, &one, sizeof one);
    (void)r;
  }

  void DrainPosted() {
    uint64_t n;
    ssize_t r = read(wakefd, &n, sizeof n);
    (void)r;
    for (;;) {
      Operation* op;
      {
        std::lock_guard<std::mutex> lock(postedMutex);
        if (posted.empty()) return;
        op = posted.front();
        posted.pop_front();
      }
      CallRoutine(op);
    }
  }

  void Run(bool spare);
  bool StartThread(bool spare);
  void ThreadEnded() {
    std::lock_guard<std::mutex> lock(poolMutex);
    --running;
    poolChanged.notify_all();
  }
  static void EnterBlocking(void* context);
  static void LeaveBlocking(void* context);
  void HandOffPending();
};

struct Socket::Core : std::enable_shared_from_this<Socket::Core> {
  Reactor::Impl* reactor = nullptr;
  std::mutex m;
  std::condition_variable callbackDone;
  int fd = -1;
  uint64_t generation = 1;
  uint64_t regKey = 0;          // 0: not attached to the epoll set
  int fdUsers = 0;              // threads inside a system call on fd
  std::vector<int> closeLater;  // descriptors to close when fdUsers falls to 0
  bool connectedSeen = false;   // the descriptor is (or was) a connected stream
  bool connectPending = false;  // a non-blocking connect was started on this descriptor
  bool listening = false;       // the descriptor is known to be a listener
  bool closeSeen = false;       // the close of the connection has been reported
  // Readiness left out of the registration while the thread running its direction goes on: on a
  // busy stream every new segment or freed byte would otherwise wake another I/O thread only to
  // find the direction taken. The running thread asks for it again when it stops.
  uint32_t masked = 0;
  OpQueue readQ{.readiness = EPOLLIN}, writeQ{.readiness = EPOLLOUT};
  std::vector<std::shared_ptr<WaitRec>> waits;
  NetworkEvents recorded;

  // --- descriptor bookkeeping (under m) ---
  int AttachLocked() {
    if (regKey) return 0;
    if (fd < 0) return wsa::kWsaEnotsock;
    uint64_t key = reactor->AddSlot(shared_from_this());
    epoll_event ev{};
    ev.events = kEpollEvents;
    ev.data.u64 = key;
    if (epoll_ctl(reactor->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
      int err = WsaFromErrno(errno);
      reactor->FreeSlot(key);
      return err;
    }
    regKey = key;
    return 0;
  }
  void DetachLocked() {
    if (!regKey) return;
    if (fd >= 0) epoll_ctl(reactor->epfd, EPOLL_CTL_DEL, fd, nullptr);
    reactor->FreeSlot(regKey);
    regKey = 0;
    masked = 0;
  }
  // Re-evaluates readiness: an edge is queued at once when the descriptor is ready.
  void RearmLocked() {
    if (!regKey || fd < 0) return;
    epoll_event ev{};
    ev.events = kEpollEvents & ~masked;
    ev.data.u64 = regKey;
    epoll_ctl(reactor->epfd, EPOLL_CTL_MOD, fd, &ev);
  }
  void ReleaseFdLocked() {
    if (--fdUsers == 0 && !closeLater.empty()) {
      for (int f : closeLater) ::close(f);
      closeLater.clear();
    }
  }
  void CloseFdLocked() {
    if (fd < 0) return;
    if (fdUsers == 0) ::close(fd);
    else closeLater.push_back(fd);
    fd = -1;
  }
  // Closes the descriptor and hands back every queued operation of the idle directions; busy
  // directions abort their own once their thread sees the descriptor gone.
  Operation* CloseLocked() {
    DetachLocked();
    CloseFdLocked();
    ++generation;
    connectedSeen = connectPending = listening = closeSeen = false;
    recorded = NetworkEvents{};
    Operation* aborted = nullptr;
    Operation** tailp = &aborted;
    for (OpQueue* q : {&readQ, &writeQ}) {
      if (q->busy) continue;
      Operation* list = q->TakeAll();
      *tailp = list;
      while (*tailp) tailp = &(*tailp)->next;
    }
    return aborted;
  }

  // The accepted connection takes over this socket: same object, same descriptor number.
  void AdoptAccepted(int nfd) {
    std::lock_guard<std::mutex> lock(m);
    DetachLocked();
    if (fd >= 0 && fdUsers == 0) {
      if (dup3(nfd, fd, O_CLOEXEC) >= 0) {
        ::close(nfd);
      } else {
        ::close(fd);
        fd = nfd;
      }
    } else {
      CloseFdLocked();
      fd = nfd;
    }
    ++generation;
    connectedSeen = true;
    connectPending = listening = closeSeen = false;
    recorded = NetworkEvents{};
  }

  // --- one attempt of an operation, outside the lock ---
  enum class Attempt { Done, WouldBlock };

  // Runs one non-blocking call again while it is interrupted and records how it ended.
  template <class Call>
  static Attempt Complete(Operation* op, Call&& call) {
    for (;;) {
      ssize_t n = call();
      if (n >= 0) {
        op->error = 0;
        op->bytes = static_cast<uint32_t>(n);
        return Attempt::Done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Attempt::WouldBlock;
      op->error = WsaFromErrno(errno);
      op->bytes = 0;
      return Attempt::Done;
    }
  }

  static Attempt TryReceive(int f, Operation* op) {
    return Complete(op, [&] {
      return op->bufferCount == 1 ? ::recv(f, op->buffers[0].iov_base, op->buffers[0].iov_len, 0)
                                  : ::readv(f, op->buffers, op->bufferCount);
    });
  }

  static Attempt TrySpliceReceive(int f, Operation* op) {
    // The pipe is empty when the receive is posted: "would block" is the socket's.
    return Complete(op, [&] {
      return ::splice(f, nullptr, op->fileDescriptor, nullptr, op->single.iov_len, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    });
  }

  static Attempt TrySend(int f, Operation* op) {
    for (;;) {
      // The buffers still to send, from op->progress on.
      iovec iov[64];
      int count = 0;
      size_t skip = op->progress;
      for (int i = 0; i < op->bufferCount && count < 64; ++i) {
        size_t len = op->buffers[i].iov_len;
        if (skip >= len) {
          skip -= len;
          continue;
        }
        iov[count].iov_base = static_cast<char*>(op->buffers[i].iov_base) + skip;
        iov[count].iov_len = len - skip;
        skip = 0;
        ++count;
      }
      if (count == 0) {
        op->error = 0;
        op->bytes = static_cast<uint32_t>(op->progress);
        return Attempt::Done;
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      ssize_t n = ::sendmsg(f, &msg, MSG_NOSIGNAL);
      if (n >= 0) {
        op->progress += static_cast<size_t>(n);
        continue;  // loop: either everything is taken or the next call says EAGAIN
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Attempt::WouldBlock;
      op->error = WsaFromErrno(errno);
      op->bytes = static_cast<uint32_t>(op->progress);
      return Attempt::Done;
    }
  }

  static Attempt TrySendFile(int f, Operation* op) {
    for (;;) {
      const size_t total = op->single.iov_len;
      if (op->progress >= total) {
        op->error = 0;
        op->bytes = static_cast<uint32_t>(op->progress);
        return Attempt::Done;
      }
      off_t offset = static_cast<off_t>(op->fileOffset + static_cast<int64_t>(op->progress));
      const size_t offered = total - op->progress;
      ssize_t n = ::sendfile(f, op->fileDescriptor, &offset, offered);
      if (n > 0) {
        op->progress += static_cast<size_t>(n);
        // A short count is a full socket, as a rule (else a file that ended early, or a signal).
        // Another sendfile at once would mostly read file pages into the kernel's pipe only to
        // drop them at EAGAIN; a poll tells it for less. Without room the socket is marked as
        // waiting for space, so the room that comes later makes an edge.
        if (static_cast<size_t>(n) < offered) {
          pollfd room{f, POLLOUT, 0};
          if (::poll(&room, 1, 0) != 1 || !(room.revents & (POLLOUT | POLLERR | POLLHUP))) return Attempt::WouldBlock;
        }
        continue;
      }
      if (n == 0) {  // the file is shorter than asked: complete with what was taken
        op->error = 0;
        op->bytes = static_cast<uint32_t>(op->progress);
        return Attempt::Done;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Attempt::WouldBlock;
      op->error = WsaFromErrno(errno);
      op->bytes = static_cast<uint32_t>(op->progress);
      return Attempt::Done;
    }
  }

  static Attempt TryAccept(int f, Operation* op) {
    for (;;) {
      sockaddr_in remote{};
      socklen_t len = sizeof remote;
      int nfd = ::accept4(f, reinterpret_cast<sockaddr*>(&remote), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (nfd < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Attempt::WouldBlock;
        op->error = WsaFromErrno(errno);
        op->bytes = 0;
        return Attempt::Done;
      }
      sockaddr_in local{};
      len = sizeof local;
      getsockname(nfd, reinterpret_cast<sockaddr*>(&local), &len);
      op->local = local;
      op->remote = remote;
      op->error = 0;
      op->bytes = 0;
      if (op->target && op->target->m_core) op->target->m_core->AdoptAccepted(nfd);
      else ::close(nfd);
      return Attempt::Done;
    }
  }

  static Attempt TryConnect(int f, Operation* op) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err != 0) {
      op->error = WsaFromErrno(err);
      return Attempt::Done;
    }
    sockaddr_in peer{};
    len = sizeof peer;
    if (getpeername(f, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
      op->error = 0;
      return Attempt::Done;
    }
    return Attempt::WouldBlock;
  }

  Attempt TryOp(int f, Operation* op) {
    switch (op->kind) {
      case OpKind::Receive: return TryReceive(f, op);
      case OpKind::SpliceReceive: return TrySpliceReceive(f, op);
      case OpKind::Send: return TrySend(f, op);
      case OpKind::SendFile: return TrySendFile(f, op);
      case OpKind::Accept: return TryAccept(f, op);
      case OpKind::Connect: {
        Attempt a = TryConnect(f, op);
        if (a == Attempt::Done) {
          std::lock_guard<std::mutex> lock(m);
          connectPending = false;
          if (op->error == 0) connectedSeen = true;
        }
        return a;
      }
      default: op->error = wsa::kWsaEinval; return Attempt::Done;
    }
  }

  // Runs one direction: attempts its operations in order until one would block.
  void RunQueue(OpQueue& q, bool claimed = false) {
    std::unique_lock<std::mutex> lock(m);
    if (!claimed) {
      if (q.busy) {
        q.again = true;
        if (!(masked & q.readiness)) {
          masked |= q.readiness;
          RearmLocked();
        }
        return;
      }
      q.busy = true;
    }
    for (;;) {
      q.again = false;
      if (fd < 0) {
        Operation* list = q.TakeAll();
        if (!list) break;
        lock.unlock();
        for (Operation* op = list; op;) {
          Operation* next = op->next;
          op->next = nullptr;
          op->error = wsa::kErrorOperationAborted;
          op->bytes = 0;
          op->kind = OpKind::None;
          CallRoutine(op);
          op = next;
        }
        lock.lock();
        continue;
      }
      Operation* op = q.head;
      if (!op) break;
      int f = fd;
      ++fdUsers;
      lock.unlock();
      Attempt a = TryOp(f, op);
      lock.lock();
      ReleaseFdLocked();
      if (a == Attempt::Done) {
        q.Pop();
        op->kind = OpKind::None;
        lock.unlock();
        CallRoutine(op);
        lock.lock();
        continue;
      }
      if (fd < 0) continue;  // closed meanwhile: abort what is queued
      if (!q.again) break;
    }
    q.busy = false;
    // Readiness that came while the direction was left out shows again at once.
    if (masked & q.readiness) {
      masked &= ~q.readiness;
      RearmLocked();
    }
  }

  // Gives up a direction that this thread claimed but will not run soon: another I/O thread
  // takes it from the next readiness, as after a post from outside. A closed descriptor
  // aborts what is queued (a claimed direction is left to its claimer by the close).
  void HandOff(OpQueue& q) {
    Operation* aborted = nullptr;
    {
      std::lock_guard<std::mutex> lock(m);
      q.busy = false;
      q.again = false;
      if (fd < 0) {
        aborted = q.TakeAll();
      } else {
        masked &= ~q.readiness;
        RearmLocked();
      }
    }
    reactor->PostCompletions(aborted, wsa::kErrorOperationAborted);
  }
  // Lets the readiness the descriptor has now show again, for another thread to take.
  void Reoffer(uint64_t key) {
    std::lock_guard<std::mutex> lock(m);
    if (key == regKey) RearmLocked();
  }

  int Post(OpQueue& q, Operation* op) {
    std::lock_guard<std::mutex> lock(m);
    if (fd < 0) return wsa::kWsaEnotsock;
    int err = AttachLocked();
    if (err) return err;
    op->error = 0;
    op->bytes = 0;
    q.Push(op);
    if (q.busy) {
      q.again = true;
    } else if (t_ioThreadOf == reactor && t_deferred) {
      q.busy = true;  // this thread runs it next, as if an edge had come
      q.again = true;
      t_deferred->push_back(DeferredRun{shared_from_this(), &q});
    } else {
      RearmLocked();
    }
    return 0;
  }

  // --- waits ---
  uint32_t NetworkEventsOf(uint32_t ev, int f, bool wantsConnect, int& connectError, int& closeError) {
    uint32_t out = 0;
    if (ev & EPOLLIN) {
      // A connected stream never listens; a listener stays one for its descriptor's life.
      if (!connectedSeen && !listening) {
        int acc = 0;
        socklen_t len = sizeof acc;
        listening = getsockopt(f, SOL_SOCKET, SO_ACCEPTCONN, &acc, &len) == 0 && acc;
      }
      out |= listening ? kEventAccept : kEventRead;
    }
    if ((ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) && !(out & kEventAccept)) {
      if (connectPending || (wantsConnect && !connectedSeen)) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(f, SOL_SOCKET, SO_ERROR, &err, &len);
        sockaddr_in peer{};
        len = sizeof peer;
        if (err != 0) {
          out |= kEventConnect;
          connectError = WsaFromErrno(err);
          connectPending = false;
        } else if (getpeername(f, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
          out |= kEventConnect;
          connectError = 0;
          connectPending = false;
          connectedSeen = true;
        }
      } else if (ev & EPOLLOUT) {
        out |= kEventWrite;
      }
    }
    // The close of a connection is reported once, however many edges it makes, and only when
    // the descriptor shows it now: the edges of one wake-up are taken by one thread while others
    // go on, so an edge can be older than the connection. A socket attached before its connect
    // shows EPOLLHUP while it is unconnected; read after the connect was reported on another
    // thread, that edge would close a connection that has just come up.
    if ((ev & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) && connectedSeen && !closeSeen && !(out & kEventConnect)) {
      pollfd now{f, POLLIN | POLLRDHUP, 0};
      if (::poll(&now, 1, 0) == 1 && (now.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        closeSeen = true;
        out |= kEventClose;
        // A receive that ran before this may have taken the error the edge showed.
        closeError = ((ev & EPOLLERR) || (now.revents & POLLERR)) ? wsa::kWsaEconnreset : 0;
      }
    }
    return out;
  }

  void EvaluateWaits(uint32_t ev, uint64_t key) {
    std::vector<std::pair<std::shared_ptr<WaitRec>, uint32_t>> fire;
    int connectError = 0, closeError = 0;
    {
      std::lock_guard<std::mutex> lock(m);
      if (key != regKey || fd < 0) return;
      bool wantsConnect = false;
      for (auto& w : waits)
        if (w->state == WaitRec::Armed && (w->events & kEventConnect)) wantsConnect = true;
      int f = fd;
      uint32_t net = NetworkEventsOf(ev, f, wantsConnect, connectError, closeError);
      if (!net) return;
      recorded.events |= net;
      if (net & kEventConnect) recorded.errorConnect = connectError;
      if (net & kEventClose) recorded.errorClose = closeError;
      for (auto& w : waits) {
        if (w->state != WaitRec::Armed || w->generation != generation) continue;
        uint32_t hit = w->events & net;
        if (!hit) continue;
        if (w->oneShot) w->state = WaitRec::Fired;
        ++w->running;
        w->runner = std::this_thread::get_id();
        fire.emplace_back(w, hit);
      }
    }
    for (auto& [w, hit] : fire) {
      if (w->oneShot && w->timer) threading::TimerQueue::Default().Delete(w->timer, false);
      int err = (hit & kEventConnect) ? connectError : (hit & kEventClose) ? closeError : 0;
      RunCallback(*w, hit, err, false);
    }
  }

  void RunCallback(WaitRec& w, uint32_t fired, int error, bool timedOut) {
    try {
      w.cb(w.context, fired, error, timedOut);
    } catch (...) {
      threading::ReportCurrentFault(L"Reactor::RunCallback", L"3D5A7C11");
    }
    std::lock_guard<std::mutex> lock(m);
    --w.running;
    if ((w.oneShot || w.state == WaitRec::Cancelled) && w.running == 0) {
      auto it = std::find_if(waits.begin(), waits.end(), [&](auto& p) { return p.get() == &w; });
      if (it != waits.end()) waits.erase(it);
    }
    callbackDone.notify_all();
  }

  void OnTimeout(WaitId id) {
    std::shared_ptr<WaitRec> w;
    {
      std::lock_guard<std::mutex> lock(m);
      for (auto& p : waits)
        if (p->id == id) w = p;
      if (!w || w->state != WaitRec::Armed) return;
      w->state = WaitRec::Fired;
      ++w->running;
      w->runner = std::this_thread::get_id();
    }
    RunCallback(*w, 0, 0, true);
  }

  // The wait of that id is cancelled; see Socket::CancelWait.
  bool CancelWait(WaitId id, bool waitForCallback) {
    std::shared_ptr<WaitRec> w;
    bool cancelled = false;
    {
      std::unique_lock<std::mutex> lock(m);
      for (auto& p : waits)
        if (p->id == id) w = p;
      if (!w) return false;
      if (w->state == WaitRec::Armed) {
        w->state = WaitRec::Cancelled;
        cancelled = true;
      }
      if (waitForCallback) {
        callbackDone.wait(lock, [&] { return w->running == 0 || w->runner == std::this_thread::get_id(); });
      }
      if (w->running == 0) waits.erase(std::remove(waits.begin(), waits.end(), w), waits.end());
    }
    if (w->timer) threading::TimerQueue::Default().Delete(w->timer, waitForCallback);
    return cancelled;
  }

  // Lists a new wait (under m); with a descriptor, attaches it and shows a past event at once.
  void AddWaitLocked(const std::shared_ptr<WaitRec>& w, uint32_t timeoutMs) {
    w->generation = generation;
    if ((w->events & kEventClose) && fd >= 0 && !connectedSeen) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) connectedSeen = true;
    }
    waits.push_back(w);
    // A new wait for the close sees a close that happened before it was registered.
    if (w->events & kEventClose) closeSeen = false;
    if (w->oneShot && timeoutMs != kNoTimeout) {
      std::weak_ptr<Core> weak = shared_from_this();
      WaitId id = w->id;
      w->timer = threading::TimerQueue::Default().Create(
          [weak, id] {
            if (auto core = weak.lock()) core->OnTimeout(id);
          },
          timeoutMs, 0);
    }
    RearmLocked();  // an event that has happened already shows at once
  }

  void OnEvents(uint32_t ev, uint64_t key) {
    {
      std::lock_guard<std::mutex> lock(m);
      if (key != regKey) return;  // an event of an earlier registration
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) RunQueue(readQ);
    if (ev & (EPOLLOUT | EPOLLHUP | EPOLLERR)) RunQueue(writeQ);
    // Events are recorded for enumeration even without a wait.
    EvaluateWaits(ev, key);
  }
};

void Reactor::Impl::Run(bool spare) {
  t_ioThreadOf = this;
  threading::SetThreadBlockingHooks(&hooks);
  std::vector<DeferredRun> deferred;
  t_deferred = &deferred;
  auto runDeferred = [&] {
    while (!deferred.empty()) {
      DeferredRun d = std::move(deferred.back());
      deferred.pop_back();
      d.core->RunQueue(*d.queue, true);
    }
  };
  epoll_event events[64];
  EventBatch batch{events, 0, 0};
  t_batch = &batch;
  while (!stopping.load(std::memory_order_acquire)) {
    waiting.fetch_add(1, std::memory_order_acq_rel);
    int n = epoll_wait(epfd, events, 64, spare ? static_cast<int>(spareIdleMs) : -1);
    waiting.fetch_sub(1, std::memory_order_acq_rel);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) {
      // An idle spare ends while the threads outside blocking regions are enough without it.
      std::lock_guard<std::mutex> lock(poolMutex);
      if (running - blocked > baseThreads) break;
      continue;
    }
    batch.next = 0;
    batch.count = n;
    while (batch.next < batch.count) {
      const epoll_event& e = events[batch.next++];
      uint64_t key = e.data.u64;
      if (key == kWakeKey) {
        if (stopping.load(std::memory_order_acquire)) break;
        DrainPosted();
        runDeferred();
        continue;
      }
      std::shared_ptr<Socket::Core> core = Lookup(key);
      if (core) core->OnEvents(e.events, key);
      runDeferred();
    }
  }
  runDeferred();
  t_batch = nullptr;
  t_deferred = nullptr;
  threading::SetThreadBlockingHooks(nullptr);
  t_ioThreadOf = nullptr;
  // The stop is passed on: another thread may have read the wake-up counter (taking its posted
  // completions) after the stop was signalled, so the threads still waiting would never see it.
  if (stopping.load(std::memory_order_acquire)) {
    uint64_t one = 1;
    ssize_t r = write(wakefd, &one, sizeof one);
    (void)r;
  }
}

// The caller has counted the thread in `running`; false when it could not be made.
bool Reactor::Impl::StartThread(bool spare) {
  try {
    if (spare) {
      std::thread([this] {
        Run(true);
        ThreadEnded();
      }).detach();
    } else {
      threads.emplace_back([this] {
        Run(false);
        ThreadEnded();
      });
    }
    return true;
  } catch (...) {
    return false;
  }
}

// The work this thread has taken but not begun goes to the others before it waits: the
// directions that posts left to it, the rest of its wake-up's events and the posted completions
// it was draining.
void Reactor::Impl::HandOffPending() {
  if (t_deferred) {
    std::vector<DeferredRun> left;
    left.swap(*t_deferred);
    for (DeferredRun& d : left) d.core->HandOff(*d.queue);
  }
  if (t_batch) {
    for (int i = t_batch->next; i < t_batch->count; ++i) {
      uint64_t key = t_batch->events[i].data.u64;
      if (key == kWakeKey) continue;  // level-triggered: it still shows to the others
      if (std::shared_ptr<Socket::Core> core = Lookup(key)) core->Reoffer(key);
    }
    t_batch->next = t_batch->count;
  }
  bool postedLeft;
  {
    std::lock_guard<std::mutex> lock(postedMutex);
    postedLeft = !posted.empty();
  }
  if (postedLeft) {
    uint64_t one = 1;
    ssize_t r = write(wakefd, &one, sizeof one);
    (void)r;
  }
}

void Reactor::Impl::EnterBlocking(void* context) {
  auto* impl = static_cast<Impl*>(context);
  impl->HandOffPending();
  {
    std::lock_guard<std::mutex> lock(impl->poolMutex);
    ++impl->blocked;
    if (impl->stopping.load(std::memory_order_acquire)) return;
    if (impl->waiting.load(std::memory_order_acquire) > 0) return;  // a thread is there for the next event
    if (impl->running - impl->blocked >= impl->baseThreads) return;
    if (impl->running >= impl->baseThreads + impl->reserveLimit) return;
    ++impl->running;
    impl->poolChanged.notify_all();
  }
  if (!impl->StartThread(true)) impl->ThreadEnded();
}

void Reactor::Impl::LeaveBlocking(void* context) {
  auto* impl = static_cast<Impl*>(context);
  std::lock_guard<std::mutex> lock(impl->poolMutex);
  --impl->blocked;
}

// ---------------------------------------------------------------- Reactor

Reactor::Reactor(int threads, int reserve, uint32_t spareIdleMs) : m_impl(std::make_unique<Impl>()) {
  Impl& impl = *m_impl;
  // A reactor that cannot be set up says so once, on standard error (it runs below every log of
  // the system), and every socket created on it fails with the reason instead of never completing.
  auto failed = [&impl](const char* call) {
    const int e = errno;
    if (impl.setupErrno == 0) impl.setupErrno = e;
    char reason[128];
    std::string line = std::string("reactor: ") + call + " failed: " + strerror_r(e, reason, sizeof reason) + "\n";
    (void)!::write(2, line.data(), line.size());
  };
  // sendfile has no MSG_NOSIGNAL: a peer that closes under a file send would raise SIGPIPE and end
  // the process. A process that left the signal at its default gets EPIPE instead.
  struct sigaction current {};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
  }
  impl.epfd = epoll_create1(EPOLL_CLOEXEC);
  if (impl.epfd < 0) failed("epoll_create1");
  impl.wakefd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl.wakefd < 0) failed("eventfd");
  if (impl.epfd >= 0 && impl.wakefd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLIN;  // level-triggered: every thread sees a stop
    ev.data.u64 = kWakeKey;
    if (epoll_ctl(impl.epfd, EPOLL_CTL_ADD, impl.wakefd, &ev) != 0) failed("epoll_ctl");
  }
  if (impl.setupErrno != 0) return;
  if (threads < 1) threads = 1;
  impl.baseThreads = threads;
  impl.reserveLimit = std::max(reserve, 0);
  impl.spareIdleMs = std::max<uint32_t>(spareIdleMs, 1);
  for (int i = 0; i < threads; ++i) {
    {
      std::lock_guard<std::mutex> lock(impl.poolMutex);
      ++impl.running;
    }
    if (!impl.StartThread(false)) impl.ThreadEnded();
  }
}

Reactor::~Reactor() {
  m_impl->stopping.store(true, std::memory_order_release);
  uint64_t one = 1;
  ssize_t r = write(m_impl->wakefd, &one, sizeof one);
  (void)r;
  bool onOwnThread = false;
  for (auto& t : m_impl->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
      onOwnThread = true;
    } else {
      t.join();
    }
  }
  {
    // The spares see the stop as the base threads do; the calling thread, if it is one of them,
    // is not waited for.
    std::unique_lock<std::mutex> lock(m_impl->poolMutex);
    const int self = onOwnThread || IsIoThread() ? 1 : 0;
    m_impl->poolChanged.wait(lock, [&] { return m_impl->running <= self; });
  }
  m_impl->DrainPosted();
  if (m_impl->wakefd >= 0) close(m_impl->wakefd);
  if (m_impl->epfd >= 0) close(m_impl->epfd);
}

uint32_t Reactor::SetupError() const { return m_impl->setupErrno ? WsaFromErrno(m_impl->setupErrno) : 0; }

Reactor& Reactor::Default() {
  // Lives until the process ends: sockets of static objects may still use it at exit.
  static Reactor* reactor = [] {
    unsigned n = std::thread::hardware_concurrency();
    int threads = static_cast<int>(std::clamp(n, 2u, 8u));
    return new Reactor(threads);
  }();
  return *reactor;
}

int Reactor::ThreadCount() const { return static_cast<int>(m_impl->threads.size()); }

int Reactor::RunningThreads() const {
  std::lock_guard<std::mutex> lock(m_impl->poolMutex);
  return m_impl->running;
}

bool Reactor::WaitRunningThreads(int count, uint32_t timeoutMs) const {
  std::unique_lock<std::mutex> lock(m_impl->poolMutex);
  return m_impl->poolChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                      [&] { return m_impl->running == count; });
}

bool Reactor::IsIoThread() const { return t_ioThreadOf == m_impl.get(); }

// ---------------------------------------------------------------- Socket

Socket::Socket(Reactor* reactor)
    : m_reactor(reactor ? reactor : &Reactor::Default()), m_core(std::make_shared<Core>()) {
  m_core->reactor = &m_reactor->GetImpl();
}

Socket::~Socket() {
  Close();
  // Waits held by a WaitHandle stay: their holder cancels them, or they time out.
  std::vector<WaitId> ids;
  {
    std::lock_guard<std::mutex> lock(m_core->m);
    for (auto& w : m_core->waits)
      if (!w->owned) ids.push_back(w->id);
  }
  for (WaitId id : ids) CancelWait(id, true);
}

int Socket::Create(int family, int type, int protocol) {
  if (uint32_t e = m_reactor->SetupError()) return static_cast<int>(e);
  int fd = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
  if (fd < 0) return WsaFromErrno(errno);
  Operation* aborted;
  {
    std::lock_guard<std::mutex> lock(m_core->m);
    aborted = m_core->fd >= 0 ? m_core->CloseLocked() : nullptr;
    m_core->fd = fd;
    ++m_core->generation;
  }
  m_core->reactor->PostCompletions(aborted, wsa::kErrorOperationAborted);
  return 0;
}

int Socket::Adopt(int fd) {
  if (fd < 0) return wsa::kWsaEnotsock;
  if (uint32_t e = m_reactor->SetupError()) return static_cast<int>(e);
  // A descriptor left blocking would hold an I/O thread; one left inheritable leaks into children.
  int flags = fcntl(fd, F_GETFL);
  if (flags < 0) return WsaFromErrno(errno);
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return WsaFromErrno(errno);
  Operation* aborted;
  {
    std::lock_guard<std::mutex> lock(m_core->m);
    aborted = m_core->fd >= 0 ? m_core->CloseLocked() : nullptr;
    m_core->fd = fd;
    ++m_core->generation;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    m_core->connectedSeen = getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0;
  }
  m_core->reactor->PostCompletions(aborted, wsa::kErrorOperationAborted);
  return 0;
}

int Socket::Bind() {
  std::lock_guard<std::mutex> lock(m_core->m);
  return m_core->AttachLocked();
}

int Socket::Close() {
  Operation* aborted;
  {
    std::lock_guard<std::mutex> lock(m_core->m);
    if (m_core->fd < 0) return wsa::kWsaEnotsock;
    aborted = m_core->CloseLocked();
  }
  m_core->reactor->PostCompletions(aborted, wsa::kErrorOperationAborted);
  return 0;
}

int Socket::Shutdown(int how) {
  std::lock_guard<std::mutex> lock(m_core->m);
  if (m_core->fd < 0) return wsa::kWsaEnotsock;
  if (::shutdown(m_core->fd, how) != 0) return WsaFromErrno(errno);
  return 0;
}

int Socket::Handle() const {
  std::lock_guard<std::mutex> lock(m_core->m);
  return m_core->fd;
}

uint64_t Socket::Generation() const {
  std::lock_guard<std::mutex> lock(m_core->m);
  return m_core->generation;
}

int Socket::PostAccept(Socket& target, Operation* op) {
  if (!target.IsOpen()) return wsa::kWsaEnotsock;
  op->kind = OpKind::Accept;
  op->target = &target;
  return m_core->Post(m_core->readQ, op);
}

int Socket::PostReceive(Operation* op) {
  op->kind = OpKind::Receive;
  return m_core->Post(m_core->readQ, op);
}

int Socket::PostSpliceReceive(Operation* op) {
  if (op->fileDescriptor < 0) return wsa::kWsaEinval;
  op->kind = OpKind::SpliceReceive;
  return m_core->Post(m_core->readQ, op);
}

int Socket::PostSend(Operation* op) {
  op->kind = OpKind::Send;
  op->progress = 0;
  return m_core->Post(m_core->writeQ, op);
}

int Socket::PostSendFile(Operation* op) {
  if (op->fileDescriptor < 0) return wsa::kWsaEinval;
  op->kind = OpKind::SendFile;
  op->progress = 0;
  return m_core->Post(m_core->writeQ, op);
}

int Socket::PostConnect(const sockaddr_in& to, Operation* op) {
  int err = StartConnect(to);
  if (err != 0 && err != wsa::kWsaEwouldblock) return err;
  op->kind = OpKind::Connect;
  op->remote = to;
  return m_core->Post(m_core->writeQ, op);
}

int Socket::StartConnect(const sockaddr_in& to) {
  std::lock_guard<std::mutex> lock(m_core->m);
  if (m_core->fd < 0) return wsa::kWsaEnotsock;
  int err = m_core->AttachLocked();
  if (err) return err;
  m_core->connectPending = true;
  if (::connect(m_core->fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    m_core->RearmLocked();
    return 0;
  }
  err = WsaFromErrno(errno);
  if (err != wsa::kWsaEwouldblock) m_core->connectPending = false;
  return err;
}

WaitId Socket::Wait(uint32_t events, uint32_t timeoutMs, bool oneShot, WaitCallback cb, void* context) {
  if (!cb) return 0;
  auto w = std::make_shared<WaitRec>();
  w->id = g_nextWaitId.fetch_add(1);
  w->events = events;
  w->oneShot = oneShot;
  w->cb = cb;
  w->context = context;
  std::lock_guard<std::mutex> lock(m_core->m);
  if (m_core->fd < 0) return 0;
  if (m_core->AttachLocked() != 0) return 0;
  m_core->AddWaitLocked(w, timeoutMs);
  return w->id;
}

bool Socket::CancelWait(WaitId id, bool waitForCallback) { return m_core->CancelWait(id, waitForCallback); }

WaitHandle Socket::Register(uint32_t events, uint32_t timeoutMs, WaitCallback cb, void* context) {
  WaitHandle h;
  if (!cb) return h;
  auto w = std::make_shared<WaitRec>();
  w->id = g_nextWaitId.fetch_add(1);
  w->events = events;
  w->oneShot = true;
  w->owned = true;
  w->cb = cb;
  w->context = context;
  {
    std::lock_guard<std::mutex> lock(m_core->m);
    // A descriptor that cannot be watched leaves the wait its time-out.
    if (m_core->fd >= 0) m_core->AttachLocked();
    m_core->AddWaitLocked(w, timeoutMs);
  }
  h.m_core = m_core;
  h.m_id = w->id;
  return h;
}

WaitHandle Socket::RegisterTimeout(uint32_t timeoutMs, WaitCallback cb, void* context) {
  Socket none;
  return none.Register(0, timeoutMs, cb, context);
}

bool WaitHandle::Cancel(bool waitForCallback) { return m_core ? m_core->CancelWait(m_id, waitForCallback) : false; }

void Socket::EnumNetworkEvents(NetworkEvents& out) {
  std::lock_guard<std::mutex> lock(m_core->m);
  out = m_core->recorded;
  m_core->recorded = NetworkEvents{};
}

}  // namespace platform::io
