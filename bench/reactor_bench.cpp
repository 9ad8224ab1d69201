// The socket reactor on loopback: round trips of a small message through an echo served by
// reactor operations, and the throughput of large gather sends.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <mutex>
#include <string>
#include <unistd.h>

#include "platform/io/reactor.h"

namespace io = platform::io;

namespace {

// A served connection that echoes what it receives, and its blocking client.
struct EchoPair {
  io::Socket listener, server;
  // One operation serves receive and send in turn, so buf is never filled while it is being sent.
  io::Operation op;
  char buf[65536];
  int client = -1;

  EchoPair() {
    listener.Create(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still 0 here, so the system picks a free one; getsockname then writes it into a
    // for the client's connect.
    bind(listener.Handle(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener.Handle(), 4);
    socklen_t len = sizeof a;
    getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&a), &len);
    server.Create(AF_INET, SOCK_STREAM, 0);
    std::mutex m;
    std::condition_variable cv;
    bool accepted = false;
    // The routine has no captures and reaches the constructor's locals only through the user
    // pointer.
    struct Ctx {
      std::mutex* m;
      std::condition_variable* cv;
      bool* done;
    } ctx{&m, &cv, &accepted};
    io::Operation acc;
    acc.user = &ctx;
    acc.routine = [](io::Operation* o, uint32_t, uint32_t) {
      auto* c = static_cast<Ctx*>(o->user);
      std::lock_guard<std::mutex> l(*c->m);
      *c->done = true;
      // Notifying under the lock keeps cv alive: the constructor cannot return from its wait until
      // the lock is released.
      c->cv->notify_all();
    };
    listener.PostAccept(server, &acc);
    client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::unique_lock<std::mutex> l(m);
    // Keeps acc and ctx, both locals, in place until the accept completes. The flag covers a
    // completion that came before the wait began.
    cv.wait(l, [&] { return accepted; });
    l.unlock();
    PostReceive();
  }
  ~EchoPair() {
    close(client);
    server.Close();
  }
  // Starts one turn of the echo: the receive's completion posts the send, and the send's
  // completion calls this again.
  void PostReceive() {
    op.user = this;
    op.routine = [](io::Operation* o, uint32_t error, uint32_t bytes) {
      auto* p = static_cast<EchoPair*>(o->user);
      // Zero bytes means the client has closed; posting nothing more ends the chain.
      if (error || bytes == 0) return;
      // The routine must be changed before PostSend, or the send's completion would be handled as
      // a receive.
      o->routine = [](io::Operation* o2, uint32_t error2, uint32_t) {
        if (!error2) static_cast<EchoPair*>(o2->user)->PostReceive();
      };
      o->SetBuffer(p->buf, bytes);
      p->server.PostSend(o);
    };
    op.SetBuffer(buf, sizeof buf);
    server.PostReceive(&op);
  }
};

void BM_EchoRoundTrip(benchmark::State& state) {
  EchoPair pair;
  std::string msg(static_cast<size_t>(state.range(0)), 'x');
  std::string in(msg.size(), '\0');
  for (auto _ : state) {
    ssize_t w = write(pair.client, msg.data(), msg.size());
    size_t got = 0;
    // TCP keeps no message boundaries, so a 65536-byte echo may arrive in several reads.
    while (got < msg.size()) {
      ssize_t n = read(pair.client, in.data() + got, in.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    benchmark::DoNotOptimize(w);
  }
  // Counts each message once, although it crosses the loopback in both directions.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(msg.size()));
}
// Real time is used because the client spends much of a round trip blocked in read, which its CPU
// time would not show.
BENCHMARK(BM_EchoRoundTrip)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
