/*
 * Pins down what the message types share: the text forms of times and addresses, reference counts
 * and copying, the time keys and the compact record, and the table of message types.
 * CServerReportMessage serves as the concrete type where a whole message is needed. Lines go in
 * through FeedLine, and the tests then look at the fields or at the text written back, so a change
 * to either the reading or the writing side shows up here.
 */
#include "keelson/admin/message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/server_message.h"
#include "keelson/admin/tests/block_test_support.h"

namespace {

using admin_test::FeedLine;

TEST(MessageDateTime, ParseTable) {
  struct Case {
    const wchar_t* text;
    bool valid;
    int year, month, day, hour, minute, second;
  };
  const Case cases[] = {
      {L"12/31/2010 23:5:07", true, 2010, 12, 31, 23, 5, 7},
      {L"1/7/2011 4:5:09", true, 2011, 1, 7, 4, 5, 9},
      {L"03/07/2009 09:05:01", true, 2009, 3, 7, 9, 5, 1},
      {L"1/7/2011   4:5:09", true, 2011, 1, 7, 4, 5, 9},  // a blank of the pattern takes any run
      {L"1/7/20114:5:09", false, 0, 0, 0, 0, 0, 0},       // the year swallows the hour: too few
      {L"Invalid DateTime", false, 0, 0, 0, 0, 0, 0},
      {L"12/31/2010 23:5", false, 0, 0, 0, 0, 0, 0},  // five numbers
      {L"12-31-2010 23:5:07", false, 0, 0, 0, 0, 0, 0},
      {L"2/30/2010 1:1:1", false, 0, 0, 0, 0, 0, 0},  // no such day
      {L"12/31/2010 24:0:0", false, 0, 0, 0, 0, 0, 0},
      {L"1/1/99 0:0:0", false, 0, 0, 0, 0, 0, 0},  // years before 100
      {L"1/1/99999999999 0:0:0", false, 0, 0, 0, 0, 0, 0},
      {L"", false, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts from the current time, so a text that fails to parse has to clear the valid flag
    // itself and cannot pass by leaving the target alone.
    CDateTime t = CDateTime::Now();
    CMessage::ParseDateTime(c.text, t);
    EXPECT_EQ(t.valid, c.valid);
    // The zeros in the rejected rows are filler; for those only the flag is compared.
    if (c.valid) {
      EXPECT_EQ(t, CDateTime::FromParts(c.year, c.month, c.day, c.hour, c.minute, c.second));
    }
  }
}

TEST(MessageDateTime, TransferFormDropsLeadingZerosButKeepsTwoSecondDigits) {
  EXPECT_EQ(CDateTime::FromParts(2011, 1, 7, 4, 5, 9).FormatTransfer(), L"1/7/2011 4:5:09");
  EXPECT_EQ(CDateTime::FromParts(2010, 12, 31, 23, 59, 30).FormatTransfer(), L"12/31/2010 23:59:30");
  EXPECT_EQ(CDateTime::FromParts(2009, 3, 7, 0, 0, 0).FormatTransfer(), L"3/7/2009 0:0:00");
  CDateTime invalid;
  invalid.valid = false;
  EXPECT_EQ(invalid.FormatTransfer(), L"Invalid DateTime");
  // Month 13 gives an invalid time and does not roll over into January of the next year.
  EXPECT_FALSE(CDateTime::FromParts(2010, 13, 1, 0, 0, 0).valid);
  // A time written and read back is the same time.
  const CDateTime t = CDateTime::FromParts(2026, 12, 19, 8, 3, 4);
  CDateTime back;
  CMessage::ParseDateTime(t.FormatTransfer(), back);
  EXPECT_EQ(back, t);
}

// The first four numbers are the address and the next two the port, high part first: 4,1 gives 4 *
// 256 + 1 = 1025. With 256,1 the sum is 65537, which leaves 1 in 16 bits.
TEST(MessageAddress, ParseTable) {
  struct Case {
    const wchar_t* text;
    const wchar_t* dotted;
    uint16_t port;
  };
  const Case cases[] = {
      {L"192,168,0,10,4,1", L"192.168.0.10", 1025},
      {L"10,0,0,1", L"0.0.0.0", 0},             // fewer than six: the empty address
      {L"10,0,0,5,4,1,99", L"10.0.0.5", 1025},  // the rest is ignored
      {L"127,0,0,1,255,255", L"127.0.0.1", 65535},
      {L"127,0,0,1,256,1", L"127.0.0.1", 1},  // kept to 16 bits
      {L"1,2,3,4,x,7", L"1.2.3.4", 7},        // no digits count as 0
      {L"", L"0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const CSocketAddress a = CMessage::ParseAddress(c.text);
    EXPECT_EQ(a.DottedDecimal(), c.dotted);
    EXPECT_EQ(a.Port(), c.port);
  }
}

TEST(Message, NewMessageWritesThreeEqualTimeLines) {
  CServerReportMessage m;
  EXPECT_TRUE(m.m_dtMessageTime.valid);
  // All three times must come from one reading of the clock; separate readings could differ and
  // make this fail now and then.
  EXPECT_EQ(m.m_dtMessageTime, m.m_dtTransmissionTime);
  EXPECT_EQ(m.m_dtMessageTime, m.m_dtReceptionTime);
  const std::wstring t = m.m_dtMessageTime.FormatTransfer();
  // The qualified call bypasses the override of the derived class, so only the lines of the base
  // are compared.
  EXPECT_EQ(m.CMessage::GetTransferString({}), admin_test::TimeLines(t));
}

TEST(Message, ReleaseNeverFreesAndCopiesStartAtZero) {
  CServerReportMessage m;
  // The message lives on the stack, so a Release that deleted at zero would corrupt the test here.
  m.AddRef();
  m.Release();
  EXPECT_EQ(m.GetRefs(), 0);  // still alive: the owner frees it
  m.AddRef();
  m.AddRef();
  m.AddRef();
  admin_test::SetTimes(m, CDateTime::FromParts(2010, 1, 2, 3, 4, 5));
  // One invalid time beside two valid ones shows that a copy carries the flag as well as the
  // value.
  m.m_dtReceptionTime.valid = false;
  CServerReportMessage copy(m);
  EXPECT_EQ(copy.GetRefs(), 0);
  EXPECT_EQ(copy.m_dtMessageTime, m.m_dtMessageTime);
  EXPECT_EQ(copy.m_dtTransmissionTime, m.m_dtTransmissionTime);
  EXPECT_FALSE(copy.m_dtReceptionTime.valid);
  CServerReportMessage assigned;
  // Gives the target a count of 1, so the 0 expected below proves that assignment resets the
  // target while the source keeps its 3.
  assigned.AddRef();
  assigned = m;
  EXPECT_EQ(assigned.GetRefs(), 0);
  EXPECT_EQ(m.GetRefs(), 3);
  // Assignment sets the target's count to 0, so without a check for the same object this would
  // wipe the 3 references still held.
  m = m;  // to itself: nothing changes
  EXPECT_EQ(m.GetRefs(), 3);
  const std::unique_ptr<CMessage> clone = m.Clone();
  EXPECT_EQ(clone->GetRefs(), 0);
  EXPECT_EQ(clone->GetMessageType(), 2007u);
}

TEST(Message, TimeKeysReadAndRepeatKeepTheLast) {
  CServerReportMessage m;
  EXPECT_TRUE(FeedLine(m, L"MESSAGE_TIME 12/31/2010 23:5:07\r\n"));
  EXPECT_EQ(m.m_dtMessageTime, CDateTime::FromParts(2010, 12, 31, 23, 5, 7));
  EXPECT_TRUE(FeedLine(m, L"MESSAGE_TIME 1/1/2011 0:0:00\r\n"));
  EXPECT_EQ(m.m_dtMessageTime, CDateTime::FromParts(2011, 1, 1, 0, 0, 0));
  // A text that is no time still counts as a line read: the result is true and the field becomes
  // invalid. Only a key without a value, as below, gives false and leaves the field as it was.
  EXPECT_TRUE(FeedLine(m, L"RECEPTION_TIME Invalid DateTime\r\n"));
  EXPECT_FALSE(m.m_dtReceptionTime.valid);
  const CDateTime before = m.m_dtTransmissionTime;
  EXPECT_FALSE(FeedLine(m, L"TRANSMISSION_TIME \r\n"));  // no value
  EXPECT_EQ(m.m_dtTransmissionTime, before);
  EXPECT_TRUE(FeedLine(m, L"CLIENT_SENDER_ID 5\r\n"));  // not a message key: ignored, true
  EXPECT_TRUE(FeedLine(m, L"PING\r\n"));
}

TEST(Message, BaseCompactRecordSetsAllThreeTimes) {
  CServerReportMessage m;
  // Quarters and halves are exact in binary, so the times can be compared for equality after the
  // round trip. The three doubles fill the 24 bytes in the order message, transmission, reception.
  double times[3] = {40000.25, 40001.5, 40002.75};
  uint8_t record[24];
  std::memcpy(record, times, sizeof record);
  // Cleared first, so the valid flag seen afterwards must have been set by the record.
  m.m_dtReceptionTime.valid = false;
  EXPECT_TRUE(FeedLine(m, L"BASE_COMPACT_MESSAGE " + Base64EncodeValue(record, 24, BASE64_FLAG_NONE) + L"\r\n"));
  EXPECT_EQ(m.m_dtMessageTime, (CDateTime{40000.25, true}));
  EXPECT_EQ(m.m_dtTransmissionTime, (CDateTime{40001.5, true}));
  EXPECT_EQ(m.m_dtReceptionTime, (CDateTime{40002.75, true}));
  // One byte short and one byte over: the line is accepted but the record is ignored, so the time
  // from the good record stays.
  for (size_t size : {23u, 25u}) {
    std::vector<uint8_t> other(size, 0x11);
    EXPECT_TRUE(FeedLine(m, L"BASE_COMPACT_MESSAGE " + Base64EncodeValue(other) + L"\r\n"));
    EXPECT_EQ(m.m_dtMessageTime, (CDateTime{40000.25, true}));
  }
}

TEST(Message, TypeTable) {
  ASSERT_EQ(MessageTypeTable().size(), 13u);
  // Thirteen rows and thirteen consecutive types that are all found mean the table has no
  // duplicate and no type outside 2000 to 2012.
  for (uint32_t type = 2000; type <= 2012; ++type) {
    const CMessageTypeInfo* row = FindMessageType(type);
    ASSERT_NE(row, nullptr) << type;
    // Comparing row pointers also proves that no two types share a begin keyword or an end
    // keyword, as a shared one could lead back to only one of them.
    EXPECT_EQ(FindMessageTypeByBegin(row->beginKeyword), row);
    EXPECT_EQ(FindMessageTypeByEnd(row->endKeyword), row);
  }
  struct Case {
    uint32_t type;
    const wchar_t* className;
    const wchar_t* begin;
    const wchar_t* end;
  };
  const Case cases[] = {
      {2000, L"CServerMessage", L"BEGIN_SERVERMSG", L"END_SERVERMSG"},
      {2004, L"CControlMessage", L"BEGIN_SERVERCMD", L"END_SERVERCMD"},
      {2009, L"CScriptsXMLPersistMsg", L"SCRPERSIST_BEGIN", L"SCRPERSIST_END"},
      {2012, L"CServerStatsMessage", L"SRVTOTALSTATS_BEGIN", L"SRVTOTALSTATS_END"},
  };
  for (const auto& c : cases) {
    const CMessageTypeInfo* row = FindMessageType(c.type);
    EXPECT_STREQ(row->className, c.className);
    EXPECT_STREQ(CIPCScanner::kwlp_table[row->beginKeyword], c.begin);
    EXPECT_STREQ(CIPCScanner::kwlp_table[row->endKeyword], c.end);
  }
  // The number just below the range, and a real keyword that begins no message, both give null.
  EXPECT_EQ(FindMessageType(1999), nullptr);
  EXPECT_EQ(FindMessageTypeByBegin(KW_PING), nullptr);
}

}  // namespace
