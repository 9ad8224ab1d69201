/*
 * Checks how a protocol message is written as a block of key lines, read back from one, filled
 * from a binary record, shown as stamped text and copied. Sample gives a filled message and
 * SampleBlock the block expected from it; FeedBlock and FeedLine drive the reading side, a whole
 * block or one line at a time. The message text has two sources: the current text in m_strMessage
 * and the lines collected in m_lstMessages, which take its place once there is an entry. Reading
 * fills only the current text, so a block written from a list comes back as one joined text.
 */
#include "keelson/admin/protocol_message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/tests/block_test_support.h"

namespace {

using admin_test::FeedBlock;
using admin_test::FeedLine;
using admin_test::TimeLines;
using platform::com::Variant;

CProtocolMessage Sample() {
  CProtocolMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2011, 1, 7, 4, 5, 9));
  m.m_dtEventTime = CDateTime::FromParts(2009, 3, 7, 9, 5, 1);
  m.m_nProtocolState = 3;
  m.m_nMessageCode = CProtocolMessage::CODE_LOGGED_IN;
  m.m_addrLocal = CSocketAddress(L"127.0.0.1", 21);
  m.m_addrRemote = CSocketAddress(L"10.1.2.3", 50123);
  m.m_strStatus = L"anna";
  m.m_strUserName = L"anna";
  m.m_vtUserID = Variant(42);
  m.m_nProtocolID = 9001;
  // With true the text becomes the current text in m_strMessage; with false, as in the tests
  // below, it is appended to m_lstMessages.
  m.AddMessage(L"ab", true);
  return m;
}

// Only the recipients and the message line vary. The message line is passed with its key and its
// CRLF, so an empty string takes the whole line out of the expected block.
std::wstring SampleBlock(const std::wstring& recipients, const std::wstring& messageLine) {
  return L"PMSG_BEGIN\r\n" + TimeLines(L"1/7/2011 4:5:09") + L"CLIENT_SENDER_ID " + recipients +
         L"\r\n"
         L"PROTOCOL_ID 9001\r\n"
         L"USER_ID 42\r\n"
         L"PM_EVENTTIME 3/7/2009 9:5:01\r\n"
         L"PM_PROTSTATE 3\r\n"
         L"PM_MESSAGECODE 4\r\n" +
         messageLine +
         L"USER_NAME anna\r\n"
         L"PM_STATUS anna\r\n"
         L"PM_LOCAL_ADDRESS 127.0.0.1\r\n"
         L"PM_LOCAL_PORT 21\r\n"
         L"PM_REMOTE_ADDRESS 10.1.2.3\r\n"
         L"PM_REMOTE_PORT 50123\r\n"
         L"PMSG_END\r\n";
}

TEST(ProtocolMessage, WritesItsKeysInOrder) {
  // The text field is Base64 over UTF-16 little endian: "ab" is the bytes 61 00 62 00, which give
  // YQBiAA once the padding is dropped.
  EXPECT_EQ(Sample().GetTransferString({101, 2048}), SampleBlock(L"101,2048", L"PM_MESSAGE YQBiAA\r\n"));
  EXPECT_EQ(Sample().GetTransferString({}), SampleBlock(L"", L"PM_MESSAGE YQBiAA\r\n"));
}

TEST(ProtocolMessage, CollectedLinesTakeThePlaceOfTheCurrentText) {
  CProtocolMessage m = Sample();
  // The entries are joined without a separator, so each brings its own CRLF. The "ab" that Sample
  // set must not appear in the block.
  m.AddMessage(L"USER anna\r\n", false);
  m.AddMessage(L"331 Password required\r\n", false);
  EXPECT_EQ(m.GetTransferString({}),
            SampleBlock(L"", L"PM_MESSAGE " + EncodeTextField(L"USER anna\r\n331 Password required\r\n") + L"\r\n"));
  // Only empty entries: no message line at all, although the current text is set.
  CProtocolMessage empty = Sample();
  empty.AddMessage(L"", false);
  EXPECT_EQ(empty.GetTransferString({}), SampleBlock(L"", L""));
  // Freeing the extra data must not bring the current text back into the block.
  empty.FreeExtra();
  EXPECT_EQ(empty.GetTransferString({}), SampleBlock(L"", L""));
}

TEST(ProtocolMessage, KeepsTheLastTwoHundredLines) {
  CProtocolMessage m;
  for (int i = 0; i <= 200; ++i) m.AddMessage(L"line " + std::to_wstring(i) + L"\r\n", false);
  EXPECT_EQ(m.m_lstMessages.Entries(), 200u);
  const CProtocolMessage copy(m);
  std::wstring joined;
  for (int i = 1; i <= 200; ++i) joined += L"line " + std::to_wstring(i) + L"\r\n";
  EXPECT_EQ(copy.ToString(L""), joined);
  CProtocolMessage back;
  FeedBlock(back, copy.GetTransferString({}));
  EXPECT_EQ(back.m_strMessage, joined);
  EXPECT_EQ(back.m_lstMessages.Entries(), 0u);  // reading never touches the list
}

TEST(ProtocolMessage, ParsesBackWhatItWrote) {
  const CProtocolMessage m = Sample();
  CProtocolMessage back;
  for (bool ok : FeedBlock(back, m.GetTransferString({5}))) EXPECT_TRUE(ok);
  EXPECT_EQ(back.m_dtEventTime, m.m_dtEventTime);
  EXPECT_EQ(back.m_nProtocolState, 3);
  EXPECT_EQ(back.m_nMessageCode, 4);
  EXPECT_EQ(back.m_addrLocal.DottedDecimal(), L"127.0.0.1");
  EXPECT_EQ(back.m_addrLocal.Port(), 21);
  EXPECT_EQ(back.m_addrRemote.DottedDecimal(), L"10.1.2.3");
  EXPECT_EQ(back.m_addrRemote.Port(), 50123);
  EXPECT_EQ(back.m_strStatus, L"anna");
  EXPECT_EQ(back.m_strUserName, L"anna");
  // The block carries only the digits 42, so the variant type is chosen by the reader: an integer,
  // not a string.
  EXPECT_EQ(back.m_vtUserID.Type(), platform::com::VT_INT);
  EXPECT_EQ(back.m_vtUserID.ToInt32(), 42);
  EXPECT_EQ(back.m_nProtocolID, 9001);
  EXPECT_EQ(back.m_strMessage, L"ab");
  EXPECT_EQ(back.GetTransferString({5}), m.GetTransferString({5}));
}

TEST(ProtocolMessage, ABlockLackingKeysShowsNoneOfTheLastBlock) {
  CProtocolMessage receiver;
  FeedBlock(receiver, Sample().GetTransferString({}));
  // The same receiver takes a second, shorter block. Fields without a key in it must go back to
  // their defaults, or the user and addresses of the first block would seem to belong to protocol
  // 9002.
  FeedBlock(receiver, L"PMSG_BEGIN\r\nPROTOCOL_ID 9002\r\nPM_MESSAGECODE 3\r\nPMSG_END\r\n");
  EXPECT_EQ(receiver.m_nProtocolID, 9002);
  EXPECT_EQ(receiver.m_nMessageCode, 3);
  EXPECT_EQ(receiver.m_strMessage, L"");
  EXPECT_EQ(receiver.m_strUserName, L"");
  EXPECT_EQ(receiver.m_strStatus, L"");
  EXPECT_TRUE(receiver.m_vtUserID.IsEmpty());
  EXPECT_EQ(receiver.m_addrRemote.DottedDecimal(), L"0.0.0.0");
  // A time that was not sent is date value 0 and counts as valid, unlike the invalid time that a
  // PM_EVENTTIME line can carry.
  EXPECT_EQ(receiver.m_dtEventTime, (CDateTime{0, true}));
}

TEST(ProtocolMessage, AddressLinesTable) {
  CProtocolMessage m;
  EXPECT_TRUE(FeedLine(m, L"PM_LOCAL_PORT 2121\r\n"));  // before any address line
  EXPECT_EQ(m.m_addrLocal.DottedDecimal(), L"0.0.0.0");
  EXPECT_EQ(m.m_addrLocal.Port(), 2121);
  EXPECT_TRUE(FeedLine(m, L"PM_REMOTE_ADDRESS 10.0.0.9\r\n"));
  // The number read is kept whole in m_nRemotePort, while the address holds 16 bits of it: 70000 -
  // 65536 = 4464.
  EXPECT_TRUE(FeedLine(m, L"PM_REMOTE_PORT 70000\r\n"));
  EXPECT_EQ(m.m_nRemotePort, 70000);
  EXPECT_EQ(m.m_addrRemote.Port(), 4464);
  EXPECT_EQ(m.m_addrRemote.DottedDecimal(), L"10.0.0.9");
  // This form carries address and port in one value: four address bytes, then the port with its
  // high byte first, 4 * 256 + 1 = 1025. It replaces the 2121 set above.
  EXPECT_TRUE(FeedLine(m, L"PM_LOCALADDR 192,168,0,10,4,1\r\n"));
  EXPECT_EQ(m.m_addrLocal.DottedDecimal(), L"192.168.0.10");
  EXPECT_EQ(m.m_addrLocal.Port(), 1025);
  EXPECT_TRUE(FeedLine(m, L"PM_EVENTTIME Invalid DateTime\r\n"));
  EXPECT_FALSE(m.m_dtEventTime.valid);
  EXPECT_NE(m.GetTransferString({}).find(L"\r\nPM_EVENTTIME Invalid DateTime\r\n"), std::wstring::npos);
  EXPECT_FALSE(FeedLine(m, L"PM_PROTSTATE x\r\n"));
  // The reader takes padded Base64 too, although the writer leaves the padding off.
  EXPECT_TRUE(FeedLine(m, L"PM_MESSAGE YQBiAA==\r\n"));
  EXPECT_EQ(m.m_strMessage, L"ab");
}

// Lays out a record by hand: the time at 0, the state at 8, a variant with its type at 16 and its
// value at 24, the protocol ID at 32 and the code at 36, which ends at byte 40. The gaps stay
// zero. Any change to the record's layout must be repeated in these offsets.
std::vector<uint8_t> CompactRecord(uint16_t vt) {
  std::vector<uint8_t> r(CProtocolMessage::COMPACT_RECORD_SIZE, 0);
  const double when = 40000.5;
  const int32_t state = 6, user = 314, sid = 77, code = 5;
  std::memcpy(&r[0], &when, 8);
  std::memcpy(&r[8], &state, 4);
  std::memcpy(&r[16], &vt, 2);
  std::memcpy(&r[24], &user, 4);
  std::memcpy(&r[32], &sid, 4);
  std::memcpy(&r[36], &code, 4);
  return r;
}

TEST(ProtocolMessage, CompactRecordOfExactlyFortyBytes) {
  CProtocolMessage m;
  // Cleared first, so that the comparison below proves the record sets the flag as well as the
  // value.
  m.m_dtEventTime.valid = false;
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(CompactRecord(platform::com::VT_I4)) + L"\r\n"));
  EXPECT_EQ(m.m_dtEventTime, (CDateTime{40000.5, true}));
  EXPECT_EQ(m.m_nProtocolState, 6);
  EXPECT_EQ(m.m_vtUserID.ToInt32(), 314);
  EXPECT_EQ(m.m_nProtocolID, 77);
  EXPECT_EQ(m.m_nMessageCode, 5);
  // One size below 40 and one above. The line is still accepted, but nothing is taken from the
  // record.
  for (size_t size : {39u, 44u}) {
    std::vector<uint8_t> r = CompactRecord(platform::com::VT_I4);
    r.resize(size);
    CProtocolMessage other;
    EXPECT_TRUE(FeedLine(other, L"COMPACT_MESSAGE " + Base64EncodeValue(r) + L"\r\n"));
    EXPECT_EQ(other.m_nProtocolID, 0);
    EXPECT_TRUE(other.m_vtUserID.IsEmpty());
  }
  // A variant that points into another process's memory is not taken.
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(CompactRecord(platform::com::VT_BSTR)) + L"\r\n"));
  // This is still the value from the first record.
  EXPECT_EQ(m.m_vtUserID.ToInt32(), 314);
}

TEST(ProtocolMessage, ToStringStampsEveryLine) {
  CProtocolMessage m;
  m.m_dtMessageTime = CDateTime::FromParts(2011, 1, 7, 4, 5, 9);
  m.AddMessage(L"USER anna\r\n", false);
  // The second CRLF leaves an empty line. With a time format it is dropped and gets no stamp; with
  // an empty format the text comes out unchanged.
  m.AddMessage(L"331 Password required\r\n\r\n", false);
  EXPECT_EQ(m.ToString(L"%H:%M:%S"), L"04:05:09 USER anna\r\n04:05:09 331 Password required\r\n");
  EXPECT_EQ(m.ToString(L""), L"USER anna\r\n331 Password required\r\n\r\n");
  CProtocolMessage single;
  single.m_dtMessageTime = m.m_dtMessageTime;
  // A lone LF also separates lines, and both come out ending in CRLF. The # in the format drops
  // the leading zero, so hour 04 shows as 4.
  single.AddMessage(L"one\ntwo", true);
  EXPECT_EQ(single.ToString(L"[%#H]"), L"[4] one\r\n[4] two\r\n");
}

TEST(ProtocolMessage, CopiesLeaveFlagsAndLastReadFieldsBehind) {
  CProtocolMessage m = Sample();
  m.SetDiscard(true);
  m.m_bCache = false;
  // Fills m_strLocalAddress in the source, so that the empty field in the copy proves it was left
  // behind and not merely never set.
  ASSERT_TRUE(FeedLine(m, L"PM_LOCAL_ADDRESS 1.2.3.4\r\n"));
  m.AddRef();
  CProtocolMessage copy(m);
  EXPECT_EQ(copy.GetRefs(), 0);
  EXPECT_FALSE(copy.DiscardMessage());
  EXPECT_TRUE(copy.CacheMessage());
  EXPECT_EQ(copy.m_strLocalAddress, L"");
  EXPECT_EQ(copy.m_strMessage, L"ab");
  EXPECT_EQ(copy.m_vtUserID.ToInt32(), 42);
  CProtocolMessage assigned;
  assigned.SetDiscard(true);
  assigned = m;
  EXPECT_TRUE(assigned.DiscardMessage());
  EXPECT_EQ(assigned.m_nProtocolID, 9001);
  // The clone is held by its base type, so the type number and the block must come from the
  // derived class.
  const std::unique_ptr<CMessage> clone = m.Clone();
  EXPECT_EQ(clone->GetMessageType(), 2001u);
  EXPECT_EQ(clone->GetTransferString({}), m.GetTransferString({}));
  EXPECT_EQ(m.PackageDataSize(), 40u);
}

}  // namespace
