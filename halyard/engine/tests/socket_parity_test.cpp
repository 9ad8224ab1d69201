// The twin socket classes behave alike: every case here runs against Keelson's CBlockingSocket
// and COverlappedSocket and against the service program's CBlockingSocketEngine and
// COverlappedSocketEngine, each throwing its own exception class.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "halyard/engine/blocking_socket_engine.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "keelson/runtime/net/blocking_socket.h"
#include "keelson/runtime/net/overlapped_socket.h"
#include "platform/net/winsock_error.h"

namespace net = platform::net;
using namespace std::chrono_literals;

namespace {

// True once thread `tid` of this process is inside a poll system call: an accept waits there, so
// a close from another thread now interrupts the wait rather than coming before it.
bool InPoll(pid_t tid) {
  // The kernel's syscall file begins with the call number while the thread is blocked in one. If
  // the file can't be opened, the read fails as well and the answer is false, so the caller just
  // asks again.
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  if (!(f >> number)) return false;  // "running": not in a system call
#ifdef SYS_poll
  // Some architectures have no plain poll call and their C library uses ppoll instead, hence the
  // guard here and the second number below.
  if (number == SYS_poll) return true;
#endif
  return number == SYS_ppoll;
}

// A typed test takes one type parameter, so the three classes of a twin travel as one bundle.
template <class B, class O, class E>
struct Twin {
  using Blocking = B;
  using Overlapped = O;
  using Exception = E;
};

using KeelsonTwin = Twin<CBlockingSocket, COverlappedSocket, CBlockingSocketException>;
using HalyardTwin =
    Twin<halyard::CBlockingSocketEngine, halyard::COverlappedSocketEngine, halyard::CBlockingSocketEngineException>;

template <class T>
class SocketParity : public ::testing::Test {
 protected:
  using Blocking = typename T::Blocking;
  using Overlapped = typename T::Overlapped;
  using Exception = typename T::Exception;

  // A listener of the twin on a loopback port chosen by the system.
  template <class S>
  static CSocketAddress Listen(S& s) {
    s.Create();
    CSocketAddress loopback(0x7F000001u, 0);
    s.Bind(loopback, 0);  // length 0 binds with 16
    s.Listen(16);
    // The bind asked for port 0, so `loopback` still says 0. Only the handle knows the port the
    // system gave, and the returned address must carry that one to be connectable.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(s.GetHandle(), reinterpret_cast<sockaddr*>(&a), &len);
    return CSocketAddress(a);
  }

  // A loopback address where nobody listens.
  static CSocketAddress RefusedAddress() {
    // This listener exists only to obtain a port number. It goes out of scope on return, and the
    // refused cases need the port to have no listener by then.
    Blocking gone;
    return Listen(gone);
  }

  // Runs `op`, which must throw, within `limit`; answers the text and code of what it threw.
  template <class F>
  static std::pair<std::wstring, int> ThrownWithin(F op, std::chrono::milliseconds limit = 5000ms) {
    // The thread is detached and can outlast this call when the limit passes, so it shares
    // ownership of the promise. `op` is copied too, but not what it captures by reference: an
    // operation that may hang must own its sockets.
    auto result = std::make_shared<std::promise<std::pair<std::wstring, int>>>();
    auto future = result->get_future();
    std::thread([result, op]() mutable {
      try {
        op();
        // A normal return yields a marker text that no case expects, so a missing exception shows
        // up as a text mismatch. Only the twin's own exception class is caught; another type would
        // leave the thread function and terminate the process.
        result->set_value({L"<nothing thrown>", 0});
      } catch (Exception& e) {
        result->set_value({e.GetText(), e.GetErrorCode()});
      }
    }).detach();
    if (future.wait_for(limit) != std::future_status::ready) return {L"<still waiting>", 0};
    return future.get();
  }
};

using Twins = ::testing::Types<KeelsonTwin, HalyardTwin>;
// Puts a readable name into the test names in place of the type's index.
struct TwinNames {
  template <class T>
  static std::string GetName(int) {
    return std::is_same_v<T, KeelsonTwin> ? "Keelson" : "Halyard";
  }
};
TYPED_TEST_SUITE(SocketParity, Twins, TwinNames);

TYPED_TEST(SocketParity, ExceptionTextsOfEachKind) {
  using E = typename TestFixture::Exception;
  // An exception built from the operation alone takes its code from the last error, so that is set
  // just before each construction: 10061 for the first, 0 for the second.
  net::SetLastWsaError(10061);
  E connect(L"Connect");
  net::SetLastWsaError(0);
  E closeOp(L"Close");
  // `first` and `second` are the results of two successive GetErrorString calls on the same
  // object, since the call can change what the next one returns.
  struct Case {
    const char* name;
    E e;
    const wchar_t* message;
    const wchar_t* first;
    const wchar_t* second;
  } cases[] = {
      {"operation with refused", connect, L"The attempt to connect was rejected",
       L"No connection could be made because the target machine actively refused it.",
       L"No connection could be made because the target machine actively refused it."},
      {"operation without error", closeOp, L"Close error", L"The operation completed successfully.",
       L"The operation completed successfully."},
      {"explicit without system text", E(L"WSAConnect [INVALID_SOCKET]", 0, false),
       L"WSAConnect [INVALID_SOCKET] error", L"WSAConnect [INVALID_SOCKET] ErrorCode[0]",
       L"WSAConnect [INVALID_SOCKET] ErrorCode[0] ErrorCode[0]"},
      {"explicit with system text", E(L"WSASend Failed", 10054, true),
       L"A existing connection was forcibly closed by the remote host",
       L"An existing connection was forcibly closed by the remote host.",
       L"An existing connection was forcibly closed by the remote host."},
      {"code without any text", E(L"X", 4242, true), L"", L"", L""},
  };
  for (Case& c : cases) {
    wchar_t buf[1024];
    // A code without any text still answers true. The buffer starts uninitialised, so the empty
    // string expected there must have been written by the call.
    EXPECT_TRUE(c.e.GetErrorMessage(buf, 1024));
    EXPECT_STREQ(buf, c.message) << c.name;
    EXPECT_EQ(c.e.GetErrorString(), c.first) << c.name;
    // Without system text each call appends the code once more: one "ErrorCode[0]" after the first
    // call, two after the second. The other cases repeat the same text.
    EXPECT_EQ(c.e.GetErrorString(), c.second) << c.name;
  }
}

TYPED_TEST(SocketParity, ConnectSendReceiveAndThePeersClose) {
  typename TestFixture::Blocking listener, client, server;
  CSocketAddress at = TestFixture::Listen(listener);
  client.Create();
  client.Connect(at);
  CSocketAddress peer;
  ASSERT_TRUE(listener.Accept(server, peer));
  EXPECT_EQ(peer.IPAddr(), 0x7F000001u);
  char buf[8];
  // Nothing has been sent yet, so a receive with time-out 0 has to throw. This must stay ahead of
  // the send below, or the data would be returned instead.
  auto [text, code] = TestFixture::ThrownWithin([&] { server.Receive(buf, sizeof buf, 0); });
  EXPECT_EQ(text, L"Receive timeout");
  EXPECT_EQ(client.Send("ab", 2, 5), 2);
  EXPECT_EQ(server.Receive(buf, sizeof buf, 5), 2);
  EXPECT_EQ(client.ShutDown(), 0);
  EXPECT_EQ(client.Close(), 0);
  EXPECT_EQ(client.GetHandle(), INVALID_SOCKET);
  // After the peer's orderly close a receive answers 0 and does not throw, unlike the time-out
  // above.
  EXPECT_EQ(server.Receive(buf, sizeof buf, 5), 0);
}

TYPED_TEST(SocketParity, FailuresNameTheOperationAndCode) {
  using Blocking = typename TestFixture::Blocking;
  // Stays open for the whole test, which keeps its port occupied for the "address in use" case.
  Blocking listener;
  const CSocketAddress inUse = TestFixture::Listen(listener);
  // Obtained while `listener` holds its port, so the system can't hand out the same one for both
  // addresses.
  const CSocketAddress refused = TestFixture::RefusedAddress();
  struct Case {
    const char* name;
    std::function<void()> op;
    const wchar_t* text;
    int code;
  } cases[] = {
      {"refused connect",
       [&] {
         Blocking s;
         s.Create();
         s.Connect(refused);
       },
       L"Connect", net::kWsaEconnrefused},
      {"address in use",
       [&] {
         Blocking s;
         s.Create();
         s.Bind(inUse);
       },
       L"Bind", net::kWsaEaddrinuse},
      {"second close",
       [&] {
         Blocking s;
         s.Create();
         s.Close();
         // The first close succeeds and leaves the socket without a handle; this one throws. The
         // text is plain "Close", whereas the overlapped class reports "Close [INVALID_SOCKET]".
         s.Close();
       },
       L"Close", net::kWsaEnotsock},
      {"start connect without handle",
       [&] {
         Blocking s;
         s.StartConnect(inUse);
       },
       L"WSAConnect [INVALID_SOCKET]", 0},
  };
  for (const Case& c : cases) {
    auto [text, code] = TestFixture::ThrownWithin(c.op);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
}

TYPED_TEST(SocketParity, CloseFromAnotherThreadInterruptsAccept) {
  typename TestFixture::Blocking listener, target;
  TestFixture::Listen(listener);
  // Taken here because this thread does the accept; inside the lambda it would name the closing
  // thread.
  const pid_t acceptor = gettid();
  std::thread closer([&] {
    // Gives up after 20000 sleeps of at least 1 ms, some 20 seconds, and closes anyway, so the
    // wait for the accept to reach poll is bounded.
    for (int i = 0; i < 20000 && !InPoll(acceptor); ++i) std::this_thread::sleep_for(1ms);
    listener.Close();
  });
  CSocketAddress peer;
  EXPECT_FALSE(listener.Accept(target, peer));  // interrupted, nothing thrown
  // The checks above are non-fatal so that this line is always reached: destroying a thread that
  // is still joinable terminates the process.
  closer.join();
  EXPECT_EQ(target.GetHandle(), INVALID_SOCKET);
}

// Without a handle, or on a socket that does not listen, the operations fail at once with the
// code of the bad socket instead of waiting for their time-out (or for ever).
TYPED_TEST(SocketParity, OperationsOnABadSocketFailAtOnce) {
  using Blocking = typename TestFixture::Blocking;
  // Owned by the operation: a probe that never returns must not outlive its sockets.
  auto none = std::make_shared<Blocking>();
  auto target = std::make_shared<Blocking>();
  auto unlistened = std::make_shared<Blocking>();
  // Has a handle but never listens, which separates the invalid-argument code from the
  // not-a-socket code of `none`.
  unlistened->Create();
  auto to = std::make_shared<CSocketAddress>(TestFixture::RefusedAddress());
  // The lambdas capture this array by value, so each probe uses its own copy, and those that pass
  // it on as a writable buffer have to be mutable.
  char buf[4] = {};
  struct Case {
    const char* name;
    std::function<void()> op;
    const wchar_t* text;
    int code;
  } cases[] = {
      {"accept without handle", [=] { none->Accept(*target, nullptr); }, L"Accept", net::kWsaEnotsock},
      {"accept on a socket that does not listen", [=] { unlistened->Accept(*target, nullptr); }, L"Accept",
       net::kWsaEinval},
      {"send without handle", [=]() mutable { none->Send(buf, 1, 60); }, L"Send", net::kWsaEnotsock},
      {"receive without handle", [=]() mutable { none->Receive(buf, 1, 60); }, L"Receive timeout", net::kWsaEnotsock},
      {"datagram send without handle", [=]() mutable { none->SendDatagram(buf, 1, *to, 60); }, L"SendDatagram",
       net::kWsaEnotsock},
      {"datagram receive without handle", [=]() mutable { none->ReceiveDatagram(buf, 1, nullptr, 60); },
       L"ReceiveDatagram", net::kWsaEnotsock},
  };
  for (const Case& c : cases) {
    // An operation that waits beyond 2 seconds comes back as "<still waiting>" and fails on the
    // text. The code matters as well: a receive without handle carries the same "Receive timeout"
    // text as a real time-out.
    auto [text, code] = TestFixture::ThrownWithin(c.op, 2000ms);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(code, c.code) << c.name;
  }
  // The failed accepts must not have given the target a handle.
  EXPECT_EQ(target->GetHandle(), INVALID_SOCKET);
}

// The overlapped twins' descriptor is non-blocking for the reactor; their inherited blocking
// connect still waits for the outcome instead of failing with 10035.
TYPED_TEST(SocketParity, OverlappedConnectWaitsForItsOutcome) {
  typename TestFixture::Blocking listener, server;
  const CSocketAddress at = TestFixture::Listen(listener);
  typename TestFixture::Overlapped client;
  client.Create();
  // Connect reports success just by returning, so a marker exception is thrown after it.
  // "connected" means it returned normally; a failure would bring the text "Connect" instead.
  auto [text, code] = TestFixture::ThrownWithin([&] {
    client.Connect(at);
    throw typename TestFixture::Exception(L"connected", 0, false);
  });
  EXPECT_EQ(text, L"connected");
  // The accept can come after the connect because the listen backlog completes the connection by
  // itself.
  ASSERT_TRUE(listener.Accept(server, nullptr));
  EXPECT_EQ(server.Send("x", 1, 5), 1);
  char b = 0;
  // One byte from the accepted side shows that the connection is usable, not merely reported as
  // made.
  EXPECT_EQ(client.Receive(&b, 1, 5), 1);
  EXPECT_EQ(b, 'x');

  typename TestFixture::Overlapped refused;
  refused.Create();
  const CSocketAddress nobody = TestFixture::RefusedAddress();
  auto [refusedText, refusedCode] = TestFixture::ThrownWithin([&] { refused.Connect(nobody); });
  EXPECT_EQ(refusedText, L"Connect");
  // The refusal itself must arrive, not the would-block code of a connect still in progress.
  EXPECT_EQ(refusedCode, net::kWsaEconnrefused);
}

TYPED_TEST(SocketParity, OverlappedCloseWithoutHandleThrows) {
  // Never created, so there is no handle to close; only the text is checked.
  typename TestFixture::Overlapped s;
  auto [text, code] = TestFixture::ThrownWithin([&] { s.Close(); });
  EXPECT_EQ(text, L"Close [INVALID_SOCKET]");
}

}  // namespace
