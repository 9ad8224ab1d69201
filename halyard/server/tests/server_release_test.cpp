// The release of a started server while another thread still uses it: the server goes only once
// that use has ended, however long it lasts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "halyard/engine/engine_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/dns_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/tests/server_test_support.h"
#include "platform/threading/event.h"

namespace halyard {
namespace {

using platform::com::Variant;
using testing::ProgramFolder;

TEST(ServerReleaseTest, AUseThatOutlastsTheReleaseKeepsTheServerUntilItEnds) {
  ProgramFolder folder;
  folder.Upgrade();
  folder.Sql(L"INSERT INTO ServerSettings (SERVER_IDENTIFIER, AUTO_ACTIVATE) VALUES ('UNIVERSAL', 0)");
  ASSERT_TRUE(InitializeCleanupPool());
  CServiceBaseManager::CreateSingleton();

  CFTPServer* server = CFTPServer::CreateSingleton().get();
  ASSERT_NE(server, nullptr);
  server->StartServer();
  auto released = std::make_shared<platform::threading::Event>(true, false);
  server->SetReleaseEvent(released);

  std::mutex m;
  std::condition_variable changed;
  bool inside = false, resume = false;
  std::wstring version;
  std::thread user([&] {
    CServerUse use;
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return resume; });
    version = use->GetVersionText();
  });
  {
    std::unique_lock<std::mutex> lock(m);
    changed.wait(lock, [&] { return inside; });
  }
  // The use keeps its reference: the server goes to the deferred deletion when it ends.
  CFTPServer::DestroySingleton();
  EXPECT_EQ(CFTPServer::GetSingleton(), nullptr);
  EXPECT_FALSE(released->Wait(1000)) << "the server went while a use was inside it";
  {
    std::lock_guard<std::mutex> lock(m);
    resume = true;
  }
  changed.notify_all();
  user.join();
  EXPECT_TRUE(version.starts_with(L"Version "));
  // With the use gone, the next collection deletes the server.
  for (int i = 0; i < 100 && !released->Wait(0); ++i) {
    CServiceBaseManager::GetSingleton()->OnGarbageCollection();
    released->Wait(100);
  }
  EXPECT_TRUE(released->Wait(0));

  CServiceBaseManager::ReleaseSingleton();
  ShutdownCleanupPool();
  CDNSCache::ReleaseSingleton();
  CDBConnectionCache::ReleaseSingleton();
}

}  // namespace
}  // namespace halyard
