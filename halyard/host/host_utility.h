#pragma once
// Small routines of the service program that several parts share.
#include <cstddef>
#include <cstdint>
#include <string>

#include "keelson/runtime/core/byte_buffer.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard {

// Executes one statement, wrapped in a transaction when `useTransactions` is set (the server's
// UseTransactions setting). A failure is recorded (event 109) and the transaction rolled back,
// also after a failed commit. Answers whether the statement was executed and committed.
bool ExecuteSQL(platform::db::Connection* connection, const std::wstring& sql, long options,
                const std::wstring& site, bool useTransactions);

// A new random GUID as "%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X".
std::wstring CreateGuidString();

// Well-formed UTF-8 by RFC 3629; the decoder accepts exactly what the check accepts.
bool IsValidUtf8(const char* bytes, size_t length);
// The text of valid UTF-8 bytes; empty for invalid or empty input.
std::wstring Utf8ToString(const char* bytes, size_t length);

// Appends the Windows-1252 bytes of the text (no terminator); false, appending nothing, for an
// empty text.
bool AppendStringAsAnsi(const std::wstring& text, CByteBuffer& buffer);

// The decimal text of a numeric record id; empty for an empty, null or non-numeric variant.
std::wstring FormatVariantID(const platform::com::Variant& id);

// Decodes standard Base64 (padding optional, line breaks skipped) into `out` of `capacity` bytes.
// False for bad input or when the decoded bytes do not fit; `length` receives the decoded length.
bool Base64DecodeToBuffer(const std::wstring& text, uint8_t* out, size_t capacity, size_t& length);

}  // namespace halyard
