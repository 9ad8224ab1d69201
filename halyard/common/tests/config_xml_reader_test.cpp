/*
 * Feeds small XML documents to the configuration readers and checks what comes out. The first test
 * runs a table of documents, each against fresh defaults. The second parses several documents into
 * the same settings, to see which values survive a re-read and when the callbacks fire. The third
 * covers the two readers that take a path and answer a single value.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "halyard/common/config_xml_reader.h"

using namespace halyard;

namespace {

// Gives each test its own folder, so config files and log folders of one test cannot affect
// another.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the name inside this buffer, so dir_ is taken from it only afterwards.
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-config-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    // The "logs section" row needs a client log folder that really exists.
    std::filesystem::create_directory(dir_ + "/Logs2");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Each call overwrites the same config.xml, which is how the re-read test changes the file
  // between parses.
  std::wstring Write(const std::string& body) {
    std::string path = dir_ + "/config.xml";
    // The temporary stream closes at the end of this statement, so the parser sees a complete
    // file.
    std::ofstream(path, std::ios::binary) << body;
    // Widening byte by byte is right for ASCII paths only.
    return std::wstring(path.begin(), path.end());
  }
  std::wstring Dir() const { return std::wstring(dir_.begin(), dir_.end()); }
  std::string dir_;
};

// One table row: a document and the check to run on the settings and messages parsed from it.
struct SettingCase {
  const char* what;
  std::string xml;  // the document ("" for no file); {DIR} stands for the test folder
  std::function<void(const CConfigSettings&, const CMessageMap&)> check;
};

TEST_F(ConfigTest, EverySettingAndItsDefault) {
  // The default paths hang off the program folder given here; no such folder has to exist.
  const CConfigSettings d = CConfigSettings::Defaults(L"/opt/orvik");
  EXPECT_EQ(d.connectionString, L"Provider=Microsoft.Jet.OLEDB.4.0; data source=/opt/orvik/orvik.mdb");
  EXPECT_EQ(d.serverLogFolder, L"/opt/orvik/Server Logs");
  EXPECT_EQ(d.clientLogFolder, L"/opt/orvik/ClientLogs");

  // Rows that expect an untouched default capture d by reference; it outlives the table.
  const SettingCase cases[] = {
      {"no file", "",
       [&](const CConfigSettings& s, const CMessageMap& m) {
         // A file that cannot be read must leave the settings just as they were passed in.
         EXPECT_EQ(s.connectionString, d.connectionString);
         EXPECT_FALSE(s.remoteEdit);
         EXPECT_TRUE(s.useTransactions);
         EXPECT_EQ(s.databaseType, CConfigSettings::kDetect);
         EXPECT_EQ(s.serverIdentifier, L"UNIVERSAL");
         EXPECT_FALSE(s.useUnicode);
         EXPECT_EQ(s.jetDateFormat, L"%m/%d/%Y %H:%M:%S");
         EXPECT_EQ(s.sqlDateFormat, L"%Y-%m-%dT%H:%M:%S");
         EXPECT_EQ(s.ipAddressCount, 1000);
         EXPECT_EQ(s.xcrcLimitMiB, 0);
         EXPECT_FALSE(s.limitUtf8);
         EXPECT_TRUE(s.broadcastBanManagementData);
         EXPECT_TRUE(s.broadcastClientSessionData);
         EXPECT_EQ(s.sharedGroup, L"Shared-Group");
         EXPECT_TRUE(m.empty());
       }},
      {"malformed file keeps everything", "<R><DATABASE ServerIdentifier=\"X\"/><LOGS UseUnicode=\"yes\"",
       [&](const CConfigSettings& s, const CMessageMap&) {
         // The DATABASE element is complete and comes before the break, yet it must not be
         // applied: a document counts as a whole or not at all.
         EXPECT_EQ(s.serverIdentifier, L"UNIVERSAL");
         EXPECT_FALSE(s.useUnicode);
       }},
      {"database section",
       "<R><DATABASE ConnectionString=\"Provider=SQLOLEDB; Data Source=db\" RemoteEdit=\"TRUE\" "
       "UseTransactions=\"no\" DatabaseType=\"sql server\" ServerIdentifier=\"EAST\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) {
         EXPECT_EQ(s.connectionString, L"Provider=SQLOLEDB; Data Source=db");
         // Switches and type names are matched without regard to case, as "TRUE" and "sql server"
         // show.
         EXPECT_TRUE(s.remoteEdit);
         EXPECT_FALSE(s.useTransactions);
         EXPECT_EQ(s.databaseType, CConfigSettings::kSqlServer);
         EXPECT_EQ(s.serverIdentifier, L"EAST");
       }},
      {"empty texts keep their defaults; other database type means detect; first element only",
       "<R><x><DATABASE ConnectionString=\"\" ServerIdentifier=\"\" DatabaseType=\"Oracle\"/></x>"
       "<DATABASE ServerIdentifier=\"SECOND\"/></R>",
       [&](const CConfigSettings& s, const CMessageMap&) {
         // The first DATABASE element in document order counts, even nested in another one. Its
         // empty texts keep the defaults, and "SECOND" from the later element is not used to fill
         // the gap.
         EXPECT_EQ(s.connectionString, d.connectionString);
         EXPECT_EQ(s.serverIdentifier, L"UNIVERSAL");
         EXPECT_EQ(s.databaseType, CConfigSettings::kDetect);
       }},
      {"jet type", "<R><DATABASE DatabaseType=\"MS ACCESS\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) { EXPECT_EQ(s.databaseType, CConfigSettings::kJet); }},
      {"logs section",
       "<R><LOGS ServerLogFolder=\"{DIR}/srv\" ClientLogFolder=\"{DIR}/Logs2\" UseUnicode=\"Yes\"/></R>",
       [&](const CConfigSettings& s, const CMessageMap&) {
         // The server log folder is taken although "srv" was never created; the existence test
         // applies to the client folder alone.
         EXPECT_EQ(s.serverLogFolder, Dir() + L"/srv");
         EXPECT_EQ(s.clientLogFolder, Dir() + L"/Logs2");
         EXPECT_TRUE(s.useUnicode);
       }},
      {"client log folder that does not exist is not applied; 1 is not yes",
       "<R><LOGS ClientLogFolder=\"{DIR}/missing\" UseUnicode=\"1\"/></R>",
       [&](const CConfigSettings& s, const CMessageMap&) {
         // An absent client folder leaves the earlier value standing.
         EXPECT_EQ(s.clientLogFolder, d.clientLogFolder);
         EXPECT_FALSE(s.useUnicode);
       }},
      {"date formats", "<R><DATEFORMAT MSACCESS=\"%d.%m.%Y\" SQLSERVER=\"\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) {
         EXPECT_EQ(s.jetDateFormat, L"%d.%m.%Y");
         // An empty format keeps the default, while the other attribute of the same element is
         // still applied.
         EXPECT_EQ(s.sqlDateFormat, L"%Y-%m-%dT%H:%M:%S");
       }},
      {"system section",
       "<R><SYSTEM IPADDRESS_COUNT=\"3\" XCRCLIMIT=\"10MB\" LIMITUTF8=\"true\" PamService=\"ftp-local\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) {
         // The count has a lower bound of 10, so 3 is raised to it.
         EXPECT_EQ(s.ipAddressCount, 10);
         // Digits are read up to the first other character, so "10MB" gives 10.
         EXPECT_EQ(s.xcrcLimitMiB, 10);
         EXPECT_TRUE(s.limitUtf8);
         EXPECT_EQ(s.pamService, L"ftp-local");
       }},
      {"system numbers that are no numbers", "<R><SYSTEM IPADDRESS_COUNT=\"many\" XCRCLIMIT=\" -5\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) {
         // Text without a number ends at the minimum of 10, not at the default of 1000 that an
         // absent attribute would keep.
         EXPECT_EQ(s.ipAddressCount, 10);
         // Leading blanks and a minus sign are accepted, and this value has no lower bound.
         EXPECT_EQ(s.xcrcLimitMiB, -5);
         EXPECT_EQ(s.pamService, L"orvik-ftp");  // absent: the default
         EXPECT_EQ(s.scriptHeapLimitMiB, 256);
       }},
      {"script heap limit", "<R><SYSTEM ScriptHeapLimit=\"64\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) { EXPECT_EQ(s.scriptHeapLimitMiB, 64); }},
      {"service switches", "<R><SERVICE BroadcastBanManagementData=\"on\" BroadcastClientSessionData=\"\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) {
         // Both switches default to true. A present attribute that is not a known yes word, "on"
         // and the empty text included, turns its switch off; this differs from text settings,
         // where empty keeps the default.
         EXPECT_FALSE(s.broadcastBanManagementData);
         EXPECT_FALSE(s.broadcastClientSessionData);
       }},
      {"group merge, even empty", "<R><GROUPMERGE></GROUPMERGE></R>",
       [](const CConfigSettings& s, const CMessageMap&) { EXPECT_EQ(s.sharedGroup, L""); }},
      {"group merge text", "<R><GROUPMERGE>Everyone</GROUPMERGE></R>",
       [](const CConfigSettings& s, const CMessageMap&) { EXPECT_EQ(s.sharedGroup, L"Everyone"); }},
      {"messages: lower-cased types, later wins, empty ignored",
       "<R><MESSAGE Type=\"AccountNotFound\" Text=\"first\"/><MESSAGE Type=\"ACCOUNTNOTFOUND\" Text=\"second\"/>"
       "<MESSAGE Type=\"InvalidPassword\" Text=\"\"/><MESSAGE Type=\"\" Text=\"x\"/>"
       "<MESSAGE Type=\"MaximumLogins\" Text=\"%USER_COUNT% users\"/></R>",
       [](const CConfigSettings&, const CMessageMap& m) {
         // Both spellings fold to the key "accountnotfound", so "second" replaces "first". Entries
         // with an empty type or text are dropped, and %USER_COUNT% stays unexpanded at this
         // stage.
         EXPECT_EQ(m, (CMessageMap{{L"accountnotfound", L"second"}, {L"maximumlogins", L"%USER_COUNT% users"}}));
       }},
      {"messages anywhere in the document, in document order",
       "<R><MESSAGES><MESSAGE Type=\"AccountFull\" Text=\"a\"/></MESSAGES><MESSAGE Type=\"UserIPBanned\" Text=\"b\"/>"
       "<X><MESSAGE Type=\"accountfull\" Text=\"c\"/></X></R>",
       [](const CConfigSettings&, const CMessageMap& m) {
         // Nesting does not matter: "c" inside X comes after "a" inside MESSAGES and so wins.
         EXPECT_EQ(m, (CMessageMap{{L"accountfull", L"c"}, {L"useripbanned", L"b"}}));
       }},
      {"network drives: the key and the shares with both a name and a path",
       "<R><NETWORKDRIVE PasswordKey=\"k\"><SHARE Name=\"\\\\fs\\docs\" Path=\"/srv/docs\"/>"
       "<SHARE Name=\"\\\\fs\\nopath\"/><SHARE Path=\"/srv/noname\"/></NETWORKDRIVE></R>",
       [](const CConfigSettings& s, const CMessageMap&) {
         EXPECT_EQ(s.networkPasswordKey, "k");
         // Of the three shares one lacks a path and one a name, which leaves a single pair.
         EXPECT_EQ(s.networkShares,
                   (std::vector<std::pair<std::wstring, std::wstring>>{{L"\\\\fs\\docs", L"/srv/docs"}}));
       }},
      {"non-ASCII text", "<R><DATABASE ServerIdentifier=\"K\xC3\xB6ln\"/></R>",
       [](const CConfigSettings& s, const CMessageMap&) { EXPECT_EQ(s.serverIdentifier, L"K\u00f6ln"); }},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since the checks share this one loop.
    SCOPED_TRACE(c.what);
    std::string xml = c.xml;
    // Every placeholder is replaced by the real folder; the loop ends because the folder name
    // contains no "{DIR}".
    for (size_t p; (p = xml.find("{DIR}")) != std::string::npos;) xml.replace(p, 5, dir_);
    // An empty document stands for a missing file, not for a file of no bytes.
    std::wstring path = xml.empty() ? std::wstring(L"/nonexistent/config.xml") : Write(xml);
    // Fresh settings and an empty map per row keep one row's values out of the next.
    CConfigSettings s = CConfigSettings::Defaults(L"/opt/orvik");
    CMessageMap m;
    CHelper::ParseConfigFile(path, s, m);
    c.check(s, m);
  }
}

// Parses several documents in turn into one settings object, as a running service would on a
// changed file.
TEST_F(ConfigTest, ReReadKeepsLastValuesAndAnnouncesConnectionChange) {
  CConfigSettings s = CConfigSettings::Defaults(L"/opt/orvik");
  std::vector<std::wstring> told;
  std::vector<std::wstring> folders;
  // The callbacks only record what they are given, so the test can check both the texts and how
  // often they were called.
  s.sendServerMessage = [&](const std::wstring& t, int kind) {
    EXPECT_EQ(kind, 3);
    told.push_back(t);
  };
  s.setLogFolder = [&](const std::wstring& f) { folders.push_back(f); };
  CMessageMap m;
  CHelper::ParseConfigFile(Write("<R><DATABASE ConnectionString=\"A\" RemoteEdit=\"yes\"/><LOGS ServerLogFolder=\"L\"/>"
                                 "<MESSAGE Type=\"AccountFull\" Text=\"full\"/></R>"),
                           s, m);
  EXPECT_TRUE(told.empty());  // not yet constructed
  // From here on a changed connection string is announced; before, the first load had changed it
  // silently.
  s.constructed = true;
  CHelper::ParseConfigFile(Write("<R><DATABASE ConnectionString=\"a\"/></R>"), s, m);
  EXPECT_TRUE(told.empty());  // differs only in case
  CHelper::ParseConfigFile(Write("<R><DATABASE ConnectionString=\"B\"/></R>"), s, m);
  // "B" differs in more than case, so exactly one message is expected over all the parses.
  EXPECT_EQ(told,
            std::vector<std::wstring>{L"DATABASE CONNECTION STRING CHANGE DETECTED! PLEASE RESTART THE FTP SERVICE"});
  EXPECT_EQ(s.connectionString, L"B");
  EXPECT_TRUE(s.remoteEdit);  // the attribute is gone from the file: the last value stands
  EXPECT_EQ(m.at(L"accountfull"), L"full");
  // Only the first document names a server log folder, so the callback ran once and re-reads
  // without the attribute did not repeat it.
  EXPECT_EQ(folders, std::vector<std::wstring>{L"L"});
}

TEST_F(ConfigTest, ServiceReaders) {
  // The wait time is given in seconds and answered in milliseconds: 30 gives 30000. Without a file
  // or attribute it is 90000, and "soon" reads as 0. 99999999 seconds would be 99,999,999,000 ms,
  // more than 32 bits hold, so the largest value is expected; -1 gives the same.
  struct Case {
    std::string xml;
    uint32_t waitMs;
    bool unicode;
  } cases[] = {
      {"", 90000, false},
      {"<R/>", 90000, false},
      {"<R><SERVICE StartWaitTime=\"30\"/><LOGS UseUnicode=\"TRUE\"/></R>", 30000, true},
      {"<R><SERVICE StartWaitTime=\"soon\"/><LOGS UseUnicode=\"on\"/></R>", 0, false},
      {"<R><SERVICE StartWaitTime=\"0\"/></R>", 0, false},
      {"<R><SERVICE StartWaitTime=\"-1\"/></R>", 0xFFFFFFFFu, false},
      {"<R><SERVICE StartWaitTime=\"99999999\"/></R>", 0xFFFFFFFFu, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // The empty row again means a file that does not exist.
    std::wstring path = c.xml.empty() ? std::wstring(L"/nonexistent/config.xml") : Write(c.xml);
    EXPECT_EQ(CHelper::GetServiceWaitTime(path), c.waitMs);
    // As in the full parser, "TRUE" counts as yes and "on" does not.
    EXPECT_EQ(CHelper::UseUnicodeLog(path), c.unicode);
  }
}

}  // namespace
