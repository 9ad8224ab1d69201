/*
 * Converts bytes to Base64 and back, and builds the text fields on top of that by way of UTF-16LE.
 * Encoding follows the flags, while decoding takes no flags and skips whatever is not in the
 * alphabet, so it reads padded, unpadded and line-broken values alike. The fixed-field functions
 * share the UTF-16LE layout but involve no Base64.
 */
#include "keelson/admin/base64_field.h"

#include <algorithm>
#include <cstring>

#include "platform/text/text.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of an alphabet character, or -1.
int SextetOf(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

}  // namespace

std::wstring Base64EncodeValue(const uint8_t* bytes, size_t length, uint32_t flags) {
  std::wstring out;
  // Four characters per started group of three bytes, plus room for CR LF pairs: 57 bytes fill one
  // line of 76 characters.
  out.reserve((length + 2) / 3 * 4 + (length / 57 + 1) * 2);
  const bool pad = (flags & BASE64_FLAG_NOPAD) == 0;
  const bool lines = (flags & BASE64_FLAG_NOCRLF) == 0;
  size_t column = 0;
  auto put = [&](char c) {
    // The break is written before the 77th character rather than after the 76th, which is why no
    // line break follows the last line.
    if (lines && column == 76) {
      out += L"\r\n";
      column = 0;
    }
    out += static_cast<wchar_t>(c);
    ++column;
  };
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    put(kAlphabet[(v >> 6) & 63]);
    put(kAlphabet[v & 63]);
  }
  const size_t rest = length - i;
  // One left-over byte gives two characters and two give three, with the unused low bits zero. A
  // 16-byte value thus takes 22 characters unpadded, or 24 with "==".
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    put(kAlphabet[(v >> 18) & 63]);
    put(kAlphabet[(v >> 12) & 63]);
    if (rest == 2) put(kAlphabet[(v >> 6) & 63]);
    if (pad) {
      if (rest == 1) put('=');
      put('=');
    }
  }
  return out;
}

std::vector<uint8_t> Base64DecodeValue(std::wstring_view value) {
  std::vector<uint8_t> out;
  out.reserve(value.size() / 4 * 3 + 3);
  uint32_t group = 0;
  int count = 0;
  for (wchar_t c : value) {
    // Only a NUL on a group boundary ends the value; one inside a group is skipped like any other
    // foreign character.
    if (c == L'\0' && count == 0) break;
    // Only single-byte characters take part; anything else is as foreign as a space.
    const int s = (c > 0xFF) ? -1 : SextetOf(c);
    if (s < 0) continue;
    group = (group << 6) | static_cast<uint32_t>(s);
    if (++count == 4) {
      out.push_back(static_cast<uint8_t>(group >> 16));
      out.push_back(static_cast<uint8_t>(group >> 8));
      out.push_back(static_cast<uint8_t>(group));
      group = 0;
      count = 0;
    }
  }
  // Two characters hold 12 bits, of which the top 8 are the byte: "QQ" is 16 and 16, giving 1040,
  // and 1040 >> 4 is 65. Three characters hold 18 bits and drop the lowest 2.
  if (count == 2) {
    out.push_back(static_cast<uint8_t>(group >> 4));
  } else if (count == 3) {
    out.push_back(static_cast<uint8_t>(group >> 10));
    out.push_back(static_cast<uint8_t>(group >> 2));
  }
  return out;
}

std::wstring EncodeTextField(const std::wstring& text, uint32_t flags) {
  const std::string bytes = platform::text::ToUtf16Le(text);
  return Base64EncodeValue(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), flags);
}

std::wstring DecodeTextField(std::wstring_view field) {
  const std::vector<uint8_t> bytes = Base64DecodeValue(field);
  return Utf16FieldText(bytes.data(), bytes.size());
}

std::wstring Utf16FieldText(const uint8_t* field, size_t size) {
  // Steps by whole code units, so the zero high byte of a character such as "A" does not end the
  // text. An odd last byte is ignored, and a field without a NUL is read to its end.
  size_t end = 0;
  while (end + 1 < size && (field[end] != 0 || field[end + 1] != 0)) end += 2;
  return platform::text::FromUtf16Le(std::string_view(reinterpret_cast<const char*>(field), end));
}

void SetUtf16FieldText(uint8_t* field, size_t size, const std::wstring& text, size_t maxChars) {
  std::memset(field, 0, size);
  std::string bytes = platform::text::ToUtf16Le(text);
  size_t keep = std::min(bytes.size() / 2, maxChars);
  // Keeps two bytes free for the NUL: an 8-byte field holds at most 3 code units. A field under
  // two bytes gets no text.
  if (keep * 2 + 2 > size) keep = size >= 2 ? size / 2 - 1 : 0;
  // Never leave half of a surrogate pair at the cut.
  if (keep > 0) {
    const uint16_t last = static_cast<uint16_t>(static_cast<uint8_t>(bytes[keep * 2 - 2]) |
                                                (static_cast<uint8_t>(bytes[keep * 2 - 1]) << 8));
    if (last >= 0xD800 && last <= 0xDBFF) --keep;
  }
  // The terminating NUL is not copied; it is what the memset above left behind the text.
  std::memcpy(field, bytes.data(), keep * 2);
}
