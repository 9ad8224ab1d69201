#include "keelson/runtime/async/waitable_timers.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>
#include <thread>

#include "keelson/runtime/tests/framework_test_support.h"

using namespace framework_test;

class WaitableTimers : public FrameworkTest {
 protected:
  CWaitableTimers* Timers() { return CWaitableTimers::GetSingleton().get(); }
  bool TimersCountFalls(CWaitableBase* s) {
    for (int i = 0; i < 2000; ++i) {
      if (Counts(s).timers == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // The lines `s` in a journal, for the predicates of Journal::WaitFor (which hold its lock).
  static int Seen(const Journal& j, const std::string& s) {
    return static_cast<int>(std::count(j.lines.begin(), j.lines.end(), s));
  }
  // Runs the collector until every record is freed: no expiry is in flight any more.
  bool RecordsFreed() {
    for (int i = 0; i < 400 && Timers()->Count() != 0; ++i) {
      Timers()->RunGC();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return Timers()->Count() == 0;
  }
};

TEST_F(WaitableTimers, PeriodicAndOneShotTimersFireOnThePoolUntilKilled) {
  auto* s = new TestService(m_journal);
  std::atomic<int> onPool{0};
  std::thread::id testThread = std::this_thread::get_id();
  s->onTimer = [&](uint32_t) {
    if (std::this_thread::get_id() != testThread) ++onPool;
  };
  const uint32_t periodic = Timers()->SetTimer(s, 900, 0, 10, nullptr);
  const uint32_t once = Timers()->SetTimer(s, 901, 0, 0, nullptr);
  ASSERT_NE(periodic, 0u);
  ASSERT_NE(once, 0u);
  EXPECT_NE(periodic, once);
  EXPECT_EQ(Counts(s).timers, 2);
  ASSERT_TRUE(m_journal.WaitFor([&] {
    int n = 0;
    for (auto& l : m_journal.lines) n += l == "timer 900";
    return n >= 3;
  }));
  ASSERT_TRUE(m_journal.WaitLine("timer 901"));
  EXPECT_EQ(Counts(s).timers, 2);  // a one-shot timer stays until killed
  Timers()->KillTimer(periodic);
  Timers()->KillTimer(once);
  Timers()->KillTimer(once);  // a second kill, or an unknown id, changes nothing
  Timers()->KillTimer(12345678);
  // Records with an expiry in flight are freed by the collector.
  EXPECT_TRUE(RecordsFreed());
  EXPECT_TRUE(TimersCountFalls(s));
  const int fired = m_journal.Count("timer 900");
  // A witness timer of the same period fires a few times meanwhile: the killed one does not.
  const uint32_t witness = Timers()->SetTimer(s, 903, 0, 10, nullptr);
  ASSERT_TRUE(m_journal.WaitFor([&] { return Seen(m_journal, "timer 903") >= 5; }));
  Timers()->KillTimer(witness);
  EXPECT_TRUE(RecordsFreed());
  EXPECT_EQ(m_journal.Count("timer 900"), fired);  // stopped
  EXPECT_EQ(m_journal.Count("timer 901"), 1);
  // Every expiry ran on the pool, none on the test's thread.
  EXPECT_EQ(onPool.load(), m_journal.Count("timer 900") + m_journal.Count("timer 901") + m_journal.Count("timer 903"));
  EndService(s);
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 1; }));
}

TEST_F(WaitableTimers, InactiveOwnersGetNothingAndAThrowingHandlerKeepsNoReference) {
  struct Case {
    const char* name;
    bool deactivate;
    bool throws;
  } cases[] = {{"inactive owner", true, false}, {"handler throws", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal j;
    auto* s = new TestService(j);
    std::atomic<int> calls{0};
    s->onTimer = [&](uint32_t) {
      ++calls;
      if (c.throws) throw std::runtime_error("handler failed");
    };
    if (c.deactivate) CServiceManager::GetSingleton()->DeactivateService(s);
    // A witness of the same period on an active service shows the time the timer had.
    auto* witness = new TestService(j);
    const uint32_t id = Timers()->SetTimer(s, 902, 0, 5, nullptr);
    const uint32_t clock = Timers()->SetTimer(witness, 904, 0, 5, nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_NE(clock, 0u);
    ASSERT_TRUE(j.WaitFor([&] { return Seen(j, "timer 904") >= 10 && (c.deactivate || calls.load() >= 3); }));
    EXPECT_EQ(calls.load() == 0, c.deactivate);
    Timers()->KillTimer(clock);
    Timers()->KillTimer(id);
    // Every expiry gave its reference back: the record is freed at once or by the next run.
    EXPECT_TRUE(RecordsFreed());
    EXPECT_TRUE(TimersCountFalls(s));
    EXPECT_TRUE(TimersCountFalls(witness));
    CServiceManager::GetSingleton()->DeactivateService(s);
    CServiceManager::GetSingleton()->DeactivateService(witness);
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 2; }));
  }
}
