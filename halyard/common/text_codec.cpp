/*
 * Converts between wide text and bytes: UTF-8 and ANSI go through the platform text library, while
 * Base64 is decoded here, bit by bit, into a caller's buffer.
 */
#include "halyard/common/text_codec.h"

#include "platform/text/text.h"

namespace halyard {

namespace text = platform::text;

// A null pointer counts as valid only together with length 0.
bool IsValidUtf8(const char* bytes, size_t length) {
  return bytes ? text::IsValidUtf8(std::string_view(bytes, length)) : length == 0;
}

// Invalid and empty input give the same empty result; IsValidUtf8 tells them apart.
std::wstring Utf8ToString(const char* bytes, size_t length) {
  std::wstring out;
  if (!bytes || !text::TryFromUtf8(std::string_view(bytes, length), out)) return {};
  return out;
}

bool AppendStringAsAnsi(const std::wstring& value, CByteBuffer& buffer) {
  if (value.empty()) return false;
  const std::string bytes = text::ToAnsi(value);
  buffer.Append(bytes.data(), static_cast<int32_t>(bytes.size()));
  return true;
}

bool Base64DecodeToBuffer(const std::wstring& input, uint8_t* out, size_t capacity, size_t& length) {
  // Stays 0 on every failure, even when some bytes have already been written to the output.
  length = 0;
  uint32_t acc = 0;
  int bits = 0;
  size_t n = 0, pad = 0, symbols = 0;
  for (wchar_t c : input) {
    int v;
    if (c >= L'A' && c <= L'Z') v = c - L'A';
    else if (c >= L'a' && c <= L'z') v = c - L'a' + 26;
    else if (c >= L'0' && c <= L'9') v = c - L'0' + 52;
    else if (c == L'+') v = 62;
    else if (c == L'/') v = 63;
    else if (c == L'=') {
      ++pad;
      continue;
    } else if (c == L'\r' || c == L'\n' || c == L' ' || c == L'\t') {
      continue;
    } else {
      return false;
    }
    if (pad) return false;  // nothing may follow the padding
    ++symbols;
    // Old bits may shift out at the top, since fewer than 8 are still pending. For "TWFu", T and W
    // give 19 << 6 | 22 = 1238 with 12 bits; 1238 >> 4 is 77, the byte M, and 4 bits stay.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      if (n >= capacity || !out) return false;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // One symbol left over cannot be a byte; padding, when present, must complete the group.
  if (symbols % 4 == 1 || pad > 2 || (pad && (symbols + pad) % 4 != 0)) return false;
  length = n;
  return true;
}

}  // namespace halyard
