// A few hundred loopback connections at once against an echo service built on the runtime's
// services and overlapped sockets: every session is accepted, echoes, sees its peer close through
// its close wait, cleans up and is collected. Run it under the sanitizer build too.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "keelson/runtime/tests/framework_test_support.h"

using namespace framework_test;

namespace {

constexpr int kThreads = 6;
constexpr int kPerThread = 50;
constexpr int kSessions = kThreads * kPerThread;

struct EchoServer {
  Journal& journal;
  TestService* listener;
  CSocketAddress addr;
  std::atomic<int> accepted{0};
  std::atomic<int> disconnected{0};
  std::atomic<int> posted{0};

  explicit EchoServer(Journal& j) : journal(j) { listener = MakeListener(j, addr); }

  void PostAccept() {
    auto* s = new TestService(journal);
    s->Socket().Create();
    s->onAccept = [this, s](uint32_t status) {
      if (status) return s->QueueCleanup();
      if (++accepted < kSessions) PostAccept();
      s->Socket().BindIoCompletion();
      s->HookCloseEvent();
      s->PostReceive();
    };
    s->onRead = [s](char* buf, uint32_t bytes, uint32_t status) {
      if (status || bytes == 0) return;  // the close wait ends the session
      s->PostSend(std::string(buf, bytes));
      s->PostReceive();
    };
    s->onDisconnect = [this, s] {
      ++disconnected;
      s->QueueCleanup();
    };
    ++posted;
    listener->Socket().AcceptAsync(&s->Socket(), s, 0, s->GetAcceptAddressBuffer());
  }
};

}  // namespace

class FrameworkStress : public FrameworkTest {};

TEST_F(FrameworkStress, HundredsOfSessionsEchoAndAreCollected) {
  EchoServer server(m_journal);
  for (int i = 0; i < 8; ++i) server.PostAccept();

  std::atomic<int> echoed{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::vector<std::unique_ptr<CBlockingSocket>> socks;
      for (int i = 0; i < kPerThread; ++i) {
        auto s = std::make_unique<CBlockingSocket>();
        try {
          s->Create();
          s->Connect(server.addr);
        } catch (CBlockingSocketException&) {
          continue;
        }
        socks.push_back(std::move(s));
      }
      for (size_t i = 0; i < socks.size(); ++i) {
        std::string msg = "message " + std::to_string(t) + "/" + std::to_string(i) + std::string(500 + i, 'x');
        try {
          size_t sent = 0;
          while (sent < msg.size()) sent += socks[i]->Send(msg.data() + sent, int(msg.size() - sent), 10);
          std::string got;
          char buf[4096];
          while (got.size() < msg.size()) {
            int n = socks[i]->Receive(buf, sizeof buf, 10);
            if (n <= 0) break;
            got.append(buf, n);
          }
          if (got == msg) ++echoed;
        } catch (CBlockingSocketException&) {
        }
      }
      for (auto& s : socks) s->Close();
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(echoed.load(), kSessions);
  ASSERT_TRUE(m_journal.WaitFor([&] { return server.disconnected.load() == kSessions; }, 30))
      << server.disconnected.load();
  // Every session is collected once its clean-up has deactivated it and its counts are zero.
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == kSessions; })) << m_journal.deleted;
  // The accepts still outstanding end with "aborted" when the listener closes.
  server.listener->QueueCleanup();
  const int outstanding = server.posted.load() - kSessions;
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == kSessions + 1 + outstanding; })) << m_journal.deleted;
}
