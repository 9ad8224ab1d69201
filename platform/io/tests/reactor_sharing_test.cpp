// How the I/O threads share the work: sockets registered from several threads all complete on
// the reactor's threads, one routine of a direction at a time; a routine that holds its thread
// holds up no other socket; posted completions are taken while every thread is busy with sockets.
#include "platform/io/reactor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/net/winsock_error.h"

using namespace platform::io;
namespace wsa = platform::net;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// The reactor's end of a stream pair (held by a Socket) and the test's blocking end.
struct Stream {
  Socket sock;
  int peer = -1;
  explicit Stream(Reactor& r) : sock(&r) {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    EXPECT_EQ(sock.Adopt(fds[0]), 0);
    peer = fds[1];
  }
  ~Stream() {
    sock.Close();
    if (peer >= 0) close(peer);
  }
};

// Receives until `want` bytes have come, reposting from its routine; records where and how its
// routines ran.
struct Reader : Operation {
  Reactor* reactor = nullptr;
  Stream* stream = nullptr;
  size_t want = 0, got = 0;
  char buf[64];
  std::atomic<int> inRoutine{0};
  std::atomic<bool> overlapped{false}, offThread{false}, failed{false}, done{false};
  std::mutex* m = nullptr;
  std::condition_variable* cv = nullptr;

  bool Start() {
    SetBuffer(buf, sizeof buf);
    user = this;
    routine = &OnReceive;
    return stream->sock.PostReceive(this) == 0;
  }
  static void OnReceive(Operation* o, uint32_t error, uint32_t bytes) {
    auto* r = static_cast<Reader*>(o->user);
    if (r->inRoutine.fetch_add(1) != 0) r->overlapped = true;
    if (!r->reactor->IsIoThread()) r->offThread = true;
    bool again = false;
    if (error != 0 || bytes == 0) {
      r->failed = true;
    } else {
      r->got += bytes;
      std::this_thread::yield();  // widens the window for a second routine of this direction
      again = r->got < r->want;
    }
    r->inRoutine.fetch_sub(1);
    if (again && r->Start()) return;
    if (again) r->failed = true;
    std::lock_guard<std::mutex> l(*r->m);
    r->done = true;
    r->cv->notify_all();
  }
};

}  // namespace

TEST(ReactorSharing, SocketsFromSeveralThreadsCompleteOnIoThreadsOneRoutineAtATime) {
  constexpr int kRegistrars = 4, kPerRegistrar = 16;
  constexpr size_t kBytes = 4000;
  std::mutex m;
  std::condition_variable cv;
  Reactor reactor(4);
  std::vector<std::unique_ptr<Stream>> streams(kRegistrars * kPerRegistrar);
  std::vector<std::unique_ptr<Reader>> readers(streams.size());
  std::vector<std::thread> registrars;
  std::atomic<int> refused{0};
  for (int t = 0; t < kRegistrars; ++t) {
    registrars.emplace_back([&, t] {
      for (int i = t * kPerRegistrar; i < (t + 1) * kPerRegistrar; ++i) {
        streams[i] = std::make_unique<Stream>(reactor);
        readers[i] = std::make_unique<Reader>();
        Reader& r = *readers[i];
        r.reactor = &reactor;
        r.stream = streams[i].get();
        r.want = kBytes;
        r.m = &m;
        r.cv = &cv;
        if (!r.Start()) ++refused;
      }
    });
  }
  for (auto& t : registrars) t.join();
  ASSERT_EQ(refused.load(), 0);
  // Small writes from two feeders, so that each socket sees many edges and many routines.
  std::vector<std::thread> feeders;
  for (int f = 0; f < 2; ++f) {
    feeders.emplace_back([&, f] {
      const char chunk[10] = {};
      for (size_t sent = 0; sent < kBytes; sent += sizeof chunk)
        for (size_t i = f; i < streams.size(); i += 2) ASSERT_EQ(write(streams[i]->peer, chunk, sizeof chunk), 10);
    });
  }
  for (auto& t : feeders) t.join();
  {
    std::unique_lock<std::mutex> l(m);
    ASSERT_TRUE(cv.wait_for(l, kBound, [&] {
      for (auto& r : readers)
        if (!r->done) return false;
      return true;
    }));
  }
  for (auto& r : readers) {
    EXPECT_FALSE(r->failed);
    EXPECT_EQ(r->got, kBytes);
    EXPECT_FALSE(r->overlapped) << "two receive routines of one socket ran at once";
    EXPECT_FALSE(r->offThread) << "a routine ran outside the reactor's threads";
  }
}

TEST(ReactorSharing, ARoutineThatHoldsItsThreadHoldsUpNoOtherSocket) {
  std::mutex m;
  std::condition_variable cv;
  // The held routine: it returns only when released (or at the bound).
  struct Holder : Operation {
    std::mutex hm;
    std::condition_variable hcv;
    bool entered = false, release = false;
    char buf[8];
  } holder;
  Reactor reactor(2);
  Stream held(reactor);
  holder.SetBuffer(holder.buf, sizeof holder.buf);
  holder.routine = [](Operation* o, uint32_t, uint32_t) {
    auto* h = static_cast<Holder*>(o);
    std::unique_lock<std::mutex> l(h->hm);
    h->entered = true;
    h->hcv.notify_all();
    h->hcv.wait_for(l, kBound, [&] { return h->release; });
  };
  ASSERT_EQ(held.sock.PostReceive(&holder), 0);
  ASSERT_EQ(write(held.peer, "x", 1), 1);
  {
    std::unique_lock<std::mutex> l(holder.hm);
    ASSERT_TRUE(holder.hcv.wait_for(l, kBound, [&] { return holder.entered; }));
  }
  // Sockets registered now: none may wait for the held routine to return.
  std::vector<std::unique_ptr<Stream>> streams;
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<Stream>(reactor));
    readers.push_back(std::make_unique<Reader>());
    Reader& r = *readers.back();
    r.reactor = &reactor;
    r.stream = streams.back().get();
    r.want = 3;
    r.m = &m;
    r.cv = &cv;
    ASSERT_TRUE(r.Start());
    ASSERT_EQ(write(r.stream->peer, "abc", 3), 3);
  }
  bool allDone;
  {
    std::unique_lock<std::mutex> l(m);
    allDone = cv.wait_for(l, kBound, [&] {
      for (auto& r : readers)
        if (!r->done) return false;
      return true;
    });
  }
  {
    std::lock_guard<std::mutex> l(holder.hm);
    holder.release = true;
    holder.hcv.notify_all();
  }
  ASSERT_TRUE(allDone) << "a socket waited behind another socket's routine";
  for (auto& r : readers) EXPECT_EQ(r->got, 3u);
}

TEST(ReactorSharing, PostedCompletionsAreTakenWhileEveryThreadIsBusy) {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> stop{false};
  // Busy sockets: each routine works for a while and asks its feeder for the next byte, so every
  // thread is nearly always inside a routine.
  struct Busy : Operation {
    Stream* stream = nullptr;
    std::atomic<bool>* stop = nullptr;
    std::atomic<bool> idle{true};
    char buf[1];
  };
  // The records outlive the reactor: the receives aborted at the end complete as it stops.
  std::vector<std::unique_ptr<Busy>> busy;
  Reactor reactor(2);
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 8; ++i) {
    streams.push_back(std::make_unique<Stream>(reactor));
    auto b = std::make_unique<Busy>();
    b->stream = streams.back().get();
    b->stop = &stop;
    b->SetBuffer(b->buf, 1);
    b->routine = [](Operation* o, uint32_t error, uint32_t bytes) {
      auto* b = static_cast<Busy*>(o);
      if (error || bytes == 0) return;
      const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(3);
      while (std::chrono::steady_clock::now() < until) {
      }
      if (!b->stop->load() && b->stream->sock.PostReceive(b) == 0) b->idle = true;
    };
    ASSERT_EQ(b->stream->sock.PostReceive(b.get()), 0);
    busy.push_back(std::move(b));
  }
  std::thread feeder([&] {
    while (!stop.load()) {
      for (auto& b : busy)
        if (b->idle.exchange(false)) (void)!write(b->stream->peer, "b", 1);
      std::this_thread::yield();
    }
  });
  // Closing a socket with a pending receive posts the aborted completion.
  int completed = 0;
  bool allTaken = true;
  for (int i = 0; i < 20 && allTaken; ++i) {
    Stream victim(reactor);
    struct Probe : Operation {
      std::mutex* m;
      std::condition_variable* cv;
      int* completed;
      char buf[4];
    } probe;
    probe.m = &m;
    probe.cv = &cv;
    probe.completed = &completed;
    probe.SetBuffer(probe.buf, sizeof probe.buf);
    probe.routine = [](Operation* o, uint32_t error, uint32_t) {
      auto* p = static_cast<Probe*>(o);
      EXPECT_EQ(error, static_cast<uint32_t>(wsa::kErrorOperationAborted));
      std::lock_guard<std::mutex> l(*p->m);
      ++*p->completed;
      p->cv->notify_all();
    };
    ASSERT_EQ(victim.sock.PostReceive(&probe), 0);
    victim.sock.Close();
    std::unique_lock<std::mutex> l(m);
    allTaken = cv.wait_for(l, kBound, [&] { return completed == i + 1; });
  }
  stop = true;
  feeder.join();
  EXPECT_TRUE(allTaken) << "a posted completion waited while the threads were busy";
  EXPECT_EQ(completed, 20);
  streams.clear();  // closing aborts the busy receives; the reactor runs them before it stops
}
