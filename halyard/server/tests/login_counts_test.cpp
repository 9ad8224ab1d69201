// The open logins per account and group: counted as logins commit and as they are given back,
// alone and through the server's login decision.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/seeded_server.h"
#include "halyard/server/login_counts.h"

namespace halyard {
namespace {

using platform::com::Variant;

TEST(LoginCounts, PerAccountPerGroupAndInAll) {
  CLoginCounts counts;
  int a = 0, b = 0, c = 0, d = 0;  // holders: only their addresses count
  const Variant group(10);
  counts.Add(&a, Variant(1), &group);
  counts.Add(&b, Variant(1), nullptr);
  counts.Add(&c, Variant(2), &group);
  counts.Add(&d, Variant(), &group);  // no account: no login
  EXPECT_EQ(counts.Count(Variant(1), false), 2);
  EXPECT_EQ(counts.Count(Variant::I8(1), false), 2);  // compared as values
  EXPECT_EQ(counts.Count(Variant(2), false), 1);
  EXPECT_EQ(counts.Count(Variant(10), true), 2);
  EXPECT_EQ(counts.Count(Variant(10), false), 0);  // accounts and groups are apart
  EXPECT_EQ(counts.Count(Variant(), false), 0);
  EXPECT_EQ(counts.Total(), 3);

  // A holder logging in again replaces its login.
  counts.Add(&a, Variant(2), nullptr);
  EXPECT_EQ(counts.Count(Variant(1), false), 1);
  EXPECT_EQ(counts.Count(Variant(2), false), 2);
  EXPECT_EQ(counts.Count(Variant(10), true), 1);
  EXPECT_EQ(counts.Total(), 3);

  EXPECT_TRUE(counts.Remove(&c));
  EXPECT_FALSE(counts.Remove(&c));  // given back once
  EXPECT_FALSE(counts.Remove(&d));
  EXPECT_EQ(counts.Count(Variant(10), true), 0);
  EXPECT_EQ(counts.Count(Variant(2), false), 1);
  counts.Clear();
  EXPECT_EQ(counts.Total(), 0);
  EXPECT_EQ(counts.Count(Variant(1), false), 0);
}

TEST(LoginCounts, ThreadsLoggingInAndOutAtOnce) {
  CLoginCounts counts;
  constexpr int kThreads = 8, kHolders = 200;
  std::vector<std::vector<char>> holders(kThreads, std::vector<char>(kHolders));
  const Variant group(7);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (char& h : holders[t]) counts.Add(&h, Variant(t % 2), &group);
        for (int i = 0; i < kHolders; i += 2) counts.Remove(&holders[t][i]);
        for (int i = 0; i < kHolders; i += 2) counts.Add(&holders[t][i], Variant(t % 2), &group);
        if (round < 19)
          for (char& h : holders[t]) counts.Remove(&h);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counts.Total(), kThreads * kHolders);
  EXPECT_EQ(counts.Count(Variant(0), false), kThreads / 2 * kHolders);
  EXPECT_EQ(counts.Count(Variant(1), false), kThreads / 2 * kHolders);
  EXPECT_EQ(counts.Count(Variant(7), true), kThreads * kHolders);
}

// Through the login decision: a login counts from its commit until it is given back; a refused
// login counts nothing; the account's limit refuses the login beyond it until one is given back.
class ServerLoginCountsTest : public testing_support::SeededServerTest {};

TEST_F(ServerLoginCountsTest, LoginsCountUntilGivenBack) {
  const int id = Account(L"counted", L"pw", L"", L"MAX_LOGINS=2");
  const int groupID = db.InsertId(L"INSERT INTO GROUPS (SETTINGS_ID, QUOTA_ID, RATIO_ID, NAME) VALUES (0, 0, 0, 'gc')");
  db.Exec(L"INSERT INTO GROUPACCOUNT (GROUP_ID, ACCOUNT_ID) VALUES (" + std::to_wstring(groupID) + L", " +
          std::to_wstring(id) + L")");
  const Variant account(id), group(groupID);
  const int32_t totalBefore = server->GetLoggedInSessionCount();

  CFTPUser first, second, third;
  std::wstring error;
  EXPECT_FALSE(server->GetUser(L"counted", L"wrong", client, first, error));
  EXPECT_EQ(server->GetLoginCount(account, false), 0);

  ASSERT_TRUE(server->GetUser(L"counted", L"pw", client, first, error)) << platform::text::ToUtf8(error);
  EXPECT_EQ(server->GetLoginCount(account, false), 1);
  ASSERT_TRUE(first.IsInGroup());
  EXPECT_EQ(server->GetLoginCount(group, true), 1);
  EXPECT_EQ(server->GetLoggedInSessionCount(), totalBefore + 1);
  ASSERT_TRUE(server->GetUser(L"counted", L"pw", client, second, error)) << platform::text::ToUtf8(error);
  EXPECT_EQ(server->GetLoginCount(account, false), 2);

  EXPECT_FALSE(server->GetUser(L"counted", L"pw", client, third, error));
  EXPECT_EQ(error, L"Account \"counted\" is full");
  EXPECT_EQ(server->GetLoginCount(account, false), 2);

  server->ReleaseLogin(first, client);
  EXPECT_EQ(server->GetLoginCount(account, false), 1);
  server->ReleaseLogin(first, client);  // given back once
  EXPECT_EQ(server->GetLoginCount(account, false), 1);
  ASSERT_TRUE(server->GetUser(L"counted", L"pw", client, third, error)) << platform::text::ToUtf8(error);
  EXPECT_EQ(server->GetLoginCount(account, false), 2);

  server->ReleaseLogin(second, client);
  server->ReleaseLogin(third, client);
  EXPECT_EQ(server->GetLoginCount(account, false), 0);
  EXPECT_EQ(server->GetLoginCount(group, true), 0);
  EXPECT_EQ(server->GetLoggedInSessionCount(), totalBefore);
}

}  // namespace
}  // namespace halyard
