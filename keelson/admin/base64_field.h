#pragma once
// Base64 values and text fields of the administration link. A value is standard Base64 written
// without "=" padding and without line breaks, so a key line never spans two lines; a text field
// is the value of a text's UTF-16LE bytes, so it carries any characters, line breaks included.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The Base64 options of the link (the only ones any caller passes).
enum : uint32_t {
  BASE64_FLAG_NONE = 0,
  BASE64_FLAG_NOPAD = 1,
  BASE64_FLAG_NOCRLF = 2,
};
constexpr uint32_t BASE64_LINK_FLAGS = BASE64_FLAG_NOPAD | BASE64_FLAG_NOCRLF;

// Encodes bytes. Without NOCRLF the output is cut into lines of 76 characters separated by CR LF
// (none after the last); without NOPAD the last group is padded with "=".
std::wstring Base64EncodeValue(const uint8_t* bytes, size_t length, uint32_t flags = BASE64_LINK_FLAGS);
inline std::wstring Base64EncodeValue(const std::vector<uint8_t>& bytes, uint32_t flags = BASE64_LINK_FLAGS) {
  return Base64EncodeValue(bytes.data(), bytes.size(), flags);
}

// Decodes a value. Characters outside the alphabet ("=", CR, LF, spaces, anything else) are
// skipped; decoding stops at the end or at a NUL where a group would begin; a last group of two
// or three characters gives one or two bytes, a single left-over character nothing.
std::vector<uint8_t> Base64DecodeValue(std::wstring_view value);

// The text field of a text and the text a field carries (up to its first NUL).
std::wstring EncodeTextField(const std::wstring& text, uint32_t flags = BASE64_LINK_FLAGS);
std::wstring DecodeTextField(std::wstring_view field);

// A UTF-16LE text held in a fixed field of a binary record: the characters up to the first NUL
// within `size` bytes.
std::wstring Utf16FieldText(const uint8_t* field, size_t size);
// Writes the text into a fixed field of `size` bytes as UTF-16LE, cut to `maxChars` code units and
// ended with a NUL; the rest of the field is zeroed.
void SetUtf16FieldText(uint8_t* field, size_t size, const std::wstring& text, size_t maxChars);
