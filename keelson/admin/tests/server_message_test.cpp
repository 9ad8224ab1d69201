/*
 * Checks the server message and the server report message: the exact block each one writes, what a
 * receiver holds after reading it, and their fixed answers about type, discarding and caching.
 * Sample gives the filled server message that the tests change as needed. A message is written
 * with GetTransferString, its lines are fed to a second message, and the fields or the block
 * written again are compared. The server message can also be packed into a binary record of fixed
 * size, which cuts long texts.
 */
#include "keelson/admin/server_message.h"

#include <gtest/gtest.h>

#include "keelson/admin/tests/block_test_support.h"

namespace {

using admin_test::FeedBlock;
using admin_test::FeedLine;
using admin_test::TimeLines;

CServerMessage Sample() {
  CServerMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2011, 1, 7, 4, 5, 9));
  m.m_nServerCode = CServerMessage::SERVER_ERROR;
  // A code of 0 is still written as MESSAGECODE 0, unlike an empty text, whose line is left out.
  m.m_nMessageCode = 0;
  m.m_strInterface = L"0.0.0.0";
  m.m_strMessage = L"ab";
  m.m_nPort = 21;
  m.m_nNumClients = 3;
  return m;
}

TEST(ServerMessage, WritesItsKeysInOrder) {
  const std::wstring expected = L"BEGIN_SERVERMSG\r\n" + TimeLines(L"1/7/2011 4:5:09") +
                                L"CLIENT_SENDER_ID 101,2048\r\n"
                                L"SERVERCODE 2\r\n"
                                L"MESSAGECODE 0\r\n"
                                L"INTERFACE 0.0.0.0\r\n"
                                L"MESSAGE YQBiAA\r\n"  // the text field of "ab"
                                L"PORT 21\r\n"
                                L"NUMCLIENTS 3\r\n"
                                L"END_SERVERMSG\r\n";
  EXPECT_EQ(Sample().GetTransferString({101, 2048}), expected);
}

TEST(ServerMessage, EmptyInterfaceAndMessageAreLeftOut) {
  CServerMessage m = Sample();
  m.m_strInterface.clear();
  m.m_strMessage.clear();
  // The CLIENT_SENDER_ID line stays even without recipients, with its space and nothing after it.
  const std::wstring expected = L"BEGIN_SERVERMSG\r\n" + TimeLines(L"1/7/2011 4:5:09") +
                                L"CLIENT_SENDER_ID \r\nSERVERCODE 2\r\nMESSAGECODE 0\r\nPORT 21\r\n"
                                L"NUMCLIENTS 3\r\nEND_SERVERMSG\r\n";
  EXPECT_EQ(m.GetTransferString({}), expected);
}

TEST(ServerMessage, ParsesBackWhatItWroteAndAMultiLineTextTravelsIntact) {
  CServerMessage m = Sample();
  // The line break inside the text would end its line early if it were sent as it is; the encoded
  // text field keeps the message on one line.
  m.m_strMessage = L"Listener failed:\r\n\tport in use \u00fc";
  CServerMessage back;
  for (bool ok : FeedBlock(back, m.GetTransferString({7}))) EXPECT_TRUE(ok);
  EXPECT_EQ(back.m_nServerCode, 2);
  EXPECT_EQ(back.m_nMessageCode, 0);
  EXPECT_EQ(back.m_strInterface, L"0.0.0.0");
  EXPECT_EQ(back.m_strMessage, m.m_strMessage);
  EXPECT_EQ(back.m_nPort, 21);
  EXPECT_EQ(back.m_nNumClients, 3);
  EXPECT_EQ(back.GetTransferString({7}), m.GetTransferString({7}));
}

TEST(ServerMessage, ABlockLackingKeysShowsNoneOfTheLastBlock) {
  CServerMessage receiver;
  FeedBlock(receiver, Sample().GetTransferString({}));
  // This block has only the server code, so the texts, the port and the client count from the
  // first block must be gone.
  FeedBlock(receiver, L"BEGIN_SERVERMSG\r\nSERVERCODE 1\r\nEND_SERVERMSG\r\n");
  EXPECT_EQ(receiver.m_nServerCode, 1);
  EXPECT_EQ(receiver.m_strInterface, L"");
  EXPECT_EQ(receiver.m_strMessage, L"");
  EXPECT_EQ(receiver.m_nPort, 0);
  EXPECT_EQ(receiver.m_nNumClients, 0);
}

TEST(ServerMessage, PackagedRecordRoundTripsAndCutsLongTexts) {
  CServerMessage m = Sample();
  // The record keeps 254 characters of a text, so 46 of these 300 are lost, while the size stays
  // 1048 bytes.
  m.m_strMessage = std::wstring(300, L'm');
  const std::vector<uint8_t> record = m.PackageData();
  ASSERT_EQ(record.size(), 1048u);
  EXPECT_EQ(m.PackageDataSize(), 1048u);
  CServerMessage back;
  // Made invalid first, so that the equal times below prove the record restored the flag too.
  back.m_dtMessageTime.valid = false;
  back.UnpackageData(record.data(), record.size());
  EXPECT_EQ(back.m_strMessage, std::wstring(254, L'm'));
  EXPECT_EQ(back.m_strInterface, L"0.0.0.0");
  EXPECT_EQ(back.m_dtMessageTime, m.m_dtMessageTime);
  EXPECT_EQ(back.m_nServerCode, 2);
  EXPECT_EQ(back.m_nPort, 21);
  EXPECT_EQ(back.m_nNumClients, 3);
  CServerMessage untouched;
  // One byte less than the full record, and no field is taken.
  untouched.UnpackageData(record.data(), 1047);  // too short: ignored
  EXPECT_EQ(untouched.m_strMessage, L"");
}

TEST(ServerMessage, Answers) {
  const CServerMessage m;
  EXPECT_EQ(m.GetMessageType(), 2000u);
  EXPECT_TRUE(m.DiscardMessage());
  EXPECT_FALSE(m.CacheMessage());
  EXPECT_EQ(m.ToString(L"%H"), L"");
}

TEST(ServerReportMessage, WritesParsesAndLeavesOutAnEmptyReport) {
  CServerReportMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2011, 1, 7, 4, 5, 9));
  m.m_nCode = 3;
  m.m_strReport = L"Administrator logged in, welcome";
  // Unlike the server message, the report block has no CLIENT_SENDER_ID line, even when recipients
  // are given, and the report travels as plain text.
  EXPECT_EQ(m.GetTransferString({1, 2}), L"SRVRPT_BEGIN\r\n" + TimeLines(L"1/7/2011 4:5:09") +
                                             L"SRVRPT_REPORT Administrator logged in, welcome\r\n"
                                             L"SRVRPT_CODE 3\r\nSRVRPT_END\r\n");
  CServerReportMessage back;
  FeedBlock(back, m.GetTransferString({}));
  EXPECT_EQ(back.m_nCode, 3);
  EXPECT_EQ(back.m_strReport, m.m_strReport);
  m.m_strReport.clear();
  EXPECT_EQ(m.GetTransferString({}),
            L"SRVRPT_BEGIN\r\n" + TimeLines(L"1/7/2011 4:5:09") + L"SRVRPT_CODE 3\r\nSRVRPT_END\r\n");
  FeedBlock(back, L"SRVRPT_BEGIN\r\nSRVRPT_CODE 4\r\nSRVRPT_END\r\n");
  EXPECT_EQ(back.m_nCode, 4);
  EXPECT_EQ(back.m_strReport, L"");
  // A value that is not a number is refused, and the code read before it stays.
  EXPECT_FALSE(FeedLine(back, L"SRVRPT_CODE four\r\n"));
  EXPECT_EQ(back.m_nCode, 4);
  EXPECT_EQ(back.GetMessageType(), 2007u);
  EXPECT_TRUE(back.DiscardMessage());
  EXPECT_EQ(back.PackageDataSize(), 0u);
}

}  // namespace
