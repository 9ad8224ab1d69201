// The info-pack, session-state, options and server-state messages of the link: each block as written, read back, and
// the texts the system gives.
#include <gtest/gtest.h>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/protocol_state_message.h"
#include "keelson/admin/scripts_info_pack_message.h"
#include "keelson/admin/server_options_message.h"
#include "keelson/admin/server_state_message.h"
#include "keelson/admin/tests/block_test_support.h"

namespace {

using admin_test::FeedBlock;
using admin_test::FeedLine;
using admin_test::TimeLines;

// One-digit hour, minute and second show the padding rule in the written form: 4:5:09. kTimes must
// spell the same moment, as the expected blocks are built from it.
const CDateTime kTime = CDateTime::FromParts(2011, 1, 7, 4, 5, 9);
const std::wstring kTimes = TimeLines(L"1/7/2011 4:5:09");

// A default message with its times pinned, so that a whole block can be compared with literal
// text.
template <class M>
M Stamped() {
  M m;
  admin_test::SetTimes(m, kTime);
  return m;
}

// Writes a message, reads it into a new object and writes that again. Equal text shows that the
// written keys survive, but a field that has no line in the block goes unnoticed, so callers also
// check important fields on the returned object.
template <class M>
M RoundTrip(const M& m, CRecipientList recipients = {3}) {
  M back;
  for (bool ok : FeedBlock(back, m.GetTransferString(recipients))) EXPECT_TRUE(ok);
  EXPECT_EQ(back.GetTransferString(recipients), m.GetTransferString(recipients));
  return back;
}

// ---- info packs ----

TEST(ScriptsInfoPackMessage, EmptyWritesNoDataLine) {
  EXPECT_EQ(Stamped<CScriptsInfoPackMessage>().GetTransferString({}),
            L"INFOPACK_BEGIN\r\n" + kTimes + L"CLIENT_SENDER_ID \r\nINFOPACK_END\r\n");
  EXPECT_EQ(Stamped<CScriptsInfoPackMessage>().GetMessageType(), 2011u);
}

TEST(ScriptsInfoPackMessage, DocumentsComeBackInOrderAndParsingAppends) {
  CScriptsInfoPackMessage m = Stamped<CScriptsInfoPackMessage>();
  // The first document has line breaks and non-ASCII characters. Put into the block as it is, it
  // would be split over several lines; encoded, it stays on one.
  const std::list<std::wstring> docs = {L"<SCRIPT>\r\n  <NAME>\u00fc\u4e2d</NAME>\r\n</SCRIPT>", L"second", L"third"};
  for (const auto& d : docs) m.AddInfoPack(d);
  EXPECT_NE(m.GetTransferString({}).find(L"INFOPACK_DATA " + EncodeTextField(docs.front()) + L"\r\n"),
            std::wstring::npos);
  std::list<std::wstring> got;
  RoundTrip(m).GetInfoPacks(got);
  EXPECT_EQ(got, docs);

  // Two data lines parsed twice into one object without Clear: every text twice.
  CScriptsInfoPackMessage twice;
  // Single lines are fed here, with no begin or end line between the rounds, so nothing but the
  // data lines can affect the list.
  for (int i = 0; i < 2; ++i)
    for (const auto& d : {L"a", L"b"}) EXPECT_TRUE(FeedLine(twice, L"INFOPACK_DATA " + EncodeTextField(d) + L"\r\n"));
  // The list still holds the three documents from before. GetInfoPacks must replace its content,
  // or this comparison would find seven entries.
  twice.GetInfoPacks(got);
  EXPECT_EQ(got, (std::list<std::wstring>{L"a", L"b", L"a", L"b"}));
  twice.Clear();
  twice.GetInfoPacks(got);
  EXPECT_TRUE(got.empty());
}

// ---- protocol state ----

TEST(ProtocolStateMessage, ANewMessageWritesZerosDayZeroAndNoTexts) {
  // Texts that are empty, such as user name, activity and folder, have no line, while numbers are
  // written even when zero. The date is day zero of the OLE calendar, and both sides of the ratio
  // start at 1 rather than 0.
  const std::wstring expected =
      L"PSTMSG_BEGIN\r\n" + kTimes +
      L"CLIENT_SENDER_ID \r\nPROTOCOL_ID 0\r\nUSER_ID 0\r\nPSTMSG_LOGINTIME 12/30/1899 0:0:00\r\n"
      L"PSTMSG_BYTESUPLOADED 0\r\nPSTMSG_BYTESDOWNLOADED 0\r\nPSTMSG_FILESUPLOADED 0\r\nPSTMSG_FILESDOWNLOADED 0\r\n"
      L"PSTMSG_MAXTRANSFERRATE 0\r\nPSTMSG_CURRENT_RATIO_UPLOADS 0\r\nPSTMSG_CURRENT_RATIO_DOWNLOADS 0\r\n"
      L"PSTMSG_CURRENT_RATIO_AVAILABLE 0\r\nPSTMSG_CURRENT_QUOTA 0\r\nPSTMSG_AVAILABLE_QUOTA 0\r\n"
      L"PSTMSG_MAXIMUM_QUOTA 0\r\nPSTMSG_USE_RATIO 0\r\nPSTMSG_RATIO_TYPE 0\r\nPSTMSG_UPLOAD_RATIO 1\r\n"
      L"PSTMSG_DOWNLOAD_RATIO 1\r\nPSTMSG_CREDITS_AVAILABLE 0\r\nPSTMSG_SESSION_RATIO_CREDITS 0\r\n"
      L"PSTMSG_USE_QUOTA 0\r\nPSTMSG_QUOTA_TYPE 0\r\nPSTMSG_LOCAL_ADDRESS 0.0.0.0\r\nPSTMSG_LOCAL_PORT 0\r\n"
      L"PSTMSG_REMOTE_ADDRESS 0.0.0.0\r\nPSTMSG_REMOTE_PORT 0\r\nPSTMSG_END\r\n";
  EXPECT_EQ(Stamped<CProtocolStateMessage>().GetTransferString({}), expected);
}

TEST(ProtocolStateMessage, EveryFieldTravels) {
  // Most of the fields are checked by the text comparison inside RoundTrip; the expectations at
  // the end pick out those where a type or a range could be lost on the way.
  CProtocolStateMessage m = Stamped<CProtocolStateMessage>();
  m.m_nProtocolID = 12;
  m.m_vtUserID = platform::com::Variant(77);
  m.m_strUserName = L"demo";
  m.m_dtLoginTime = CDateTime::FromParts(2010, 12, 31, 23, 5, 7);
  m.m_nBytesUploaded = 5000000000LL;  // above 32 bits
  m.m_nBytesDownloaded = 2;
  m.m_nFilesUploaded = 3;
  m.m_nFilesDownloaded = 4;
  m.m_nCurrentRatioUploads = 5;
  m.m_nCurrentRatioDownloads = 6;
  m.m_nCurrentRatioAvailable = 7;
  m.m_nCurrentQuota = 8;
  m.m_nAvailableQuota = 9;
  m.m_nMaximumQuota = 10;
  m.m_nUseRatio = 1;
  m.m_nRatioType = 2;
  m.m_nUploadRatio = 3;
  m.m_nDownloadRatio = 4;
  m.m_nCreditsAvailable = 5;
  m.m_nSessionRatioCredits = 6;
  m.m_nUseQuota = 1;
  m.m_nQuotaType = 2;
  m.m_strActivity = L"Browsing";
  m.m_strFolder = L"/pub/\u00fc";
  // Contains line breaks, so it comes back whole only if the writer encodes it into a single line.
  m.m_strSessionData = L"<SESSION>\r\n<A>1</A>\r\n</SESSION>";
  m.m_addrLocal = CSocketAddress(L"127.0.0.1", 2121);
  m.m_addrRemote = CSocketAddress(L"10.0.0.5", 50000);
  const CProtocolStateMessage back = RoundTrip(m);
  EXPECT_EQ(back.m_nBytesUploaded, 5000000000LL);
  EXPECT_EQ(back.m_strSessionData, m.m_strSessionData);
  // The id travels as decimal text, so its variant type is set by the reader, which uses VT_INT.
  EXPECT_EQ(back.m_vtUserID.Type(), platform::com::VT_INT);
  // 50000 is above 32767, so a port held in a signed 16-bit value would come back negative.
  EXPECT_EQ(back.m_addrRemote.Port(), 50000);
  EXPECT_EQ(back.m_dtLoginTime, m.m_dtLoginTime);
}

TEST(ProtocolStateMessage, ARateAbove32BitsReadsBackAsItsLow32Bits) {
  CProtocolStateMessage m;
  // The low 32 bits are 0x7FFFFFFF, which is 2147483647. In the next value all 32 are set, which
  // reads as -1 in a signed field. The line is accepted in both cases; an oversized rate is not an
  // error.
  EXPECT_TRUE(FeedLine(m, L"PSTMSG_MAXTRANSFERRATE 6442450943\r\n"));  // 0x17FFFFFFF
  EXPECT_EQ(m.m_nMaxTransferRate, 2147483647);
  EXPECT_TRUE(FeedLine(m, L"PSTMSG_MAXTRANSFERRATE 4294967295\r\n"));
  EXPECT_EQ(m.m_nMaxTransferRate, -1);
  // A port before any address: 0.0.0.0 with that port.
  EXPECT_TRUE(FeedLine(m, L"PSTMSG_LOCAL_PORT 990\r\n"));
  EXPECT_EQ(m.m_addrLocal.DottedDecimal(), L"0.0.0.0");
  EXPECT_EQ(m.m_addrLocal.Port(), 990);
  // Text that is no number makes the line fail, unlike a number that is too large for its field.
  EXPECT_FALSE(FeedLine(m, L"PSTMSG_BYTESUPLOADED x\r\n"));
}

TEST(ProtocolStateMessage, OnlyA152ByteCompactRecordIsTaken) {
  // The record is a fixed binary layout with little-endian numbers. Setting the lowest byte of a
  // zeroed field is therefore enough to give it a small value.
  std::vector<uint8_t> record(152, 0);
  record[8] = 42;  // bytes uploaded
  // The variant's type tag is at offset 96 and its value 8 bytes further on, at 104. The value
  // counts as an id because the tag says VT_I4.
  record[96] = 3;  // VT_I4 user id
  record[104] = 9;
  record[112] = 17;  // protocol id
  CProtocolStateMessage m;
  // One byte short: the line still reports success, but the record is dropped. It is filled with
  // ones so that taking it by mistake would leave a byte count other than zero.
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(std::vector<uint8_t>(151, 1)) + L"\r\n"));
  EXPECT_EQ(m.m_nBytesUploaded, 0);
  EXPECT_TRUE(FeedLine(m, L"COMPACT_MESSAGE " + Base64EncodeValue(record) + L"\r\n"));
  EXPECT_EQ(m.m_nBytesUploaded, 42);
  EXPECT_EQ(m.m_vtUserID.ToInt32(), 9);
  EXPECT_EQ(m.m_nProtocolID, 17);
}

// ---- server options ----

TEST(ServerOptionsMessage, ANewMessageWritesTheDefaultsInOrder) {
  // The log file name goes out as a pattern with its percent codes, not as the name for a given
  // day.
  EXPECT_EQ(Stamped<CServerOptionsMessage>().GetTransferString({}),
            L"OPT_BEGIN\r\n" + kTimes +
                L"CLIENT_SENDER_ID \r\nOPT_REMOTEUSEREDIT 0\r\nOPT_LOGSERVERACTIVITY 1\r\nOPT_LOGCLIENTACTIVITY 0\r\n"
                L"OPT_SERVERLOGFILENAME %A, %B %d, %Y.log\r\nOPT_END\r\n");
  EXPECT_EQ(CServerOptionsMessage::PASS_DOWN_FLAGS + CServerOptionsMessage::DIR_LIST +
                CServerOptionsMessage::FILE_APPEND + CServerOptionsMessage::FILE_READ,
            549);
}

TEST(ServerOptionsMessage, WrittenKeysTravelAndEveryKeyParses) {
  // Interface lists, the connection string and the other options set here are checked through
  // RoundTrip. The connection string contains "=" and ";", which must not be taken as separators.
  CServerOptionsMessage m = Stamped<CServerOptionsMessage>();
  m.m_strInterfaceList = L"127.0.0.1,10.0.0.2,";
  m.m_strAdminInterface = L"Default";
  m.m_strConnectionString = L"Provider=SQLOLEDB;Password=*****";
  m.m_nRemoteUserEdit = 1;
  m.m_strActiveInterfaceList = L"127.0.0.1";
  const CServerOptionsMessage back = RoundTrip(m);
  EXPECT_EQ(back.m_strConnectionString, m.m_strConnectionString);
  EXPECT_EQ(back.m_nRemoteUserEdit, 1);

  CServerOptionsMessage p;
  EXPECT_TRUE(FeedLine(p, L"OPT_PORT 2121\r\n"));
  EXPECT_EQ(p.m_nPort, 2121);
  // A rejected value leaves the field as it was, so the port is still 2121 afterwards.
  EXPECT_FALSE(FeedLine(p, L"OPT_PORT abc\r\n"));
  EXPECT_EQ(p.m_nPort, 2121);
  EXPECT_TRUE(FeedLine(p, L"OPT_MAXUSERS -1\r\n"));
  EXPECT_EQ(p.m_nMaxUsers, -1);
  // The month comes first: 1/2/2010 is the second of January.
  EXPECT_TRUE(FeedLine(p, L"OPT_DATEFROM 1/2/2010 3:04:05\r\n"));
  EXPECT_EQ(p.m_dtDateFrom, CDateTime::FromParts(2010, 1, 2, 3, 4, 5));
  // Parsed but never written back.
  EXPECT_TRUE(FeedLine(p, L"OPT_USECASESENSITIVE 1\r\n"));
  EXPECT_EQ(p.m_nUseCaseSensitive, 1);
  EXPECT_EQ(p.GetTransferString({}).find(L"OPT_USECASESENSITIVE"), std::wstring::npos);
  // A port that has not been set gets no line, so a reader cannot mistake its default for a
  // choice.
  EXPECT_FALSE(CServerOptionsMessage().GetTransferString({}).find(L"OPT_PORT") != std::wstring::npos);
}

// ---- server state ----

TEST(ServerStateMessage, ANewMessageWritesItsDefaultsInOrder) {
  // A new message reports the server as offline, and its start time is day zero. Bandwidths are
  // written with two decimals.
  EXPECT_EQ(Stamped<CServerStateMessage>().GetTransferString({}),
            L"SRVSTAT_BEGIN\r\n" + kTimes +
                L"CLIENT_SENDER_ID \r\nSRVSTAT_STARTTIME 12/30/1899 0:0:00\r\nSRVSTAT_OFFLINE 1\r\n"
                L"SRVSTAT_SITECLOSED 0\r\nSRVSTAT_FDWNLOAD 0\r\nSRVSTAT_FUPLOAD 0\r\nSRVSTAT_CLIENTS 0\r\n"
                L"SRVSTAT_KBDOWNLOAD 0\r\nSRVSTAT_KBUPLOAD 0\r\nSRVSTAT_ACTIVEDOWNLOADS 0\r\n"
                L"SRVSTAT_ACTIVEUPLOADS 0\r\nSRVSTAT_UTCBIAS 0\r\nSRVSTAT_UPLOAD_BANDWIDTH 0.00\r\n"
                L"SRVSTAT_DOWNLOAD_BANDWIDTH 0.00\r\nSRVSTAT_MAX_UPLOAD_BANDWIDTH 0.00\r\n"
                L"SRVSTAT_MAX_DOWNLOAD_BANDWIDTH 0.00\r\nSRVSTAT_END\r\n");
}

TEST(ServerStateMessage, FieldsTravelAndInterfacesAccumulate) {
  CServerStateMessage m = Stamped<CServerStateMessage>();
  m.m_dtStartTime = CDateTime::FromParts(2026, 12, 19, 8, 0, 1);
  m.m_nOffline = 0;
  m.m_nClients = 4;
  // Above the 32-bit range, so the counter has to stay 64 bits wide in writing and parsing.
  m.m_nKBDownloaded = 6000000000LL;
  // 12.5 fits the two written decimals and is exact in binary, so the parsed value can be compared
  // for plain equality.
  m.m_dUploadBandwidth = 12.5;
  m.m_strUTCName = L"UTC";
  m.m_strInterfaceList = L"127.0.0.1,";
  m.m_strServerBanData = L"<BANS>\r\n<BAN IP=\"10.0.0.9\"/>\r\n</BANS>";
  m.m_strClientIDList = L"1,2,3,";
  const CServerStateMessage back = RoundTrip(m);
  EXPECT_EQ(back.m_dUploadBandwidth, 12.5);
  EXPECT_NE(m.GetTransferString({}).find(L"SRVSTAT_UPLOAD_BANDWIDTH 12.50\r\n"), std::wstring::npos);
  EXPECT_EQ(back.m_strServerBanData, m.m_strServerBanData);

  CServerStateMessage s;
  // The line is an address followed by its ports. Another line for the same address replaces the
  // ports, so {21, 990} becomes {21}; a line for a new address adds an entry, and one without
  // ports gives an empty list.
  EXPECT_TRUE(FeedLine(s, L"SRVSTAT_INTERFACE 127.0.0.1,21,990\r\n"));
  EXPECT_EQ(s.m_mapInterfaces[L"127.0.0.1"], (std::vector<int32_t>{21, 990}));
  EXPECT_TRUE(FeedLine(s, L"SRVSTAT_INTERFACE 127.0.0.1,21\r\n"));
  EXPECT_EQ(s.m_mapInterfaces[L"127.0.0.1"], (std::vector<int32_t>{21}));
  EXPECT_TRUE(FeedLine(s, L"SRVSTAT_INTERFACE 10.0.0.1\r\n"));
  EXPECT_TRUE(s.m_mapInterfaces[L"10.0.0.1"].empty());
  EXPECT_EQ(s.m_mapInterfaces.size(), 2u);
  // Assignment merges the map key by key.
  CServerStateMessage target;
  // The target's own entry "keep" must survive the assignment: 1 existing address plus 2 from the
  // source makes 3. To get an exact copy of the map, the target's has to be empty beforehand.
  target.m_mapInterfaces[L"keep"] = {1};
  target = s;
  EXPECT_EQ(target.m_mapInterfaces.size(), 3u);
  EXPECT_FALSE(FeedLine(s, L"SRVSTAT_CLIENTS many\r\n"));
}

}  // namespace
