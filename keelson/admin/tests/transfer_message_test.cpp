/*
 * Checks the transfer report in its two forms, the keyed text block and the fixed-size binary
 * record. Sample() supplies a filled message, and kSampleKeys holds the lines it must produce; the
 * writing, parsing and copying tests share them, so they must change together. FeedBlock passes a
 * whole block to a receiver, while FeedLine passes one line, which shows what a single key changes
 * in an object that already has a state. The binary record is built byte by byte in
 * CompactRecord() and then altered to test its limits.
 */
#include "keelson/admin/transfer_message.h"

#include <gtest/gtest.h>

#include <cstring>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/tests/block_test_support.h"
#include "platform/text/text.h"

namespace {

using admin_test::FeedBlock;
using admin_test::FeedLine;
using admin_test::TimeLines;
using platform::com::Variant;

// The values are picked for their edge cases. Two byte counts exceed 32 bits, the file name has a
// blank in it, and the rates have more digits than are written: 1234.5678 goes out as 1234.57 and
// 0.004 as 0.00.
CTransferMessage Sample() {
  CTransferMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2011, 1, 7, 4, 5, 9));
  m.m_nProtocolID = 77;
  m.m_vtUserID = Variant(12);
  m.m_strUserName = L"anna";
  m.m_strFileName = L"/pub/big file.iso";
  m.m_nTransferredBytes = 5000000000LL;
  m.m_nResumedBytes = 100;
  m.m_nTotalBytes = 6000000000LL;
  m.m_dTransferRate = 1234.5678;
  m.m_dCurrentTransferRate = 0.004;
  m.m_addrRemote = CSocketAddress(L"10.0.0.5", 40001);
  m.m_addrControl = CSocketAddress(L"192.168.1.2", 51000);
  m.m_nMessageCode = CTransferMessage::DOWNLOAD_ENDED;
  m.m_bFailure = true;
  // Ends with a line break, which the writer must cut off. Otherwise the block would contain an
  // empty line after the reason.
  m.m_strFailReason = L"Connection closed; transfer aborted. [REF: 1A2B]\r\n";
  return m;
}

// The lines between the time lines and the end line, in the order they are written. The recipients
// 101 and 2048 appear in the first line, so this text fits only a call with exactly that list.
const wchar_t* const kSampleKeys =
    L"CLIENT_SENDER_ID 101,2048\r\n"
    L"PROTOCOL_ID 77\r\n"
    L"USER_ID 12\r\n"
    L"TSF_TRANSFERREDBYTES 5000000000\r\n"
    L"TSF_TRANSERRATE 1234.57\r\n"
    L"TSF_MESSAGECODE 4\r\n"
    L"TSF_FAIL_REASON Connection closed; transfer aborted. [REF: 1A2B]\r\n"
    L"TSF_FAILURE 1\r\n"
    L"TSF_CURRENT_TRANSFER_RATE 0.00\r\n"
    L"TSF_TOTAL_BYTES 6000000000\r\n"
    L"TSF_RESUMED_BYTES 100\r\n"
    L"TSF_FILENAME /pub/big file.iso\r\n"
    L"USER_NAME anna\r\n"
    L"TSF_CONTROL_ADDRESS 192.168.1.2\r\n"
    L"TSF_CONTROL_PORT 51000\r\n"
    L"TSF_REMOTE_ADDRESS 10.0.0.5\r\n"
    L"TSF_REMOTE_PORT 40001\r\n";

TEST(TransferMessage, WritesItsKeysInOrder) {
  const std::wstring expected = L"TSF_BEGIN\r\n" + TimeLines(L"1/7/2011 4:5:09") + kSampleKeys + L"TSF_END\r\n";
  EXPECT_EQ(Sample().GetTransferString({101, 2048}), expected);
}

// The reason differs from the two names: it is written even when empty, so that a receiver learns
// that an earlier reason no longer applies.
TEST(TransferMessage, EmptyNamesAreLeftOutButAnEmptyReasonIsWritten) {
  CTransferMessage m;
  admin_test::SetTimes(m, CDateTime::FromParts(2020, 2, 29, 12, 0, 0));
  const std::wstring expected = L"TSF_BEGIN\r\n" + TimeLines(L"2/29/2020 12:0:00") +
                                L"CLIENT_SENDER_ID \r\n"
                                L"PROTOCOL_ID 0\r\n"
                                L"USER_ID 0\r\n"  // an empty id is 0
                                L"TSF_TRANSFERREDBYTES 0\r\n"
                                L"TSF_TRANSERRATE 0.00\r\n"
                                L"TSF_MESSAGECODE 0\r\n"
                                L"TSF_FAIL_REASON \r\n"
                                L"TSF_FAILURE 0\r\n"
                                L"TSF_CURRENT_TRANSFER_RATE 0.00\r\n"
                                L"TSF_TOTAL_BYTES 0\r\n"
                                L"TSF_RESUMED_BYTES 0\r\n"
                                L"TSF_CONTROL_ADDRESS 0.0.0.0\r\n"
                                L"TSF_CONTROL_PORT 0\r\n"
                                L"TSF_REMOTE_ADDRESS 0.0.0.0\r\n"
                                L"TSF_REMOTE_PORT 0\r\n"
                                L"TSF_END\r\n";
  EXPECT_EQ(m.GetTransferString({}), expected);
}

// An empty id is written as 0, but text that cannot be converted must raise an error instead of
// being sent as user 0.
TEST(TransferMessage, AnIdThatIsNoNumberRaises) {
  CTransferMessage m;
  m.m_vtUserID = Variant(L"not a number");
  EXPECT_THROW(m.GetTransferString({}), platform::com::ComError);
}

TEST(TransferMessage, ParsesBackWhatItWrote) {
  const CTransferMessage m = Sample();
  CTransferMessage back;
  for (bool ok : FeedBlock(back, m.GetTransferString({1}))) EXPECT_TRUE(ok);
  EXPECT_EQ(back.m_nProtocolID, 77);
  EXPECT_EQ(back.m_vtUserID.Type(), platform::com::VT_INT);
  EXPECT_EQ(back.m_vtUserID.ToInt32(), 12);
  EXPECT_EQ(back.m_strUserName, L"anna");
  EXPECT_EQ(back.m_strFileName, L"/pub/big file.iso");
  EXPECT_EQ(back.m_nTransferredBytes, 5000000000LL);
  EXPECT_EQ(back.m_nResumedBytes, 100);
  EXPECT_EQ(back.m_nTotalBytes, 6000000000LL);
  // Two decimals are all that travels, so the parsed rates are the rounded ones, not those of the
  // sample.
  EXPECT_DOUBLE_EQ(back.m_dTransferRate, 1234.57);
  EXPECT_DOUBLE_EQ(back.m_dCurrentTransferRate, 0.0);
  EXPECT_EQ(back.m_addrRemote.DottedDecimal(), L"10.0.0.5");
  EXPECT_EQ(back.m_addrRemote.Port(), 40001);
  EXPECT_EQ(back.m_addrControl.DottedDecimal(), L"192.168.1.2");
  EXPECT_EQ(back.m_addrControl.Port(), 51000);
  EXPECT_EQ(back.m_nMessageCode, 4);
  EXPECT_TRUE(back.m_bFailure);
  EXPECT_EQ(back.m_strFailReason, L"Connection closed; transfer aborted. [REF: 1A2B]");
  // Written again, the parsed copy gives the same text (the reason already had its line end cut).
  EXPECT_EQ(back.GetTransferString({101, 2048}), Sample().GetTransferString({101, 2048}));
}

// One receiver takes two blocks in a row. What the second block does not mention must be back at
// its default, or the report would mix two transfers.
TEST(TransferMessage, ABlockLackingKeysShowsNoneOfTheLastBlock) {
  CTransferMessage receiver;
  FeedBlock(receiver, Sample().GetTransferString({}));
  // Makes sure that the first block really filled the object; without this, the checks for
  // defaults below would pass on an untouched one.
  ASSERT_TRUE(receiver.m_bFailure);
  FeedBlock(receiver, L"TSF_BEGIN\r\nPROTOCOL_ID 78\r\nTSF_MESSAGECODE 0\r\nTSF_END\r\n");
  EXPECT_EQ(receiver.m_nProtocolID, 78);
  EXPECT_EQ(receiver.m_strFileName, L"");
  EXPECT_EQ(receiver.m_strFailReason, L"");
  EXPECT_FALSE(receiver.m_bFailure);
  EXPECT_EQ(receiver.m_nTotalBytes, 0);
  // Without a USER_ID line the id is an empty variant, not the number 0.
  EXPECT_TRUE(receiver.m_vtUserID.IsEmpty());
  EXPECT_EQ(receiver.m_addrRemote.DottedDecimal(), L"0.0.0.0");
}

TEST(TransferMessage, AnEmptyReasonReplacesTheLastOne) {
  // A sender that refills one object: the failed report, then a successful one.
  CTransferMessage sender = Sample();
  CTransferMessage receiver;
  FeedBlock(receiver, sender.GetTransferString({}));
  sender.m_bFailure = false;
  sender.m_strFailReason.clear();
  const std::wstring block = sender.GetTransferString({});
  // Even a reader that keeps its object between blocks must not keep the old reason.
  for (const std::wstring& line : admin_test::Lines(block)) {
    // Picks the reason line by its prefix and feeds it alone. As no begin line is passed, nothing
    // else could clear the old reason.
    if (line.rfind(L"TSF_FAIL_REASON", 0) == 0) {
      EXPECT_TRUE(FeedLine(receiver, line));
    }
  }
  EXPECT_EQ(receiver.m_strFailReason, L"");
}

TEST(TransferMessage, KeyLineTable) {
  struct Case {
    const wchar_t* line;
    bool ok;
    const wchar_t* remote;
    uint16_t port;
  };
  const Case cases[] = {
      {L"TSF_REMOTE_PORT 65537\r\n", true, L"10.0.0.5", 1},  // after the address line below
      {L"TSF_REMOTEADDR 10,0,0,5,4,1\r\n", true, L"10.0.0.5", 1025},
      {L"TSF_REMOTEADDR 10,0,0\r\n", true, L"0.0.0.0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    CTransferMessage m;
    // Gives the address a known state first, so that a row shows whether its line keeps, changes
    // or clears it.
    ASSERT_TRUE(FeedLine(m, L"TSF_REMOTE_ADDRESS 10.0.0.5\r\n"));
    EXPECT_EQ(FeedLine(m, c.line), c.ok);
    EXPECT_EQ(m.m_addrRemote.DottedDecimal(), c.remote);
    EXPECT_EQ(m.m_addrRemote.Port(), c.port);
  }
  CTransferMessage m;
  EXPECT_TRUE(FeedLine(m, L"TSF_REMOTE_PORT 70000\r\n"));
  // The numeric field keeps the full value, while the address has its 16 bits: 70000-65536=4464.
  EXPECT_EQ(m.m_nRemotePort, 70000);
  EXPECT_EQ(m.m_addrRemote.Port(), 4464);
  // Any number other than 0 would do as true in C++; here 7 sets the flag, and it is written back
  // as 1.
  EXPECT_TRUE(FeedLine(m, L"TSF_FAILURE 7\r\n"));
  EXPECT_TRUE(m.m_bFailure);
  EXPECT_NE(m.GetTransferString({}).find(L"\r\nTSF_FAILURE 1\r\n"), std::wstring::npos);
  // A second blank before the number makes the line fail, but text after the number is ignored. A
  // rate with no number at all is accepted as 0, whereas the byte counts reject such a value.
  EXPECT_TRUE(FeedLine(m, L"TSF_TRANSERRATE  12.5\r\n") == false);
  EXPECT_TRUE(FeedLine(m, L"TSF_TRANSERRATE 12.5 kB/s\r\n"));
  EXPECT_DOUBLE_EQ(m.m_dTransferRate, 12.5);
  EXPECT_TRUE(FeedLine(m, L"TSF_CURRENT_TRANSFER_RATE x\r\n"));
  EXPECT_DOUBLE_EQ(m.m_dCurrentTransferRate, 0.0);
  EXPECT_FALSE(FeedLine(m, L"TSF_TOTAL_BYTES big\r\n"));
  EXPECT_TRUE(FeedLine(m, L"TSF_TOTAL_BYTES -1\r\n"));
  EXPECT_EQ(m.m_nTotalBytes, -1);
}

// Lays out a valid record by hand. The reason takes the first 1024 bytes as UTF-16LE, the flag and
// numbers follow at fixed offsets, and the unused bytes between them stay zero. The offsets must
// match those the parser reads; the numbers are copied in the machine's own byte order.
std::vector<uint8_t> CompactRecord() {
  std::vector<uint8_t> r(CTransferMessage::COMPACT_RECORD_SIZE, 0);
  const std::string reason = platform::text::ToUtf16Le(L"disk full");
  // The zeroed buffer supplies the terminator behind the copied characters.
  std::memcpy(r.data(), reason.data(), reason.size());
  r[1024] = 1;
  const int32_t code = 5, sid = 321;
  const double rate = 10.5, current = 2.25;
  const int64_t total = 9, moved = 8, resumed = 7;
  std::memcpy(&r[1028], &code, 4);
  std::memcpy(&r[1032], &rate, 8);
  std::memcpy(&r[1040], &current, 8);
  std::memcpy(&r[1048], &sid, 4);
  std::memcpy(&r[1056], &total, 8);
  std::memcpy(&r[1064], &moved, 8);
  std::memcpy(&r[1072], &resumed, 8);
  const uint16_t vt = platform::com::VT_I4;
  const int32_t user = 99;
  // The variant's type tag comes first and its value 8 bytes later, so the parser can tell whether
  // these bytes are a number.
  std::memcpy(&r[1080], &vt, 2);
  std::memcpy(&r[1088], &user, 4);
  return r;
}

TEST(TransferMessage, CompactRecordOfExactlyItsSize) {
  CTransferMessage m;
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(CompactRecord()) + L"\r\n"));
  EXPECT_EQ(m.m_strFailReason, L"disk full");
  EXPECT_TRUE(m.m_bFailure);
  EXPECT_EQ(m.m_nMessageCode, 5);
  EXPECT_DOUBLE_EQ(m.m_dTransferRate, 10.5);
  EXPECT_DOUBLE_EQ(m.m_dCurrentTransferRate, 2.25);
  EXPECT_EQ(m.m_nProtocolID, 321);
  EXPECT_EQ(m.m_nTotalBytes, 9);
  EXPECT_EQ(m.m_nTransferredBytes, 8);
  EXPECT_EQ(m.m_nResumedBytes, 7);
  EXPECT_EQ(m.m_vtUserID.ToInt32(), 99);

  // Other sizes change nothing; a variant of another kind leaves the id.
  for (size_t size : {1095u, 1100u}) {
    std::vector<uint8_t> r = CompactRecord();
    r.resize(size);
    r[1028] = 3;
    CTransferMessage other;
    EXPECT_TRUE(FeedLine(other, L"COMPACT_MESSAGE " + Base64EncodeValue(r) + L"\r\n"));
    EXPECT_EQ(other.m_nMessageCode, 0);
    EXPECT_EQ(other.m_strFailReason, L"");
  }
  std::vector<uint8_t> r = CompactRecord();
  // The object still has the id 99 from the first record. A tag other than an integer one must
  // leave it alone, since the value bytes would then mean something else.
  r[1080] = platform::com::VT_BSTR;
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(r) + L"\r\n"));
  EXPECT_EQ(m.m_vtUserID.ToInt32(), 99);
  // A reason that fills the whole field is cut at 511 characters.
  std::vector<uint8_t> full = CompactRecord();
  // Fills all 512 character positions and leaves no room for a terminator. The parser must stop at
  // 511 instead of reading on into the flag that follows.
  for (size_t i = 0; i < 1024; i += 2) full[i] = 'x', full[i + 1] = 0;
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(full) + L"\r\n"));
  EXPECT_EQ(m.m_strFailReason, std::wstring(511, L'x'));
}

TEST(TransferMessage, CopiesCarryKeyedFieldsOnly) {
  CTransferMessage m = Sample();
  ASSERT_TRUE(FeedLine(m, L"TSF_CONTROL_ADDRESS 1.2.3.4\r\n"));
  // Raises the count on the source, so that the zero in the copy proves a copy starts with its own
  // count.
  m.AddRef();
  CTransferMessage copy(m);
  EXPECT_EQ(copy.GetRefs(), 0);
  // The address text set by the line above stays behind, while the reason, the remote address and
  // the id are carried over.
  EXPECT_EQ(copy.m_strControlAddress, L"");
  EXPECT_EQ(copy.m_strFailReason, m.m_strFailReason);
  EXPECT_EQ(copy.m_addrRemote.Port(), 40001);
  EXPECT_EQ(copy.m_vtUserID.ToInt32(), 12);
  EXPECT_FALSE(copy.DiscardMessage());
  EXPECT_FALSE(copy.CacheMessage());
  EXPECT_EQ(copy.PackageDataSize(), 1096u);
}

}  // namespace
