/*
 * Exercises the two zlib contexts together and against zlib itself. Text supplies repeatable
 * compressible input, and Packed makes complete streams in a chosen framing for the inflating
 * side. The cases cover state carried from chunk to chunk, output into a growing buffer or in
 * pieces through a sink, the end of a stream, and the result codes carried by exceptions. The last
 * test compares the file sampler with a direct compression of the same bytes.
 */
#include "keelson/runtime/codec/deflate_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <zlib.h>

#include "keelson/runtime/tests/runtime_test_support.h"

using namespace runtime_test;

namespace {

std::string Bytes(const CByteBuffer& b) {
  // Built from pointer and length, so zero bytes in the data are kept.
  return std::string(reinterpret_cast<const char*>(b.getBytes()), static_cast<size_t>(b.getLength()));
}

std::string Text(size_t n, unsigned seed) {
  std::string s;
  unsigned x = seed;
  static const char* words[] = {"RETR ", "STOR ", "file", ".txt", " 226 ", "Transfer complete\r\n", "/pub/"};
  while (s.size() < n) {
    // A linear congruential step on unsigned, where overflow wraps by definition. The same seed
    // gives the same text, and the word is picked from the higher bits because the low ones repeat
    // after short periods.
    x = x * 1103515245 + 12345;
    s += words[(x >> 16) % 7];
  }
  // The last word may overshoot, so the text is cut to exactly n bytes.
  s.resize(n);
  return s;
}

// Compresses with zlib itself, in the framing asked for.
std::string Packed(const std::string& plain, int windowBits) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound gives the room that lets a single Z_FINISH call complete the stream, which the
  // check for Z_STREAM_END depends on.
  std::string out(deflateBound(&zs, plain.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

TEST(Compression, ChunksFlowBetweenTwoContextsOneAtATime) {
  for (int level : {-1, 1, 9}) {
    // One pair of contexts serves the 40 chunks, so later chunks can refer back to data from
    // earlier ones.
    CDeflateContext deflater(level);
    CInflateContext inflater;
    std::string sent, received;
    for (unsigned chunk = 0; chunk < 40; ++chunk) {
      // Sizes run from 50 bytes to 50 + 39 * 997 = 38933.
      const std::string plain = Text(50 + chunk * 997 % 70000, chunk);
      CByteBuffer packed;
      // Z_SYNC_FLUSH makes zlib give out what it holds; otherwise the end of a chunk could stay
      // inside the deflater and the comparison below would fail. ASSERT stops at the first
      // failure, since the following chunks depend on this one.
      ASSERT_EQ(deflater.Deflate(packed, plain.data(), static_cast<uint32_t>(plain.size()), Z_SYNC_FLUSH), 0);
      // Each chunk decodes completely as soon as it arrives.
      CByteBuffer unpacked;
      ASSERT_EQ(inflater.Inflate(unpacked, packed.getBytes(), static_cast<uint32_t>(packed.getLength())), 0);
      ASSERT_EQ(Bytes(unpacked), plain);
    }
  }
}

TEST(Compression, InflateReadsZlibAndGzipFramesAndGrowsItsBuffer) {
  const std::string plain = Text(300000, 7);
  // 15 asks zlib for its own framing with a 32 KiB window; adding 16 asks for gzip framing.
  for (int windowBits : {15, 31}) {
    const std::string packed = Packed(plain, windowBits);
    CInflateContext inflater;
    CByteBuffer out(16, 4096);  // far smaller than the output: the call loops and grows
    inflater.Inflate(out, packed.data(), static_cast<uint32_t>(packed.size()));
    EXPECT_EQ(Bytes(out), plain);
    // After the end of the peer's stream nothing more comes out.
    inflater.Inflate(out, "xyz", 3);
    // The ended flag makes Inflate return before zlib sees "xyz", so there is neither an exception
    // nor further output.
    EXPECT_EQ(out.getLength(), static_cast<int32_t>(plain.size()));
  }
}

TEST(Compression, InflateInPiecesNeverMakesMoreThanAPieceAtATime) {
  // 64 MiB of zeros, which leave the inflater in at least 256 pieces of 256 KiB.
  const std::string zeros(64 << 20, '\0');
  const std::string text = Text(300000, 11);
  struct Case {
    const char* name;
    std::string plain;
    uint32_t capacity;
  } cases[] = {
      {"zeros, 1000 to 1 and more", zeros, 256 << 10},
      {"text, small pieces", text, 1000},
      {"text, a piece larger than everything", text, 1 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packed = Packed(c.plain, 15);
    CInflateContext inflater;
    EXPECT_FALSE(inflater.HasInput());
    std::string piece(c.capacity, '\0');
    std::string out;
    uint32_t largest = 0;
    // Records the largest piece as well as the data, so the limit and the content are both
    // checked.
    const auto sink = [&](const char* bytes, uint32_t length) {
      largest = std::max(largest, length);
      out.append(bytes, length);
      return true;
    };
    // Fed in receive-sized blocks, as an upload arrives.
    for (size_t at = 0; at < packed.size(); at += 65536) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(65536, packed.size() - at));
      ASSERT_TRUE(inflater.Inflate(packed.data() + at, n, piece.data(), c.capacity, sink));
      // The stream must be reported as ended exactly when its last block has gone in, not earlier.
      EXPECT_EQ(inflater.HasEnded(), at + n == packed.size());
    }
    EXPECT_TRUE(inflater.HasInput());
    EXPECT_LE(largest, c.capacity);
    // A plain comparison in EXPECT_TRUE keeps a failure from printing up to 64 MiB of text.
    EXPECT_TRUE(out == c.plain);
  }
}

TEST(Compression, InflateInPiecesStopsWhenTheSinkDoes) {
  const std::string plain = Text(300000, 13);
  const std::string packed = Packed(plain, 15);
  CInflateContext inflater;
  char piece[4096];
  int calls = 0;
  // The sink refuses its third piece. The 300000 bytes would fill many more pieces of 4096, so a
  // count of exactly 3 shows that the refusal ended the loop.
  EXPECT_FALSE(inflater.Inflate(packed.data(), static_cast<uint32_t>(packed.size()), piece, sizeof piece,
                                [&](const char*, uint32_t) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
  // A stream cut short has not ended; nothing of it is a failure yet.
  CInflateContext cut;
  std::string out;
  EXPECT_TRUE(cut.Inflate(packed.data(), static_cast<uint32_t>(packed.size() / 2), piece, sizeof piece,
                          [&](const char* bytes, uint32_t length) {
                            out.append(bytes, length);
                            return true;
                          }));
  EXPECT_FALSE(cut.HasEnded());
  // How much comes out of half the stream is left open; whatever does must be a prefix of the
  // text.
  EXPECT_EQ(out, plain.substr(0, out.size()));
  // The input starts with 0x74 0x68, which is not the gzip signature. As a zlib header it fails
  // too, because 0x7468 = 29800 leaves 9 when divided by 31 and must leave 0.
  CInflateContext corrupt;
  EXPECT_THROW(
      corrupt.Inflate("this is not zlib data", 21, piece, sizeof piece, [](const char*, uint32_t) { return true; }),
      CZLIBException);
}

TEST(Compression, BufferGrowthAndErrors) {
  // A 10-byte input into a full buffer grows it by 65535 bytes before zlib runs.
  CDeflateContext deflater;
  // Capacity 4, filled completely by the next line, so Deflate finds no free byte.
  CByteBuffer full(4, 4096);
  full.Append("full", 4);
  deflater.Deflate(full, "0123456789", 10, Z_SYNC_FLUSH);
  EXPECT_EQ(full.getMaxLength(), 4 + 65535);
  // The earlier content survives the growth, and the compressed bytes go behind it.
  EXPECT_EQ(Bytes(full).substr(0, 4), "full");

  struct Case {
    const char* name;
    int code;
    void (*run)();
  } cases[] = {
      {"inflate of nothing", Z_BUF_ERROR,
       [] {
         // zlib makes no progress on its first pass, and Pump accepts Z_BUF_ERROR only on a later
         // one, so it is thrown.
         CInflateContext i;
         CByteBuffer out;
         i.Inflate(out, "", 0);
       }},
      {"deflate of nothing after a flush", Z_BUF_ERROR,
       [] {
         CDeflateContext d;
         CByteBuffer out;
         d.Deflate(out, "abc", 3, Z_SYNC_FLUSH);
         // The first call has already flushed everything. Repeating the flush without input gives
         // Z_BUF_ERROR on the first pass.
         d.Deflate(out, "", 0, Z_SYNC_FLUSH);
       }},
      {"corrupt input", Z_DATA_ERROR,
       [] {
         CInflateContext i;
         CByteBuffer out;
         i.Inflate(out, "this is not zlib data", 21);
       }},
      {"bad level", Z_STREAM_ERROR,
       [] {
         CDeflateContext d(42);
         CByteBuffer out;
         // The constructor merely stores the level; zlib rejects 42 when the first Deflate call
         // initialises the stream.
         d.Deflate(out, "abc", 3, Z_SYNC_FLUSH);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 0 is Z_OK, so a case that throws nothing fails the comparison.
    int code = 0;
    try {
      c.run();
    } catch (const CZLIBException& e) {
      code = e.GetErrorNum();
    }
    EXPECT_EQ(code, c.code);
  }
}

TEST(Compression, GuessCompressionRatioSamplesTheFirst128KiB) {
  ScratchHome home;
  const std::string small = home.Dir() + "/small.txt";
  const std::string big = home.Dir() + "/big.bin";
  const std::string text = Text(1000, 3);
  WriteAll(small, text);
  // 1 MiB: a compressible first 128 KiB, then bytes that do not compress.
  std::string data = Text(131072, 5);
  unsigned x = 1;
  while (data.size() < 1048576) {
    // Another wrapping generator; its top byte is used, as the low bits would repeat too soon to
    // resist compression.
    x = x * 1664525 + 1013904223;
    data += static_cast<char>(x >> 24);
  }
  WriteAll(big, data);
  WriteAll(home.Dir() + "/empty", "");

  // Mirrors the sampler's settings, default level and Z_SYNC_FLUSH, so the two ratios must agree.
  auto expected = [](const std::string& sample) {
    CDeflateContext d;
    CByteBuffer out;
    d.Deflate(out, sample.data(), static_cast<uint32_t>(sample.size()), Z_SYNC_FLUSH);
    return static_cast<float>(out.getLength()) / static_cast<float>(sample.size());
  };
  float ratio = -1;
  EXPECT_TRUE(CDeflateContext::GuessCompressionRatio(platform::text::FromUtf8(small), ratio));
  EXPECT_FLOAT_EQ(ratio, expected(text));
  EXPECT_TRUE(CDeflateContext::GuessCompressionRatio(platform::text::FromUtf8(big), ratio));
  EXPECT_FLOAT_EQ(ratio, expected(data.substr(0, 131072)));
  // Seven eighths of the file is the incompressible part, so a ratio taken over the whole file
  // would lie well above 0.5.
  EXPECT_LT(ratio, 0.5f);
  EXPECT_FALSE(CDeflateContext::GuessCompressionRatio(platform::text::FromUtf8(home.Dir() + "/empty"), ratio));
  // The ratio is zeroed before the file is opened, so the value from the previous call does not
  // survive a failure.
  EXPECT_EQ(ratio, 0.0f);
  EXPECT_FALSE(CDeflateContext::GuessCompressionRatio(L"/nonexistent/file", ratio));
}

}  // namespace
