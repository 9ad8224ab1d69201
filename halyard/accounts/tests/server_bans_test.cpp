/*
 * Drives a ban map through failed logins, connection floods, lifted bans, expiry and the ban list,
 * on a clock the tests move by hand. The settings are passed in with each call, so a test can
 * change a rule between two calls. What the map reports is appended to a list of notices, which
 * the tests clear before a step whose notices they count. Whether an address is banned is then
 * asked separately.
 */
#include "halyard/accounts/server_bans.h"

#include <gtest/gtest.h>

namespace halyard {
namespace {

class ServerBanTest : public ::testing::Test {
 protected:
  int64_t now = 5000;
  // The clock reads the member at each call, so adding to now is all it takes to let time pass.
  CServerBanMap bans{[this] { return now; }};
  CServerBanSettings s;
  CBanNotices notices;
  const std::wstring a = L"192.0.2.10";

  // Unless a test changes them, the rules are three failures and a ban of 60 seconds.
  void SetUp() override {
    s.banLoginFailures = true;
    s.maxLoginFailures = 3;
    s.banInterval = 60;
  }
  // The first flag tells a successful login from a failed one, the second whether the address is
  // exempt from counting.
  void Fail(bool excluded = false) { bans.CheckLoginFailures(a, false, excluded, s, notices); }
  void Succeed() { bans.CheckLoginFailures(a, true, false, s, notices); }
  int StatsOf(int type) {
    int n = 0;
    for (const auto& x : notices) n += x.statsType == type;
    return n;
  }
};

// Four failures in all are not enough here, because the success between them starts the count
// again. Only the third of the second run bans.
TEST_F(ServerBanTest, ThirdConsecutiveFailureBansAndSuccessRestartsTheCount) {
  Fail();
  Fail();
  Succeed();
  Fail();
  Fail();
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  Fail();
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
  // A new ban gives two notices: first the text for the log, then an entry of statistics type 10
  // with the address.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message,
            L"SERVER BAN: 192.0.2.10 has failed 3 consecutive login attempts. IP is banned for 60 seconds");
  EXPECT_EQ(notices[1].statsType, 10);
  EXPECT_EQ(notices[1].address, a);
}

// The first failure from an address is only recorded. A limit of one therefore bans on the second
// failure.
TEST_F(ServerBanTest, FirstFailureNeverBansEvenWithALimitOfOne) {
  s.maxLoginFailures = 1;
  Fail();
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  Fail();
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
}

TEST_F(ServerBanTest, ExcludedAddressIsNeverCountedAndRuleOffNeverBans) {
  Fail();
  for (int i = 0; i < 10; ++i) Fail(true);
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  // The ten excluded failures left the count at the 1 from before them; they neither added to it
  // nor reset it.
  EXPECT_EQ(bans.FindTracker(a)->failures, 1u);
  s.banLoginFailures = false;
  for (int i = 0; i < 10; ++i) Fail();
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
}

// The ban starts at 5000 and lasts 60 seconds. It still holds at 5060 and is lifted at 5061, so
// the end counts as part of the ban.
TEST_F(ServerBanTest, BanLapsesAfterItsIntervalAndTheNextFailureBansAgain) {
  for (int i = 0; i < 3; ++i) Fail();
  ASSERT_TRUE(bans.IsTemporarilyBanned(a));
  now += 60;  // exactly the interval: still banned
  bans.ExpireServerBans(s, notices);
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
  now += 1;
  notices.clear();
  bans.ExpireServerBans(s, notices);
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  ASSERT_EQ(notices.size(), 2u);
  // On expiry the statistics entry comes first and the text second, the reverse of the order when
  // a ban begins.
  EXPECT_EQ(notices[0].statsType, 11);
  EXPECT_EQ(notices[1].message, L"SERVER BAN: 192.0.2.10 ban expired. Ban is no longer in effect");
  Fail();  // the failure count survived the expiry
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
}

TEST_F(ServerBanTest, RepeatedBanRenewsItsStartWithoutANewMessage) {
  for (int i = 0; i < 3; ++i) Fail();
  now += 50;
  notices.clear();
  Fail();
  // A failure during a ban is still counted in the statistics but brings no second text, so one
  // notice is expected and not two.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].statsType, 10);
  // Measured from the first ban, 100 seconds would be past the 60 and the ban would be gone. It
  // holds only because the failure at 50 seconds moved its start.
  now += 50;  // 100 s after the first ban, 50 after the renewal
  bans.ExpireServerBans(s, notices);
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
}

TEST_F(ServerBanTest, LiftWithGraceSparesTheAddressForTwoMinutes) {
  for (int i = 0; i < 3; ++i) Fail();
  notices.clear();
  EXPECT_TRUE(bans.RemoveServerBan(a, true, notices));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].message, L"SERVER BAN: 192.0.2.10 ban was removed externally");
  EXPECT_EQ(notices[0].statsType, 11);
  // Five failures would be well past the limit of three, yet none bans while the grace period
  // runs.
  for (int i = 0; i < 5; ++i) Fail();
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  now += 120;
  Fail();  // the window has ended: counting starts afresh from this failure
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  // With a limit of three, it takes the fourth failure at this moment to ban, because the first
  // one after the grace period does not add to the count.
  Fail();
  Fail();
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  Fail();
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
}

TEST_F(ServerBanTest, LiftWithoutGraceBansAgainOnTheNextFailure) {
  for (int i = 0; i < 3; ++i) Fail();
  EXPECT_TRUE(bans.RemoveServerBan(a, false, notices));
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  // Lifting the ban keeps the failure count, so the address is still at the limit and one more
  // failure is enough.
  Fail();
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
  notices.clear();
  // An address without a ban answers false and reports nothing, even when grace is asked for.
  EXPECT_FALSE(bans.RemoveServerBan(L"198.51.100.1", true, notices));
  EXPECT_TRUE(notices.empty());
}

TEST_F(ServerBanTest, ConnectionFloodBansThePlusOnethConnectionWithinTheInterval) {
  s.banHammering = true;
  s.maxLoginAttempts = 1;
  s.minConnectInterval = 15;
  int asked = 0;
  // Counts its calls, so the test can tell when the map asks about the exclusion as well as what
  // it does with the answer.
  auto notExcluded = [&] {
    ++asked;
    return false;
  };
  bans.CheckConnectionFlood(a, s, notExcluded, notices);
  EXPECT_FALSE(bans.IsTemporarilyBanned(a));
  now += 10;
  // The connections at 5000 and 5010 are 10 seconds apart, within the 15. With one allowed, the
  // second one bans.
  bans.CheckConnectionFlood(a, s, notExcluded, notices);
  EXPECT_TRUE(bans.IsTemporarilyBanned(a));
  EXPECT_EQ(asked, 1);  // asked only when the connection would ban
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].message, L"SERVER BAN: 192.0.2.10 connected 2 times in 10 seconds. IP is banned for 60 seconds");
}

TEST_F(ServerBanTest, FloodRuleTable) {
  struct Case {
    bool hammering;
    uint32_t attempts;
    int64_t interval;
    std::vector<int64_t> gaps;  // seconds before each connection after the first
    bool excluded;
    bool banned;
  };
  // With n connections allowed, a ban needs n + 1 of them within the interval. For two allowed,
  // gaps of 5 and 5 put the third 10 seconds after the first and ban, while 5 and 11 make it 16
  // and do not.
  const Case cases[] = {
      {false, 1, 15, {0, 0, 0}, false, false},  // rule off: nothing recorded
      {true, 1, 15, {16}, false, false},        // second connection outside the interval
      {true, 2, 15, {5, 5}, false, true},       // third within 10 s
      {true, 2, 15, {5, 11}, false, false},     // third's predecessor-but-one is 16 s old
      {true, 1, 15, {1, 1, 1}, true, false},    // excluded for floods
  };
  for (const auto& c : cases) {
    // Each case has its own map, so no connection carries over. The clock runs on between cases,
    // which does no harm as only the gaps matter.
    CServerBanMap m([this] { return now; });
    CServerBanSettings cs = s;
    cs.banHammering = c.hammering;
    cs.maxLoginAttempts = c.attempts;
    cs.minConnectInterval = c.interval;
    CBanNotices out;
    m.CheckConnectionFlood(
        a, cs, [&] { return c.excluded; }, out);
    for (int64_t g : c.gaps) {
      now += g;
      m.CheckConnectionFlood(
          a, cs, [&] { return c.excluded; }, out);
    }
    EXPECT_EQ(m.IsTemporarilyBanned(a), c.banned) << c.attempts << " " << c.interval;
    if (!c.hammering) {
      // With the rule off, the connections leave no tracker behind at all.
      EXPECT_EQ(m.TrackerCount(), 0u);
    }
  }
}

// Gives four addresses a different reason to be remembered, then checks that a tracker goes once
// its last reason has passed.
TEST_F(ServerBanTest, TrackersThatHoldNothingAreSwept) {
  s.banHammering = true;
  s.minConnectInterval = 5;
  // The exclusion question is left empty. It is put only when a connection would ban, and this
  // single one does not.
  bans.CheckConnectionFlood(L"198.51.100.1", s, {}, notices);          // a connection only
  bans.CheckLoginFailures(L"198.51.100.2", true, false, s, notices);   // an open login
  bans.CheckLoginFailures(L"198.51.100.3", false, false, s, notices);  // a failure still counted
  bans.CheckLoginFailures(L"198.51.100.4", true, false, s, notices);
  bans.DecrementTrackerLogins(L"198.51.100.4");  // logged out again
  bans.DecrementTrackerLogins(L"198.51.100.4");  // never below 0
  EXPECT_EQ(bans.FindTracker(L"198.51.100.4")->logins, 0);
  // Six seconds are past the connection interval of 5, so the first address has nothing left to
  // hold it. The fourth has no open login and no failure, and goes too.
  now += 6;
  bans.ExpireServerBans(s, notices);
  EXPECT_FALSE(bans.FindTracker(L"198.51.100.1"));
  EXPECT_TRUE(bans.FindTracker(L"198.51.100.2"));
  EXPECT_TRUE(bans.FindTracker(L"198.51.100.3"));
  EXPECT_FALSE(bans.FindTracker(L"198.51.100.4"));
  // Once the memory for failures has run out, the third address goes as well. An open login has no
  // such limit, so the second stays.
  now += CServerBanMap::kFailureMemorySeconds + 1;
  bans.ExpireServerBans(s, notices);
  EXPECT_FALSE(bans.FindTracker(L"198.51.100.3"));
  EXPECT_TRUE(bans.FindTracker(L"198.51.100.2"));
}

TEST_F(ServerBanTest, BanListXML) {
  for (int i = 0; i < 3; ++i) Fail();
  // This address has a tracker with one failure but no ban, and so must stay out of the list.
  bans.CheckLoginFailures(L"198.51.100.9", false, false, s, notices);
  const auto list = bans.GetBannedList();
  ASSERT_EQ(list.size(), 1u);
  const std::wstring xml = FormatServerBanXML(list);
  EXPECT_NE(xml.find(L"<SERVER_BAN_DATA>"), std::wstring::npos) << xml;
  // The search stops at the opening quote of the ban time, so the test does not depend on its
  // value.
  EXPECT_NE(xml.find(L"<BANDATA IPADDRESS=\"192.0.2.10\" BANTIME=\""), std::wstring::npos) << xml;
  EXPECT_EQ(xml.find(L"198.51.100.9"), std::wstring::npos);
}

}  // namespace
}  // namespace halyard
