#include "keelson/runtime/async/socket_event_worker.h"

#include <gtest/gtest.h>

#include <functional>
#include <poll.h>
#include <sys/socket.h>
#include <thread>

#include "keelson/runtime/async/delay_free.h"
#include "keelson/runtime/tests/framework_test_support.h"

using namespace framework_test;

__attribute__((noinline, no_sanitize("undefined"))) static int DisconnectFault(volatile int* p) { return *p; }

namespace {

bool Listed(CSocketEventRequestRecord* rec, bool* released = nullptr);

// The worker releases a registration just after it has lowered the count: wait for it.
bool BecomesReleased(CSocketEventRequestRecord* rec) {
  for (int i = 0; i < 2000; ++i) {
    bool released = false;
    if (Listed(rec, &released) && released) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool Listed(CSocketEventRequestRecord* rec, bool* released) {
  for (const auto& e : CDelayFree::GetSingleton()->Snapshot())
    if (e.registration == rec) {
      if (released) *released = e.released;
      return true;
    }
  return false;
}

// A test service whose socket is connected to a blocking peer through the listener.
struct Connected {
  TestService* service;
  CBlockingSocket peer;
  explicit Connected(Journal& j) {
    CSocketAddress addr;
    CBlockingSocket listener;
    listener.Create();
    CSocketAddress lo(0x7F000001u, 0);
    listener.Bind(lo);
    listener.Listen(4);
    socklen_t len = sizeof(sockaddr_in);
    getsockname(listener.GetHandle(), addr, &len);
    service = new TestService(j);
    service->Socket().Create();
    service->Socket().StartConnect(addr);  // non-blocking: completes once accepted
    CSocketAddress from;
    EXPECT_TRUE(listener.Accept(peer, from));
    pollfd p{service->Socket().GetHandle(), POLLOUT, 0};
    EXPECT_EQ(poll(&p, 1, 10000), 1);
  }
};

}  // namespace

class SocketEvents : public FrameworkTest {
 protected:
  int SocketEventCount(CWaitableBase* s) { return Counts(s).socketEvents; }
  bool CountFalls(CWaitableBase* s) {
    for (int i = 0; i < 2000; ++i) {
      if (SocketEventCount(s) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
};

TEST_F(SocketEvents, ConnectWaitSignalsOnSuccessAndOnRefusal) {
  CSocketAddress listening;
  TestService* listener = MakeListener(m_journal, listening);
  CSocketAddress refused;
  {
    CBlockingSocket gone;
    gone.Create();
    CSocketAddress lo(0x7F000001u, 0);
    gone.Bind(lo);
    socklen_t len = sizeof(sockaddr_in);
    getsockname(gone.GetHandle(), refused, &len);
  }
  for (const CSocketAddress& to : {listening, refused}) {
    Journal j;
    auto* client = new TestService(j);
    client->Socket().Create();
    client->HookConnectEvent(to, 5);
    ASSERT_TRUE(j.WaitLine("connect"));
    EXPECT_TRUE(CountFalls(client));
    EXPECT_EQ(client->m_pConnectRequest.load(), nullptr);
    EXPECT_EQ(j.Count("connect"), 1);
    EndService(client);
    ASSERT_TRUE(j.WaitLine("cleanup"));
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 1; }));
  }
  EndService(listener);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 1; }));
}

TEST_F(SocketEvents, CloseWaitFiresOnPeerCloseAndOnReset) {
  for (bool reset : {false, true}) {
    Journal j;
    Connected c(j);
    c.service->HookCloseEvent();
    CSocketEventRequestRecord* rec = c.service->m_pCloseRequest;
    ASSERT_NE(rec, nullptr);
    if (reset) {
      linger l{1, 0};
      setsockopt(c.peer.GetHandle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    c.peer.Close();
    ASSERT_TRUE(j.WaitLine("disconnect")) << reset;
    EXPECT_TRUE(CountFalls(c.service));
    EXPECT_TRUE(BecomesReleased(rec));  // deleted by the deferred-free registry later
    EndService(c.service);
    ASSERT_TRUE(j.WaitLine("cleanup"));
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 1; }));
  }
}

TEST_F(SocketEvents, UnhookedOrOrphanedRegistrationsAreNeverDelivered) {
  struct Case {
    const char* name;
    bool deactivateFirst;  // else unhook before the event
  } cases[] = {{"unhooked", false}, {"owner deactivated", true}};
  for (const Case& k : cases) {
    Journal j;
    Connected c(j);
    c.service->HookCloseEvent();
    CSocketEventRequestRecord* rec = c.service->m_pCloseRequest;
    if (k.deactivateFirst) CServiceManager::GetSingleton()->DeactivateService(c.service);
    else c.service->UnhookSocketEvent(rec);
    c.peer.Close();
    EXPECT_TRUE(CountFalls(c.service)) << k.name;
    EXPECT_TRUE(BecomesReleased(rec)) << k.name;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(j.Count("disconnect"), 0) << k.name;
    // Unhooking a finished registration changes nothing.
    c.service->UnhookSocketEvent(rec);
    EXPECT_EQ(SocketEventCount(c.service), 0) << k.name;
    if (!k.deactivateFirst) CServiceManager::GetSingleton()->DeactivateService(c.service);
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 1; })) << k.name;
  }
}

// Whatever the close handler throws, the registration is finished (count lowered, record
// released) and the service can be collected; only a fault deactivates it.
TEST_F(SocketEvents, ThrowingDisconnectHandlerStillFinishesTheRegistration) {
  struct Case {
    const char* name;
    std::function<void()> handler;
    const wchar_t* line;
    bool deactivated;
  } cases[] = {
      {"fault", [] { DisconnectFault(nullptr); }, L" Function(CSocketEventWorker::Execute:7547688B-32DE) - ", true},
      {"socket exception", [] { throw CBlockingSocketException(L"WSASend Failed", 10054, true); },
       L" Function(CSocketEventWorker::Execute:0AF89859) - ", false},
  };
  for (const Case& k : cases) {
    m_journal.deleted = 0;
    Connected c(m_journal);
    c.service->onDisconnect = k.handler;
    c.service->HookCloseEvent();
    CSocketEventRequestRecord* rec = c.service->m_pCloseRequest;
    c.peer.Close();
    ASSERT_TRUE(m_journal.WaitLine("disconnect")) << k.name;
    EXPECT_TRUE(CountFalls(c.service)) << k.name;
    EXPECT_TRUE(BecomesReleased(rec)) << k.name;
    EXPECT_EQ(CServiceManager::GetSingleton()->IsServiceActive(c.service) == nullptr, k.deactivated) << k.name;
    EXPECT_NE(runtime_test::ServerLogText().find(k.line), std::wstring::npos) << k.name;
    if (!k.deactivated) EndService(c.service);
    ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 1; })) << k.name;
    m_journal.lines.clear();
  }
}

namespace {
// A service that gives up its socket for a new one while its registrations are open.
struct ReplacingService : TestService {
  using TestService::TestService;
  void ReplaceSocket() {
    delete m_pSocket;
    m_pSocket = new COverlappedSocket;
  }
};
}  // namespace

// A registration owns its wait, whatever happens to the socket it was made on: it can be unhooked
// after the service replaced that socket, and a connect wait on a socket without descriptor (or
// whose socket went away) still ends at its time-out, so that the service can be collected.
TEST_F(SocketEvents, RegistrationsOutliveTheSocketTheyWatch) {
  {
    Journal j;
    Connected c(j);
    c.service->HookCloseEvent();
    CSocketEventRequestRecord* rec = c.service->m_pCloseRequest;
    auto* replacing = new ReplacingService(j);
    replacing->Socket().Create();
    replacing->HookCloseEvent();
    CSocketEventRequestRecord* replaced = replacing->m_pCloseRequest;
    replacing->ReplaceSocket();
    replacing->UnhookSocketEvent(replaced);
    EXPECT_EQ(SocketEventCount(replacing), 0);
    EXPECT_TRUE(BecomesReleased(replaced));
    EndService(replacing);
    c.service->UnhookSocketEvent(rec);
    EndService(c.service);
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 2; }));
    EXPECT_EQ(j.Count("disconnect"), 0);
  }
  for (bool replace : {false, true}) {
    Journal j;
    auto* client = new ReplacingService(j);  // no descriptor: the connect cannot even start
    client->HookConnectEvent(CSocketAddress(0x7F000001u, 9), 1);
    if (replace) client->ReplaceSocket();
    ASSERT_TRUE(j.WaitLine("connect timed out")) << replace;
    EXPECT_TRUE(CountFalls(client)) << replace;
    EXPECT_EQ(client->m_pConnectRequest.load(), nullptr) << replace;
    EndService(client);
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 1; })) << replace;
  }
}
