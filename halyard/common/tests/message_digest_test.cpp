/*
 * Tests CMD5 and CSHA1 against published digests, feeding each message whole and in pieces to show
 * that the split does not change the result. Md5Hex and Sha1Hex run a full digest on an object of
 * their own and return lower-case hex, which the tables use too. Further tests cover the state of
 * an object after Final, the report formats, hashing from files and use from several threads. An
 * MD5 object needs Init before input, while a SHA-1 object takes input straight after
 * construction; both give their digest after Final.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "halyard/common/message_digest.h"

using namespace halyard;

namespace {

// The buffer holds two digits and the terminating zero. The digits are lower case, unlike those of
// GetHexDigest and ReportHash.
std::string Hex(const uint8_t* b, size_t n) {
  std::string r;
  char p[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(p, sizeof p, "%02x", b[i]);
    r += p;
  }
  return r;
}

// A piece of 0 means one single Update; it needs its own branch because the loop would never
// advance by 0. Otherwise the last piece is cut to what remains: 26 bytes in sevens go in as 7, 7,
// 7 and 5. An empty message with a non-zero piece makes no Update call at all.
std::string Md5Hex(const std::string& m, size_t piece) {
  CMD5 md5;
  md5.Init();
  if (piece == 0) {
    md5.Update(m.data(), static_cast<uint32_t>(m.size()));
  } else {
    for (size_t i = 0; i < m.size(); i += piece)
      md5.Update(m.data() + i, static_cast<uint32_t>(std::min(piece, m.size() - i)));
  }
  uint8_t out[16];
  md5.Final(out);
  return Hex(out, 16);
}

std::string Sha1Hex(const std::string& m, size_t piece) {
  CSHA1 sha;
  if (piece == 0) {
    sha.Update(m.data(), static_cast<uint32_t>(m.size()));
  } else {
    for (size_t i = 0; i < m.size(); i += piece)
      sha.Update(m.data() + i, static_cast<uint32_t>(std::min(piece, m.size() - i)));
  }
  sha.Final();
  uint8_t out[20];
  sha.GetHash(out);
  return Hex(out, 20);
}

// The digest is a plain C string; the comparisons have a std::string on the other side, so they
// compare characters and not pointers.
struct Vector {
  std::string message;
  const char* digest;
};

// RFC 1321, appendix A.5.
const Vector kMd5Suite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// FIPS 180-1, appendix A and B, and the boundary lengths around one block.
const Vector kSha1Suite[] = {
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
};

TEST(MessageDigest, Md5ReproducesTheRfcSuiteInOnePieceAndByteByByte) {
  for (const auto& v : kMd5Suite) {
    EXPECT_EQ(Md5Hex(v.message, 0), v.digest) << v.message;
    EXPECT_EQ(Md5Hex(v.message, 1), v.digest) << v.message;
    EXPECT_EQ(Md5Hex(v.message, 7), v.digest) << v.message;
  }
}

TEST(MessageDigest, Sha1ReproducesTheFipsSuiteInOnePieceAndInPieces) {
  for (const auto& v : kSha1Suite) {
    EXPECT_EQ(Sha1Hex(v.message, 0), v.digest);
    // The million-byte message goes in as 245 pieces to avoid a million calls. As 4093 is not a
    // multiple of 64, the pieces keep ending at different places within a block.
    EXPECT_EQ(Sha1Hex(v.message, v.message.size() > 1000 ? 4093 : 1), v.digest);
  }
}

// Padding adds at least one marker byte and eight length bytes. 55 + 1 + 8 is 64 and still fits
// one block, 56 spills into a second, and 64 fills a block so that the padding needs one of its
// own.
TEST(MessageDigest, BlockBoundaryLengthsAgreeWhateverThePieces) {
  // Messages of 55, 56, 63, 64 and 65 bytes cross the padding boundaries of one block.
  const struct {
    size_t length;
    const char* md5;
    const char* sha1;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65", "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {56, "3b0c8ac703f828b04c6c197006d17218", "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
      {63, "b06521f39153d618550606be297466d5", "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
      {64, "014842d480b571495a4a0363793f7367", "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {65, "c743a45e0d2e6a95cb859adae0248435", "11655326c708d70319be2610e8a57d9a5b959d3b"},
  };
  for (const auto& c : cases) {
    const std::string m(c.length, 'a');
    EXPECT_EQ(Md5Hex(m, 0), c.md5) << c.length;
    EXPECT_EQ(Md5Hex(m, 1), c.md5) << c.length;
    EXPECT_EQ(Sha1Hex(m, 0), c.sha1) << c.length;
    EXPECT_EQ(Sha1Hex(m, 1), c.sha1) << c.length;
  }
}

TEST(MessageDigest, Md5FinalisedObjectIgnoresInputAndASecondFinal) {
  CMD5 md5;
  // Before the first Final both getters answer empty.
  EXPECT_EQ(md5.GetHexDigest(), L"");
  EXPECT_TRUE(md5.GetRawDigest().empty());
  md5.Init();
  md5.Update("abc", 3);
  uint8_t first[16];
  md5.Final(first);
  md5.Update("more", 4);
  uint8_t second[16];
  // The fill value differs from the digest bytes left in first, so a second Final that wrote
  // anything would show.
  std::fill(std::begin(second), std::end(second), 0x5A);
  md5.Final(second);
  for (uint8_t b : second) EXPECT_EQ(b, 0x5A);  // untouched
  EXPECT_EQ(md5.GetHexDigest(), L"900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(Hex(md5.GetRawDigest().data(), 16), Hex(first, 16));
  // Init starts over.
  md5.Init();
  md5.Update("a", 1);
  // Final without an output buffer still keeps the digest for the getters.
  md5.Final();
  EXPECT_EQ(md5.GetHexDigest(), L"0cc175b9c0f1b6a831c399e269772661");
}

TEST(MessageDigest, Sha1ReportsHexDecimalOrAnError) {
  CSHA1 sha;
  sha.Update("abc", 3);
  sha.Final();
  std::string text = "x";
  // The report is appended to the text: the x, twenty two-digit bytes and nineteen spaces make 60
  // characters.
  sha.ReportHash(text, CSHA1::REPORT_HEX);
  EXPECT_EQ(text, "xA9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D");
  EXPECT_EQ(text.size(), 60u);
  text.clear();
  sha.ReportHash(text, CSHA1::REPORT_DIGIT);
  // The same leading bytes in decimal: A9 is 169, 99 is 153, 3E is 62 and 36 is 54.
  EXPECT_EQ(text.rfind("169 153 62 54 ", 0), 0u);
  text = "kept?";
  // An unknown type replaces the text instead of appending to it.
  sha.ReportHash(text, 2);
  EXPECT_EQ(text, "Error: Unknown report type!");
}

TEST(MessageDigest, Sha1HashesAFileAndRefusesAMissingOne) {
  // The process id keeps test processes running at the same time from sharing the file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("orvik-sha1-" + std::to_string(getpid()))).string();
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(20000, 'a');  // more than two 8000-byte pieces
  }
  CSHA1 sha;
  ASSERT_TRUE(sha.HashFile(path));
  // HashFile only feeds the bytes in; the digest still needs Final, as it does after Update.
  sha.Final();
  uint8_t out[20];
  sha.GetHash(out);
  EXPECT_EQ(Hex(out, 20), Sha1Hex(std::string(20000, 'a'), 0));
  std::filesystem::remove(path);

  CSHA1 other;
  // The refused files must leave the running state alone: "ab" before them and "c" after them
  // still give the digest of "abc".
  other.Update("ab", 2);
  EXPECT_FALSE(other.HashFile(path));  // gone now
  const std::string fifo = path + ".fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(other.HashFile(fifo));  // refused, never waiting for a writer
  std::filesystem::remove(fifo);
  EXPECT_FALSE(other.HashFile(std::filesystem::temp_directory_path().string()));  // a directory
  other.Update("c", 1);
  other.Final();
  other.GetHash(out);
  EXPECT_EQ(Hex(out, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");

  // A file that opens but cannot be read (reading this one at offset 0 fails with EIO) is not
  // reported as hashed, and no digest of the bytes read so far comes out.
  CSHA1 unreadable;
  EXPECT_FALSE(unreadable.HashFile("/proc/self/mem"));
  unreadable.Final();
  unreadable.GetHash(out);
  // The digest of an empty message is what would come out if the failed read were taken for the
  // end of the file.
  EXPECT_NE(Hex(out, 20), Sha1Hex("", 0));
}

TEST(MessageDigest, ObjectsOnSeveralThreadsDoNotInterfere) {
  std::vector<std::thread> threads;
  // Each thread writes its own int without a lock. A vector<bool> would pack neighbouring flags
  // into shared bytes and make these writes a data race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      bool good = true;
      for (int i = 0; i < 200; ++i) {
        // Adding t starts the threads at different vectors; t = 3 and i = 5 pick entry 1. SHA-1
        // uses just its first two entries, which keeps the million-byte message out of the loop.
        good = good && Md5Hex(kMd5Suite[(t + i) % 7].message, 3) == kMd5Suite[(t + i) % 7].digest;
        good = good && Sha1Hex(kSha1Suite[(t + i) % 2].message, 5) == kSha1Suite[(t + i) % 2].digest;
      }
      ok[static_cast<size_t>(t)] = good;
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_TRUE(v);
}

}  // namespace
