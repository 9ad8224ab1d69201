/*
 * Checks when registered services are deleted, and what a fault does on the clean-up pool or
 * inside a collection. The tests run collections on their own thread, but the deletions are posted
 * to a pool, so results are awaited through the journal that the test services write to. A service
 * has to be deactivated, with its counts at zero, before a collection can remove it.
 */
#include "keelson/runtime/async/service_manager.h"

#include <gtest/gtest.h>

#include <thread>

#include "keelson/runtime/tests/framework_test_support.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/threading/event.h"

using namespace framework_test;

// Reads through a volatile pointer, not inlined and outside the undefined-behaviour checks, so
// that a null argument causes a real memory fault at run time.
__attribute__((noinline, no_sanitize("undefined"))) static int CleanupFault(volatile int* p) { return *p; }

class ServiceManager : public FrameworkTest {
 protected:
  void Collect() { CServiceManager::GetSingleton()->OnGarbageCollection(); }
  // Waits until the manager's pool has handled what the last collection posted.
  bool Settles(int deleted, int deletePending) {
    // Deletions must match exactly, while the give-up requests are only a lower bound; passing 0
    // for them leaves that count out of the test.
    return m_journal.WaitFor([&] { return m_journal.deleted == deleted && m_journal.deletePending >= deletePending; });
  }
};

TEST_F(ServiceManager, DeletesOnlyDeactivatedServicesWithAllCountsAtZero) {
  CServiceManager* m = CServiceManager::GetSingleton().get();
  using Add = void (CServiceManager::*)(CWaitableBase*);
  // Pairs each raising call with its lowering call, so one loop body covers the four counts.
  struct Count {
    const char* name;
    Add add, release;
  } counts[] = {{"pending I/O", &CServiceManager::AddPendingIO, &CServiceManager::ReleasePendingIO},
                {"timer", &CServiceManager::AddTimer, &CServiceManager::ReleaseTimer},
                {"socket event", &CServiceManager::AddSocketEvent, &CServiceManager::ReleaseSocketEvent},
                {"running call", &CServiceManager::AddFuncRef, &CServiceManager::ReleaseFuncRef}};
  int deleted = 0, pending = 0;
  for (const Count& c : counts) {
    SCOPED_TRACE(c.name);
    auto* s = new TestService(m_journal);
    m->RegisterService(s);  // a second registration changes nothing
    // Each earlier round left one deleted service, so in the third round deleted is 2 and 3 hooks
    // are expected; a hook from the repeated registration would make it 4.
    EXPECT_EQ(m_journal.hooks, deleted + 1);
    (m->*c.add)(s);
    Collect();  // active: never collected, whatever its counts
    EXPECT_NE(m->IsServiceActive(s), nullptr);
    m->DeactivateService(s);
    EXPECT_EQ(m->IsServiceActive(s), nullptr);
    Collect();  // deactivated with a count up: asked to give it up
    ASSERT_TRUE(Settles(deleted, pending + 1));
    // Takes the real count as the new base, since the wait above also accepts more than one
    // request.
    pending = m_journal.deletePending;
    (m->*c.release)(s);
    (m->*c.release)(s);  // below zero counts as zero
    Collect();
    ++deleted;
    ASSERT_TRUE(Settles(deleted, pending));
    EXPECT_EQ(m_journal.unhooks, deleted);
    EXPECT_EQ(m->IsServiceActive(s), nullptr);
  }
  // Requests for a service that is not registered change nothing.
  TestService* ghost = nullptr;
  m->AddPendingIO(ghost);
  m->DeactivateService(ghost);
  EXPECT_EQ(m->IsServiceActive(ghost), nullptr);
  // A request of another kind is freed without any call.
  CServiceManagerWorker w;
  auto* s = new TestService(m_journal);
  w.Execute(new CServiceManagerRequest{s, 2}, nullptr, nullptr);
  // Execute ran on this thread, so the result can be checked without waiting.
  EXPECT_EQ(m_journal.deleted, deleted);
  m->DeactivateService(s);
  Collect();
  ASSERT_TRUE(Settles(deleted + 1, 0));
}

TEST_F(ServiceManager, QueueCleanupPostsOnceAndCleanupFaultsFollowTheStopEvent) {
  auto* s = new TestService(m_journal);
  s->QueueCleanup();
  s->QueueCleanup();
  ASSERT_TRUE(m_journal.WaitLine("cleanup"));
  ASSERT_TRUE(CollectUntil([&] { return m_journal.deleted == 1; }));
  EXPECT_EQ(m_journal.Count("cleanup"), 1);

  // A fault in CleanUp: one form-B line with its tag and event 123, or nothing while stopping.
  struct Faulty : TestService {
    using TestService::TestService;
    void CleanUp() override {
      m_journal.Add("faulting");
      CleanupFault(nullptr);
    }
  };
  // The stopping round goes first: the log is searched as a whole, and a line written by the other
  // round would match too.
  for (bool stopping : {true, false}) {
    auto stop = std::make_shared<platform::threading::Event>(true, stopping);
    SetRuntimeStopEvent(stop);
    Journal j;
    auto* f = new Faulty(j);
    // Events are compared by size, so entries from earlier rounds do not count.
    const std::string eventsBefore = runtime_test::ReadAll(m_home->Events());
    f->QueueCleanup();
    ASSERT_TRUE(j.WaitLine("faulting"));
    CDllInit::ServiceCleanupPool().Shutdown();  // waits for the worker to finish the request
    CDllInit::ServiceCleanupPool().Initialize(nullptr, 1);
    const std::wstring log = runtime_test::ServerLogText();
    const bool logged = log.find(L" Function(CServiceCleanupWorker::Execute:707BA1E2) - ") != std::wstring::npos;
    EXPECT_EQ(logged, !stopping);
    const std::string events = runtime_test::ReadAll(m_home->Events());
    EXPECT_EQ(events.size() > eventsBefore.size(), !stopping);
    SetRuntimeStopEvent(nullptr);
    // The override faults without reaching the base CleanUp, so the test deactivates the service
    // itself.
    CServiceManager::GetSingleton()->DeactivateService(f);
    EXPECT_TRUE(CollectUntil(j, [&] { return j.deleted == 1; }));
  }
}

TEST_F(ServiceManager, FaultInACollectionGoesToTheEventLogOnly) {
  struct FaultyUnhook : TestService {
    using TestService::TestService;
    bool HookSocketEvent(CSocketSource* source, bool hook) override {
      // Faults only on unhooking; hooking still goes to the base class.
      if (!hook) CleanupFault(nullptr);
      return TestService::HookSocketEvent(source, hook);
    }
  };
  auto* s = new FaultyUnhook(m_journal);
  CServiceManager::GetSingleton()->DeactivateService(s);
  const std::string eventsBefore = runtime_test::ReadAll(m_home->Events());
  Collect();
  const std::string events = runtime_test::ReadAll(m_home->Events());
  ASSERT_GT(events.size(), eventsBefore.size());
  EXPECT_NE(events.find("CServiceManager::OnGarbageCollection:D3ED62A6-687A"), std::string::npos);
  EXPECT_EQ(runtime_test::ServerLogText().find(L"D3ED62A6-687A"), std::wstring::npos);
  // The run was cut short before the deletion was posted.
  EXPECT_EQ(m_journal.deleted, 0);
  // With no deletion posted, the object is still the test's to free.
  delete s;
}
