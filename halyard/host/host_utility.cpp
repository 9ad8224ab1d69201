/*
 * Independent helpers that share no state: running an SQL statement, making a GUID, checking and
 * converting text, formatting record ids and decoding Base64. Expected failures come back as false
 * or an empty string, and database errors are also recorded, so callers must look at the result.
 */
#include "halyard/host/host_utility.h"

#include <sys/random.h>

#include "halyard/host/diagnostics.h"
#include "platform/text/text.h"

namespace halyard {

namespace text = platform::text;

bool ExecuteSQL(platform::db::Connection* connection, const std::wstring& sql, long options,
                const std::wstring& site, bool useTransactions) {
  if (!connection) return false;
  bool open = false;
  try {
    if (useTransactions) {
      connection->BeginTrans();
      // Set only once the transaction has begun, so a failed BeginTrans is not followed by a
      // rollback.
      open = true;
    }
    connection->Execute(sql, nullptr, options);
    if (useTransactions) {
      connection->CommitTrans();
      open = false;
    }
    return true;
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, true);
  }
  // Whatever failed, an open transaction (also one whose commit failed) is rolled back.
  if (open) {
    try {
      connection->RollbackTrans();
    } catch (const platform::com::ComError& e) {
      // A failing rollback is recorded as well and does not reach the caller as an exception.
      RecordComException(e, site, true);
    }
  }
  return false;
}

std::wstring CreateGuidString() {
  unsigned char b[16] = {};
  size_t got = 0;
  while (got < sizeof b) {
    // May deliver fewer bytes than asked for, so the loop goes on until all 16 are there. An error
    // gives an empty string instead of a partly random GUID.
    ssize_t n = getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  // A byte of 0xFF becomes 0x4F here and 0xBF below; the remaining 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 1
  bool zero = true;
  for (unsigned char c : b) zero = zero && c == 0;
  if (zero) return {};
  const uint32_t d1 = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                      static_cast<uint32_t>(b[2]) << 8 | b[3];
  const unsigned d2 = static_cast<unsigned>(b[4] << 8 | b[5]), d3 = static_cast<unsigned>(b[6] << 8 | b[7]);
  // The third group is printed in lower case and the others in upper case, so a comparison with
  // another GUID text should ignore case.
  return text::Format(L"%08lX-%04X-%04x-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(d1), d2, d3, b[8], b[9], b[10], b[11],
                      b[12], b[13], b[14], b[15]);
}

bool IsValidUtf8(const char* bytes, size_t length) {
  // A null pointer counts as valid only with length 0.
  return bytes ? text::IsValidUtf8(std::string_view(bytes, length)) : length == 0;
}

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

std::wstring FormatVariantID(const platform::com::Variant& id) {
  if (id.IsNullOrEmpty() || !id.IsNumeric()) return {};
  try {
    // A conversion that throws ends in the same empty text as a non-numeric id.
    return text::Format(L"%d", id.ToInt32());
  } catch (const platform::com::ComError&) {
    return {};
  }
}

// On failure length stays 0, but out may already hold the bytes decoded before the bad input.
bool Base64DecodeToBuffer(const std::wstring& input, uint8_t* out, size_t capacity, size_t& length) {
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
    // Old bits move out at the top; only the lowest bits count, at most 12 of them. "TW" gives 19
    // and 22, so 1238 with 12 bits; shifted right by 4 that is 0x4D, with 4 bits left.
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // Checked only when a byte is due, so input without symbols succeeds even with a null
      // buffer.
      if (n >= capacity || !out) return false;
      out[n++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  // One symbol left over cannot be a byte; padding, when present, must complete the group.
  if (symbols % 4 == 1 || pad > 2 || (pad && (symbols + pad) % 4 != 0)) return false;
  // Bits short of a whole byte are dropped: "TQ" gives the byte 0x4D and leaves four over.
  length = n;
  return true;
}

}  // namespace halyard
