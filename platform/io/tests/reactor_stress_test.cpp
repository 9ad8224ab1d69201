// A few hundred loopback connections at once, both ends on the reactor: each client connects,
// sends a message, reads the echo back in full and closes; each server side echoes until the
// client closes. Run under the sanitizer build too: no leak, no race, no lost completion.
#include "platform/io/reactor.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

namespace io = platform::io;

namespace {

constexpr int kConnections = 300;
constexpr size_t kMessage = 20000;

// Guards the four counters below, which are plain ints changed on I/O threads and read by the
// test's wait predicates.
std::mutex g_m;
std::condition_variable g_cv;
int g_clientsDone = 0, g_clientsOk = 0, g_serversDone = 0, g_acceptsOutstanding = 0;

// Both counts change under one lock, so a waiter that sees the last client done also sees its
// result in g_clientsOk.
void Finish(int& counter, bool ok = false) {
  std::lock_guard<std::mutex> l(g_m);
  ++counter;
  if (ok) ++g_clientsOk;
  g_cv.notify_all();
}

// Lives on the heap and deletes itself in End. One operation and one buffer serve receive and send
// in turn, which works because the next is posted only from the routine of the one before.
struct ServerSession {
  io::Socket sock;
  io::Operation op;
  char buf[4096];

  void PostRecv() {
    op.routine = &OnRecv;
    op.user = this;
    op.SetBuffer(buf, sizeof buf);
    // A refused post brings no completion, so the session has to end here or g_serversDone would
    // never reach its total.
    if (sock.PostReceive(&op) != 0) End();
  }
  static void OnRecv(io::Operation* o, uint32_t error, uint32_t bytes) {
    auto* s = static_cast<ServerSession*>(o->user);
    if (error || bytes == 0) return s->End();
    o->routine = &OnSent;
    // A receive brings at most 4096 bytes, so a 20000-byte message takes at least five rounds.
    o->SetBuffer(s->buf, bytes);  // echo from the same buffer, no copy
    if (s->sock.PostSend(o) != 0) s->End();
  }
  static void OnSent(io::Operation* o, uint32_t error, uint32_t) {
    auto* s = static_cast<ServerSession*>(o->user);
    if (error) return s->End();
    s->PostRecv();
  }
  void End() {
    // Finish touches only globals, so it can follow the delete; once the count is full, every
    // counted session's socket is gone.
    delete this;
    Finish(g_serversDone);
  }
};

struct Acceptor {
  io::Socket listener;
  sockaddr_in addr{};
  std::atomic<int> accepted{0};
  struct Pending {
    io::Operation op;
    ServerSession* session;
    Acceptor* owner;
  };

  void PostOne() {
    {
      // Counted before the post, because the routine may run on an I/O thread before PostAccept
      // returns.
      std::lock_guard<std::mutex> l(g_m);
      ++g_acceptsOutstanding;
    }
    auto* p = new Pending;
    p->owner = this;
    p->session = new ServerSession;
    p->session->sock.Create(AF_INET, SOCK_STREAM, 0);
    p->op.user = p;
    p->op.routine = [](io::Operation* o, uint32_t error, uint32_t) {
      auto* p = static_cast<Pending*>(o->user);
      Acceptor* a = p->owner;
      ServerSession* s = p->session;
      // The operation is a member of the Pending, so o dies here too; owner and session were
      // copied out first.
      delete p;
      if (error) {
        delete s;
      } else {
        // Completions 1 to 299 each post a replacement. With the 16 first accepts that makes 315
        // posts for 300 connections, leaving 15 to be aborted at the end.
        if (++a->accepted < kConnections) a->PostOne();
        s->PostRecv();
      }
      // Taken only now, since PostOne and a failing PostRecv lock g_m themselves. The count drops
      // last, after the final use of the acceptor, which the test destroys once it sees zero.
      std::lock_guard<std::mutex> l(g_m);
      --g_acceptsOutstanding;
      g_cv.notify_all();
    };
    if (listener.PostAccept(p->session->sock, &p->op) != 0) {
      delete p->session;
      delete p;
      std::lock_guard<std::mutex> l(g_m);
      --g_acceptsOutstanding;
    }
  }
};

struct ClientSession {
  io::Socket sock;
  io::Operation op;
  std::string out, in;
  char buf[8192];

  void Start(const sockaddr_in& to) {
    out.assign(kMessage, '\0');
    // The start letter depends on the object's address, so messages differ between many sessions
    // and bytes from another connection can show up in the final comparison.
    for (size_t i = 0; i < kMessage; ++i) out[i] = char('a' + (i * 7 + reinterpret_cast<uintptr_t>(this)) % 26);
    sock.Create(AF_INET, SOCK_STREAM, 0);
    op.user = this;
    op.routine = &OnConnected;
    // Nothing may touch the session after this post: its routines can run and delete it before
    // Start returns.
    if (sock.PostConnect(to, &op) != 0) End(false);
  }
  static void OnConnected(io::Operation* o, uint32_t error, uint32_t) {
    auto* c = static_cast<ClientSession*>(o->user);
    if (error) return c->End(false);
    o->routine = &OnSent;
    o->SetBuffer(c->out.data(), c->out.size());
    if (c->sock.PostSend(o) != 0) c->End(false);
  }
  static void OnSent(io::Operation* o, uint32_t error, uint32_t bytes) {
    auto* c = static_cast<ClientSession*>(o->user);
    // A send completes once for its whole length, so fewer than 20000 bytes is a failure. Reading
    // starts only now; earlier echoes wait in the socket buffers.
    if (error || bytes != c->out.size()) return c->End(false);
    c->PostRecv();
  }
  void PostRecv() {
    op.routine = &OnRecv;
    op.SetBuffer(buf, sizeof buf);
    if (sock.PostReceive(&op) != 0) End(false);
  }
  static void OnRecv(io::Operation* o, uint32_t error, uint32_t bytes) {
    auto* c = static_cast<ClientSession*>(o->user);
    if (error || bytes == 0) return c->End(false);
    c->in.append(c->buf, bytes);
    // At 8192 bytes a receive, the echo needs at least three.
    if (c->in.size() < c->out.size()) return c->PostRecv();
    c->End(c->in == c->out);
  }
  void End(bool ok) {
    delete this;  // closes the socket: the server side reads 0 bytes and ends
    Finish(g_clientsDone, ok);
  }
};

}  // namespace

TEST(ReactorStress, HundredsOfConcurrentEchoConnections) {
  g_clientsDone = g_clientsOk = g_serversDone = g_acceptsOutstanding = 0;
  Acceptor acceptor;
  ASSERT_EQ(acceptor.listener.Create(AF_INET, SOCK_STREAM, 0), 0);
  int one = 1;
  setsockopt(acceptor.listener.Handle(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(acceptor.listener.Handle(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(acceptor.listener.Handle(), 1024), 0);
  // The bind left the port at 0, so the system chose one and the clients learn it from here.
  socklen_t len = sizeof acceptor.addr;
  getsockname(acceptor.listener.Handle(), reinterpret_cast<sockaddr*>(&acceptor.addr), &len);
  // Several accepts outstanding at once, each replaced by another when it completes.
  for (int i = 0; i < 16; ++i) acceptor.PostOne();

  for (int i = 0; i < kConnections; ++i) (new ClientSession)->Start(acceptor.addr);

  std::unique_lock<std::mutex> l(g_m);
  ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(60),
                            [] { return g_clientsDone == kConnections && g_serversDone == kConnections; }))
      << g_clientsDone << " clients, " << g_serversDone << " servers";
  EXPECT_EQ(g_clientsOk, kConnections);
  // The aborted accepts' routines need g_m to lower the count.
  l.unlock();
  // Accepts still outstanding complete with "aborted" when the listener closes.
  acceptor.listener.Close();
  l.lock();
  ASSERT_TRUE(g_cv.wait_for(l, std::chrono::seconds(10), [] { return g_acceptsOutstanding == 0; }));
}
