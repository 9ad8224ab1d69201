/*
 * Checks a week of allowed hours, kept as 7 days by 24 hours and stored as a text of 168
 * characters, "1" for allowed. Allow and Deny mark the grid as changed, Saved clears the mark, and
 * Read fills the grid from stored text without setting it.
 */
#include <gtest/gtest.h>

#include <string>

#include "bowsprit/data/login_grid.h"

namespace bowsprit {
namespace {

using platform::com::Variant;

TEST(LoginGridTest, CellsOutsideTheGridChangeNothingAndReadAsZero) {
  CLoginGrid grid;
  // One step past each end of both ranges: days run from 0 to 6 and hours from 0 to 23.
  const int outside[][2] = {{-1, 0}, {7, 0}, {0, -1}, {0, 24}};
  for (const auto& cell : outside) {
    grid.Allow(cell[0], cell[1]);
    EXPECT_EQ(grid.Get(cell[0], cell[1]), 0) << cell[0] << "," << cell[1];
  }
  EXPECT_FALSE(grid.Changed());
  EXPECT_EQ(grid.Text(), std::wstring(168, L'0'));
}

TEST(LoginGridTest, TextRunsFromSundayMidnightHourByHour) {
  CLoginGrid grid;
  grid.Allow(0, 0);
  grid.Allow(1, 2);
  grid.Allow(6, 23);
  grid.Deny(1, 2);
  grid.Allow(2, 5);
  EXPECT_TRUE(grid.Changed());
  std::wstring expected(168, L'0');
  // A cell's position is day * 24 + hour: day 2, hour 5 is 53, and day 6, hour 23 is 167.
  expected[0] = expected[2 * 24 + 5] = expected[167] = L'1';
  EXPECT_EQ(grid.Text(), expected);
  grid.Saved();
  EXPECT_FALSE(grid.Changed());
}

TEST(LoginGridTest, ReadTakesOnlyTheCellsAStoredTextCovers) {
  CLoginGrid grid;
  grid.Allow(3, 3);
  // Clears the mark left by Allow, so the later check on Changed speaks for Read alone.
  grid.Saved();
  grid.Read(Variant());  // not a string: the grid stays as it is
  EXPECT_EQ(grid.Get(3, 3), 1);
  grid.Read(Variant(std::wstring(L"1x1")));  // anything but "1" is denied; the rest is kept
  EXPECT_EQ(grid.Get(0, 0), 1);
  EXPECT_EQ(grid.Get(0, 1), 0);
  EXPECT_EQ(grid.Get(0, 2), 1);
  EXPECT_EQ(grid.Get(3, 3), 1);
  EXPECT_FALSE(grid.Changed());
  grid.Read(Variant(std::wstring(200, L'1')));  // past 168 characters is ignored
  EXPECT_EQ(grid.Text(), std::wstring(168, L'1'));
}

}  // namespace
}  // namespace bowsprit
