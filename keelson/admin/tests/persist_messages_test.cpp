// The server settings, scripts and domain-rules messages: their blocks, streams and validity.
#include <gtest/gtest.h>

#include "keelson/admin/scripts_xml_persist_msg.h"
#include "keelson/admin/server_xml_persist_message.h"
#include "keelson/admin/tests/block_test_support.h"

namespace {

using admin_test::FeedBlock;
using admin_test::FeedLine;
using admin_test::TimeLines;

const CDateTime kTime = CDateTime::FromParts(2011, 1, 7, 4, 5, 9);
// Only the seconds are padded: month 1, day 7, hour 4 and minute 5 stay one digit, while second 9
// becomes 09.
const std::wstring kTimes = TimeLines(L"1/7/2011 4:5:09");

// Gives a new message fixed times, so that a whole block can be compared with literal text built
// around kTimes.
template <class M>
M Stamped() {
  M m;
  admin_test::SetTimes(m, kTime);
  return m;
}

// Feeds the block of m line by line into a new message and compares the blocks of both, so a field
// that is written but not read back shows up. The checks are EXPECT ones because a gtest ASSERT
// can only return from a void function.
template <class M>
M RoundTrip(const M& m, CRecipientList recipients = {3}) {
  M back;
  for (bool ok : FeedBlock(back, m.GetTransferString(recipients))) EXPECT_TRUE(ok);
  EXPECT_EQ(back.GetTransferString(recipients), m.GetTransferString(recipients));
  return back;
}

// ---- server settings, scripts and domains ----

TEST(ServerXMLPersistMessage, EmptyWritesOnlyTheFrameAndSettersFillTheirFields) {
  CServerXMLPersistMessage m = Stamped<CServerXMLPersistMessage>();
  EXPECT_EQ(m.GetTransferString({101, 2048}),
            L"SRVPERSIST_BEGIN\r\n" + kTimes + L"CLIENT_SENDER_ID 101,2048\r\nSRVPERSIST_END\r\n");
  m.SetDynBWIStream({});
  EXPECT_TRUE(m.DynBandwidthText().empty());
  m.SetDynBWIStream({1, 2, 3});
  EXPECT_EQ(m.DynBandwidthText(), L"AQID");
  // Validity hangs on the text from SetIStream: a bandwidth text does not give it, and neither
  // does an empty settings stream.
  EXPECT_FALSE(m.IsValid());
  m.SetIStream({});
  EXPECT_FALSE(m.IsValid());
  m.SetIStream({1, 2});
  EXPECT_TRUE(m.IsValid());
  std::vector<uint8_t> stream;
  m.GetDynBWIStream(stream);
  EXPECT_EQ(stream, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(ServerXMLPersistMessage, EveryTextAndTheConfigurationFileTravel) {
  CServerXMLPersistMessage m = Stamped<CServerXMLPersistMessage>();
  m.SetIStream({1});
  m.SetDynBWIStream({2});
  m.SetExclusionsIStream({3});
  m.SetInterfacesIStream({4});
  m.SetFTPCommandsIStream({5});
  m.SetServerLogSettingsIStream({6});
  m.SetServerFolderBandwidthIStream({7});
  // The text holds line breaks, quotes and a non-ASCII letter, which must survive a block whose
  // own lines end with CRLF.
  m.m_strConfigFile = L"<?xml version=\"1.0\"?>\r\n<CONFIG>\u00fc</CONFIG>\r\n";
  const std::wstring block = m.GetTransferString({});
  // A missing key gives npos, the largest size_t, and so fails against the key after it. The last
  // key has no successor; the m_strConfigFile comparison below covers it.
  const size_t order[] = {block.find(L"SRVPERSIST_XML "),
                          block.find(L"SRVPERSIST_DYNBANDWIDTH_XML"),
                          block.find(L"SRVPERSIST_EXCLUSIONS_XML"),
                          block.find(L"SRVPERSIST_INTERFACES_XML"),
                          block.find(L"SRVPERSIST_FTPCOMMANDS_XML"),
                          block.find(L"SRVPERSIST_SERVERLOGSETTINGS_XML"),
                          block.find(L"SRVPERSIST_SERVERFOLDERBANDWIDTH_XML"),
                          block.find(L"SRVPERSIST_CONFIGFILE_XML")};
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(order[i - 1], order[i]);
  const CServerXMLPersistMessage back = RoundTrip(m);
  EXPECT_TRUE(back.IsValid());
  EXPECT_EQ(back.m_strConfigFile, m.m_strConfigFile);
  EXPECT_EQ(back.ServerFolderBandwidthText(), m.ServerFolderBandwidthText());

  // A block that only carries a secondary table is not valid.
  CServerXMLPersistMessage only;
  EXPECT_TRUE(FeedLine(only, L"SRVPERSIST_DYNBANDWIDTH_XML AQID\r\n"));
  EXPECT_FALSE(only.IsValid());
}

TEST(TablePersistMessages, ScriptsAndDomainsWriteTheirOwnKeys) {
  CScriptsXMLPersistMsg scripts = Stamped<CScriptsXMLPersistMsg>();
  CDomainsPersistMessage domains = Stamped<CDomainsPersistMessage>();
  EXPECT_EQ(scripts.GetMessageType(), 2009u);
  EXPECT_EQ(domains.GetMessageType(), 2010u);
  EXPECT_EQ(scripts.GetTransferString({}),
            L"SCRPERSIST_BEGIN\r\n" + kTimes + L"CLIENT_SENDER_ID \r\nSCRPERSIST_END\r\n");
  scripts.SetIStream({1, 2, 3});
  domains.SetIStream({4, 5});
  EXPECT_TRUE(scripts.IsValid());
  EXPECT_EQ(
      scripts.GetTransferString({}),
      L"SCRPERSIST_BEGIN\r\n" + kTimes + L"CLIENT_SENDER_ID \r\nSCRPERSIST_BASE64DATA AQID\r\nSCRPERSIST_END\r\n");
  // Two bytes are 16 bits, which fill three Base64 characters, BAU; the usual = at the end is left
  // off.
  EXPECT_EQ(RoundTrip(domains).RecordsetText(), L"BAU");
  EXPECT_TRUE(RoundTrip(domains).IsValid());
  // An empty data value leaves a new message invalid.
  CDomainsPersistMessage empty;
  FeedLine(empty, L"DOMPERSIST_BASE64DATA \r\n");
  EXPECT_FALSE(empty.IsValid());
  // A scripts key means nothing to the domains message.
  CDomainsPersistMessage other;
  // The line still answers true: an unknown key is passed over and is not an error.
  EXPECT_TRUE(FeedLine(other, L"SCRPERSIST_BASE64DATA AQID\r\n"));
  EXPECT_TRUE(other.RecordsetText().empty());
}

TEST(TablePersistMessages, AnUnreachableDatabaseLeavesTheMessageEmpty) {
  CScriptsXMLPersistMsg scripts;
  // The failed open must not leave as an exception; here it shows as an invalid message without
  // text.
  scripts.PersistRecordset(L"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=/nonexistent/folder/orvik.mdb");
  EXPECT_FALSE(scripts.IsValid());
  EXPECT_TRUE(scripts.RecordsetText().empty());
}

}  // namespace
