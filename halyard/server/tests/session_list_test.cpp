// The server's session list: arrival order kept, removal by session, nothing listed twice.
#include <gtest/gtest.h>

#include <vector>

#include "halyard/server/session_list.h"

namespace halyard {
namespace {

std::vector<CFTPProtocol*> Listed(const CSessionOrder& list) { return {list.begin(), list.end()}; }

TEST(SessionList, KeepsArrivalOrderAndRemovesAnyOne) {
  // Only the addresses are used.
  std::vector<char> slots(2000);
  auto session = [&](int i) { return reinterpret_cast<CFTPProtocol*>(&slots[i]); };
  CSessionOrder list;
  for (int i = 0; i < 2000; ++i) list.push_back(session(i));
  list.push_back(session(5));  // listed already: stays where it is
  EXPECT_EQ(list.size(), 2000u);
  EXPECT_TRUE(list.remove(session(0)));
  EXPECT_TRUE(list.remove(session(1000)));
  EXPECT_TRUE(list.remove(session(1999)));
  EXPECT_FALSE(list.remove(session(1000)));
  EXPECT_FALSE(list.contains(session(1000)));
  EXPECT_TRUE(list.contains(session(1001)));
  std::vector<CFTPProtocol*> expected;
  for (int i = 1; i < 1999; ++i)
    if (i != 1000) expected.push_back(session(i));
  EXPECT_EQ(Listed(list), expected);
  list.push_back(session(1000));  // back, at the end
  EXPECT_EQ(Listed(list).back(), session(1000));
  list.clear();
  EXPECT_TRUE(list.empty());
  EXPECT_FALSE(list.remove(session(2)));
}

}  // namespace
}  // namespace halyard
