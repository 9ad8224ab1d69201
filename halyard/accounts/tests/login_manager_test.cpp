#include "halyard/accounts/login_manager.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

using platform::com::Variant;

class LoginManagerTest : public ::testing::Test {
 protected:
  int64_t now = 100000;
  int64_t banInterval = 300;
  CLoginManager logins{[this] { return now; }, [this] { return banInterval; }};
  const std::wstring a = L"192.0.2.1";
  const std::wstring b = L"192.0.2.2";
};

TEST_F(LoginManagerTest, CountsOpenLoginsPerAccountAndAddress) {
  EXPECT_EQ(logins.GetLoginCount(Variant(7), a), 0);
  logins.AddLogin(Variant(7), a);
  EXPECT_EQ(logins.GetLoginCount(Variant(7), a), 1);
  logins.AddLogin(Variant(7), a);
  logins.AddLogin(Variant(7), b);
  logins.AddLogin(Variant(8), a);
  EXPECT_EQ(logins.GetLoginCount(Variant(7), a), 2);
  EXPECT_EQ(logins.GetLoginCount(Variant(7), b), 1);
  EXPECT_EQ(logins.GetLoginCount(Variant(8), a), 1);
  // An ID read as another integer type is the same account; a text ID is another.
  EXPECT_EQ(logins.GetLoginCount(Variant::I8(7), a), 2);
  EXPECT_EQ(logins.GetLoginCount(Variant(L"7"), a), 0);

  logins.RemoveLogin(Variant(7), a);
  EXPECT_EQ(logins.GetLoginCount(Variant(7), a), 1);
  logins.RemoveLogin(Variant(7), a);
  EXPECT_EQ(logins.GetLoginCount(Variant(7), a), 0);
  logins.RemoveLogin(Variant(7), a);  // nothing open: nothing changes
  logins.RemoveLogin(Variant(9), a);
  EXPECT_EQ(logins.GetLoginCount(Variant(7), b), 1);
}

TEST_F(LoginManagerTest, RetryBanRule) {
  struct Case {
    bool enabled;
    uint32_t attempts;
    int64_t interval;
    std::vector<int64_t> loginAges;  // seconds before now of each open login, oldest first
    bool ban;
  };
  const Case cases[] = {
      {true, 3, 15, {10, 5, 1}, true},   // three logins within 10 s: the fourth attempt bans
      {true, 3, 15, {20, 5, 1}, false},  // the first of the three is 20 s old
      {true, 3, 15, {15, 5, 1}, true},   // exactly the interval still bans
      {true, 3, 15, {5, 1}, false},      // fewer open logins than attempts
      {false, 1, 15, {1, 1, 1}, false},  // rule off
      {true, 1, 15, {100, 1}, true},     // the latest login decides with one attempt
  };
  for (const auto& c : cases) {
    CLoginManager m([this] { return now; }, [this] { return banInterval; });
    const int64_t start = now;
    for (int64_t age : c.loginAges) {
      now = start - age;
      m.AddLogin(Variant(1), a);
    }
    now = start;
    EXPECT_EQ(m.CheckRetryBan(Variant(1), a, {c.enabled, c.attempts, c.interval}), c.ban)
        << c.attempts << " " << c.loginAges.size();
  }
}

TEST_F(LoginManagerTest, RetryCheckOfANewAddressLeavesARecordThatTheSweepRemoves) {
  EXPECT_FALSE(logins.CheckRetryBan(Variant(1), a, {true, 1, 15}));
  EXPECT_EQ(logins.RecordCount(), 1u);
  EXPECT_EQ(logins.GetLoginCount(Variant(1), a), 0);
  logins.AddLogin(Variant(2), a);  // another account, same address, open
  now += 300;
  logins.ExpireEntries();
  EXPECT_EQ(logins.RecordCount(), 2u);  // exactly BAN_INTERVAL old: kept
  now += 1;
  logins.ExpireEntries();
  EXPECT_EQ(logins.RecordCount(), 1u);
  EXPECT_EQ(logins.GetLoginCount(Variant(2), a), 1);  // the open login of the other account stays
  EXPECT_EQ(logins.AccountCount(), 1u);               // the emptied account went with its record
}

TEST_F(LoginManagerTest, SweepKeepsOpenLoginsAndDropsFutureStamps) {
  logins.AddLogin(Variant(1), a);
  EXPECT_FALSE(logins.CheckRetryBan(Variant(3), b, {true, 1, 15}));
  now -= 1000;  // the clock reads earlier than the stamp: read unsigned, it counts as old
  logins.ExpireEntries();
  EXPECT_EQ(logins.GetLoginCount(Variant(1), a), 1);
  EXPECT_EQ(logins.RecordCount(), 1u);
}

}  // namespace
}  // namespace halyard
