/*
 * Writes control messages as text blocks and reads them back, comparing both the exact text and
 * the fields. Blocks are fed one line at a time through the shared test helpers, which clear the
 * message at the begin line and hand the key lines to its parser. The tests also cover what a
 * receiver that is used again may keep from earlier: field values must go at a new block, while an
 * unreadable line and the discard flag leave the existing state alone.
 */
#include "keelson/admin/control_message.h"

#include <gtest/gtest.h>

#include "keelson/admin/tests/block_test_support.h"

namespace {

using admin_test::FeedBlock;
using admin_test::TimeLines;

// Gives the command fields values other than those left by a reset (-1 for the action, 0 for the
// sender, empty texts), so a key lost in a round trip shows. The negative protocol ID covers the
// sign, and the password covers spaces and a comma within a value.
CControlMessage Sample() {
  CControlMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2011, 1, 7, 4, 5, 9));
  m.m_nAction = 10;
  m.m_nSenderID = 4711;
  m.m_nProtocolID = -3;
  m.m_nProtocolCommand = 11114;
  m.m_nPassType = 2;
  m.m_strPassword = L"new pass, word";
  m.m_strOldPassword = L"old";
  m.m_strParams = L"a b c";
  return m;
}

TEST(ControlMessage, WritesItsKeysInOrder) {
  // Month, day, hour and minute are written without a leading zero but seconds with two digits: 4,
  // 5, 9 becomes 4:5:09.
  const std::wstring expected = L"BEGIN_SERVERCMD\r\n" + TimeLines(L"1/7/2011 4:5:09") +
                                L"SERVER_ACTION 10\r\n"
                                L"SERVER_SENDER_ID 4711\r\n"
                                L"PROTOCOL_ID -3\r\n"
                                L"PROTOCOL_COMMAND 11114\r\n"
                                L"PROTOCOL_PASSTYPE 2\r\n"
                                L"PROTOCOL_PASSWORD new pass, word\r\n"
                                L"PROTOCOL_OLD_PASSWORD old\r\n"
                                L"PROTOCOL_PARAMS a b c\r\n"
                                L"END_SERVERCMD\r\n";
  EXPECT_EQ(Sample().GetTransferString({101, 2048}), expected);  // never a CLIENT_SENDER_ID line
}

TEST(ControlMessage, EmptyTextsAreLeftOut) {
  CControlMessage m = Sample();
  m.m_nAction = 14;
  m.m_strPassword.clear();
  m.m_strOldPassword.clear();
  m.m_strParams.clear();
  const std::wstring expected = L"BEGIN_SERVERCMD\r\n" + TimeLines(L"1/7/2011 4:5:09") +
                                L"SERVER_ACTION 14\r\nSERVER_SENDER_ID 4711\r\nPROTOCOL_ID -3\r\n"
                                L"PROTOCOL_COMMAND 11114\r\nPROTOCOL_PASSTYPE 2\r\nEND_SERVERCMD\r\n";
  EXPECT_EQ(m.GetTransferString({}), expected);
}

TEST(ControlMessage, ATextCannotCarryFurtherKeyLines) {
  CControlMessage m = Sample();
  // The writer takes the CR LF out, joining both parts into one value. If the break stayed, the
  // reader would see a second SERVER_ACTION line and replace 10 with 1.
  m.m_strParams = L"ban\r\nSERVER_ACTION 1";
  const std::wstring block = m.GetTransferString({});
  EXPECT_NE(block.find(L"PROTOCOL_PARAMS banSERVER_ACTION 1\r\n"), std::wstring::npos);
  CControlMessage back;
  FeedBlock(back, block);
  EXPECT_EQ(back.m_nAction, 10);
}

TEST(ControlMessage, ParsesBackWhatItWrote) {
  const CControlMessage m = Sample();
  CControlMessage back;
  const std::vector<bool> answers = FeedBlock(back, m.GetTransferString({}));
  for (bool a : answers) EXPECT_TRUE(a);
  EXPECT_EQ(back.m_nAction, 10);
  EXPECT_EQ(back.m_nSenderID, 4711);
  EXPECT_EQ(back.m_nProtocolID, -3);
  EXPECT_EQ(back.m_nProtocolCommand, 11114);
  EXPECT_EQ(back.m_nPassType, 2);
  EXPECT_EQ(back.m_strPassword, L"new pass, word");
  EXPECT_EQ(back.m_strOldPassword, L"old");
  EXPECT_EQ(back.m_strParams, L"a b c");
  EXPECT_EQ(back.m_dtMessageTime, m.m_dtMessageTime);
  // Comparing the rewritten block also covers the transmission and reception times, which are not
  // compared one by one above.
  EXPECT_EQ(back.GetTransferString({}), m.GetTransferString({}));
}

TEST(ControlMessage, ABlockLackingKeysShowsNoneOfTheLastBlock) {
  CControlMessage receiver;
  FeedBlock(receiver, Sample().GetTransferString({}));
  ASSERT_EQ(receiver.m_strParams, L"a b c");
  // The second command carries only its action: nothing of the first may be taken for it.
  FeedBlock(receiver, L"BEGIN_SERVERCMD\r\nSERVER_ACTION 14\r\nEND_SERVERCMD\r\n");
  EXPECT_EQ(receiver.m_nAction, 14);
  EXPECT_EQ(receiver.m_strParams, L"");
  EXPECT_EQ(receiver.m_strPassword, L"");
  EXPECT_EQ(receiver.m_strOldPassword, L"");
  EXPECT_EQ(receiver.m_nSenderID, 0);
  // A block without an action is no command at all.
  FeedBlock(receiver, L"BEGIN_SERVERCMD\r\nPROTOCOL_PARAMS x\r\nEND_SERVERCMD\r\n");
  // The reset value is -1 because 0 is itself a valid action.
  EXPECT_EQ(receiver.m_nAction, -1);
}

TEST(ControlMessage, AnUnreadableValueKeepsTheField) {
  CControlMessage m;
  m.m_nAction = 5;
  m.m_strParams = L"keep";
  struct Case {
    const wchar_t* line;
  };
  // For the number: no digits, a letter after the digits, and a second space before it. For the
  // text: nothing after the key, and a value that begins with a space.
  const Case cases[] = {{L"SERVER_ACTION abc\r\n"},
                        {L"SERVER_ACTION 12x\r\n"},
                        {L"SERVER_ACTION  3\r\n"},
                        {L"PROTOCOL_PARAMS \r\n"},
                        {L"PROTOCOL_PARAMS  two spaces\r\n"}};
  for (const auto& c : cases) {
    EXPECT_FALSE(admin_test::FeedLine(m, c.line)) << c.line;
  }
  EXPECT_EQ(m.m_nAction, 5);
  EXPECT_EQ(m.m_strParams, L"keep");
}

TEST(ControlMessage, FlagsStayWithTheirObject) {
  CControlMessage m = Sample();
  EXPECT_TRUE(m.DiscardMessage());
  EXPECT_FALSE(m.CacheMessage());
  m.SetDiscard(false);
  EXPECT_FALSE(m.DiscardMessage());
  CControlMessage target;
  target = m;  // assignment keeps the target's own flag
  EXPECT_TRUE(target.DiscardMessage());
  EXPECT_EQ(target.m_strParams, m.m_strParams);
  CControlMessage copied(m);  // a new object starts with the initial flags
  EXPECT_TRUE(copied.DiscardMessage());
  EXPECT_EQ(copied.m_nPassType, 2);
  target.SetDiscard(false);
  // A reset empties the fields for the next block but must not switch the discard flag back on.
  target.ResetFields();
  EXPECT_FALSE(target.DiscardMessage());
  EXPECT_EQ(m.GetMessageType(), 2004u);
  EXPECT_EQ(m.PackageDataSize(), 24u);
  EXPECT_TRUE(m.PackageData().empty());
}

}  // namespace
