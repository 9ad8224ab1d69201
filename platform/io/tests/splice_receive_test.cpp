// A receive spliced from a connection into a pipe, and the pipe emptied into a file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform/fs/splice_pipe.h"
#include "platform/io/reactor.h"
#include "platform/net/winsock_error.h"

namespace {

using platform::fs::SplicePipe;
using platform::io::Operation;
using platform::io::Socket;

// An operation a test thread can block on: the completion routine sets done under the mutex, and
// Wait sleeps until it sees it. Nothing sets done back to false, so each post takes a fresh Op.
struct Op : Operation {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  Op() {
    routine = [](Operation* o, uint32_t, uint32_t) {
      auto* t = static_cast<Op*>(o);
      std::lock_guard<std::mutex> l(t->m);
      t->done = true;
      // Notified with the lock still held, so the waiter cannot return from Wait and destroy this
      // Op while cv is in use.
      t->cv.notify_all();
    };
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(m);
    // The predicate covers a completion that came before the wait as well as spurious wakeups; the
    // time limit turns a lost completion into a failed test instead of a hang.
    return cv.wait_for(l, std::chrono::seconds(30), [&] { return done; });
  }
};

// An accepted connection on the reactor and its blocking client.
struct Connection {
  Socket listener, server;
  int client = -1;
  Connection() {
    EXPECT_EQ(listener.Create(AF_INET, SOCK_STREAM, 0), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listener.Handle(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener.Handle(), 4), 0);
    socklen_t len = sizeof a;
    // The bind asked for port 0, so the kernel chose a free one; it is read back into a for the
    // connect below.
    getsockname(listener.Handle(), reinterpret_cast<sockaddr*>(&a), &len);
    EXPECT_EQ(server.Create(AF_INET, SOCK_STREAM, 0), 0);
    Op accept;
    // Posted before the client connects, with the socket that will carry the accepted connection
    // already created.
    EXPECT_EQ(listener.PostAccept(server, &accept), 0);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_TRUE(accept.Wait());
  }
  ~Connection() {
    if (client >= 0) close(client);
  }
};

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  // The shift term makes equal positions in neighbouring 4096-byte blocks differ: with seed 1,
  // byte 0 is 1 and byte 4096 is 2, so a misplaced page shows up in the comparison.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + seed + (i >> 12));
  return s;
}

std::string FileBytes(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    const ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

int TempFile(int extraFlags = 0) {
  char name[] = "/tmp/orvik-splice-XXXXXX";
  const int fd = mkostemp(name, O_CLOEXEC | extraFlags);
  EXPECT_GE(fd, 0);
  // The open descriptor keeps the file alive, so nothing stays in /tmp even when a test fails.
  unlink(name);
  return fd;
}

// Receives until the end of the stream, each block placed at the file's next offset.
std::string ReceiveInto(Connection& c, SplicePipe& pipe, int file, int64_t start) {
  int64_t at = start;
  for (;;) {
    Op op;
    op.fileDescriptor = pipe.WriteEnd();
    op.single.iov_len = pipe.Capacity();
    EXPECT_EQ(c.server.PostSpliceReceive(&op), 0);
    if (!op.Wait()) return "no completion";
    if (op.error != 0) return "error " + std::to_string(op.error);
    // Zero bytes without an error is the end of the stream. The empty string means success; every
    // other return carries a text.
    if (op.bytes == 0) return {};
    size_t moved = 0;
    // The pipe is emptied before the next post, so each receive can again use its whole capacity.
    if (!pipe.MoveToFile(file, at, op.bytes, moved)) return "move failed";
    EXPECT_EQ(moved, op.bytes);
    at += static_cast<int64_t>(moved);
  }
}

TEST(SpliceReceive, MovesEveryByteOfAConnectionIntoAFileAtAnOffset) {
  const std::string sent = Pattern((5 << 20) + 3, 1);
  for (const int64_t start : {int64_t{0}, int64_t{12345}}) {
    Connection c;
    auto pipe = SplicePipe::Create(256 << 10);
    ASSERT_TRUE(pipe);
    const int file = TempFile();
    // The client socket blocks and the data far exceeds the pipe, so sending needs its own thread
    // while this one receives.
    std::thread writer([&] {
      size_t off = 0;
      while (off < sent.size()) {
        const ssize_t n = write(c.client, sent.data() + off, std::min<size_t>(sent.size() - off, 100000));
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      // Ends the stream, which is what lets ReceiveInto return.
      shutdown(c.client, SHUT_WR);
    });
    EXPECT_EQ(ReceiveInto(c, *pipe, file, start), "");
    writer.join();
    const std::string got = FileBytes(file);
    // The file also counts the unwritten gap before start: 12345 + 5242883 = 5255228 bytes in the
    // second round.
    ASSERT_EQ(got.size(), sent.size() + static_cast<size_t>(start));
    EXPECT_TRUE(got.compare(static_cast<size_t>(start), std::string::npos, sent) == 0) << "at " << start;
    close(file);
  }
}

TEST(SpliceReceive, APostWithoutAPipeIsRefused) {
  Connection c;
  Op op;
  EXPECT_EQ(c.server.PostSpliceReceive(&op), platform::net::kWsaEinval);
}

// Splicing into a file opened for appending is refused by the system: the bytes are written
// from a buffer instead, and still all arrive.
TEST(SplicePipe, AFileThatTakesNoSplicedPagesIsWrittenFromABuffer) {
  auto pipe = SplicePipe::Create(1 << 20);
  ASSERT_TRUE(pipe);
  const int file = TempFile(O_APPEND);
  std::string expected;
  for (int round = 0; round < 3; ++round) {
    const std::string block = Pattern(40000 + round, round);
    ASSERT_EQ(write(pipe->WriteEnd(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    size_t moved = 0;
    // The offset passed is the current end of the file, 0, 40000, then 80001, so appending and
    // placing at an offset agree.
    ASSERT_TRUE(pipe->MoveToFile(file, static_cast<int64_t>(expected.size()), block.size(), moved));
    EXPECT_EQ(moved, block.size());
    expected += block;
  }
  EXPECT_TRUE(FileBytes(file) == expected);
  close(file);
}

TEST(SplicePipe, AFailedWriteSaysWhy) {
  auto pipe = SplicePipe::Create(1 << 20);
  ASSERT_TRUE(pipe);
  const std::string block = Pattern(1000, 9);
  ASSERT_EQ(write(pipe->WriteEnd(), block.data(), block.size()), 1000);
  const int readOnly = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Starts at 1 so that the 0 expected below must come from MoveToFile.
  size_t moved = 1;
  EXPECT_FALSE(pipe->MoveToFile(readOnly, 0, block.size(), moved));
  EXPECT_EQ(moved, 0u);
  EXPECT_EQ(errno, EBADF);
  close(readOnly);
}

}  // namespace
