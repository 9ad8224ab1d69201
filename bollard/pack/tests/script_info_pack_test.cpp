/*
 * Pins the pack format from both sides: packs written from a ScriptInfo are compared with literal
 * XML and read back into a fresh one, and literal XML is read over a filled one to show which
 * fields change. The in-memory tests run tables of cases, and the file tests each work in a
 * temporary directory of their own. Full() is the common starting value, so its texts also appear
 * inside the expected strings here.
 */
#include "bollard/pack/script_info_pack.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using bollard::ScriptInfo;

// Sets every text but the script type, which keeps its default FTPClient. The values carry what a
// writer must escape or encode: angle brackets, an ampersand, CR LF pairs and a letter outside
// ASCII.
ScriptInfo Full() {
  ScriptInfo i;
  i.name = L"Mirror";
  i.version = L"1.2";
  i.fileName = L"mirror.js";
  i.author = L"Ann <ann@example.org>";
  i.website = L"http://example.org/?a=1&b=2";
  i.description = L"Keeps a folder in step";
  i.helpText = L"first line\r\nsecond \u00e9 line\r\nthird line";
  i.configFile = L"mirror.cfg";
  return i;
}

// `text` is the whole pack when it ends with the closing SCRIPT tag and otherwise just its
// beginning.
struct WriteCase {
  const char* what;
  ScriptInfo info;
  const char* text;
};

TEST(ScriptInfoPack, WritesTheNodesInTheirOrderAndNothingElse) {
  ScriptInfo emptyVersion = Full();
  emptyVersion.version.clear();
  ScriptInfo emptyOptional;
  emptyOptional.name = L"N";
  emptyOptional.fileName = L"n.js";
  emptyOptional.description = L"D";
  ScriptInfo otherType = emptyOptional;
  // Must give the same bytes as the case before it, since the writer puts FTPClient in TYPE
  // whatever this field says.
  otherType.scriptType = L"Other";
  const WriteCase cases[] = {
      {"all fields", Full(),
       "<SCRIPT TYPE=\"FTPClient\" NAME=\"Mirror\" VERSION=\"1.2\" FILENAME=\"mirror.js\">"
       "<AUTHOR>Ann &lt;ann@example.org&gt;</AUTHOR><WEBSITE>http://example.org/?a=1&amp;b=2</WEBSITE>"
       "<DESCRIPTION>Keeps a folder in step</DESCRIPTION><CONFIG FILENAME=\"mirror.cfg\"/>"
       "<HELPTEXT>first line\r\nsecond \xc3\xa9 line\r\nthird line</HELPTEXT></SCRIPT>"},
      {"empty version", emptyVersion, "<SCRIPT TYPE=\"FTPClient\" NAME=\"Mirror\" FILENAME=\"mirror.js\"><AUTHOR>"},
      {"empty optional fields", emptyOptional,
       "<SCRIPT TYPE=\"FTPClient\" NAME=\"N\" FILENAME=\"n.js\"><AUTHOR/><WEBSITE/><DESCRIPTION>D</DESCRIPTION>"
       "<CONFIG FILENAME=\"\"/><HELPTEXT/></SCRIPT>"},
      {"the script type is never written", otherType,
       "<SCRIPT TYPE=\"FTPClient\" NAME=\"N\" FILENAME=\"n.js\"><AUTHOR/><WEBSITE/><DESCRIPTION>D</DESCRIPTION>"
       "<CONFIG FILENAME=\"\"/><HELPTEXT/></SCRIPT>"},
  };
  for (const auto& c : cases) {
    std::string text = bollard::PackText(c.info);
    EXPECT_EQ(text.rfind(c.text, 0), 0u) << c.what << ": " << text;
    if (std::string(c.text).ends_with("</SCRIPT>")) {
      EXPECT_EQ(text, c.text) << c.what;
    }
  }
}

TEST(ScriptInfoPack, ReadsBackWhatItWrote) {
  ScriptInfo empty;
  empty.name = L"N";
  empty.fileName = L"n.js";
  empty.description = L"D";
  for (const ScriptInfo& written : {Full(), empty}) {
    ScriptInfo read;
    // A value no pack here contains, so the last check passes only if the reader took TYPE from
    // the text; the default would hide a reader that skips it.
    read.scriptType = L"x";
    bollard::ReadPackText(bollard::PackText(written), read);
    EXPECT_EQ(read.name, written.name);
    EXPECT_EQ(read.version, written.version);
    EXPECT_EQ(read.fileName, written.fileName);
    EXPECT_EQ(read.author, written.author);
    EXPECT_EQ(read.website, written.website);
    EXPECT_EQ(read.description, written.description);
    EXPECT_EQ(read.helpText, written.helpText);
    EXPECT_EQ(read.configFile, written.configFile);
    EXPECT_EQ(read.scriptType, L"FTPClient");
  }
}

struct ReadCase {
  const char* what;
  const char* text;
  ScriptInfo expected;
};

TEST(ScriptInfoPack, ReadingKeepsWhatTheFileDoesNotCarry) {
  ScriptInfo before = Full();
  ScriptInfo outside = before;
  outside.author = L"Bob";
  outside.name = L"X";
  ScriptInfo otherType = before;
  otherType.scriptType = L"Daily";
  // VERSION is present but empty, which clears the field, while the next case leaves the attribute
  // out and keeps 1.2.
  otherType.version = L"";
  ScriptInfo noVersion = before;
  noVersion.name = L"Y";
  ScriptInfo nested = before;
  // The nested B adds its text, so "one " and "two" join. Of the two CONFIG elements the first
  // decides even with an empty name, so the result is neither "b" nor the earlier mirror.cfg.
  nested.description = L"one two";
  nested.configFile = L"";
  const ReadCase cases[] = {
      {"a file that is not XML", "this is <not xml", before},
      {"an empty file", "", before},
      {"AUTHOR outside SCRIPT", "<ROOT><SCRIPT NAME=\"X\"/><AUTHOR>Bob</AUTHOR></ROOT>", outside},
      {"another TYPE", "<SCRIPT TYPE=\"Daily\" VERSION=\"\"/>", otherType},
      {"no VERSION keeps the earlier one", "<SCRIPT NAME=\"Y\"/>", noVersion},
      {"text content of nested nodes and an empty CONFIG",
       "<SCRIPT><DESCRIPTION>one <B>two</B></DESCRIPTION><CONFIG FILENAME=\"\"/><CONFIG FILENAME=\"b\"/></SCRIPT>",
       nested},
  };
  for (const auto& c : cases) {
    ScriptInfo read = before;
    bollard::ReadPackText(c.text, read);
    EXPECT_EQ(read.name, c.expected.name) << c.what;
    EXPECT_EQ(read.version, c.expected.version) << c.what;
    EXPECT_EQ(read.fileName, c.expected.fileName) << c.what;
    EXPECT_EQ(read.author, c.expected.author) << c.what;
    EXPECT_EQ(read.website, c.expected.website) << c.what;
    EXPECT_EQ(read.description, c.expected.description) << c.what;
    EXPECT_EQ(read.helpText, c.expected.helpText) << c.what;
    EXPECT_EQ(read.scriptType, c.expected.scriptType) << c.what;
    EXPECT_EQ(read.configFile, c.expected.configFile) << c.what;
  }
}

class PackFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir = std::filesystem::temp_directory_path() /
            ("bollard-pack-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same seed and test name may have left.
    std::filesystem::remove_all(m_dir);
    std::filesystem::create_directories(m_dir);
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }
  std::filesystem::path m_dir;
};

TEST_F(PackFile, AStandardReaderSeesTheSameThreeHelpLines) {
  const std::string path = (m_dir / "pack.xml").string();
  std::wstring reason;
  ASSERT_TRUE(bollard::SavePack(path, Full(), reason));
  ScriptInfo read;
  bollard::LoadPack(path, read);
  EXPECT_EQ(read.helpText, Full().helpText);
  // Python's own XML reader, a reader this code has no part in.
  const std::string cmd =
      "python3 -c \"import sys, xml.etree.ElementTree as E; "
      "r = E.parse(sys.argv[1]).getroot(); h = r.find('HELPTEXT').text; "
      "sys.stdout.buffer.write(repr((r.tag, r.get('NAME'), h.splitlines())).encode())\" " +
      path;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The pipe is drained before pclose, which waits for the interpreter and gives 0 only if it
  // parsed the file and exited normally.
  EXPECT_EQ(pclose(p), 0);
  // The script encodes its repr to UTF-8 itself, so the locale does not matter, and splitlines
  // accepts the LF that XML parsing makes of CR LF.
  EXPECT_EQ(out, "('SCRIPT', 'Mirror', ['first line', 'second \xc3\xa9 line', 'third line'])");
  EXPECT_FALSE(std::filesystem::exists(path + ".part"));
}

TEST_F(PackFile, AFailedSaveSaysWhyAndLeavesNothing) {
  const std::string path = (m_dir / "missing" / "pack.xml").string();
  std::wstring reason;
  EXPECT_FALSE(bollard::SavePack(path, Full(), reason));
  // The wording is the C library's for ENOENT: the parent directory does not exist, and the empty
  // check below shows that saving does not create it.
  EXPECT_EQ(reason, L"No such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(m_dir));
}

TEST_F(PackFile, AMissingFileLoadsNothing) {
  // LoadPack returns nothing, so unchanged fields are the only sign that a missing file was passed
  // over.
  ScriptInfo read = Full();
  bollard::LoadPack((m_dir / "none.xml").string(), read);
  EXPECT_EQ(read.name, L"Mirror");
  EXPECT_EQ(read.helpText, Full().helpText);
}

}  // namespace
