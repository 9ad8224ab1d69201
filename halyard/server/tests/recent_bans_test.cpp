#include <gtest/gtest.h>

#include "halyard/server/recent_bans.h"

namespace halyard {
namespace {

TEST(RecentBans, AFindingLastsItsLifetimeAndIsAskedAgainAfter) {
  CRecentBans bans(1000, 8);
  bans.Remember(0x7F000001, 5000);
  struct Case {
    uint32_t address;
    uint64_t now;
    bool remembered;
  } cases[] = {
      {0x7F000001, 5000, true},  {0x7F000001, 5999, true},
      {0x7F000002, 5500, false}, {0x7F000001, 6000, false},  // its lifetime is over: the database is asked again
      {0x7F000001, 5500, false},                             // and the expired entry is gone
  };
  for (const Case& c : cases)
    EXPECT_EQ(bans.IsRemembered(c.address, c.now), c.remembered) << c.address << " at " << c.now;
  bans.Remember(0x7F000001, 7000);
  bans.Clear();
  EXPECT_FALSE(bans.IsRemembered(0x7F000001, 7000));
}

TEST(RecentBans, AFullTableMakesRoomOnlyFromExpiredEntries) {
  CRecentBans bans(1000, 2);
  bans.Remember(1, 0);
  bans.Remember(2, 500);
  bans.Remember(3, 600);  // full of live entries: not remembered
  EXPECT_FALSE(bans.IsRemembered(3, 600));
  bans.Remember(1, 700);  // a known address is refreshed all the same
  EXPECT_TRUE(bans.IsRemembered(1, 1600));
  bans.Remember(3, 1600);  // 2 has expired by now and makes room
  EXPECT_TRUE(bans.IsRemembered(3, 1600));
  EXPECT_FALSE(bans.IsRemembered(2, 1600));
  EXPECT_EQ(bans.Size(), 2u);
}

}  // namespace
}  // namespace halyard
