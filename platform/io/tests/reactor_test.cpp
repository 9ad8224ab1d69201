#include "platform/io/reactor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/net/winsock_error.h"

using namespace platform::io;
namespace wsa = platform::net;

namespace {

constexpr auto kBound = std::chrono::seconds(10);

// An operation whose completion can be awaited from the test thread.
struct TestOp : Operation {
  std::mutex m;
  std::condition_variable cv;
  int completions = 0;
  bool onIoThread = false;
  std::vector<char> data;

  TestOp() {
    routine = [](Operation* o, uint32_t, uint32_t) {
      auto* t = static_cast<TestOp*>(o);
      std::lock_guard<std::mutex> l(t->m);
      ++t->completions;
      t->onIoThread = Reactor::Default().IsIoThread();
      t->cv.notify_all();
    };
  }
  bool Done() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kBound, [&] { return completions > 0; });
  }
};

sockaddr_in Loopback(uint16_t port = 0) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// A listener on 127.0.0.1, port chosen by the system.
struct Listener {
  Socket sock;
  sockaddr_in addr{};
  Listener() {
    EXPECT_EQ(sock.Create(AF_INET, SOCK_STREAM, 0), 0);
    sockaddr_in a = Loopback();
    EXPECT_EQ(bind(sock.Handle(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(sock.Handle(), 512), 0);
    socklen_t len = sizeof addr;
    getsockname(sock.Handle(), reinterpret_cast<sockaddr*>(&addr), &len);
  }
};

// A blocking client connected to the listener.
int ConnectClient(const sockaddr_in& to) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// An accepted server side and its blocking client.
struct Pair {
  Listener listener;
  Socket server;
  int client = -1;
  sockaddr_in local{}, remote{};
  Pair() {
    EXPECT_EQ(server.Create(AF_INET, SOCK_STREAM, 0), 0);
    const int preCreated = server.Handle();
    TestOp accept;
    EXPECT_EQ(listener.sock.PostAccept(server, &accept), 0);
    client = ConnectClient(listener.addr);
    EXPECT_TRUE(accept.Done());
    EXPECT_EQ(accept.error, 0u);
    EXPECT_EQ(server.Handle(), preCreated);  // the pre-created object holds the connection
    local = accept.local;
    remote = accept.remote;
  }
  ~Pair() {
    if (client >= 0) close(client);
  }
};

struct WaitProbe {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  uint32_t fired = 0;
  int error = -1;
  bool timedOut = false;
  static void Callback(void* ctx, uint32_t fired, int error, bool timedOut) {
    auto* p = static_cast<WaitProbe*>(ctx);
    std::lock_guard<std::mutex> l(p->m);
    ++p->calls;
    p->fired = fired;
    p->error = error;
    p->timedOut = timedOut;
    p->cv.notify_all();
  }
  bool Fired() {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kBound, [&] { return calls > 0; });
  }
};

}  // namespace

TEST(Reactor, AcceptFillsAddressesAndEchoRoundTrips) {
  Pair p;
  sockaddr_in clientLocal{};
  socklen_t len = sizeof clientLocal;
  getsockname(p.client, reinterpret_cast<sockaddr*>(&clientLocal), &len);
  EXPECT_EQ(p.remote.sin_port, clientLocal.sin_port);
  EXPECT_EQ(p.local.sin_port, p.listener.addr.sin_port);
  EXPECT_EQ(p.remote.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

  ASSERT_EQ(write(p.client, "hello", 5), 5);
  TestOp recv;
  char buf[64];
  recv.SetBuffer(buf, sizeof buf);
  ASSERT_EQ(p.server.PostReceive(&recv), 0);
  ASSERT_TRUE(recv.Done());
  EXPECT_TRUE(recv.onIoThread);
  ASSERT_EQ(recv.error, 0u);
  ASSERT_GE(recv.bytes, 1u);

  // Gather send of two buffers completes once with the whole length.
  std::string a(100000, 'a'), b(70000, 'b');
  iovec iov[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
  TestOp send;
  send.buffers = iov;
  send.bufferCount = 2;
  ASSERT_EQ(p.server.PostSend(&send), 0);
  std::string got;
  while (got.size() < a.size() + b.size()) {
    char chunk[65536];
    ssize_t n = read(p.client, chunk, sizeof chunk);
    ASSERT_GT(n, 0);
    got.append(chunk, n);
  }
  ASSERT_TRUE(send.Done());
  EXPECT_EQ(send.error, 0u);
  EXPECT_EQ(send.bytes, a.size() + b.size());
  EXPECT_EQ(got, a + b);
  EXPECT_EQ(send.completions, 1);
}

TEST(Reactor, ReceiveEndsWithZeroBytesOnGracefulCloseAndErrorOnReset) {
  struct Case {
    bool reset;
    uint32_t error;
  } cases[] = {{false, 0}, {true, wsa::kWsaEconnreset}};
  for (const Case& c : cases) {
    Pair p;
    TestOp recv;
    char buf[16];
    recv.SetBuffer(buf, sizeof buf);
    ASSERT_EQ(p.server.PostReceive(&recv), 0);
    if (c.reset) {
      linger l{1, 0};
      setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(p.client);
    p.client = -1;
    ASSERT_TRUE(recv.Done()) << c.reset;
    EXPECT_EQ(recv.error, c.error) << c.reset;
    EXPECT_EQ(recv.bytes, 0u) << c.reset;
  }
}

TEST(Reactor, CloseCompletesPendingOperationsWithAbortedOnce) {
  Pair p;
  TestOp recv1, recv2;
  char b1[8], b2[8];
  recv1.SetBuffer(b1, sizeof b1);
  recv2.SetBuffer(b2, sizeof b2);
  ASSERT_EQ(p.server.PostReceive(&recv1), 0);
  ASSERT_EQ(p.server.PostReceive(&recv2), 0);
  Listener idle;
  Socket target;
  ASSERT_EQ(target.Create(AF_INET, SOCK_STREAM, 0), 0);
  TestOp accept;
  ASSERT_EQ(idle.sock.PostAccept(target, &accept), 0);

  EXPECT_EQ(p.server.Close(), 0);
  EXPECT_EQ(idle.sock.Close(), 0);
  for (TestOp* op : {&recv1, &recv2, &accept}) {
    ASSERT_TRUE(op->Done());
    EXPECT_EQ(op->error, uint32_t(wsa::kErrorOperationAborted));
    EXPECT_TRUE(op->onIoThread);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (TestOp* op : {&recv1, &recv2, &accept}) EXPECT_EQ(op->completions, 1);
  // A closed socket refuses posts synchronously: no completion follows.
  TestOp late;
  late.SetBuffer(b1, sizeof b1);
  EXPECT_EQ(p.server.PostReceive(&late), wsa::kWsaEnotsock);
  EXPECT_EQ(p.server.Close(), wsa::kWsaEnotsock);
}

TEST(Reactor, ConnectWaitsSignalSuccessRefusalAndTimeOut) {
  Listener listener;
  // A port where nobody listens: bind, then close, to learn a free one.
  sockaddr_in refused;
  {
    Listener gone;
    refused = gone.addr;
  }
  struct Case {
    const char* name;
    sockaddr_in to;
    int error;
  } cases[] = {{"listening", listener.addr, 0}, {"refused", refused, wsa::kWsaEconnrefused}};
  for (const Case& c : cases) {
    Socket s;
    ASSERT_EQ(s.Create(AF_INET, SOCK_STREAM, 0), 0);
    WaitProbe probe;
    ASSERT_NE(s.Wait(kEventConnect, 5000, true, &WaitProbe::Callback, &probe), 0u);
    int r = s.StartConnect(c.to);
    EXPECT_TRUE(r == 0 || r == wsa::kWsaEwouldblock) << c.name << r;
    ASSERT_TRUE(probe.Fired()) << c.name;
    EXPECT_FALSE(probe.timedOut) << c.name;
    EXPECT_EQ(probe.fired, kEventConnect) << c.name;
    EXPECT_EQ(probe.error, c.error) << c.name;
  }
  // Nothing happens: the one-shot wait times out once.
  Socket s;
  ASSERT_EQ(s.Create(AF_INET, SOCK_STREAM, 0), 0);
  WaitProbe probe;
  ASSERT_NE(s.Wait(kEventConnect, 50, true, &WaitProbe::Callback, &probe), 0u);
  ASSERT_TRUE(probe.Fired());
  EXPECT_TRUE(probe.timedOut);
  EXPECT_EQ(probe.fired, 0u);
}

TEST(Reactor, CloseWaitsFireOnPeerCloseAndReset) {
  struct Case {
    const char* name;
    bool reset;
    bool registeredAfterClose;
  } cases[] = {{"graceful", false, false}, {"reset", true, false}, {"graceful, wait registered late", false, true}};
  for (const Case& c : cases) {
    Pair p;
    WaitProbe probe;
    if (!c.registeredAfterClose) {
      ASSERT_NE(p.server.Wait(kEventClose, kNoTimeout, true, &WaitProbe::Callback, &probe), 0u);
    }
    if (c.reset) {
      linger l{1, 0};
      setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(p.client);
    p.client = -1;
    if (c.registeredAfterClose) {
      // Let the close reach the reactor first (its edge finds no wait).
      NetworkEvents seen;
      for (int i = 0; i < 1000 && !(seen.events & kEventClose); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        NetworkEvents ev;
        p.server.EnumNetworkEvents(ev);
        seen.events |= ev.events;
      }
      ASSERT_NE(p.server.Wait(kEventClose, kNoTimeout, true, &WaitProbe::Callback, &probe), 0u);
    }
    ASSERT_TRUE(probe.Fired()) << c.name;
    EXPECT_EQ(probe.fired, kEventClose) << c.name;
    EXPECT_EQ(probe.error, c.reset ? wsa::kWsaEconnreset : 0) << c.name;
    NetworkEvents ev;
    p.server.EnumNetworkEvents(ev);
    EXPECT_TRUE(ev.events & kEventClose) << c.name;
    EXPECT_EQ(ev.ErrorOf(kEventClose), c.reset ? wsa::kWsaEconnreset : 0) << c.name;
    p.server.EnumNetworkEvents(ev);
    EXPECT_FALSE(ev.events & kEventClose) << c.name;  // enumeration resets; a close is reported once
  }
}

TEST(Reactor, CancelledWaitNeverFiresAndCancelWaitsForARunningCallback) {
  Pair p;
  WaitProbe probe;
  WaitId id = p.server.Wait(kEventClose, kNoTimeout, true, &WaitProbe::Callback, &probe);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(p.server.CancelWait(id, true));
  EXPECT_FALSE(p.server.CancelWait(id, true));
  close(p.client);
  p.client = -1;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(probe.calls, 0);

  // A callback that is running holds CancelWait until it returns.
  struct Slow {
    std::atomic<bool> entered{false}, left{false};
    static void Callback(void* ctx, uint32_t, int, bool) {
      auto* s = static_cast<Slow*>(ctx);
      s->entered = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      s->left = true;
    }
  } slow;
  Socket s;
  ASSERT_EQ(s.Create(AF_INET, SOCK_STREAM, 0), 0);
  WaitId t = s.Wait(kEventConnect, 1, true, &Slow::Callback, &slow);
  ASSERT_NE(t, 0u);
  for (int i = 0; i < 1000 && !slow.entered; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(slow.entered);
  EXPECT_FALSE(s.CancelWait(t, true));  // it had fired
  EXPECT_TRUE(slow.left);
}

TEST(Reactor, ReceiveAndSendCompleteConcurrentlyOnOneSocket) {
  Pair p;
  // A receive handler that blocks must not hold up a send on the same socket.
  struct BlockingRecv : Operation {
    std::atomic<bool> inHandler{false}, release{false}, left{false};
  } recv;
  char buf[8];
  recv.SetBuffer(buf, sizeof buf);
  recv.routine = [](Operation* o, uint32_t, uint32_t) {
    auto* r = static_cast<BlockingRecv*>(o);
    r->inHandler = true;
    for (int i = 0; i < 2000 && !r->release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r->left = true;
  };
  ASSERT_EQ(p.server.PostReceive(&recv), 0);
  ASSERT_EQ(write(p.client, "x", 1), 1);
  for (int i = 0; i < 2000 && !recv.inHandler; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(recv.inHandler);
  TestOp send;
  char out[] = "reply";
  send.SetBuffer(out, 5);
  ASSERT_EQ(p.server.PostSend(&send), 0);
  EXPECT_TRUE(send.Done());
  recv.release = true;
  for (int i = 0; i < 2000 && !recv.left; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(recv.left);
}

TEST(Reactor, RepeatingAcceptWaitFiresForEachNewConnection) {
  Listener l;
  struct Counter {
    std::mutex m;
    std::condition_variable cv;
    int calls = 0;
    uint32_t fired = 0;
    static void Callback(void* ctx, uint32_t fired, int, bool) {
      auto* c = static_cast<Counter*>(ctx);
      std::lock_guard<std::mutex> g(c->m);
      ++c->calls;
      c->fired |= fired;
      c->cv.notify_all();
    }
    bool AtLeast(int n) {
      std::unique_lock<std::mutex> g(m);
      return cv.wait_for(g, kBound, [&] { return calls >= n; });
    }
  } counter;
  WaitId id = l.sock.Wait(kEventAccept, kNoTimeout, false, &Counter::Callback, &counter);
  ASSERT_NE(id, 0u);
  for (int round = 1; round <= 2; ++round) {
    int client = ConnectClient(l.addr);
    ASSERT_TRUE(counter.AtLeast(round));
    NetworkEvents ev;
    l.sock.EnumNetworkEvents(ev);
    EXPECT_EQ(ev.events & kEventAccept, kEventAccept);
    Socket target;
    ASSERT_EQ(target.Create(AF_INET, SOCK_STREAM, 0), 0);
    TestOp accept;
    ASSERT_EQ(l.sock.PostAccept(target, &accept), 0);
    ASSERT_TRUE(accept.Done());
    EXPECT_EQ(accept.error, 0u);
    close(client);
  }
  EXPECT_EQ(counter.fired, kEventAccept);
  EXPECT_TRUE(l.sock.CancelWait(id, true));
}

// A reactor stops with all its threads even when one of them takes a batch of completions at the
// moment the stop is signalled.
TEST(Reactor, StopsWhileCompletionsArePosted) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread run([&] {
    for (int i = 0; i < 3000; ++i) {
      TestOp op;  // outlives the reactor, which may complete it as it stops
      Reactor reactor(4);
      char b[4];
      op.SetBuffer(b, sizeof b);
      {
        Socket s(&reactor);
        EXPECT_EQ(s.Create(AF_INET, SOCK_STREAM, 0), 0);
        EXPECT_EQ(s.PostReceive(&op), 0);
        EXPECT_EQ(s.Close(), 0);  // the aborted receive is posted to the I/O threads
      }
    }
    finished.set_value();
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // A reactor's destructor is stuck waiting for a thread that missed the stop.
    std::fprintf(stderr, "a reactor did not stop\n");
    std::_Exit(1);
  }
  run.join();
}

TEST(Reactor, SendFileMovesAFileRangeAndStopsShortAtItsEnd) {
  char name[] = "/tmp/orvik-sendfile-XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
  ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  struct Case {
    int64_t offset;
    size_t length;
    size_t expected;
  } cases[] = {
      {0, content.size(), content.size()},                   // more than the socket buffer: many attempts
      {1000001, 4096, 4096},                                 // a range inside the file
      {static_cast<int64_t>(content.size()) - 10, 100, 10},  // the file ends first
      {0, content.size() + 100, content.size()},             // a full socket, then the file ends
  };
  for (const Case& c : cases) {
    Pair p;
    TestOp op;
    op.fileDescriptor = file;
    op.fileOffset = c.offset;
    op.single.iov_len = c.length;
    ASSERT_EQ(p.server.PostSendFile(&op), 0);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      while (got.size() < c.expected) {
        ssize_t n = recv(p.client, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    });
    EXPECT_TRUE(op.Done());
    reader.join();
    EXPECT_EQ(op.error, 0u);
    EXPECT_EQ(op.bytes, c.expected);
    EXPECT_TRUE(got == content.substr(static_cast<size_t>(c.offset), c.expected)) << "offset " << c.offset;
  }
  TestOp bad;
  Pair p;
  EXPECT_NE(p.server.PostSendFile(&bad), 0) << "a send without a file was accepted";
  close(file);
}

// A file send to a peer that reset the connection ends with an error, not with the process: the
// reset is first reported to a receive, so the send meets a connection that is shut for writing.
TEST(Reactor, SendFileToAResetPeerFailsWithoutEndingTheProcess) {
  char name[] = "/tmp/orvik-sendfile-XXXXXX";
  const int file = mkstemp(name);
  ASSERT_GE(file, 0);
  unlink(name);
  const std::string content(1 << 20, 'x');
  ASSERT_EQ(write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  Pair p;
  TestOp recv;
  char buf[16];
  recv.SetBuffer(buf, sizeof buf);
  ASSERT_EQ(p.server.PostReceive(&recv), 0);
  linger l{1, 0};
  setsockopt(p.client, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(p.client);
  p.client = -1;
  ASSERT_TRUE(recv.Done());
  ASSERT_EQ(recv.error, wsa::kWsaEconnreset);
  TestOp op;
  op.fileDescriptor = file;
  op.single.iov_len = content.size();
  ASSERT_EQ(p.server.PostSendFile(&op), 0);
  ASSERT_TRUE(op.Done());
  EXPECT_NE(op.error, 0u);
  close(file);
}

// A reactor that cannot get its descriptors (the process is out of them) says why on standard
// error, and a socket on it fails to be created with the reason instead of never completing.
TEST(Reactor, SetUpFailureIsReportedAndRefusesSockets) {
  char path[] = "/tmp/orvik-reactor-err-XXXXXX";
  int capture = mkstemp(path);
  ASSERT_GE(capture, 0);
  unlink(path);
  int savedErr = dup(2);
  ASSERT_GE(savedErr, 0);
  dup2(capture, 2);
  // The lowest free descriptor number becomes the limit: nothing more can be opened.
  int probe = dup(0);
  ASSERT_GE(probe, 0);
  close(probe);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  uint32_t setup = 0;
  int created = 0;
  {
    Reactor reactor(2);
    setup = reactor.SetupError();
    setrlimit(RLIMIT_NOFILE, &saved);
    Socket s(&reactor);
    created = s.Create(AF_INET, SOCK_STREAM, 0);
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  dup2(savedErr, 2);
  close(savedErr);
  std::string said(512, '\0');
  ssize_t n = pread(capture, said.data(), said.size(), 0);
  close(capture);
  said.resize(n > 0 ? static_cast<size_t>(n) : 0);
  EXPECT_EQ(setup, static_cast<uint32_t>(wsa::WsaFromErrno(EMFILE)));
  EXPECT_EQ(created, static_cast<int>(setup));
  EXPECT_NE(said.find("reactor: epoll_create1 failed: "), std::string::npos) << said;

  Reactor healthy(1);
  EXPECT_EQ(healthy.SetupError(), 0u);
}

// A wait held by its handle belongs to the holder: the socket it was made on may be closed or
// destroyed, the wait still times out (or is cancelled through the handle); a socket without
// descriptor, or no socket at all, registers one too.
TEST(Reactor, HandleWaitsOutliveTheirSocket) {
  struct Case {
    const char* name;
    bool descriptor;  // the socket has one when the wait is made
    bool cancel;      // else it is left to time out
  } cases[] = {{"destroyed socket times out", true, false},
               {"destroyed socket cancelled", true, true},
               {"socket without descriptor times out", false, false}};
  for (const Case& c : cases) {
    WaitProbe probe;
    WaitHandle h;
    // A wait to be cancelled gets a time-out that a busy machine cannot pass before the cancel.
    const uint32_t timeout = c.cancel ? 1000 : 100;
    {
      Socket s;
      if (c.descriptor) {
        ASSERT_EQ(s.Create(AF_INET, SOCK_STREAM, 0), 0) << c.name;
      }
      h = s.Register(kEventClose | kEventAccept, timeout, &WaitProbe::Callback, &probe);
      ASSERT_TRUE(h) << c.name;
    }
    if (c.cancel) {
      EXPECT_TRUE(h.Cancel(true)) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout + 250));  // past the time-out
      std::lock_guard<std::mutex> l(probe.m);
      EXPECT_EQ(probe.calls, 0) << c.name;
    } else {
      ASSERT_TRUE(probe.Fired()) << c.name;
      EXPECT_TRUE(probe.timedOut) << c.name;
      EXPECT_FALSE(h.Cancel(true)) << c.name;  // it has fired
    }
  }
  WaitProbe alone;
  WaitHandle t = Socket::RegisterTimeout(50, &WaitProbe::Callback, &alone);
  ASSERT_TRUE(alone.Fired());
  EXPECT_TRUE(alone.timedOut);
  EXPECT_FALSE(WaitHandle().Cancel(true));
}
