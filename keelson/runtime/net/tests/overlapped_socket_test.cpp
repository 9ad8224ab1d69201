#include "keelson/runtime/net/overlapped_socket.h"

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

#include "keelson/runtime/tests/framework_test_support.h"
#include "platform/net/winsock_error.h"

using namespace framework_test;

__attribute__((noinline, no_sanitize("undefined"))) static int ReadHandlerFault(volatile int* p) { return *p; }

namespace {

// An accepted session (a test service) and the blocking client connected to it.
struct Session {
  TestService* listener = nullptr;
  TestService* session = nullptr;
  CBlockingSocket client;
  CSocketAddress listenAddr;

  explicit Session(Journal& j) {
    listener = MakeListener(j, listenAddr);
    session = new TestService(j);
    session->Socket().Create();
    const SOCKET preCreated = session->Socket().GetHandle();
    session->onAccept = [this](uint32_t status) {
      if (status) return;
      session->Socket().BindIoCompletion();
      COverlappedSocket::GetAcceptExSockaddrs(session->GetAcceptAddressBuffer(), session->Local(), session->Remote());
    };
    EXPECT_EQ(listener->Socket().AcceptAsync(&session->Socket(), session, 0, session->GetAcceptAddressBuffer()), 1);
    client.Create();
    client.Connect(listenAddr);
    EXPECT_TRUE(j.WaitLine("accept 0 0"));
    EXPECT_EQ(session->Socket().GetHandle(), preCreated);
    // The accept's pending I/O is given back just after its handler.
    _tagServiceInfo info;
    for (int i = 0; i < 2000 && CServiceManager::GetSingleton()->GetCounts(session, info) && info.pendingIO != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

std::string ReadExactly(CBlockingSocket& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    int r = s.Receive(buf, sizeof buf, 10);
    if (r <= 0) break;
    out.append(buf, r);
  }
  return out;
}

}  // namespace

class OverlappedSocket : public FrameworkTest {
 protected:
  bool PendingFallsToZero(CWaitableBase* s) {
    for (int i = 0; i < 2000; ++i) {
      if (Counts(s).pendingIO == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(OverlappedSocket, EchoCarriesReceiveAndSendSequenceNumbers) {
  Session s(m_journal);
  EXPECT_EQ(s.session->Local().Port(), s.listenAddr.Port());
  EXPECT_EQ(s.session->Remote().IPAddr(), 0x7F000001u);
  s.session->onRead = [&](char* buf, uint32_t bytes, uint32_t status) {
    if (status || bytes == 0) return;
    s.session->PostSend(std::string(buf, bytes));  // the next receive follows the echo
    s.session->PostReceive();
  };
  // Two receives posted one after the other carry 1 and 2; the send between them carries 1.
  s.session->PostReceive();
  s.client.Send("one", 3, 5);
  ASSERT_TRUE(m_journal.WaitLine("read 1 3 0"));
  ASSERT_EQ(ReadExactly(s.client, 3), "one");
  ASSERT_TRUE(m_journal.WaitLine("write 1 3 0"));
  s.client.Send("second", 6, 5);
  ASSERT_TRUE(m_journal.WaitLine("read 2 6 0"));
  EXPECT_EQ(ReadExactly(s.client, 6), "second");
  ASSERT_TRUE(m_journal.WaitLine("write 2 6 0"));
  // A graceful close of the peer completes the pending receive with 0 bytes and status 0.
  s.client.Close();
  ASSERT_TRUE(m_journal.WaitLine("read 3 0 0"));
  EXPECT_TRUE(PendingFallsToZero(s.session));

  EndService(s.session);
  EndService(s.listener);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 2; }));
}

TEST_F(OverlappedSocket, CloseCompletesAPendingReceiveWithAborted) {
  Session s(m_journal);
  s.session->PostReceive();
  EXPECT_EQ(Counts(s.session).pendingIO, 1);
  s.session->Socket().Close();
  ASSERT_TRUE(m_journal.WaitLine("read 1 0 995"));
  EXPECT_TRUE(PendingFallsToZero(s.session));
  EXPECT_EQ(s.session->Socket().ContextCount(), 0u);
  // A receive on a socket without handle throws and counts nothing.
  try {
    s.session->PostReceive();
    FAIL();
  } catch (CBlockingSocketException& e) {
    EXPECT_EQ(e.GetErrorString(), L"WSAReceive [INVALID_SOCKET] ErrorCode[0]");
  }
  EXPECT_EQ(Counts(s.session).pendingIO, 0);
  EndService(s.session);
  EndService(s.listener);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 2; }));
}

TEST_F(OverlappedSocket, CompletionForAnInactiveOwnerCallsNothing) {
  Session s(m_journal);
  s.session->PostReceive();
  CServiceManager::GetSingleton()->DeactivateService(s.session);
  s.client.Send("x", 1, 5);
  // The completion is delivered to nobody, but its pending I/O is given back.
  EXPECT_TRUE(PendingFallsToZero(s.session));
  EXPECT_EQ(m_journal.Count("read 1 1 0"), 0);
  EXPECT_EQ(s.session->Socket().ContextCount(), 1u);  // left to the socket's destructor
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 1; }));
  EndService(s.listener);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 2; }));
}

// A read handler whose next post throws: the routine's catch line, and the completion still gives
// its pending I/O back and frees its context; the owner stays active.
TEST_F(OverlappedSocket, SocketExceptionInReadHandlerStillFinishesTheCompletion) {
  Session s(m_journal);
  s.session->onRead = [](char*, uint32_t, uint32_t) {
    throw CBlockingSocketException(L"WSAReceive Failed", 10054, true);
  };
  s.session->PostReceive();
  s.client.Send("x", 1, 5);
  ASSERT_TRUE(m_journal.WaitLine("read 1 1 0"));
  EXPECT_TRUE(PendingFallsToZero(s.session));
  EXPECT_EQ(s.session->Socket().ContextCount(), 0u);
  EXPECT_NE(CServiceManager::GetSingleton()->IsServiceActive(s.session), nullptr);
  EXPECT_NE(runtime_test::ServerLogText().find(L" Function(COverlappedSocket::SocketIOCompletionRoutine:A54E3093) - "),
            std::wstring::npos);
  EndService(s.session);
  EndService(s.listener);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 2; }));
}

TEST_F(OverlappedSocket, FaultInReadHandlerIsReportedAndDeactivatesTheOwner) {
  Session s(m_journal);
  s.session->onRead = [](char*, uint32_t, uint32_t) { ReadHandlerFault(nullptr); };
  s.session->PostReceive();
  s.client.Send("x", 1, 5);
  ASSERT_TRUE(m_journal.WaitLine("read 1 1 0"));
  for (int i = 0; i < 400 && CServiceManager::GetSingleton()->IsServiceActive(s.session); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(CServiceManager::GetSingleton()->IsServiceActive(s.session), nullptr);
  const std::wstring log = runtime_test::ServerLogText();
  EXPECT_NE(
      log.find(L" Function(COverlappedSocket::SocketIOCompletionRoutine:65F5C811-91DD) - Exception ACCESS_VIOLATION"),
      std::wstring::npos);
  const std::string events = runtime_test::ReadAll(m_home->Events());
  EXPECT_NE(events.find("123"), std::string::npos);
  EXPECT_NE(events.find("65F5C811-91DD"), std::string::npos);
  // Nothing more reaches it, and it can be collected.
  s.session->PostReceive();
  s.client.Send("y", 1, 5);
  EXPECT_TRUE(PendingFallsToZero(s.session));
  EXPECT_EQ(m_journal.Count("read 2 1 0"), 0);
  EndService(s.listener);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 2; }));
}
