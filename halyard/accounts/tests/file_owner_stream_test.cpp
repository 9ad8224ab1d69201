/*
 * Checks the small XML record that keeps a file's owner, group and client address in a named
 * stream beside the file. One test parses the formatted text, and the other writes it to a real
 * folder and reads it back through the functions the listings use. Both go through Read, which
 * also fixes the order of the attributes.
 */
#include "halyard/accounts/file_owner_stream.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "halyard/vfs/folder_data.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

// hasIp is kept apart from ip because pugixml returns an empty value for a missing attribute as
// well as for an empty one.
struct Attributes {
  std::string name, group, ip;
  bool hasIp = false;
};

// Uses EXPECT, so it always returns a value. That works on a failed parse too, as pugixml answers
// queries on empty nodes with empty strings.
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
  // An empty owner becomes "user" and an empty group "none", while an empty address stays as an
  // empty attribute. The names with accents and markup characters must survive escaping and
  // parsing unchanged.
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

TEST(FileOwnerStream, WriteStoresTheRecordAndReplacesItWhole) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("owner_stream_test_" + std::to_string(::getpid()));
  // Removes what an earlier run with the same process id may have left.
  fs::remove_all(dir);
  fs::create_directories(dir / "sub");
  const std::string path = (dir / "sub").string();
  if (!platform::fs::SupportsNamedStreams(path)) {
    // GTEST_SKIP returns at once, so the folder has to be removed before it.
    fs::remove_all(dir);
    GTEST_SKIP() << "no user extended attributes on " << dir;
  }
  const std::wstring wpath = platform::text::FromUtf8(path);

  // The longer record goes first. If the second write did not replace the whole value, old bytes
  // would remain at the end and the comparison below would fail.
  ASSERT_TRUE(WriteOwnerRecord(wpath, L"a-much-longer-owner-name", L"staff", L"192.0.2.1"));
  ASSERT_TRUE(WriteOwnerRecord(wpath, L"bob", L"", L""));
  std::string bytes;
  ASSERT_TRUE(platform::fs::ReadNamedStream(path, kOwnerStreamName, bytes));
  EXPECT_EQ(bytes, FormatOwnerRecord(L"bob", L"", L""));
  const Attributes a = Read(bytes);
  EXPECT_EQ(a.name, "bob");
  EXPECT_EQ(a.group, "none");
  EXPECT_EQ(a.ip, "");

  // What the listings read back, also for names beyond ASCII.
  std::wstring owner = L"user", group = L"group";
  CFolderData::ExtractOwnerFromStream(wpath, owner, group);
  EXPECT_EQ(owner, L"bob");
  EXPECT_EQ(group, L"none");
  CFTPUser::CreateFileStreamInfo(wpath, L"jos\u00e9", L"\u00e9quipe", L"");
  CFolderData::ExtractOwnerFromStream(wpath, owner, group);
  EXPECT_EQ(owner, L"jos\u00e9");
  EXPECT_EQ(group, L"\u00e9quipe");

  // Without a record the caller's defaults stay.
  std::wstring plainOwner = L"user", plainGroup = L"group";
  CFolderData::ExtractOwnerFromStream(platform::text::FromUtf8(dir.string()), plainOwner, plainGroup);
  EXPECT_EQ(plainOwner, L"user");
  EXPECT_EQ(plainGroup, L"group");

  // Nothing to write on: a clear failure, nothing created.
  EXPECT_FALSE(WriteOwnerRecord(platform::text::FromUtf8((dir / "missing").string()), L"a", L"b", L""));
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halyard
