#include "keelson/runtime/core/byte_buffer.h"
#include "platform/text/encoding.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

std::string Bytes(const CByteBuffer& b) {
  return b.getBytes() ? std::string(reinterpret_cast<const char*>(b.getBytes()), static_cast<size_t>(b.getLength()))
                      : std::string();
}

TEST(ByteBuffer, CopiesShareOneStorageForGood) {
  CByteBuffer a;
  CByteBuffer b(a);
  a.Append("abc", 3);
  EXPECT_EQ(b.getLength(), 3);
  EXPECT_EQ(Bytes(b), "abc");
  b.getBytes()[0] = 'X';  // a write through one copy is seen by all
  EXPECT_EQ(Bytes(a), "Xbc");
  CByteBuffer c(16, 4096);
  c = a;
  c.Append("d", 1);
  EXPECT_EQ(Bytes(a), "Xbcd");
  c = c;  // self-assignment keeps the storage
  EXPECT_TRUE(c.SharesStorageWith(a));
  { CByteBuffer d(a); }  // one handle ending leaves the storage to the others
  EXPECT_EQ(Bytes(b), "Xbcd");
}

TEST(ByteBuffer, AppendGrowsToExactlyWhatIsNeeded) {
  CByteBuffer b(8, 4096);
  EXPECT_EQ(b.getMaxLength(), 8);
  b.Append("12345", 5);
  EXPECT_EQ(b.getMaxLength(), 8);
  b.Append("678", 3);  // exactly the free space: reallocated to the same size
  EXPECT_EQ(b.getMaxLength(), 8);
  EXPECT_EQ(b.getLength(), 8);
  b.Append("9", 1);
  EXPECT_EQ(b.getMaxLength(), 9);
  b.Append(b);  // to itself: its bytes as they were
  EXPECT_EQ(Bytes(b), "123456789123456789");
  b.Append(b.getBytes() + 1, 2);  // from inside its own block
  EXPECT_EQ(Bytes(b), "12345678912345678923");
  b.Append("x", 0);
  b.Append("x", -4);
  EXPECT_EQ(b.getLength(), 20);
}

TEST(ByteBuffer, ResetResizeAndCopyTo) {
  CByteBuffer b(10, 4096);
  b.Append("hello", 5);
  b.Reset();
  EXPECT_EQ(b.getLength(), 0);
  EXPECT_EQ(b.getMaxLength(), 10);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(b.getBytes()[i], 0);

  b.Append("hello", 5);
  b.Resize(4, true);  // below the capacity: nothing, the length included
  EXPECT_EQ(b.getMaxLength(), 10);
  EXPECT_EQ(b.getLength(), 5);
  b.Resize(32, false);
  EXPECT_EQ(b.getMaxLength(), 32);
  EXPECT_EQ(Bytes(b), "hello");
  b.Resize(40, true);
  EXPECT_EQ(b.getLength(), 0);

  CByteBuffer src(8, 4096);
  src.Append("abcd", 4);
  CByteBuffer target;
  target.Append("old", 3);
  EXPECT_TRUE(src.CopyTo(target, 2, 6));  // offset + count = capacity: bytes past the length are zero
  EXPECT_EQ(Bytes(target), std::string("cd\0\0\0\0", 6));
  EXPECT_FALSE(src.CopyTo(target, 2, 7));
  EXPECT_EQ(Bytes(target), std::string("cd\0\0\0\0", 6));  // unchanged
  EXPECT_FALSE(src.CopyTo(target, -1, 2));
  CByteBuffer same(src);
  EXPECT_TRUE(src.CopyTo(same, 1, 2));  // into a handle of its own storage
  EXPECT_EQ(Bytes(src), "bc");
}

TEST(ByteBuffer, AttachDetachAndAnsi) {
  CByteBuffer b;
  void* block = std::malloc(4);
  std::memcpy(block, "wxyz", 4);
  b.Attach(block, 4);
  EXPECT_EQ(Bytes(b), "wxyz");
  CByteBuffer shared(b);
  unsigned char* out = b.Detach();
  EXPECT_EQ(out, block);
  EXPECT_EQ(shared.getBytes(), nullptr);
  EXPECT_EQ(shared.getLength(), 0);
  EXPECT_EQ(shared.getMaxLength(), 0);
  std::free(out);

  EXPECT_FALSE(AppendAnsiString(L"", b));
  EXPECT_EQ(b.getLength(), 0);
  EXPECT_TRUE(AppendAnsiString(L"caf\u00E9 \u20AC \u4E2D", b));
  // The locale's character set: UTF-8 keeps every character.
  EXPECT_EQ(Bytes(b), platform::text::SystemAnsiCodePage() == platform::text::AnsiCodePage::kUtf8
                          ? "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD"
                          : "caf\xE9 \x80 ?");
  b.ReleaseMemory();
  EXPECT_EQ(b.getBytes(), nullptr);
}

}  // namespace
