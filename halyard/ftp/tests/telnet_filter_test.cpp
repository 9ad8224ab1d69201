#include <gtest/gtest.h>

#include <string>

#include "halyard/ftp/telnet_filter.h"

namespace halyard {
namespace {

std::string FilterAll(const std::string& in) {
  CTelnetFilter f;
  std::string out;
  f.Filter(in.data(), in.size(), out);
  return out;
}

const std::string IAC = "\xFF", IP = "\xF4", DM = "\xF2", WILL = "\xFB", DONT = "\xFE", NOP = "\xF1";

struct Case {
  std::string in, out;
};

const Case kCases[] = {
    {"ABOR\r\n", "ABOR\r\n"},
    {IAC + IP + IAC + DM + "ABOR\r\n", "ABOR\r\n"},  // interrupt, synch, then the command
    {IAC + IP + DM + "ABOR\r\n", DM + "ABOR\r\n"},   // a data mark without IAC is data
    {"RETR a" + IAC + IAC + "b\r\n",
     "RETR a\xFF"
     "b\r\n"},  // an ANSI name holding byte 255
    {IAC + IAC + IAC + IAC, "\xFF\xFF"},
    {IAC + WILL + "\x01NOOP\r\n", "NOOP\r\n"},              // option negotiation: three bytes
    {IAC + DONT + IAC + "NOOP\r\n", "NOOP\r\n"},            // the option byte may be 255 itself
    {IAC + NOP + "X" + IAC + std::string("\0Y", 2), "XY"},  // any other command: two bytes
    {"\xE2\x82\xAC\r\n", "\xE2\x82\xAC\r\n"},               // UTF-8 text passes unchanged
    {"", ""},
};

TEST(TelnetFilter, Sequences) {
  for (const Case& c : kCases) EXPECT_EQ(FilterAll(c.in), c.out) << testing::PrintToString(c.in);
}

TEST(TelnetFilter, SurvivesAnySplitOfTheStream) {
  std::string all, expected;
  for (const Case& c : kCases) {
    all += c.in;
    expected += c.out;
  }
  // Every way of cutting the stream into two pieces, and byte by byte.
  for (size_t cut = 0; cut <= all.size(); ++cut) {
    CTelnetFilter f;
    std::string out;
    f.Filter(all.data(), cut, out);
    f.Filter(all.data() + cut, all.size() - cut, out);
    ASSERT_EQ(out, expected) << "cut at " << cut;
  }
  CTelnetFilter f;
  std::string out;
  for (char ch : all) f.Filter(&ch, 1, out);
  EXPECT_EQ(out, expected);
}

TEST(TelnetFilter, ResetForgetsAnOpenSequence) {
  CTelnetFilter f;
  std::string out;
  f.Filter("\xFF", 1, out);
  f.Reset();
  f.Filter("AB", 2, out);
  EXPECT_EQ(out, "AB");
}

}  // namespace
}  // namespace halyard
