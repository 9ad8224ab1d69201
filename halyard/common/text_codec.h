#pragma once
// Byte codings of texts the service program meets: UTF-8 checks, ANSI bytes, Base64.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelson/runtime/core/byte_buffer.h"

namespace halyard {

// Well-formed UTF-8 by RFC 3629; the decoder accepts exactly what the check accepts.
bool IsValidUtf8(const char* bytes, size_t length);
// The text of valid UTF-8 bytes; empty for invalid or empty input.
std::wstring Utf8ToString(const char* bytes, size_t length);

// Appends the text in the ANSI code page (no terminator); false, appending nothing, for an empty
// text.
bool AppendStringAsAnsi(const std::wstring& text, CByteBuffer& buffer);

// Decodes standard Base64 (padding optional, line breaks skipped) into `out` of `capacity` bytes.
// False for bad input or when the decoded bytes do not fit; `length` receives the decoded length.
bool Base64DecodeToBuffer(const std::wstring& text, uint8_t* out, size_t capacity, size_t& length);

}  // namespace halyard
