// The socket engines on loopback: accept, read, write and close through COverlappedSocketEngine,
// the one-shot socket waits of CServiceBase and their hand-off with the socket-event worker.
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <gtest/gtest.h>
#include <mutex>
#include <stdexcept>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include "halyard/engine/tests/engine_environment.h"
#include "halyard/engine/tests/eventually.h"
#include "halyard/engine/overlapped_socket_engine.h"
#include "halyard/engine/service_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "halyard/engine/timed_destruction.h"
#include "platform/net/winsock_error.h"

using namespace halyard;
using namespace std::chrono_literals;

namespace {

using halyard::test_support::Eventually;

// A deliberate fault, exempt from the undefined-behaviour checks.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  volatile int* volatile p = nullptr;
  *p = 1;
}

struct Seen {
  std::mutex m;
  std::string received;
  std::vector<int32_t> readSequences, writeSequences;
  std::atomic<int> accepts{0}, disconnects{0}, listens{0}, connects{0}, cleanups{0};
  std::atomic<bool> timedOut{false}, destroyed{false}, faultInRead{false}, throwInHandlers{false};
  std::atomic<uint32_t> acceptStatus{0};
  CSocketAddress remote;
};

// A session that echoes what it reads, on a connection its listener accepted for it.
class CEchoSession : public CServiceBase {
 public:
  explicit CEchoSession(Seen& s) : s_(s) {
    m_pSocketEngine = new COverlappedSocketEngine();
    m_pSocketEngine->Create();
    CServiceBaseManager::GetSingleton()->RegisterObject(this, L"CEchoSession::0001");
  }
  ~CEchoSession() override {
    delete m_pSocketEngine;
    s_.destroyed = true;
  }
  unsigned char* AcceptBuffer() { return m_pAcceptBuffer.get(); }
  void Destroy() override { delete this; }
  void AbortPendingOperations() override { m_pSocketEngine->Cleanup(); }
  void CleanUp() override {
    ++s_.cleanups;
    UnregisterSocketEvent(m_pCloseWait);
    m_pCloseWait = nullptr;
    m_pSocketEngine->Cleanup();
    CServiceBaseManager::GetSingleton()->UnregisterObject(this);
  }
  void OnAcceptComplete(uint32_t, uint32_t status) override {
    s_.acceptStatus = status;
    ++s_.accepts;
    if (status != 0) return;
    COverlappedSocketEngine::GetAcceptExSockaddrs(m_pAcceptBuffer.get(), m_LocalAddress, m_RemoteAddress);
    s_.remote = m_RemoteAddress;
    m_pSocketEngine->BindToCompletionPort();
    RegisterDisconnectEvent();
    Receive();
  }
  void OnReadComplete(char* buffer, int32_t seq, uint32_t bytes, uint32_t status) override {
    if (s_.faultInRead) WriteThroughNull();
    {
      std::lock_guard lk(s_.m);
      s_.readSequences.push_back(seq);
      s_.received.append(buffer, bytes);
    }
    if (s_.throwInHandlers) throw CBlockingSocketEngineException(L"WSASend Failed", 10054, true);
    if (status != 0 || bytes == 0) return;
    char* echo = static_cast<char*>(std::malloc(bytes));
    std::memcpy(echo, buffer, bytes);
    m_pSocketEngine->PostSend(echo, bytes, 0, this);
    Receive();
  }
  void OnWriteComplete(char*, int32_t seq, uint32_t, uint32_t) override {
    std::lock_guard lk(s_.m);
    s_.writeSequences.push_back(seq);
  }
  void OnDisconnect(bool timedOut) override {
    s_.timedOut = timedOut;
    ++s_.disconnects;
    QueueForCleanup();
    if (s_.throwInHandlers) throw std::runtime_error("close handler failed");
  }

 private:
  void Receive() { m_pSocketEngine->PostReceive(static_cast<char*>(std::malloc(256)), 256, 0, this); }
  Seen& s_;
};

// An engine that only waits: for accepts on its listening socket, or for a connect.
class CWaiter : public CServiceBase {
 public:
  explicit CWaiter(Seen& s) : s_(s) {
    m_pSocketEngine = new COverlappedSocketEngine();
    m_pSocketEngine->Create();
    CServiceBaseManager::GetSingleton()->RegisterObject(this, L"CWaiter::0002");
  }
  ~CWaiter() override {
    delete m_pSocketEngine;
    s_.destroyed = true;
  }
  void Destroy() override { delete this; }
  void AbortPendingOperations() override {}
  void CleanUp() override {
    UnregisterSocketEvent(m_pAcceptWait);
    UnregisterSocketEvent(m_pConnectWait);
    m_pAcceptWait = m_pConnectWait = nullptr;
    m_pSocketEngine->Cleanup();
    CServiceBaseManager::GetSingleton()->UnregisterObject(this);
  }
  void OnListenComplete(bool timedOut) override {
    s_.timedOut = timedOut;
    ++s_.listens;
  }
  void OnConnectComplete(bool timedOut) override {
    s_.timedOut = timedOut;
    ++s_.connects;
  }
  uint16_t Listen() {
    CSocketAddress any(0x7F000001u, 0);
    m_pSocketEngine->Bind(any);
    m_pSocketEngine->Listen(512);
    sockaddr_in a{};
    m_pSocketEngine->GetSockName(reinterpret_cast<sockaddr*>(&a));
    return ntohs(a.sin_port);
  }
  CSocketEventWait* AcceptWait() const { return m_pAcceptWait; }
  CSocketEventWait* ConnectWait() const { return m_pConnectWait; }

 private:
  Seen& s_;
};

class SocketEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { test_support::StartTestEngines("orvik-sock", dir_, registry_); }
  void TearDown() override {
    // Every object a test made is cleaned up and deleted before the test's records go.
    for (auto& [object, seen] : made_)
      if (!seen->destroyed) object->QueueForCleanup();
    Eventually([&] {
      registry_->OnGarbageCollection();
      for (auto& [object, seen] : made_)
        if (!seen->destroyed) return false;
      return true;
    });
    for (auto& [object, seen] : made_) EXPECT_TRUE(seen->destroyed.load());
    test_support::StopTestEngines(dir_);
  }
  CServiceBaseEntry Counts(CEngineBase* e) {
    CServiceBaseEntry c;
    registry_->GetCounts(e, c);
    return c;
  }
  static int Connect(uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // Records live in the fixture: objects of a test may still report after its body ended.
  Seen& NewSeen() { return seen_.emplace_back(); }
  template <class T>
  T* Make(Seen& seen) {
    T* t = new T(seen);
    made_.emplace_back(t, &seen);
    return t;
  }
  std::string dir_;
  CServiceBaseManager* registry_ = nullptr;
  std::vector<std::pair<CServiceBase*, Seen*>> made_;
  std::deque<Seen> seen_;
};

TEST_F(SocketEngineTest, EchoSessionAcceptsReadsWritesAndCloses) {
  Seen &listenerSeen = NewSeen(), &s = NewSeen();
  auto* listener = Make<CWaiter>(listenerSeen);
  const uint16_t port = listener->Listen();
  listener->GetSocketEngine()->BindToCompletionPort();
  auto* session = Make<CEchoSession>(s);
  listener->GetSocketEngine()->PostAccept(session->GetSocketEngine(), session, 0, session->AcceptBuffer());
  EXPECT_EQ(Counts(session).pendingIO, 1);

  int fd = Connect(port);
  ASSERT_TRUE(Eventually([&] { return s.accepts.load() == 1; }));
  for (const char* chunk : {"hello ", "world"}) {
    ASSERT_EQ(send(fd, chunk, strlen(chunk), 0), static_cast<ssize_t>(strlen(chunk)));
    char buf[64];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), chunk);
  }
  EXPECT_EQ(s.remote.DottedDecimal(), L"127.0.0.1");
  // The peer can read an echo before its send's completion is delivered: close only once both
  // completions have arrived, or a released owner would no longer receive the second.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(s.m);
    return s.writeSequences.size() == 2;
  }));
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.disconnects.load() == 1 && s.cleanups.load() == 1; }));
  EXPECT_FALSE(s.timedOut.load());
  {
    std::lock_guard lk(s.m);
    EXPECT_EQ(s.received, "hello world");
    EXPECT_EQ(s.writeSequences, (std::vector<int32_t>{1, 2}));
    ASSERT_GE(s.readSequences.size(), 2u);
    EXPECT_EQ(s.readSequences[0], 1);
    EXPECT_EQ(s.readSequences[1], 2);
  }
  // Released; deleted once its last receive has completed and the counts are zero.
  ASSERT_TRUE(Eventually([&] {
    registry_->OnGarbageCollection();
    return s.destroyed.load();
  }));
}

// A few hundred connections at once: every one is accepted, echoes, closes and is deleted.
TEST_F(SocketEngineTest, HundredsOfSessionsComeAndGo) {
  constexpr int kSessions = 200, kClients = 8;
  Seen& ls = NewSeen();
  auto* listener = Make<CWaiter>(ls);
  const uint16_t port = listener->Listen();
  std::vector<Seen*> seen;
  for (int i = 0; i < kSessions; ++i) {
    Seen& s = NewSeen();
    seen.push_back(&s);
    auto* session = Make<CEchoSession>(s);
    listener->GetSocketEngine()->PostAccept(session->GetSocketEngine(), session, 0, session->AcceptBuffer());
  }
  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c)
    clients.emplace_back([&, c] {
      std::vector<int> fds;
      for (int i = 0; i < kSessions / kClients; ++i) fds.push_back(Connect(port));
      for (size_t i = 0; i < fds.size(); ++i) {
        std::string msg = "client " + std::to_string(c) + " line " + std::to_string(i);
        send(fds[i], msg.data(), msg.size(), 0);
        std::string got;
        char buf[128];
        while (got.size() < msg.size()) {
          ssize_t n = recv(fds[i], buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<size_t>(n));
        }
        if (got == msg) ++echoed;
      }
      for (int fd : fds) close(fd);
    });
  for (auto& t : clients) t.join();
  EXPECT_EQ(echoed.load(), kSessions);
  for (Seen* s : seen) EXPECT_EQ(s->acceptStatus.load(), 0u);
  ASSERT_TRUE(Eventually(
      [&] {
        for (Seen* s : seen)
          if (s->disconnects.load() != 1) return false;
        return true;
      },
      20000ms));
  ASSERT_TRUE(Eventually(
      [&] {
        registry_->OnGarbageCollection();
        for (Seen* s : seen)
          if (!s->destroyed.load()) return false;
        return true;
      },
      20000ms));
}

// A handler that throws a socket or library exception: the line is written, the owner keeps its
// registration, and the completion and the close wait still give their counts back.
TEST_F(SocketEngineTest, ThrowingHandlersGiveTheirCountsBack) {
  Seen &listenerSeen = NewSeen(), &s = NewSeen();
  auto* listener = Make<CWaiter>(listenerSeen);
  const uint16_t port = listener->Listen();
  auto* session = Make<CEchoSession>(s);
  s.throwInHandlers = true;
  listener->GetSocketEngine()->PostAccept(session->GetSocketEngine(), session, 0, session->AcceptBuffer());
  int fd = Connect(port);
  ASSERT_TRUE(Eventually([&] { return s.accepts.load() == 1; }));
  send(fd, "x", 1, 0);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(s.m);
    return s.readSequences.size() == 1;
  }));
  EXPECT_TRUE(Eventually([&] { return Counts(session).pendingIO == 0; }));
  EXPECT_EQ(session->GetSocketEngine()->ContextCount(), 0u);  // the context was freed
  EXPECT_NE(registry_->GetEventSource(session), nullptr);
  close(fd);
  ASSERT_TRUE(Eventually([&] { return s.disconnects.load() == 1; }));
  EXPECT_TRUE(Eventually([&] { return Counts(session).socketWaits == 0; }));
  ASSERT_TRUE(Eventually([&] {
    registry_->OnGarbageCollection();
    return s.destroyed.load();
  }));
}

TEST_F(SocketEngineTest, FaultInReadHandlerUnregistersTheOwner) {
  Seen &listenerSeen = NewSeen(), &s = NewSeen();
  auto* listener = Make<CWaiter>(listenerSeen);
  const uint16_t port = listener->Listen();
  auto* session = Make<CEchoSession>(s);
  s.faultInRead = true;
  listener->GetSocketEngine()->PostAccept(session->GetSocketEngine(), session, 0, session->AcceptBuffer());
  int fd = Connect(port);
  ASSERT_TRUE(Eventually([&] { return s.accepts.load() == 1; }));
  send(fd, "x", 1, 0);
  ASSERT_TRUE(Eventually([&] { return registry_->GetEventSource(session) == nullptr; }));
  // The completion gives its pending I/O back right after the faulting handler.
  EXPECT_TRUE(Eventually([&] { return Counts(session).pendingIO == 0; }));
  close(fd);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(s.disconnects.load(), 0);  // nothing more reaches it
  // Its close wait still fires and is finished without a handler call, so the object goes.
  ASSERT_TRUE(Eventually([&] { return Counts(session).socketWaits == 0; }));
  ASSERT_TRUE(Eventually([&] {
    registry_->OnGarbageCollection();
    return s.destroyed.load();
  }));
  FILE* f = fopen((dir_ + "/events.log").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char line[4096];
  bool found = false;
  while (fgets(line, sizeof line, f))
    found = found || strstr(line, "COverlappedSocketEngine::SocketIOCompletionRoutine:65F5C811-91DD") != nullptr;
  fclose(f);
  EXPECT_TRUE(found);
}

TEST_F(SocketEngineTest, WaitsTimeOutFireAndAreFinishedOnce) {
  Seen& s = NewSeen();
  auto* w = Make<CWaiter>(s);
  const uint16_t port = w->Listen();
  // An accept wait nobody connects to: delivered once, at its time-out.
  ASSERT_TRUE(w->RegisterAcceptEvent(w->GetSocketEngine(), 1));
  EXPECT_EQ(Counts(w).socketWaits, 1);
  ASSERT_TRUE(Eventually([&] { return s.listens.load() == 1; }, 4000ms));
  EXPECT_TRUE(s.timedOut.load());
  ASSERT_TRUE(Eventually([&] { return Counts(w).socketWaits == 0; }));
  EXPECT_EQ(w->AcceptWait(), nullptr);

  // An accept wait that a connection fires.
  ASSERT_TRUE(w->RegisterAcceptEvent(w->GetSocketEngine(), 10));
  int fd = Connect(port);
  ASSERT_TRUE(Eventually([&] { return s.listens.load() == 2; }));
  EXPECT_FALSE(s.timedOut.load());
  close(fd);

  // Cancelled before it fires (on a listener with no connection waiting): the count falls
  // once, the record stays listed for the delay.
  Seen& qs = NewSeen();
  auto* q = Make<CWaiter>(qs);
  q->Listen();
  ASSERT_TRUE(q->RegisterAcceptEvent(q->GetSocketEngine(), 30));
  CSocketEventWait* record = q->AcceptWait();
  q->UnregisterSocketEvent(record);
  q->UnregisterSocketEvent(record);  // a second time: nothing
  EXPECT_EQ(Counts(q).socketWaits, 0);
  EXPECT_TRUE(CTimedDestruction::GetSingleton()->Contains(record));
  EXPECT_EQ(qs.listens.load(), 0);

  // A connect to a port nobody listens on shows through the connect wait, not as an exception.
  Seen& cs = NewSeen();
  auto* c = Make<CWaiter>(cs);
  CSocketAddress closed(0x7F000001u, port);  // the listener goes away first
  w->GetSocketEngine()->Cleanup();
  c->BeginConnect(closed, 5);
  ASSERT_TRUE(Eventually([&] { return cs.connects.load() == 1; }));
  EXPECT_FALSE(cs.timedOut.load());
  ASSERT_TRUE(Eventually([&] { return Counts(c).socketWaits == 0; }));
}

// Deleting a listening engine with an accept pending closes it first: the accept completes with
// 995 to its owner, which gets its pending I/O back, and only then is the context freed.
TEST_F(SocketEngineTest, DeletedListenerCompletesItsPendingAcceptFirst) {
  Seen& s = NewSeen();
  auto* session = Make<CEchoSession>(s);
  auto* listener = new COverlappedSocketEngine();
  listener->Create();
  CSocketAddress loopback(0x7F000001u, 0);
  listener->Bind(loopback);
  listener->Listen(4);
  listener->PostAccept(session->GetSocketEngine(), session, 0, session->AcceptBuffer());
  EXPECT_EQ(Counts(session).pendingIO, 1);
  delete listener;
  ASSERT_TRUE(Eventually([&] { return s.accepts.load() == 1; }));
  EXPECT_EQ(s.acceptStatus.load(), 995u);
  ASSERT_TRUE(Eventually([&] { return Counts(session).pendingIO == 0; }));
}

// A wait belongs to its record, not to the engine it watches: a listening engine deleted while an
// accept wait is open leaves the wait to end at its time-out, or to be cancelled afterwards, and
// either way the owner's wait count returns.
TEST_F(SocketEngineTest, AcceptWaitOutlivesItsListeningEngine) {
  struct Case {
    const char* name;
    bool cancel;  // else it times out
  } cases[] = {{"times out", false}, {"cancelled", true}};
  for (const Case& k : cases) {
    Seen& s = NewSeen();
    auto* w = Make<CWaiter>(s);
    auto* listener = new COverlappedSocketEngine();
    listener->Create();
    CSocketAddress loopback(0x7F000001u, 0);
    listener->Bind(loopback);
    listener->Listen(4);
    ASSERT_TRUE(w->RegisterAcceptEvent(listener, 1)) << k.name;
    CSocketEventWait* record = w->AcceptWait();
    delete listener;
    if (k.cancel) {
      w->UnregisterSocketEvent(record);
      EXPECT_EQ(Counts(w).socketWaits, 0) << k.name;
      std::this_thread::sleep_for(1500ms);  // past the time-out: nothing is delivered
      EXPECT_EQ(s.listens.load(), 0) << k.name;
    } else {
      ASSERT_TRUE(Eventually([&] { return s.listens.load() == 1; }, 4000ms)) << k.name;
      EXPECT_TRUE(s.timedOut.load()) << k.name;
      ASSERT_TRUE(Eventually([&] { return Counts(w).socketWaits == 0; })) << k.name;
      EXPECT_EQ(w->AcceptWait(), nullptr) << k.name;
    }
    EXPECT_EQ(Counts(w).socketWaits, 0) << k.name;
  }
}

// A connect wait on an engine whose socket has no descriptor still ends, at its time-out.
TEST_F(SocketEngineTest, ConnectWaitWithoutDescriptorEndsAtItsTimeout) {
  Seen& s = NewSeen();
  auto* c = Make<CWaiter>(s);
  c->GetSocketEngine()->Cleanup();
  c->BeginConnect(CSocketAddress(0x7F000001u, 9), 1);
  ASSERT_TRUE(Eventually([&] { return s.connects.load() == 1; }, 4000ms));
  EXPECT_TRUE(s.timedOut.load());
  ASSERT_TRUE(Eventually([&] { return Counts(c).socketWaits == 0; }));
}

TEST_F(SocketEngineTest, CancelledWaitIsIgnoredByTheWorkerAndStopDropsCompletions) {
  Seen& s = NewSeen();
  auto* w = Make<CWaiter>(s);
  w->Listen();
  // A record the owner cancelled before the worker ran: the worker does nothing with it.
  ASSERT_TRUE(w->RegisterAcceptEvent(w->GetSocketEngine(), 30));
  CSocketEventWait* record = w->AcceptWait();
  w->UnregisterSocketEvent(record);
  CSocketEngineEventWorker worker;
  worker.Execute(record, nullptr, nullptr);
  EXPECT_EQ(s.listens.load(), 0);
  EXPECT_EQ(Counts(w).socketWaits, 0);  // lowered once, by the owner
  // A record that is not listed is refused.
  CSocketEventWait stranger;
  worker.Execute(&stranger, nullptr, nullptr);

  // While the stop event is set a completing receive reaches nobody and keeps its count. What
  // is dropped then is never counted back: these two live to the end of the process.
  static Seen ls, es;
  static CWaiter& listener = *new CWaiter(ls);
  const uint16_t port = listener.Listen();
  static CEchoSession& session = *new CEchoSession(es);
  listener.GetSocketEngine()->PostAccept(session.GetSocketEngine(), &session, 0, session.AcceptBuffer());
  int fd = Connect(port);
  ASSERT_TRUE(Eventually([&] { return es.accepts.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return Counts(&session).pendingIO == 1; }));
  CreateStopEvent();
  SetStopEvent();
  send(fd, "late", 4, 0);
  std::this_thread::sleep_for(150ms);
  {
    std::lock_guard lk(es.m);
    EXPECT_EQ(es.received, "");
  }
  EXPECT_EQ(Counts(&session).pendingIO, 1);
  close(fd);
  CloseStopEvent();
}

// A blocking time-out too long for poll's milliseconds still waits, and data ends the wait.
TEST(BlockingSocketEngine, TimeoutsBeyondPollsRangeStillWait) {
  CBlockingSocketEngine listener, client, server;
  listener.Create();
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  listener.Bind(reinterpret_cast<const sockaddr*>(&a));
  listener.Listen(1);
  listener.GetSockName(reinterpret_cast<sockaddr*>(&a));
  client.Create();
  client.Connect(reinterpret_cast<const sockaddr*>(&a));
  ASSERT_TRUE(listener.Accept(server, nullptr));
  EXPECT_EQ(client.Send("c", 1, INT_MAX), 1);
  char buf[4];
  EXPECT_EQ(server.Receive(buf, sizeof buf, INT_MAX), 1);
}

TEST(SocketEngineException, TextsOfEachKind) {
  platform::net::SetLastWsaError(10061);
  CBlockingSocketEngineException byName(L"Connect");
  EXPECT_EQ(byName.GetErrorCode(), 10061);
  EXPECT_EQ(byName.GetKind(), 0);
  EXPECT_EQ(byName.GetErrorMessage(), std::wstring(platform::net::WsaDescription(10061)));

  CBlockingSocketEngineException invalid(L"WSAConnect [INVALID_SOCKET]", 0, false);
  EXPECT_EQ(invalid.GetErrorString(), L"WSAConnect [INVALID_SOCKET] ErrorCode[0]");
  EXPECT_EQ(invalid.GetErrorString(), L"WSAConnect [INVALID_SOCKET] ErrorCode[0] ErrorCode[0]");

  platform::net::SetLastWsaError(0);
  CBlockingSocketEngineException timeout(L"Receive timeout");
  EXPECT_EQ(timeout.GetErrorMessage(), L"Receive timeout error");

  COverlappedSocketEngine engine;
  EXPECT_THROW(engine.Close(), CBlockingSocketEngineException);
  try {
    engine.PostReceive(static_cast<char*>(std::malloc(8)), 8, 0, nullptr);
    FAIL();
  } catch (CBlockingSocketEngineException& e) {
    EXPECT_EQ(e.GetErrorString(), L"WSAReceive [INVALID_SOCKET] ErrorCode[0]");
  }
  EXPECT_THROW(CBlockingSocketEngine::GetHostByName(L"no-such-host.invalid"), CBlockingSocketEngineException);
  EXPECT_EQ(CBlockingSocketEngine::GetHostByName(L"127.0.0.1", 21).Port(), 21);
  // The local address of a socket bound to port 0 is the port the system chose; loopback is
  // among the interfaces.
  CBlockingSocketEngine bound;
  bound.Create();
  CSocketAddress any(0x7F000001u, 0);
  bound.Bind(any);
  sockaddr_in a{};
  bound.GetSockName(reinterpret_cast<sockaddr*>(&a));
  EXPECT_NE(ntohs(a.sin_port), 0);
  CInterfaceInfo list[64];
  int count = 64;
  ASSERT_TRUE(GetInterfaceList(list, &count));
  bool loopback = false;
  for (int i = 0; i < count; ++i)
    loopback = loopback || ntohl(list[i].iiAddress.AddressIn.sin_addr.s_addr) == 0x7F000001u;
  EXPECT_TRUE(loopback);
}

}  // namespace
