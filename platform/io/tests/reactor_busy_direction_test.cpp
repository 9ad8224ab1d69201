// While a thread runs one direction of a socket, the readiness of that direction reaches no other
// I/O thread. Nothing may be lost by it: what arrives meanwhile is received once the direction
// is free again, and the other direction goes on as before.
#include "platform/io/reactor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform::io;

namespace {

constexpr auto kBound = std::chrono::seconds(20);

// An operation whose routine records its result and, when told to, holds its thread until
// released.
struct HeldOp : Operation {
  std::mutex m;
  std::condition_variable cv;
  bool hold = false, entered = false, release = false;
  int completions = 0;
  uint32_t lastError = 0, lastBytes = 0;

  HeldOp() {
    routine = [](Operation* o, uint32_t error, uint32_t bytes) {
      auto* h = static_cast<HeldOp*>(o);
      std::unique_lock<std::mutex> l(h->m);
      ++h->completions;
      h->lastError = error;
      h->lastBytes = bytes;
      h->entered = true;
      h->cv.notify_all();
      if (h->hold) h->cv.wait_for(l, kBound, [&] { return h->release; });
    };
  }
  bool WaitCompletions(int n) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, kBound, [&] { return completions >= n; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(m);
    release = true;
    cv.notify_all();
  }
};

}  // namespace

TEST(ReactorBusyDirection, WhatComesWhileAReceiveRoutineHoldsItsThreadIsNotLost) {
  Reactor reactor(4);
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Socket sock(&reactor);
  ASSERT_EQ(sock.Adopt(fds[0]), 0);
  const int peer = fds[1];

  // The first receive's routine holds its thread: the read direction stays taken.
  HeldOp first;
  char one = 0;
  first.hold = true;
  first.SetBuffer(&one, 1);
  ASSERT_EQ(sock.PostReceive(&first), 0);
  ASSERT_EQ(write(peer, "a", 1), 1);
  ASSERT_TRUE(first.WaitCompletions(1));

  // Bytes one by one, each a new edge for the taken direction.
  const std::string later = "bcdefghij";
  for (char c : later) {
    ASSERT_EQ(write(peer, &c, 1), 1);
    std::this_thread::yield();
  }

  // A send larger than the socket's buffers completes meanwhile: it needs the write readiness
  // of the same socket again and again while the read direction is still taken.
  std::vector<char> big(8 << 20, 'z');
  HeldOp send;
  send.SetBuffer(big.data(), big.size());
  ASSERT_EQ(sock.PostSend(&send), 0);
  size_t drained = 0;
  std::vector<char> sink(1 << 16);
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (drained < big.size() && std::chrono::steady_clock::now() < until) {
    pollfd p{peer, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    const ssize_t n = read(peer, sink.data(), sink.size());
    ASSERT_GT(n, 0);
    drained += static_cast<size_t>(n);
  }
  EXPECT_EQ(drained, big.size());
  ASSERT_TRUE(send.WaitCompletions(1)) << "a send waited behind a held receive routine";
  EXPECT_EQ(send.lastError, 0u);
  EXPECT_EQ(send.lastBytes, big.size());

  // Freed without a new receive; one posted later from here takes what came meanwhile.
  first.Release();
  std::string got;
  char buf[4];
  for (int round = 0; got.size() < later.size() && round < 64; ++round) {
    HeldOp next;
    next.SetBuffer(buf, sizeof buf);
    ASSERT_EQ(sock.PostReceive(&next), 0);
    ASSERT_TRUE(next.WaitCompletions(1)) << "bytes that came while the direction was taken were lost";
    ASSERT_EQ(next.lastError, 0u);
    ASSERT_GT(next.lastBytes, 0u);
    got.append(buf, next.lastBytes);
  }
  EXPECT_EQ(got, later);

  sock.Close();
  close(peer);
}
