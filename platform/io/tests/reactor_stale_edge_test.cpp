// An edge that one I/O thread took before a connection came up, and reads only after another
// thread has reported the connect, must not close the new connection: a socket attached before
// its connect shows EPOLLHUP while it is unconnected.
#include "platform/io/reactor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/net/winsock_error.h"

using namespace platform::io;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// A one-way gate a test opens; waits are bounded so that a broken order fails instead of hanging.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(m_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, kBound, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A stream pair whose reactor end holds an I/O thread in its receive routine until released.
struct HeldStream : Operation {
  Socket sock;
  int peer = -1;
  char buf[8];
  Gate entered, release;
  std::thread::id thread;

  explicit HeldStream(Reactor& r) : sock(&r) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(sock.Adopt(fds[0]), 0);
    peer = fds[1];
    SetBuffer(buf, sizeof buf);
    user = this;
    routine = [](Operation* o, uint32_t, uint32_t) {
      auto* s = static_cast<HeldStream*>(o->user);
      s->thread = std::this_thread::get_id();
      s->entered.Open();
      s->release.Wait();
    };
    EXPECT_EQ(sock.PostReceive(this), 0);
  }
  ~HeldStream() {
    release.Open();
    sock.Close();
    if (peer >= 0) close(peer);
  }
  void Wake() { ASSERT_EQ(write(peer, "x", 1), 1); }
};

struct WaitLog {
  std::atomic<bool> connected{false}, closed{false}, heldWrote{false};
  std::thread::id held;
  Gate connect;
};

}  // namespace

TEST(ReactorStaleEdge, AHangUpSeenBeforeTheConnectDoesNotCloseTheConnection) {
  Reactor reactor(2);
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(listen(listener, 4), 0);

  // Both I/O threads are held, one in each routine.
  HeldStream first(reactor), second(reactor), third(reactor);
  first.Wake();
  ASSERT_TRUE(first.entered.Wait());
  second.Wake();
  ASSERT_TRUE(second.entered.Wait());

  // Two edges wait for the next thread: the third stream's data, then the hang-up of a socket
  // that is attached and not yet connected.
  third.Wake();
  Socket client(&reactor);
  ASSERT_EQ(client.Create(AF_INET, SOCK_STREAM, 0), 0);
  WaitLog log;
  ASSERT_NE(client.Wait(
                kEventConnect, kNoTimeout, true,
                [](void* c, uint32_t, int error, bool) {
                  auto* l = static_cast<WaitLog*>(c);
                  l->connected = error == 0;
                  l->connect.Open();
                },
                &log),
            0u);

  // The thread that comes free takes both edges and is held in the third stream's routine with
  // the hang-up still to read.
  second.release.Open();
  ASSERT_TRUE(third.entered.Wait());

  // The connection comes up and the other thread reports it.
  const int err = client.StartConnect(address);
  ASSERT_TRUE(err == 0 || err == platform::net::kWsaEwouldblock) << err;
  int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  first.release.Open();
  ASSERT_TRUE(log.connect.Wait());
  ASSERT_TRUE(log.connected);

  // Now the connection is watched for its close; the held thread then reads its old edge.
  log.held = third.thread;
  ASSERT_NE(client.Wait(
                kEventClose, kNoTimeout, true,
                [](void* c, uint32_t, int, bool) { static_cast<WaitLog*>(c)->closed = true; }, &log),
            0u);
  ASSERT_NE(client.Wait(
                kEventWrite, kNoTimeout, false,
                [](void* c, uint32_t, int, bool) {
                  auto* l = static_cast<WaitLog*>(c);
                  if (std::this_thread::get_id() == l->held) l->heldWrote = true;
                },
                &log),
            0u);
  third.release.Open();
  // The old edge also says the socket is writable: once the held thread has reported that, it
  // has evaluated the edge, and the close wait has had its chance to fire.
  for (int i = 0; i < 2000 && !log.heldWrote.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(log.heldWrote.load());
  EXPECT_FALSE(log.closed.load());

  // A real close is still reported.
  close(accepted);
  for (int i = 0; i < 2000 && !log.closed.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(log.closed.load());
  client.Close();
  close(listener);
}
