// The server's session registry: counts, login counts and kicks over sessions that are listed and
// registered but not connected (an operator command to them does nothing).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/engine/service_base_manager.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace halyard {
namespace {

using platform::com::Variant;

class SessionRegistryTest : public testing_support::SeededServerTest {
 protected:
  std::vector<CFTPProtocol*> sessions;

  // A listed session in `state`, logged in to `account` (0: not logged in), in `group` (0: none).
  CFTPProtocol* Session(int32_t state, int account, int group, const std::wstring& profile) {
    auto* s = new CFTPProtocol();
    s->SetState(state);
    CFTPUser* user = s->GetUser();
    if (account) user->m_accountID = Variant(account);
    if (group) {
      user->m_groupFlag = 1;
      user->m_groupID = Variant(group);
    }
    user->PROFILE_NAME = profile;
    server->Sessions().Add(s);
    // Counted as a login's commit counts it.
    if (account) {
      const Variant groupID = user->GetGroupID();
      server->m_LoginCounts.Add(user, user->GetAccountID(), group ? &groupID : nullptr);
    }
    sessions.push_back(s);
    return s;
  }

  const int64_t liveBefore = CFTPProtocol::LiveSessions();

  void TearDown() override {
    // Kicks deliver on threads of their own, holding a use of the session: wait for them.
    CServiceBaseManager* registry = CServiceBaseManager::Current().get();
    for (CFTPProtocol* s : sessions) {
      server->RemoveSession(s);
      for (int i = 0; i < 1000 && registry; ++i) {
        CServiceBaseEntry entry;
        if (!registry->GetCounts(s, entry) || entry.inUse == 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (!registry) return;
    // Released sessions go the way of every session: the registry's collection deletes them.
    for (CFTPProtocol* s : sessions) registry->UnregisterObject(s);
    for (int i = 0; i < 1000 && CFTPProtocol::LiveSessions() > liveBefore; ++i) {
      registry->OnGarbageCollection();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(CFTPProtocol::LiveSessions(), liveBefore);
    sessions.clear();
  }
};

TEST_F(SessionRegistryTest, CountsByStateAccountAndGroup) {
  Session(kStateDownload, 1, 10, L"ann");
  Session(kStateDownload, 2, 10, L"ben");
  Session(kStateUpload, 1, 0, L"ann");
  Session(kStateLoggedIn, 3, 10, L"cid");
  Session(kStateDownload, 0, 0, L"");  // not logged in: counts for no account
  EXPECT_EQ(server->GetDownloadingSessionCount(), 3);
  EXPECT_EQ(server->GetUploadingSessionCount(), 1);
  EXPECT_EQ(server->GetTransferringSessionCount(), 4);
  EXPECT_EQ(server->GetDownloadingSessionCountForAccount(Variant(1)), 1);
  EXPECT_EQ(server->GetUploadingSessionCountForAccount(Variant(1)), 1);
  EXPECT_EQ(server->GetTransferringSessionCountForAccount(Variant(1)), 2);
  EXPECT_EQ(server->GetTransferringSessionCountForAccount(Variant::I8(1)), 2);  // compared as values
  EXPECT_EQ(server->GetDownloadingSessionCountForGroup(Variant(10)), 2);
  EXPECT_EQ(server->GetUploadingSessionCountForGroup(Variant(10)), 0);
  EXPECT_EQ(server->GetLoginCount(Variant(1), false), 2);
  EXPECT_EQ(server->GetLoginCount(Variant(10), true), 3);
  EXPECT_EQ(server->GetLoginCount(Variant(99), false), 0);
  // A session that left the list counts no more.
  server->RemoveSession(sessions[0]);
  EXPECT_EQ(server->GetLoginCount(Variant(10), true), 2);
}

TEST_F(SessionRegistryTest, KicksMatchAddressIdOrProfileName) {
  const auto id = [](CFTPProtocol* s) { return static_cast<int>(s->GetSessionID()); };
  CFTPProtocol* ann = Session(kStateLoggedIn, 1, 0, L"Ann");
  CFTPProtocol* ben = Session(kStateLoggedIn, 2, 0, L"ben");
  CFTPProtocol* guest = Session(kStateConnected, 0, 0, L"");
  std::wstring result;
  EXPECT_TRUE(server->KickUser(L"ANN", false, result));
  EXPECT_EQ(result, platform::text::Format(L"Connection[%d] IP[0.0.0.0] User[Ann] was kicked\r\n", id(ann)));
  EXPECT_TRUE(server->KickUser(L"ben", true, result));
  EXPECT_EQ(result, platform::text::Format(L"Connection[%d] IP[0.0.0.0] User[ben] was kicked and banned\r\n", id(ben)));
  EXPECT_TRUE(server->KickID(ben->GetSessionID(), false, result));
  EXPECT_EQ(result, platform::text::Format(L"Connection[%d] IP[0.0.0.0] User[ben] was kicked\r\n", id(ben)));
  EXPECT_FALSE(server->KickUser(L"", false, result));  // sessions without a login never match
  EXPECT_EQ(result, L"Operation not completed. User not found");
  EXPECT_FALSE(server->KickUser(L"nobody", false, result));
  EXPECT_EQ(result, L"Operation not completed. User not found");
  // Every session of the address is kicked; the text reports the last one.
  EXPECT_TRUE(server->KickIP(L"0.0.0.0", false, result));
  EXPECT_EQ(result, platform::text::Format(L"Connection[%d] IP[0.0.0.0] User[] was kicked\r\n", id(guest)));
  EXPECT_FALSE(server->KickIP(L"192.0.2.1", false, result));
  EXPECT_EQ(result, L"Operation not completed. IP not found");
  EXPECT_FALSE(server->KickID(ann->GetSessionID() + ben->GetSessionID() + guest->GetSessionID() + 1, false, result));
  EXPECT_EQ(result, L"Operation not completed. Connection ID not found");
}

TEST_F(SessionRegistryTest, TheWalkVisitsLiveSessionsInUseInArrivalOrderAndMayStop) {
  CFTPProtocol* a = Session(kStateLoggedIn, 1, 0, L"a");
  // Listed but no longer known to the engine registry: never visited.
  auto* gone = reinterpret_cast<CFTPProtocol*>(0x1000);
  server->Sessions().Add(gone);
  CFTPProtocol* b = Session(kStateLoggedIn, 2, 0, L"b");
  CFTPProtocol* c = Session(kStateConnected, 0, 0, L"");
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  ASSERT_TRUE(registry);
  std::vector<CFTPProtocol*> seen;
  server->Sessions().ForEach([&](CFTPProtocol* s) {
    CServiceBaseEntry entry;
    EXPECT_TRUE(registry->GetCounts(s, entry));
    EXPECT_GT(entry.inUse, 0) << "visited without a use held";
    seen.push_back(s);
  });
  EXPECT_EQ(seen, (std::vector<CFTPProtocol*>{a, b, c}));
  seen.clear();
  server->Sessions().ForEach([&](CFTPProtocol* s) {
    seen.push_back(s);
    return s != b;
  });
  EXPECT_EQ(seen, (std::vector<CFTPProtocol*>{a, b}));
  EXPECT_TRUE(server->Sessions().Remove(gone));
}

TEST_F(SessionRegistryTest, Counters) {
  int64_t counter = 5;
  EXPECT_EQ(CFTPServer::AddToCounter(counter, 10), 5);
  EXPECT_EQ(counter, 15);
  EXPECT_EQ(CFTPServer::IncrementCounter(counter), 16);
  EXPECT_EQ(CFTPServer::DecrementCounter(counter), 15);
}

}  // namespace
}  // namespace halyard
