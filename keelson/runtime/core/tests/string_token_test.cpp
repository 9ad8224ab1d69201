/*
 * Checks splitting, joining and the bounded list through tables of small texts and short runs of
 * additions. The split cases cover runs of separators, separators at the ends, an empty text and
 * an empty separator set. The join cases cover ranges that are empty, too long or negative in
 * count.
 */
#include "keelson/runtime/core/string_token.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

TEST(StringToken, SplitsAtAnySeparatorCharacter) {
  struct Case {
    std::wstring text, separators;
    std::vector<std::wstring> tokens;
  } cases[] = {
      {L"a,,b,", L",", {L"a", L"b"}},
      {L",,,", L",", {}},
      {L"a b\tc", L" \t", {L"a", L"b", L"c"}},
      {L"", L",", {}},
      {L"  /pub//incoming/ file.txt ", L"/ ", {L"pub", L"incoming", L"file.txt"}},
      {L"whole text", L"", {L"whole text"}},
  };
  for (const auto& c : cases) {
    CStringToken t(c.text, c.separators);
    // The message gives only the length of the text, which is enough to tell the failing case.
    EXPECT_EQ(std::vector<std::wstring>(t.Begin(), t.End()), c.tokens) << c.text.size();
    EXPECT_EQ(t.Size(), static_cast<int32_t>(c.tokens.size()));
    EXPECT_EQ(t.Count(), c.tokens.empty() ? 0 : static_cast<int32_t>(c.tokens.size()) - 1);
    EXPECT_EQ(t.Element(0), c.tokens.empty() ? L"" : c.tokens[0]);
    EXPECT_EQ(t.Element(-1), L"");
    // Size() is one past the last index; for an empty list it is 0, so this asks for index 0
    // again.
    EXPECT_EQ(t.Element(t.Size()), L"");
  }
}

TEST(StringToken, ElementsJoinARange) {
  CStringToken t(L"a,b,c", L",");
  struct Case {
    int32_t first, count;
    std::wstring separator, joined;
  } cases[] = {
      {1, -1, L" ", L"b c"},  {0, 10, L"/", L"a/b/c"},
      {0, -1, L"", L"a,b,c"},  // an empty separator joins with the split's set
      {1, 1, L"+", L"b"},     {3, -1, L"+", L""},
      {2, 0, L"+", L""},      {0, -5, L"+", L"a+b+c"},  // compared unsigned: a negative end counts as large
  };
  for (const auto& c : cases) EXPECT_EQ(t.Elements(c.first, c.count, c.separator), c.joined);
  t.CreateTokenList(L"x y", L" ");
  // The second split replaced the comma by a space as the remembered set, so the join now uses a
  // space.
  EXPECT_EQ(t.Elements(0, -1, L""), L"x y");
}

TEST(CircularStringBuffer, KeepsTheNewestEntries) {
  CCircularStringBuffer lines(200);
  // Adds 201 entries, 0 to 200, so exactly one is dropped, the 0.
  for (int i = 0; i <= 200; ++i) lines.Add(std::to_wstring(i));
  EXPECT_EQ(lines.Entries(), 200u);
  const std::wstring all = lines.GetString(L",");
  EXPECT_EQ(all.substr(0, 4), L"1,2,");
  EXPECT_EQ(all.substr(all.size() - 4), L",200");

  CCircularStringBuffer unbounded;
  for (int i = 0; i < 500; ++i) unbounded.Add(L"x");
  EXPECT_EQ(unbounded.Entries(), 500u);

  CCircularStringBuffer two(2);
  two.Add(L"x");
  two.Add(L"y");
  EXPECT_EQ(two.GetString(L"\n"), L"x\ny");
  EXPECT_EQ(two.GetString(L""), L"xy");
  CCircularStringBuffer copy(two);
  // Adding z pushes x out of the copy only, since each list holds its own entries.
  copy.Add(L"z");
  EXPECT_EQ(copy.GetString(L" "), L"y z");  // the copy keeps the maximum
  EXPECT_EQ(two.GetString(L" "), L"x y");
  two.Clear();
  EXPECT_EQ(two.GetString(L" "), L"");
}

}  // namespace
