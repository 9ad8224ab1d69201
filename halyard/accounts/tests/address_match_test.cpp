#include "halyard/accounts/address_match.h"

#include <gtest/gtest.h>

#include <string>

namespace halyard {
namespace {

struct MaskCase {
  const wchar_t* mask;
  const wchar_t* text;
  bool expected;
};

TEST(MatchMaskTest, WildcardTable) {
  const MaskCase cases[] = {
      {L"192.168.*", L"192.168.1.20", true},
      {L"10.0.0.?", L"10.0.0.7", true},
      {L"10.0.0.1", L"10.0.0.12", true},  // searched, not anchored at the end
      {L"10.0.0.1", L"110.0.0.1", true},  // nor at the start
      {L"10.0.0.1", L"10.0.0.2", false},
      {L"192.168.?.*", L"192.168.1.20", true},
      {L"192.168.?.*", L"10.192.168.1.5", true},
      {L"192.168.?.*", L"192.168.10.5", false},  // "?" is one character, then a literal dot
      {L"*", L"anything", true},
      {L"*", L"", false},
      {L"", L"10.0.0.1", false},
      {L"*.exe", L"setup.exe", true},
      {L"*.exe", L"setup.exe.txt", true},
      {L"*.EXE", L"tool.exe", true},
      {L"*.exe", L"setupexe", false},  // the dot is literal
      {L"a*b*c", L"xxaYYbZZcxx", true},
      {L"a*b*c", L"xxcYYbZZa", false},
      {L"a*b", L"ab", true},  // a star may stand for nothing
      {L"??", L"x", false},
      {L"*.corp.example", L"host7.corp.example", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchMask(c.mask, c.text), c.expected) << std::wstring(c.mask) << L" ~ " << c.text;
}

TEST(MatchMaskTest, ExpressionCharactersAreLiteral) {
  const MaskCase cases[] = {
      {L"a+b", L"a+b", true},      {L"a+b", L"aab", false},
      {L"(x)|y", L"y", false},     {L"(x)|y", L"z(x)|yz", true},
      {L"[0-9]", L"5", false},     {L"[0-9]", L"[0-9]", true},
      {L"\\d", L"7", false},       {L"^10", L"10.0.0.1", false},
      {L"1$", L"10.0.0.1", false}, {L"file{2}.txt", L"file{2}.txt", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MatchMask(c.mask, c.text), c.expected) << std::wstring(c.mask) << L" ~ " << c.text;
}

TEST(MatchMaskTest, PathologicalMaskEndsQuickly) {
  // A mask of many stars and runs against a long text that almost matches: an expression engine
  // with backtracking takes exponential time here; the matcher gives the answer directly.
  std::wstring mask;
  for (int i = 0; i < 40; ++i) mask += L"*a";
  mask += L"*b";
  const std::wstring text(20000, L'a');
  EXPECT_FALSE(MatchMask(mask, text));
  EXPECT_TRUE(MatchMask(mask, text + L"b"));
}

TEST(NetworkRuleTest, ParsingAndContainment) {
  struct Case {
    const wchar_t* rule;
    const wchar_t* address;
    bool expected;
  };
  const Case cases[] = {
      {L"10.0.0.0/8", L"10.200.3.4", true},
      {L"10.0.0.0/8", L"11.0.0.1", false},
      {L"172.16.0.0/12", L"172.31.255.1", true},
      {L"172.16.0.0/12", L"172.32.0.1", false},
      {L"192.168.16.0/20", L"192.168.31.255", true},
      {L"192.168.16.0/20", L"192.168.32.0", false},
      {L"192.168.16.0/20", L"192.168.15.255", false},
      {L"10.1.2.3/32", L"10.1.2.3", true},
      {L"10.1.2.3/32", L"10.1.2.4", false},
      {L"1.2.3.4/0", L"200.100.50.25", true},
      {L"10.0.0.0/33", L"10.0.0.1", false},   // length beyond 32
      {L"10.0.0.0/008", L"10.0.0.1", false},  // at most two digits
      {L"10.0.0/8", L"10.0.0.1", false},      // not a dotted quad
      {L"10.0.0.256/8", L"10.0.0.1", false},
      {L"10.*/8", L"10.0.0.1", false},
      {L"10.0.0.0/8", L"not-an-address", false},
      {L"255.255.255.255/32", L"255.255.255.255", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NetworkRuleContains(c.rule, c.address), c.expected) << c.rule << L" " << c.address;
}

TEST(AddressRulesTest, OrderOfPasses) {
  struct Case {
    std::map<std::wstring, int32_t> rules;
    bool blockUnlisted;
    const wchar_t* address;
    const wchar_t* host;
    bool refused;
  };
  const Case cases[] = {
      // A containing network decides before any mask.
      {{{L"10.0.0.0/8", 0}, {L"10.*", 1}}, false, L"10.1.2.3", L"", false},
      {{{L"10.0.0.0/8", 1}, {L"10.1.*", 0}}, false, L"10.1.2.3", L"", true},
      // A refusing mask wins over an admitting one.
      {{{L"10.*", 1}, {L"10.1.*", 0}}, false, L"10.1.2.3", L"", true},
      {{{L"172.16.0.0/12", 1}}, false, L"172.31.255.1", L"", true},
      {{{L"172.16.0.0/12", 1}}, false, L"172.32.0.1", L"", false},
      // Nothing matches: the unlisted rule decides.
      {{{L"192.168.*", 0}}, true, L"10.0.0.1", L"", true},
      {{{L"192.168.*", 0}}, false, L"10.0.0.1", L"", false},
      {{}, true, L"10.0.0.1", L"", true},
      // Host-name masks match the (confirmed) name when the address matches nothing.
      {{{L"*.bad.example", 1}}, false, L"10.0.0.1", L"box.bad.example", true},
      {{{L"*.good.example", 0}}, true, L"10.0.0.1", L"box.good.example", false},
      {{{L"*.good.example", 0}}, true, L"10.0.0.1", L"", true},
      // A network rule that does not contain the address takes no further part.
      {{{L"10.0.0.0/8", 1}}, false, L"192.168.1.1", L"", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EvaluateAddressRules(c.rules, c.blockUnlisted, c.address, c.host), c.refused)
        << c.address << L" host " << c.host;
}

}  // namespace
}  // namespace halyard
