/*
 * Checks conversions between raw bytes, base64 text and UTF-16 text, including text kept in byte
 * fields of a fixed size. Cases that differ only in data run from tables, where the bytes shown on
 * failure name the case. The text functions are compared with literal encodings first and by round
 * trip afterwards, since a round trip alone would pass if both directions shared the same mistake.
 */
#include "keelson/admin/base64_field.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Copies by the string's own length, so a NUL inside it survives only if the string was built with
// an explicit length.
std::vector<uint8_t> B(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(Base64Field, EncodeTable) {
  struct Case {
    std::string bytes;
    uint32_t flags;
    const wchar_t* encoded;
  };
  const Case cases[] = {
      {"", BASE64_LINK_FLAGS, L""},           {"f", BASE64_LINK_FLAGS, L"Zg"},
      {"fo", BASE64_LINK_FLAGS, L"Zm8"},      {"foo", BASE64_LINK_FLAGS, L"Zm9v"},
      {"foob", BASE64_LINK_FLAGS, L"Zm9vYg"}, {"\xfb\xff", BASE64_LINK_FLAGS, L"+/8"},
      {"f", BASE64_FLAG_NONE, L"Zg=="},       {"fo", BASE64_FLAG_NOCRLF, L"Zm8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64EncodeValue(B(c.bytes), c.flags), c.encoded) << c.bytes;
  }
}

TEST(Base64Field, LinesOfSeventySixWithoutTheLinkOptions) {
  const std::vector<uint8_t> bytes(60, 0);  // 80 characters
  const std::wstring wrapped = Base64EncodeValue(bytes, BASE64_FLAG_NOPAD);
  // 80 characters and one CR LF after the 76th make 82; the shorter last line gets no break of its
  // own.
  ASSERT_EQ(wrapped.size(), 82u);
  EXPECT_EQ(wrapped.substr(76, 2), L"\r\n");
  EXPECT_EQ(Base64EncodeValue(bytes).find(L'\r'), std::wstring::npos);
  EXPECT_EQ(Base64DecodeValue(wrapped), bytes);
}

TEST(Base64Field, DecodeSkipsForeignCharacters) {
  struct Case {
    std::wstring value;
    std::string bytes;
  };
  // The NUL is appended separately because a literal converted to std::wstring would end at it.
  std::wstring withNul = L"Zm9v";
  withNul += L'\0';
  withNul += L"Zm9v";
  std::wstring nulInGroup = L"Zm";
  nulInGroup += L'\0';
  nulInGroup += L"9v";
  const Case cases[] = {
      {L"Zm9vYg", "foob"},
      {L"Zm9vYg==", "foob"},      // padding skipped
      {L"Zm9v\r\nYg", "foob"},    // line break skipped
      {L" Z m9 v-Y*g ", "foob"},  // anything outside the alphabet skipped
      {L"Zm9vY", "foo"},          // one left-over character gives nothing
      {L"Zm8", "fo"},
      {L"", ""},
      {withNul, "foo"},          // NUL where a group begins ends the value
      {nulInGroup, "foo"},       // inside a group it is skipped
      {L"Zm\u0100\u2028", "f"},  // wide characters never decode
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64DecodeValue(c.value), B(c.bytes)) << c.bytes;
  }
}

TEST(Base64Field, TextFieldsRoundTrip) {
  // The bytes 61 00 62 give YQBi and the remaining 00 gives AA, without the padding.
  EXPECT_EQ(EncodeTextField(L"ab"), L"YQBiAA");  // four UTF-16LE bytes, six characters
  EXPECT_EQ(DecodeTextField(L"YQBiAA"), L"ab");
  EXPECT_EQ(DecodeTextField(L"YQBiAA=="), L"ab");
  EXPECT_EQ(EncodeTextField(L""), L"");
  EXPECT_EQ(DecodeTextField(L""), L"");
  const std::wstring texts[] = {L"line one\r\nline two\r\n", L"\u00c5ngstr\u00f6m \u4e2d\u6587",
                                L"emoji \U0001F600 end", L"x"};
  for (const auto& t : texts) {
    const std::wstring field = EncodeTextField(t);
    EXPECT_EQ(field.find_first_of(L"\r\n= "), std::wstring::npos);
    EXPECT_EQ(DecodeTextField(field), t);
  }
}

TEST(Base64Field, DecodedTextStopsAtItsFirstNul) {
  std::wstring text = L"ab";
  text += L'\0';
  text += L"cd";
  EXPECT_EQ(DecodeTextField(EncodeTextField(text)), L"ab");
  // An odd trailing byte is no character.
  EXPECT_EQ(DecodeTextField(Base64EncodeValue(B(std::string("a\0b", 3)))), L"a");
}

TEST(Base64Field, FixedUtf16Fields) {
  uint8_t field[10];
  SetUtf16FieldText(field, sizeof field, L"abcdefgh", 254);  // cut by the field: 4 + NUL
  EXPECT_EQ(Utf16FieldText(field, sizeof field), L"abcd");
  SetUtf16FieldText(field, sizeof field, L"abcdef", 2);
  EXPECT_EQ(Utf16FieldText(field, sizeof field), L"ab");
  // The emoji takes two UTF-16 units. After "abc" only one of the 4 allowed is left, so it is
  // dropped whole.
  SetUtf16FieldText(field, sizeof field, L"abc\U0001F600", 4);  // never half a pair
  EXPECT_EQ(Utf16FieldText(field, sizeof field), L"abc");
  // With no NUL in the field, only its size can end the read.
  const uint8_t unterminated[4] = {'x', 0, 'y', 0};
  EXPECT_EQ(Utf16FieldText(unterminated, sizeof unterminated), L"xy");
}

}  // namespace
