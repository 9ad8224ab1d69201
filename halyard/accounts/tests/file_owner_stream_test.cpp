#include "halyard/accounts/file_owner_stream.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

struct Attributes {
  std::string name, group, ip;
  bool hasIp = false;
};

Attributes Read(const std::string& bytes) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_buffer(bytes.data(), bytes.size())) << bytes;
  pugi::xml_node owner = doc.child("FILE_INFO").child("OWNER");
  EXPECT_TRUE(owner) << bytes;
  Attributes a;
  a.name = owner.attribute("NAME").value();
  a.group = owner.attribute("GROUP").value();
  a.hasIp = !owner.attribute("IP").empty();
  a.ip = owner.attribute("IP").value();
  // NAME, GROUP and IP in that order, nothing else.
  std::string order;
  for (pugi::xml_attribute x : owner.attributes()) order += std::string(x.name()) + ",";
  EXPECT_EQ(order, "NAME,GROUP,IP,");
  return a;
}

TEST(FileOwnerStream, RecordCarriesOwnerGroupAndAddressWithDefaults) {
  struct Case {
    std::wstring owner, group, ip;
    std::string name, groupText, ipText;
  };
  const Case cases[] = {
      {L"alice", L"staff", L"", "alice", "staff", ""},
      {L"bob", L"", L"192.0.2.7", "bob", "none", "192.0.2.7"},
      {L"", L"", L"", "user", "none", ""},
      {L"jos\u00e9", L"\u00e9quipe", L"", "jos\xc3\xa9", "\xc3\xa9quipe", ""},
      {L"a\"<&>'", L"g", L"", "a\"<&>'", "g", ""},
  };
  for (const Case& c : cases) {
    const Attributes a = Read(FormatOwnerRecord(c.owner, c.group, c.ip));
    EXPECT_EQ(a.name, c.name);
    EXPECT_EQ(a.group, c.groupText);
    EXPECT_TRUE(a.hasIp);
    EXPECT_EQ(a.ip, c.ipText);
  }
}

TEST(FileOwnerStream, ParseReadsWhatFormatWrites) {
  std::wstring owner = L"x", group = L"y";
  ASSERT_TRUE(ParseOwnerRecord(FormatOwnerRecord(L"jos\u00e9", L"a&b", L"10.0.0.1"), owner, group));
  EXPECT_EQ(owner, L"jos\u00e9");
  EXPECT_EQ(group, L"a&b");
}

TEST(FileOwnerStream, ParseLeavesTextsOnBadRecords) {
  const char* bad[] = {"", "garbage", "<FILE_INFO>", "<FILE_INFO/>", "<OTHER><OWNER NAME=\"m\"/></OTHER>",
                       "<FILE_INFO><OWNER NAME=\"m\"/>"};
  for (const char* b : bad) {
    std::wstring owner = L"user", group = L"group";
    EXPECT_FALSE(ParseOwnerRecord(b, owner, group)) << b;
    EXPECT_EQ(owner, L"user");
    EXPECT_EQ(group, L"group");
  }
  // A record without GROUP keeps the caller's group text.
  std::wstring owner = L"user", group = L"group";
  EXPECT_TRUE(ParseOwnerRecord("<FILE_INFO><OWNER NAME=\"m\"/></FILE_INFO>", owner, group));
  EXPECT_EQ(owner, L"m");
  EXPECT_EQ(group, L"group");
}

TEST(FileOwnerStream, WriteStoresTheRecordAndReplacesItWhole) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("owner_stream_test_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  const std::string path = (dir / "sub").string();
  if (!platform::fs::SupportsNamedStreams(path)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "no user extended attributes on " << dir;
  }
  const std::wstring wpath = platform::text::FromUtf8(path);

  ASSERT_TRUE(WriteOwnerRecord(wpath, L"a-much-longer-owner-name", L"staff", L"192.0.2.1"));
  ASSERT_TRUE(WriteOwnerRecord(wpath, L"bob", L"", L""));
  std::string bytes;
  ASSERT_TRUE(platform::fs::ReadNamedStream(path, kOwnerStreamName, bytes));
  EXPECT_EQ(bytes, FormatOwnerRecord(L"bob", L"", L""));
  const Attributes a = Read(bytes);
  EXPECT_EQ(a.name, "bob");
  EXPECT_EQ(a.group, "none");
  EXPECT_EQ(a.ip, "");

  // Nothing to write on: a clear failure, nothing created.
  EXPECT_FALSE(WriteOwnerRecord(platform::text::FromUtf8((dir / "missing").string()), L"a", L"b", L""));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halyard
