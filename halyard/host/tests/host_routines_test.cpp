/*
 * Exercises small helpers for checksums, GUID text, UTF-8 and ANSI conversion, variant ids, Base64
 * and SQL execution, largely through tables of inputs and expected results. The checksum and SQL
 * tests work in a fresh folder from TempDir and remove it at their end. The SQL test also points
 * ORVIK_EVENTLOG into its folder, so that the event log it reads back is its own.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <stdlib.h>

#include "halyard/common/crc32.h"
#include "halyard/common/guid.h"
#include "halyard/server/sql_statement.h"
#include "halyard/common/text_codec.h"
#include "platform/text/text.h"

using namespace halyard;
namespace com = platform::com;

namespace {

std::string TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-util-XXXXXX").string();
  // mkdtemp replaces the six X characters in place, so the string must be writable and is itself
  // the result.
  EXPECT_NE(mkdtemp(tmpl.data()), nullptr);
  return tmpl;
}

TEST(HostUtility, Crc32MatchesIeeeAndResumesFromFile) {
  struct Case {
    std::string data;
    uint32_t crc;
  } cases[] = {{"", 0}, {"123456789", 0xCBF43926u}, {"The quick brown fox jumps over the lazy dog", 0x414FA339u}};
  for (const auto& c : cases) {
    CCRC32 crc;
    crc.Update(c.data.data(), static_cast<long>(c.data.size()));
    // A negative length must leave the running value alone; Final is read afterwards, so a change
    // would show.
    crc.Update(c.data.data(), -1);  // nothing
    EXPECT_EQ(crc.Final(), c.crc) << c.data;
  }
  // A checksum interrupted after "12345" and resumed from the saved value.
  std::string dir = TempDir();
  std::wstring path = platform::text::FromUtf8(dir + "/crc");
  {
    CCRC32 first;
    first.Update("12345", 5);
    // Finishing the checksum before the save must not spoil what is saved: the resumed sum below
    // still has to equal that of all nine digits.
    first.Final();
    EXPECT_TRUE(first.SaveToFile(path));
    // A file that takes no byte (a full disk) is a failed save, not a silent one.
    EXPECT_FALSE(first.SaveToFile(L"/dev/full"));
    EXPECT_FALSE(first.SaveToFile(platform::text::FromUtf8(dir + "/no-such-folder/crc")));
  }
  CCRC32 resumed;
  resumed.LoadFromFile(platform::text::FromUtf8(dir + "/missing"));  // unchanged
  // The CRC register starts with all bits set, so a missing file leaves the object as good as new.
  // Its inversion gives the 0 expected for empty data above.
  EXPECT_EQ(resumed.Running(), 0xFFFFFFFFu);
  resumed.LoadFromFile(path);
  resumed.Update("6789", 4);
  EXPECT_EQ(resumed.Final(), 0xCBF43926u);
  std::filesystem::remove_all(dir);
}

TEST(HostUtility, GuidText) {
  std::wstring a = CreateGuidString(), b = CreateGuidString();
  EXPECT_NE(a, b);
  std::string s = platform::text::ToUtf8(a);
  // The third group is matched in lower case and the others in upper case. The whole string must
  // match, so surrounding braces would fail too.
  EXPECT_TRUE(std::regex_match(s, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9a-f]{4}-[0-9A-F]{4}-[0-9A-F]{12}"))) << s;
}

TEST(HostUtility, Utf8CheckAndDecoderAgree) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"\xE2\x82\xAC", true},           // euro sign
      {"\xF0\x9F\x98\x80", true},       // U+1F600
      {"\xC0\x80", false},              // overlong NUL
      {"\x80", false},                  // lone continuation
      {"\xE0\x80\xAF", false},          // overlong three-byte form
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},  // five-byte form
      {"\xFC\x84\x80\x80\x80\x80", false},
      {"\xE2\x82", false},  // ends inside a sequence
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes.data(), c.bytes.size()), c.valid) << testing::PrintToString(c.bytes);
    // Invalid bytes decode to an empty string, and so does empty input; the result alone cannot
    // tell them apart, hence the extra condition on the expected side.
    EXPECT_EQ(!Utf8ToString(c.bytes.data(), c.bytes.size()).empty(), c.valid && !c.bytes.empty());
  }
  EXPECT_EQ(Utf8ToString("\xE2\x82\xAC", 3), L"\u20AC");
}

TEST(HostUtility, AnsiIntoByteBuffer) {
  CByteBuffer b;
  EXPECT_FALSE(AppendStringAsAnsi(L"", b));
  EXPECT_EQ(b.getLength(), 0);
  EXPECT_TRUE(AppendStringAsAnsi(L"caf\u00e9 \u20ac", b));
  // The bytes depend on the system's ANSI code page: with UTF-8 the accented letter takes two
  // bytes and the euro sign three, 9 in all; otherwise each takes one, 6 in all.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getBytes()), static_cast<size_t>(b.getLength())),
            platform::text::SystemAnsiCodePage() == platform::text::AnsiCodePage::kUtf8 ? "caf\xC3\xA9 \xE2\x82\xAC"
                                                                                        : "caf\xE9 \x80");
}

TEST(HostUtility, VariantIds) {
  struct Case {
    com::Variant v;
    std::wstring text;
  } cases[] = {{com::Variant(), L""},
               {com::Variant::Null(), L""},
               {com::Variant(42), L"42"},
               {com::Variant::I8(7), L"7"},
               {com::Variant(L"12"), L""}};
  // The two integer variants give text; a string variant gives none, even when it holds digits.
  for (const auto& c : cases) EXPECT_EQ(FormatVariantID(c.v), c.text);
}

TEST(HostUtility, Base64IntoCallerBuffer) {
  struct Case {
    std::wstring text;
    // Counted in decoded bytes, not characters: the four characters TWFu fit in 3 and fail in 2.
    size_t capacity;
    bool ok;
    std::string bytes;
  } cases[] = {
      {L"", 4, true, ""},       {L"TWFu", 3, true, "Man"}, {L"TWFu", 2, false, ""},  // the caller's buffer is too small
      {L"TWE=", 2, true, "Ma"}, {L"TWE", 2, true, "Ma"},  // stored passwords carry no padding
      {L"TQ==", 1, true, "M"},  {L"TQ", 1, true, "M"},     {L"TWFu\r\nTWFu", 6, true, "ManMan"},
      {L"TW-u", 4, false, ""},  {L"TQ==TQ", 4, false, ""},  // data after the padding
      {L"T", 4, false, ""},     {L"TWE==", 4, false, ""},
  };
  for (const auto& c : cases) {
    uint8_t buf[16] = {};
    // No case decodes to 99 bytes, so a success that leaves the length unset fails the comparison,
    // even for empty text.
    size_t len = 99;
    EXPECT_EQ(Base64DecodeToBuffer(c.text, buf, c.capacity, len), c.ok) << platform::text::ToUtf8(c.text);
    if (c.ok) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), len), c.bytes);
    }
  }
}

TEST(HostUtility, ExecuteSqlCommitsOrRollsBack) {
  std::string dir = TempDir();
  setenv("ORVIK_EVENTLOG", (dir + "/events.log").c_str(), 1);
  setenv("ORVIK_HOME", dir.c_str(), 1);
  platform::db::Connection c;
  c.Open(L"Provider=Microsoft.Jet.OLEDB.4.0; data source=" + platform::text::FromUtf8(dir) + L"/t.mdb");
  c.Execute(L"CREATE TABLE T (ID INTEGER PRIMARY KEY, NAME VARCHAR(20) NOT NULL)");
  // A null connection is answered with false.
  EXPECT_FALSE(ExecuteSQL(nullptr, L"SELECT 1", 1, L"CTest::Run", true));
  struct Case {
    const wchar_t* sql;
    bool useTransactions;
    bool ok;
  } cases[] = {
      {L"INSERT INTO T (ID, NAME) VALUES (1, 'a')", true, true},
      {L"INSERT INTO T (ID, NAME) VALUES (2, 'b')", false, true},
      {L"INSERT INTO T (ID, NAME) VALUES (1, 'again')", true, false},  // constraint
      {L"INSERT INTO NOWHERE VALUES (1)", false, false},
  };
  // The order matters, as the rows share one connection: the third fails because the first has
  // already taken ID 1.
  for (const auto& k : cases) EXPECT_EQ(ExecuteSQL(&c, k.sql, 1, L"CTest::Run", k.useTransactions), k.ok) << k.sql;
  // The failed statement left no transaction open: a new one can begin and commit.
  c.BeginTrans();
  c.Execute(L"INSERT INTO T (ID, NAME) VALUES (3, 'c')");
  c.CommitTrans();
  platform::db::Recordset r = c.Execute(L"SELECT COUNT(*) AS N FROM T");
  // IDs 1 and 2 come from the table of cases and 3 from the transaction just committed, so the
  // failed inserts added no row.
  EXPECT_EQ(r.Fields().Item(L"N").Value().ToInt32(), 3);
  c.Close();
  std::ifstream f(dir + "/events.log");
  std::string events((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The tabs make 109 match a whole field and not part of a longer number.
  EXPECT_NE(events.find("\t109\t"), std::string::npos);
  EXPECT_NE(events.find("Tracer: CTest::Run"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
