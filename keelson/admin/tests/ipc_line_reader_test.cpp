/*
 * Feeds CIPCLineReader with compressed UTF-16 text and checks the lines it hands to the callback,
 * the units it keeps pending and the result it returns. A reader takes one continuing zlib stream,
 * so its inflate state, an odd byte and an unfinished line have to last from one Feed to the next.
 * The last three tests drive it to its refusals: too much output, an endless line and input that
 * is not zlib.
 */
#include "keelson/admin/ipc_line_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace {

// Stops at the first chunk whose result is not kOk, so last holds the result that ended the feed,
// while lines handed out before it are still returned.
std::vector<std::wstring> FeedAll(CIPCLineReader& reader, const std::vector<std::string>& chunks,
                                  CIPCLineReader::Result* last = nullptr) {
  std::vector<std::wstring> lines;
  CIPCLineReader::Result r = CIPCLineReader::kOk;
  for (const std::string& c : chunks) {
    r = reader.Feed(c.data(), c.size(), [&](const std::wstring& l) { lines.push_back(l); });
    if (r != CIPCLineReader::kOk) break;
  }
  if (last) *last = r;
  return lines;
}

std::string Packed(CDeflateContext& d, const std::wstring& text) { return DeflateLinkText(d, text); }

}  // namespace

TEST(IPCLineReader, LinesAreHandedOnAsSoonAsTheirEndArrives) {
  CDeflateContext d;
  CIPCLineReader reader;
  // Two lines and the start of a third in one chunk: the two come out at once, the third waits.
  std::vector<std::wstring> lines = FeedAll(reader, {Packed(d, L"PING\r\nBEGIN_SERVERCMD\r\nSERVER_AC")});
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"PING\r\n", L"BEGIN_SERVERCMD\r\n"}));
  EXPECT_EQ(reader.PendingUnits(), 9u);
  // Packed with the same context, since the reader is still inside that stream. The final line
  // ends in a bare LF yet comes out with CRLF.
  lines = FeedAll(reader, {Packed(d, L"TION 9\r\n\r\n\r\rEND_SERVERCMD\n")});
  // Empty lines and lines of CR alone are skipped.
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"SERVER_ACTION 9\r\n", L"END_SERVERCMD\r\n"}));
  EXPECT_EQ(reader.PendingUnits(), 0u);
}

TEST(IPCLineReader, AStreamCutAtEveryByteGivesTheSameLines) {
  // Every cut falls somewhere: inside zlib blocks, inside UTF-16 units, inside a surrogate pair.
  CDeflateContext d;
  // U+1F600 does not fit in 16 bits and crosses as the pair D83D DE00, which the reader has to
  // join again.
  const std::wstring text = L"USER_NAME J\u00fcrgen \U0001F600 x\r\nPM_STATUS done\r\n";
  const std::string packed = Packed(d, text);
  std::vector<std::string> chunks;
  for (char c : packed) chunks.emplace_back(1, c);
  CIPCLineReader reader;
  CIPCLineReader::Result r;
  std::vector<std::wstring> lines = FeedAll(reader, chunks, &r);
  EXPECT_EQ(r, CIPCLineReader::kOk);
  EXPECT_EQ(lines, (std::vector<std::wstring>{L"USER_NAME J\u00fcrgen \U0001F600 x\r\n", L"PM_STATUS done\r\n"}));
}

TEST(IPCLineReader, AnInflatedChunkEndingInsideAUnitKeepsTheOddByte) {
  // Raw deflate blocks flushed after an odd number of bytes: the first chunk inflates to "P" and
  // half of "I".
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, Z_DEFAULT_COMPRESSION), Z_OK);
  // The length is given because a plain literal would end at the first NUL. The cut at 3 leaves
  // "P", its zero byte and the low byte of "I".
  const std::string bytes = std::string("P\0I\0N\0G\0\r\0\n\0", 12);
  std::vector<std::string> chunks;
  size_t from = 0;
  for (size_t cut : {size_t(3), size_t(12)}) {
    char out[256];
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data() + from));
    zs.avail_in = static_cast<uInt>(cut - from);
    zs.next_out = reinterpret_cast<Bytef*>(out);
    zs.avail_out = sizeof out;
    // The sync flush writes out everything taken in so far, so the first chunk alone inflates to
    // its 3 bytes.
    ASSERT_EQ(deflate(&zs, Z_SYNC_FLUSH), Z_OK);
    chunks.emplace_back(out, sizeof out - zs.avail_out);
    from = cut;
  }
  deflateEnd(&zs);
  CIPCLineReader reader;
  EXPECT_EQ(FeedAll(reader, chunks), (std::vector<std::wstring>{L"PING\r\n"}));
}

TEST(IPCLineReader, ABombIsCutOffAtTheOutputBound) {
  // A few kilobytes that inflate to far more than the bound of one chunk.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
  std::string zeros(1 << 20, '\0');
  std::string packed;
  char out[65536];
  for (int i = 0; i < 64; ++i) {
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    // A full output buffer may mean that more is waiting, so deflate runs again until it leaves
    // room.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(out);
      zs.avail_out = sizeof out;
      deflate(&zs, i == 63 ? Z_SYNC_FLUSH : Z_NO_FLUSH);
      packed.append(out, sizeof out - zs.avail_out);
    } while (zs.avail_out == 0);
  }
  deflateEnd(&zs);
  ASSERT_LT(packed.size(), 200000u);
  CIPCLineReader reader;
  CIPCLineReader::Result r;
  FeedAll(reader, {packed}, &r);
  EXPECT_EQ(r, CIPCLineReader::kTooMuchOutput);
  EXPECT_LE(reader.PendingUnits(), CIPCLineReader::kMaxPendingUnits);
}

TEST(IPCLineReader, ALineThatNeverEndsIsCutOffAtThePendingBound) {
  CDeflateContext d;
  CIPCLineReader reader;
  const std::wstring piece(256 * 1024, L'A');
  CIPCLineReader::Result r = CIPCLineReader::kOk;
  int fed = 0;
  // The cap of 64 pieces ends the loop if the reader never refuses; the check on r then fails
  // instead of the test hanging.
  while (r == CIPCLineReader::kOk && fed < 64) {
    const std::string packed = Packed(d, piece);
    r = reader.Feed(packed.data(), packed.size(), [](const std::wstring&) {});
    ++fed;
  }
  EXPECT_EQ(r, CIPCLineReader::kLineTooLong);
  EXPECT_EQ(reader.PendingUnits(), 0u);
}

TEST(IPCLineReader, BytesThatAreNoZlibStreamAreRefused) {
  CIPCLineReader reader;
  // The low four bits of "P" (0x50) are 0, where a zlib header needs 8 for deflate.
  const std::string junk = "PING\r\n this is not compressed";
  EXPECT_EQ(reader.Feed(junk.data(), junk.size(), [](const std::wstring&) {}), CIPCLineReader::kInflateFailed);
}
