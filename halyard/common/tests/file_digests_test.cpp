/*
 * Checks the file digest functions for CRC-32, MD5 and SHA-1 against digests of the same bytes
 * computed in memory. The fixture gives each test a fresh directory, Write puts known content
 * there and returns the wide path, and Crc and Md5Hex compute the expected values from the string.
 * The ranges, file kinds and size limits passed in decide between a true result with a matching
 * digest and a false one that leaves the caller's output as it was.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "halyard/common/message_digest.h"
#include "halyard/common/crc32.h"
#include "halyard/common/file_digests.h"

using namespace halyard;

namespace {

class FileDigests : public ::testing::Test {
 protected:
  // A failed assertion here makes gtest skip the test body, so no test runs without its directory.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-digest-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and
    // the real name can be copied to m_dir only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    m_dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  // Widens the path one char at a time, which gives the right name only while the path is plain
  // ASCII.
  std::wstring Write(const std::string& name, const std::string& content) {
    const std::string p = m_dir + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the bytes are flushed and
    // the file is closed before a digest function opens it.
    std::ofstream(p, std::ios::binary) << content;
    return std::wstring(p.begin(), p.end());
  }

  std::string m_dir;
};

uint32_t Crc(const std::string& s) {
  CCRC32 c;
  c.Update(s.data(), static_cast<long>(s.size()));
  return c.Final();
}

std::wstring Md5Hex(const std::string& s) {
  CMD5 m;
  m.Init();
  m.Update(s.data(), static_cast<uint32_t>(s.size()));
  uint8_t d[16];
  m.Final(d);
  return FormatHex(d, 16);
}

TEST_F(FileDigests, RangesInsideTheFileSucceedAndOthersFail) {
  const std::string content = "0123456789abcdefghij";  // 20 bytes
  const std::wstring path = Write("f.bin", content);
  // For {5, 0} the length turns into 20 and the end would be 25, past the 20 bytes. For {3,
  // INT64_MAX} the sum of start and length does not fit in int64_t, so the range must be refused
  // without relying on that sum.
  const struct {
    int64_t start, length;
    bool ok;
    std::string covered;
  } cases[] = {
      {0, 0, true, content},   // length 0: the whole file
      {0, -5, true, content},  // negative likewise
      {5, 0, false, ""},       // length becomes the size: ends past the end
      {0, 20, true, content},  // ends exactly at the end
      {0, 21, false, ""},      // one byte more
      {10, 10, true, content.substr(10)},
      {10, 11, false, ""},
      {19, 1, true, "j"},
      {20, 1, false, ""},  // start outside the file
      {-1, 2, false, ""},
      {3, INT64_MAX, false, ""},  // no overflow on the end
      {INT64_MAX, 1, false, ""},
  };
  for (const auto& c : cases) {
    // These marker values show whether a failing call wrote to its output.
    uint32_t crc = 0xDEADBEEF;
    uint8_t md5[16];
    std::memset(md5, 0xAB, sizeof md5);
    uint8_t sha[20];
    EXPECT_EQ(CalculateFileCRC32(path, crc, c.start, c.length, 0), c.ok) << c.start << "," << c.length;
    EXPECT_EQ(CalculateFileMD5(path, md5, c.start, c.length, 0), c.ok) << c.start << "," << c.length;
    EXPECT_EQ(CalculateFileSHA1(path, sha, c.start, c.length, 0), c.ok) << c.start << "," << c.length;
    if (c.ok) {
      EXPECT_EQ(crc, Crc(c.covered));
      EXPECT_EQ(FormatHex(md5, 16), Md5Hex(c.covered));
    } else {
      EXPECT_EQ(crc, 0xDEADBEEF);  // untouched
      EXPECT_EQ(md5[0], 0xAB);
    }
  }
}

TEST_F(FileDigests, EmptyAndMissingFilesFail) {
  const std::wstring empty = Write("empty", "");
  uint32_t crc = 0;
  uint8_t sha[20];
  EXPECT_FALSE(CalculateFileCRC32(empty, crc, 0, 0, 0));
  // Here the length is explicit, so the range 0 to 1 already ends beyond the zero bytes of the
  // file.
  EXPECT_FALSE(CalculateFileSHA1(empty, sha, 0, 1, 0));
  EXPECT_FALSE(CalculateFileCRC32(L"/nonexistent/orvik/file", crc, 0, 0, 0));
}

// Only regular files are read: a FIFO without a writer would block the reader for good, and a
// directory has no bytes.
TEST_F(FileDigests, FifosAndDirectoriesFailWithoutBlocking) {
  const std::string fifo = m_dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::wstring wfifo(fifo.begin(), fifo.end()), wdir(m_dir.begin(), m_dir.end());
  uint32_t crc = 7;
  uint8_t md5[16], sha[20];
  EXPECT_FALSE(CalculateFileCRC32(wfifo, crc, 0, 0, 0));
  EXPECT_FALSE(CalculateFileMD5(wfifo, md5, 0, 1, 0));
  EXPECT_FALSE(CalculateFileSHA1(wfifo, sha, 0, 0, 0));
  EXPECT_FALSE(CalculateFileCRC32(wdir, crc, 0, 0, 0));
  EXPECT_EQ(crc, 7u);
}

TEST_F(FileDigests, SizeLimitInMebibytesBoundsTheLength) {
  // More than one 256 KiB block, so the block loop is exercised too.
  std::string content(1048577, '\0');
  // The shifted term makes neighbouring 256 KiB blocks differ: 262144 >> 11 is 128, so each byte
  // is 128 away from its counterpart one block earlier. Hashing a block twice in place of its
  // neighbour would change the digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + (i >> 11));
  const std::wstring path = Write("big.bin", content);
  uint32_t crc = 0;
  EXPECT_TRUE(CalculateFileCRC32(path, crc, 0, 1048576, 1));
  EXPECT_EQ(crc, Crc(content.substr(0, 1048576)));
  EXPECT_FALSE(CalculateFileCRC32(path, crc, 0, 1048577, 1));
  EXPECT_FALSE(CalculateFileCRC32(path, crc, 0, 0, 1));  // whole file: one byte over
  EXPECT_TRUE(CalculateFileCRC32(path, crc, 0, 0, 2));
  EXPECT_EQ(crc, Crc(content));
  EXPECT_TRUE(CalculateFileCRC32(path, crc, 0, 0, 0));  // 0: no limit
  uint8_t md5[16];
  // Start 1 plus 1048576 ends exactly at the file size of 1048577, so the range is accepted and
  // the blocks are read from an odd offset.
  EXPECT_TRUE(CalculateFileMD5(path, md5, 1, 1048576, 0));
  EXPECT_EQ(FormatHex(md5, 16), Md5Hex(content.substr(1)));
}

TEST(FileDigestHelpers, FormatHexIsUpperCaseWithoutSeparators) {
  const uint8_t bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(FormatHex(bytes, 2), L"0AFF");
  EXPECT_EQ(FormatHex(bytes, 0), L"");
}

}  // namespace
