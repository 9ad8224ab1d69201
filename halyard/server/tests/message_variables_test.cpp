/*
 * Checks the free functions that expand variables in messages, match address masks, parse a
 * statistics date and read a file as hex. They are called directly with literal input, without a
 * server or database; the hex test alone writes a temporary file. Configured messages go through
 * the same expansion as plain text, after a lookup by type in the message map.
 */
#include "halyard/server/message_variables.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/text/text.h"

namespace halyard {
namespace {

TEST(MessageVariablesTest, ExpansionTable) {
  struct Case {
    const wchar_t* text;
    const wchar_t* expected;
  };
  // Names are matched in their exact case, each occurrence is replaced, the password expands to
  // nothing, and a lone percent sign stays.
  const Case cases[] = {
      {L"%ACCOUNT_NAME% and %ACCOUNT_NAME%", L"bob and bob"},
      {L"%account_name% stays", L"%account_name% stays"},
      {L"From %REMOTE_IP%, %USER_COUNT% online", L"From 192.0.2.1, 12 online"},
      {L"pw[%ACCOUNT_PASSWORD%]", L"pw[]"},
      {L"100% sure %", L"100% sure %"},
      {L"", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpandMessageText(c.text, L"bob", L"192.0.2.1", 12), c.expected) << c.text;
  // A name that holds a variable is taken as it stands.
  EXPECT_EQ(ExpandMessageText(L"Hi %ACCOUNT_NAME%", L"%USER_COUNT%", L"", 3), L"Hi %USER_COUNT%");
}

TEST(MessageVariablesTest, ConfiguredMessageByLowerCasedType) {
  // The map's key is in lower case while callers pass the type in mixed case; a type without an
  // entry gives an empty text.
  const CMessageMap messages = {{L"accountdisabled", L"%ACCOUNT_NAME% is off"}};
  EXPECT_EQ(ExpandConfiguredMessage(messages, L"AccountDisabled", L"amy", L"", 0), L"amy is off");
  EXPECT_EQ(ExpandConfiguredMessage(messages, L"AccountExpired", L"amy", L"", 0), L"");
}

TEST(MessageVariablesTest, IPMaskTable) {
  EXPECT_TRUE(MatchIPMask(L"192.168.*", L"192.168.1.20"));
  EXPECT_TRUE(MatchIPMask(L"10.0.0.?", L"10.0.0.7"));
  EXPECT_TRUE(MatchIPMask(L"10.0.0.1", L"10.0.0.12"));
  EXPECT_FALSE(MatchIPMask(L"10.0.0.1", L"10.0.1.1"));
}

TEST(MessageVariablesTest, StatsDate) {
  platform::com::DATE d = 0;
  bool valid = false;
  ParseStatsDate(L"1/2/2024 3:04:05", d, valid);
  ASSERT_TRUE(valid);
  platform::com::DateParts p;
  ASSERT_TRUE(platform::com::DateToParts(d, p));
  EXPECT_EQ(p.year, 2024);
  // The month comes first: 1/2/2024 is the second of January.
  EXPECT_EQ(p.month, 1);
  EXPECT_EQ(p.day, 2);
  EXPECT_EQ(p.hour, 3);
  EXPECT_EQ(p.minute, 4);
  EXPECT_EQ(p.second, 5);
  for (const wchar_t* bad : {L"1/2/2024", L"13/40/2024 0:0:0", L"garbage", L""}) {
    // Set to true before each call, so that the parser has to clear it itself.
    valid = true;
    ParseStatsDate(bad, d, valid);
    EXPECT_FALSE(valid) << bad;
  }
}

TEST(MessageVariablesTest, FileHexStopsAtTheFirstZeroByte) {
  char name[] = "/tmp/orvik-hex-XXXXXX";
  const int fd = mkstemp(name);
  ASSERT_GE(fd, 0);
  // Five bytes are written and three come back: the zero ends the reading, and 0x55 behind it is
  // lost.
  const unsigned char bytes[] = {0x01, 0xAB, 0x7F, 0x00, 0x55};
  ASSERT_EQ(write(fd, bytes, sizeof bytes), static_cast<ssize_t>(sizeof bytes));
  close(fd);
  EXPECT_EQ(ReadFileHex(platform::text::FromUtf8(name)), L"01AB7F");
  std::remove(name);
  EXPECT_EQ(ReadFileHex(L"/nonexistent/orvik-hex"), L"");
  EXPECT_FALSE(DDEPoke(L"excel", L"", L"", L"x"));
  EXPECT_EQ(DDERequest(L"excel", L"", L""), L"");
}

}  // namespace
}  // namespace halyard
