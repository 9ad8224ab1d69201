/*
 * Checks the XML text that carries session settings, first on the plain record and then through
 * the user object. Writing is compared with an expected list of elements, and reading starts from
 * a record of known values so that a field changed by mistake shows up. The last tests pass the
 * text from one user to another and turn the exchange off in the server's configuration, which
 * must stop both writing and reading.
 */
#include "halyard/accounts/session_settings_xml.h"

#include "halyard/accounts/ftp_user.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/tests/server_test_support.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <string>
#include <vector>

#include "platform/text/text.h"

namespace halyard {
namespace {

// Gives every field a value that differs from its default, so a field that is lost on the way
// shows in the comparison. A field added to the record needs such a value here too. Neighbours
// that could be swapped, such as the two caps or the two ratios, also differ from each other.
CSessionSettings Distinct() {
  CSessionSettings s;
  s.enableAllowIdling = 0;
  s.idleType = 2;
  s.enableBlockFxp = 0;
  s.enableOwnerCreate = 1;
  s.idleTimeout = 900;
  s.hideHiddenFiles = true;
  s.useBandwidthCap = 1;
  s.useBandwidthPerUser = 1;
  s.downloadBandwidthCap = 512;
  s.uploadBandwidthCap = 256;
  s.enableQuota = 1;
  s.maxQuota = 10240;
  s.quotaType = 3;
  s.showQuotaUpdates = false;
  s.enableRatio = 1;
  s.uploadRatio = 3;
  s.downloadRatio = 2;
  s.ratioCredit = -50;
  s.ratioCreditType = 1;
  s.adminFlags = 63;
  s.serverFlags = 2047;
  return s;
}

TEST(SessionSettingsXml, RoundTripKeepsEveryField) {
  const CSessionSettings written = Distinct();
  CSessionSettings read;  // defaults, all different from `written`
  // Reading starts from the defaults, so a field missing from the text would keep its default and
  // make the records unequal.
  ReadSessionSettingsXml(WriteSessionSettingsXml(written), read);
  EXPECT_EQ(read, written);
}

TEST(SessionSettingsXml, WritesElementsAndAttributesInOrder) {
  const std::wstring text = WriteSessionSettingsXml(Distinct());
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(platform::text::ToUtf8(text).c_str()));
  pugi::xml_node root = doc.document_element();
  EXPECT_STREQ(root.name(), "SESSION_DATA");
  std::vector<std::string> seen;
  for (pugi::xml_node e : root.children()) {
    std::string line = e.name();
    // Joins the attributes in document order, so the comparison below also fails when only their
    // order changes.
    for (pugi::xml_attribute a : e.attributes()) line += std::string(" ") + a.name() + "=" + a.value();
    // The values belong in attributes; an element with text of its own would be a change of
    // format.
    EXPECT_TRUE(e.text().empty());
    seen.push_back(line);
  }
  // Booleans are expected as 1 and 0, never as words, and the negative credit keeps its sign.
  const std::vector<std::string> expected = {
      "IDLE_SETTING VALUE=0 TYPE=2",
      "BLOCK_FXP VALUE=0",
      "OWNER_CREATE VALUE=1",
      "IDLE_TIMEOUT VALUE=900",
      "HIDE_HIDDEN VALUE=1",
      "BANDWIDTH ENABLE=1 PERUSER=1 DOWNLOADCAP=512 UPLOADCAP=256",
      "QUOTA ENABLE=1 MAXIMUM=10240 TYPE=3 SHOWUPDATES=0",
      "RATIO ENABLE=1 UPLOAD_RATIO=3 DOWNLOAD_RATIO=2 CREDITS=-50 TYPE=1",
      "SITECMD ADMIN_FLAGS=63 SERVER_FLAGS=2047",
  };
  EXPECT_EQ(seen, expected);
}

// A ratio of 0 never reaches the text, so the side that reads it always gets at least 1.
TEST(SessionSettingsXml, ZeroRatioIsWrittenAsOne) {
  CSessionSettings s;
  s.uploadRatio = 0;
  s.downloadRatio = 0;
  const std::wstring text = WriteSessionSettingsXml(s);
  EXPECT_NE(text.find(L"UPLOAD_RATIO=\"1\""), std::wstring::npos) << text;
  EXPECT_NE(text.find(L"DOWNLOAD_RATIO=\"1\""), std::wstring::npos) << text;
}

// Each document is applied to a distinct record; only the named fields may change.
struct ReadCase {
  const char* what;
  const wchar_t* xml;
  // A plain function pointer is enough because the lambdas in the table capture nothing.
  void (*expect)(CSessionSettings& s);  // turns Distinct() into the expected result
};

// Covers partial, nested, repeated and broken documents. A case that should change nothing has an
// empty function, so its expected record is Distinct() as it stands.
const ReadCase kReadCases[] = {
    {"only the idle time-out", L"<SESSION_DATA><IDLE_TIMEOUT VALUE=\"600\"/></SESSION_DATA>",
     [](CSessionSettings& s) { s.idleTimeout = 600; }},
    {"a zero ratio is stored as one", L"<SESSION_DATA><RATIO UPLOAD_RATIO=\"0\" DOWNLOAD_RATIO=\"0\"/></SESSION_DATA>",
     [](CSessionSettings& s) {
       s.uploadRatio = 1;
       s.downloadRatio = 1;
     }},
    {"booleans: non-zero is on", L"<SESSION_DATA><HIDE_HIDDEN VALUE=\"5\"/><QUOTA SHOWUPDATES=\"-1\"/></SESSION_DATA>",
     [](CSessionSettings& s) {
       // This field is already true in Distinct(), so the case shows only that 5 does not turn it
       // off. The quota field below starts as false and is the one that really changes.
       s.hideHiddenFiles = true;
       s.showQuotaUpdates = true;
     }},
    {"boolean zero is off", L"<SESSION_DATA><HIDE_HIDDEN VALUE=\"0\"/></SESSION_DATA>",
     [](CSessionSettings& s) { s.hideHiddenFiles = false; }},
    {"SESSION_DATA nested below the root is found", L"<X><SESSION_DATA><BLOCK_FXP VALUE=\"1\"/></SESSION_DATA></X>",
     [](CSessionSettings& s) { s.enableBlockFxp = 1; }},
    {"an element not directly under SESSION_DATA is ignored",
     L"<SESSION_DATA><Y><BLOCK_FXP VALUE=\"1\"/></Y></SESSION_DATA>", [](CSessionSettings&) {}},
    {"element outside SESSION_DATA is ignored", L"<X><BLOCK_FXP VALUE=\"1\"/></X>", [](CSessionSettings&) {}},
    {"numbers read the C library's way",
     L"<SESSION_DATA><BANDWIDTH ENABLE=\"  -7x\" PERUSER=\"abc\" DOWNLOADCAP=\"+12\" UPLOADCAP=\"99999999999\"/>"
     L"</SESSION_DATA>",
     [](CSessionSettings& s) {
       // Leading blanks are skipped and reading stops at the first character that is no digit, so
       // "  -7x" gives -7. Text without any digits, such as "abc", gives 0.
       s.useBandwidthCap = -7;
       s.useBandwidthPerUser = 0;
       s.downloadBandwidthCap = 12;
       // A number too large for the field ends at the largest 32-bit value instead of wrapping
       // round.
       s.uploadBandwidthCap = 2147483647;
     }},
    {"missing attributes keep their fields", L"<SESSION_DATA><SITECMD SERVER_FLAGS=\"4\"/><QUOTA/></SESSION_DATA>",
     [](CSessionSettings& s) { s.serverFlags = 4; }},
    {"not XML changes nothing", L"this is not xml", [](CSessionSettings&) {}},
    {"a truncated document changes nothing", L"<SESSION_DATA><IDLE_TIMEOUT VALUE=\"600\"/><BLOCK_FXP",
     [](CSessionSettings&) {}},
    {"empty text changes nothing", L"", [](CSessionSettings&) {}},
    {"first matching element wins",
     L"<SESSION_DATA><IDLE_TIMEOUT VALUE=\"10\"/><IDLE_TIMEOUT VALUE=\"20\"/></SESSION_DATA>",
     [](CSessionSettings& s) { s.idleTimeout = 10; }},
};

TEST(SessionSettingsXml, ReadAppliesOnlyWhatIsPresent) {
  for (const ReadCase& c : kReadCases) {
    // Each case starts from a new record, so no case sees what another one changed.
    CSessionSettings actual = Distinct();
    ReadSessionSettingsXml(c.xml, actual);
    CSessionSettings expected = Distinct();
    c.expect(expected);
    // Compares whole records, which also catches a change to a field the document never mentions.
    EXPECT_EQ(actual, expected) << c.what;
  }
}

// The session user's side: its fields in, its fields out.
TEST(SessionSettingsXml, SessionUserAppliesAndReportsItsFields) {
  CFTPUser watched;
  watched.IDLE_TIMEOUT = 120;
  watched.HIDE_HIDDEN_FILES = 1;
  watched.UPLOAD_RATIO = 4;
  watched.ADMIN_FLAGS = SITECMD_KICK;
  watched.SERVER_FLAGS = SITECMD_WHO | SITECMD_KICK;
  watched.NAME = L"alice";

  CFTPUser other;
  other.SetXMLSessionData(watched.GetXMLSessionData());
  // Comparing the two texts covers the document's remaining fields too, such as the admin flags,
  // which are not checked one by one below.
  EXPECT_EQ(other.GetXMLSessionData(), watched.GetXMLSessionData());
  EXPECT_EQ(other.IDLE_TIMEOUT, 120);
  EXPECT_EQ(other.HIDE_HIDDEN_FILES, 1);
  EXPECT_EQ(other.UPLOAD_RATIO, 4);
  EXPECT_EQ(other.SERVER_FLAGS, SITECMD_WHO | SITECMD_KICK);
  EXPECT_EQ(other.NAME, L"");  // nothing beyond the document's fields

  // Only the idle time-out changes; a stored ratio of 0 the document does not touch stays.
  CFTPUser user;
  user.DOWNLOAD_RATIO = 0;
  const std::wstring before = user.GetXMLSessionData();
  user.SetXMLSessionData(L"<SESSION_DATA><IDLE_TIMEOUT VALUE=\"600\"/></SESSION_DATA>");
  EXPECT_EQ(user.IDLE_TIMEOUT, 600);
  EXPECT_EQ(user.DOWNLOAD_RATIO, 0);
  // The expected text is the earlier one with only the idle time-out replaced, so a change in any
  // other element fails the comparison.
  std::wstring expected = before;
  // A new user has an idle time-out of 300. The assertion after the search fails if that default
  // changes, instead of letting the replacement work on a position that does not exist.
  const std::wstring old300 = L"<IDLE_TIMEOUT VALUE=\"300\"";
  const size_t at = expected.find(old300);
  ASSERT_NE(at, std::wstring::npos) << before;
  expected.replace(at, old300.size(), L"<IDLE_TIMEOUT VALUE=\"600\"");
  EXPECT_EQ(user.GetXMLSessionData(), expected);
  EXPECT_NE(expected.find(L"DOWNLOAD_RATIO=\"1\""), std::wstring::npos);  // 0 is shown as 1

  // A ratio the document does name is different: its 0 is stored as 1, where the untouched
  // download ratio above kept its 0.
  user.SetXMLSessionData(L"<SESSION_DATA><RATIO UPLOAD_RATIO=\"0\"/></SESSION_DATA>");
  EXPECT_EQ(user.UPLOAD_RATIO, 1);
}

// BroadcastClientSessionData off: nothing goes out and nothing comes in.
TEST(SessionSettingsXml, TheConfigurationSwitchTurnsBothDirectionsOff) {
  // The switch is part of the server's configuration, so this test needs a server, and the program
  // folder has to be ready before that is created.
  testing::ProgramFolder folder;
  folder.Upgrade();
  CFTPServer* server = CFTPServer::CreateSingleton().get();
  ASSERT_NE(server, nullptr);
  CFTPUser user;
  user.IDLE_TIMEOUT = 120;
  EXPECT_FALSE(user.GetXMLSessionData().empty());  // on by default

  server->Config().broadcastClientSessionData = false;
  EXPECT_EQ(user.GetXMLSessionData(), L"");
  user.SetXMLSessionData(L"<SESSION_DATA><IDLE_TIMEOUT VALUE=\"600\"/></SESSION_DATA>");
  // The document is ignored as a whole, so the user keeps 120.
  EXPECT_EQ(user.IDLE_TIMEOUT, 120);

  // The same document works once the switch is back on, which shows that the switch alone held it
  // back. The user follows the configuration at each call and need not be made anew.
  server->Config().broadcastClientSessionData = true;
  user.SetXMLSessionData(L"<SESSION_DATA><IDLE_TIMEOUT VALUE=\"600\"/></SESSION_DATA>");
  EXPECT_EQ(user.IDLE_TIMEOUT, 600);
  // Both objects are shared by the whole program, so they are released here, while the folder
  // still exists, and do not stay behind for later tests.
  CFTPServer::DestroySingleton();
  CDBConnectionCache::ReleaseSingleton();
}

}  // namespace
}  // namespace halyard
