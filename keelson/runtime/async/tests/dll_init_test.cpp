/*
 * Runs the runtime through one start and stop, then exercises the server log worker by itself. The
 * admin-link hooks note which pools are running at the moment they are called, and the test
 * compares these notes at the end, so a wrong order shows up as a different or additional string.
 */
#include "keelson/runtime/async/dll_init.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/async/service.h"
#include "keelson/runtime/async/service_manager.h"
#include "keelson/runtime/async/socket_event_worker.h"
#include "keelson/runtime/tests/runtime_test_support.h"
#include "keelson/runtime/async/waitable_timers.h"
#include "platform/threading/event.h"

TEST(DllInit, StartsAndStopsTheRuntimeInOrder) {
  runtime_test::ScratchHome home;
  std::vector<std::string> order;
  // The start hook expects the socket-event pool up and the cleanup pool not yet. The stop hook
  // expects the cleanup pool already stopped and the socket-event pool still running.
  CDllInit::SetAdminLinkHooks(
      [&] {
        order.push_back(CDllInit::SocketEventPool().IsRunning() ? "admin start after socket-event pool" : "too early");
        if (CDllInit::ServiceCleanupPool().IsRunning()) order.push_back("cleanup pool too early");
      },
      [&] {
        order.push_back(CDllInit::ServiceCleanupPool().IsRunning() ? "cleanup pool still running" : "admin stop");
        if (!CDllInit::SocketEventPool().IsRunning()) order.push_back("socket-event pool gone too early");
      });
  // Starts unset, so the runtime reports no stop until Set is called below.
  auto stop = std::make_shared<platform::threading::Event>(true, false);
  CDllInit::Initialize(stop);
  EXPECT_EQ(CDllInit::SocketEventPool().GetNumThreads(), 1);
  EXPECT_EQ(CDllInit::ServiceCleanupPool().GetNumThreads(), 1);
  EXPECT_NE(CServiceManager::m_pSingleton, nullptr);
  EXPECT_NE(CWaitableTimers::m_pSingleton, nullptr);
  EXPECT_TRUE(CWaitableTimers::m_pSingleton->IsPoolRunning());
  EXPECT_TRUE(CIDManager::Exists());
  EXPECT_EQ(CServiceManager::CreateSingleton(), nullptr);  // exists already
  EXPECT_FALSE(IsRuntimeStopEventSet());
  // Set from outside, as the owner of the event would; the runtime sees it through the shared
  // pointer given to Initialize.
  stop->Set();
  EXPECT_TRUE(IsRuntimeStopEventSet());

  CDllInit::Uninitialize();
  EXPECT_FALSE(IsRuntimeStopEventSet());  // the event is forgotten, though still set
  EXPECT_EQ(CServiceManager::m_pSingleton, nullptr);
  EXPECT_EQ(CWaitableTimers::m_pSingleton, nullptr);
  EXPECT_FALSE(CDllInit::SocketEventPool().IsRunning());
  EXPECT_FALSE(CDllInit::ServiceCleanupPool().IsRunning());
  EXPECT_TRUE(CIDManager::Exists());  // outlives the runtime
  // Exactly two entries: any complaint pushed by a hook would make the vectors differ.
  EXPECT_EQ(order, (std::vector<std::string>{"admin start after socket-event pool", "admin stop"}));
  // The hooks capture order by reference, so they must be removed before it goes out of scope.
  CDllInit::SetAdminLinkHooks(nullptr, nullptr);
}

TEST(DllInit, ServerLogWorkerWritesTheLineAndOwnsIt) {
  runtime_test::ScratchHome home;
  CServerLogWorker worker;
  EXPECT_TRUE(worker.Initialize(nullptr));
  // The string is handed over: Execute frees it, so the test keeps no pointer.
  worker.Execute(new std::wstring(L"an activity line\r\n"), nullptr, nullptr);
  // A null request must be accepted without a crash.
  worker.Execute(nullptr, nullptr, nullptr);
  worker.Terminate(nullptr);
  // Exactly one copy of the line is expected in the log text, after both Execute calls and
  // Terminate.
  EXPECT_EQ(runtime_test::CountOf(runtime_test::ServerLogText(), L"an activity line\r\n"), 1u);
}
