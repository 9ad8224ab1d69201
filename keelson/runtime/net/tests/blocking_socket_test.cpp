/*
 * Runs the blocking socket class against real loopback connections and checks the texts and codes
 * of its exceptions. The tests that need a listener take it from one fixture on a port the system
 * picks, so they do not collide over a fixed number. Expected failures follow one pattern: the
 * call, then FAIL() in case it returns, then checks on the caught exception.
 */
#include "keelson/runtime/net/blocking_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <string>
#include <thread>

#include "platform/net/winsock_error.h"

namespace net = platform::net;

namespace {

// A listener on 127.0.0.1. Binding to port 0 lets the system choose a free port, which is known
// only after the bind, so getsockname reads the full address back into addr for clients to connect
// to.
struct Listening {
  CBlockingSocket sock;
  CSocketAddress addr;
  Listening() {
    sock.Create();
    CSocketAddress any(0x7F000001u, 0);
    sock.Bind(any, 0);  // length 0 binds with 16
    sock.Listen(16);
    socklen_t len = sizeof(sockaddr_in);
    getsockname(sock.GetHandle(), addr, &len);
  }
};

// True once thread `tid` of this process is inside a poll system call: an accept waits there, so
// a close from another thread now interrupts the wait rather than coming before it.
bool InPoll(pid_t tid) {
  // For a thread blocked in a system call, the kernel's file begins with the number of that call;
  // for a running thread it begins with a word, so reading a number fails.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(f >> number)) return false;  // "running": not in a system call
#ifdef SYS_poll
  if (number == SYS_poll) return true;
#endif
  // Some architectures have no plain poll call and the C library uses ppoll instead, so either
  // number counts.
  return number == SYS_ppoll;
}

}  // namespace

TEST(BlockingSocketException, MessagesAndErrorStrings) {
  struct Case {
    const char* name;
    CBlockingSocketException e;
    const wchar_t* message;
    const wchar_t* first;
    const wchar_t* second;
  };
  // The constructor takes the thread's last error at that moment, so each code has to be set
  // before its exception is built.
  net::SetLastWsaError(10061);
  CBlockingSocketException connect(L"Connect");
  net::SetLastWsaError(0);
  CBlockingSocketException closeOp(L"Close");
  Case cases[] = {
      {"operation with refused", connect, L"The attempt to connect was rejected",
       L"No connection could be made because the target machine actively refused it.",
       L"No connection could be made because the target machine actively refused it."},
      {"operation without error", closeOp, L"Close error", L"The operation completed successfully.",
       L"The operation completed successfully."},
      {"explicit without system text", CBlockingSocketException(L"WSAConnect [INVALID_SOCKET]", 0, false),
       L"WSAConnect [INVALID_SOCKET] error", L"WSAConnect [INVALID_SOCKET] ErrorCode[0]",
       L"WSAConnect [INVALID_SOCKET] ErrorCode[0] ErrorCode[0]"},
      {"explicit with system text", CBlockingSocketException(L"WSASend Failed", 10054, true),
       L"A existing connection was forcibly closed by the remote host",
       L"An existing connection was forcibly closed by the remote host.",
       L"An existing connection was forcibly closed by the remote host."},
      {"code without any text", CBlockingSocketException(L"X", 4242, true), L"", L"", L""},
  };
  // GetErrorString is called twice because it rewrites the stored text: without the system text
  // each call appends the code again, while the system's text stays the same. The cases hold
  // copies, so closeOp itself is still unchanged for the check after the loop.
  for (Case& c : cases) {
    wchar_t buf[1024];
    EXPECT_TRUE(c.e.GetErrorMessage(buf, 1024));
    EXPECT_STREQ(buf, c.message) << c.name;
    EXPECT_EQ(c.e.GetErrorString(), c.first) << c.name;
    EXPECT_EQ(c.e.GetErrorString(), c.second) << c.name;
  }
  // A small buffer truncates and still terminates.
  wchar_t small[6];
  EXPECT_TRUE(closeOp.GetErrorMessage(small, 6));
  EXPECT_STREQ(small, L"Close");
}

TEST(BlockingSocket, ReceiveTimesOutOrSeesThePeerClose) {
  Listening l;
  CBlockingSocket client, server;
  client.Create();
  client.Connect(l.addr);
  CSocketAddress peer;
  ASSERT_TRUE(l.sock.Accept(server, peer));
  EXPECT_EQ(peer.IPAddr(), 0x7F000001u);
  char buf[8];
  try {
    // A time-out of 0 looks once; the client has sent nothing yet, so the call must fail rather
    // than wait.
    server.Receive(buf, sizeof buf, 0);
    FAIL() << "no data, no time-out";
  } catch (CBlockingSocketException& e) {
    EXPECT_EQ(e.GetText(), L"Receive timeout");
  }
  EXPECT_EQ(client.Send("ab", 2, 5), 2);
  EXPECT_EQ(server.Receive(buf, sizeof buf, 5), 2);
  // A time-out too long for poll's milliseconds still waits, and data ends the wait.
  EXPECT_EQ(client.Send("c", 1, INT_MAX), 1);
  // INT_MAX seconds exceed an int once turned into milliseconds; an overflow to a negative or
  // small value would show as a wrong wait.
  EXPECT_EQ(server.Receive(buf, sizeof buf, INT_MAX), 1);
  EXPECT_EQ(client.ShutDown(), 0);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_EQ(client.GetHandle(), INVALID_SOCKET);
  // The client has shut down and closed, so the stream is at its end: 0 bytes, not an exception.
  EXPECT_EQ(server.Receive(buf, sizeof buf, 5), 0);
  try {
    client.Close();
    FAIL() << "closing twice must fail";
  } catch (CBlockingSocketException& e) {
    EXPECT_EQ(e.GetText(), L"Close");
    EXPECT_EQ(e.GetErrorCode(), net::kWsaEnotsock);
  }
}

TEST(BlockingSocket, FailuresNameTheOperationAndCode) {
  Listening l;
  CSocketAddress refused;
  {
    // The listener lives only in this block. Its port was valid a moment ago and has no listener
    // afterwards, so a connect to it is refused.
    Listening gone;
    refused = gone.addr;
  }
  CBlockingSocket s;
  s.Create();
  try {
    s.Connect(refused);
    FAIL();
  } catch (CBlockingSocketException& e) {
    EXPECT_EQ(e.GetText(), L"Connect");
    EXPECT_EQ(e.GetErrorCode(), net::kWsaEconnrefused);
  }
  CBlockingSocket other;
  other.Create();
  try {
    // The fixture still listens on this very address and port, so the bind must fail.
    other.Bind(l.addr);
    FAIL();
  } catch (CBlockingSocketException& e) {
    EXPECT_EQ(e.GetText(), L"Bind");
    EXPECT_EQ(e.GetErrorCode(), net::kWsaEaddrinuse);
  }
  CBlockingSocket none;
  try {
    none.StartConnect(l.addr);
    FAIL();
  } catch (CBlockingSocketException& e) {
    // The explicit text comes with code 0 and no system text, so the code is appended to it.
    EXPECT_EQ(e.GetErrorString(), L"WSAConnect [INVALID_SOCKET] ErrorCode[0]");
  }
  // ReallyEqual is used because operator== would not notice a wrong port.
  EXPECT_EQ(CBlockingSocket::GetHostByName("127.0.0.1", 21).ReallyEqual(CSocketAddress(0x7F000001u, 21)), 1);
}

TEST(BlockingSocket, CloseFromAnotherThreadInterruptsAccept) {
  Listening l;
  CBlockingSocket target;
  // Taken on the test's own thread, since that is the one that calls Accept below.
  const pid_t acceptor = gettid();
  std::thread closer([&] {
    // Closing before Accept has started would leave it an invalid handle, and it would throw
    // instead of returning false. The wait is bounded to 20,000 naps of 1 ms, at least 20 seconds,
    // so a missed poll cannot hang the test.
    for (int i = 0; i < 20000 && !InPoll(acceptor); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    l.sock.Close();
  });
  CSocketAddress peer;
  EXPECT_FALSE(l.sock.Accept(target, peer));  // interrupted, nothing thrown
  closer.join();
  // An interrupted accept must leave the target without a handle.
  EXPECT_EQ(target.GetHandle(), INVALID_SOCKET);
}
