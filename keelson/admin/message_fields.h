#pragma once
// The key lines of a message as one table of rows, walked by the block writer and the block
// reader alike: a row names its keyword (whose text comes from the scanner's keyword table, so the
// writer and the reader cannot spell a key two ways), how its value travels and the member it
// fills. Rows are written in table order; a row that is only read is never written.
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/ipc_scanner.h"
#include "keelson/admin/message.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"

// How a value travels on its key line.
enum class FieldKind {
  Int32,        // "%d"
  Int64,        // "%I64d"
  Int64Low32,   // written "%I64d", read back as its low 32 bits with their sign
  Real,         // written "%.2f", read as the number at the start of the text
  Time,         // month/day/year hour:minute:seconds
  Text,         // unencoded text (CR and LF dropped when written)
  TextOrEmpty,  // as Text, but an empty value is a value too
  Encoded,      // a text field (Base64 of its UTF-16LE bytes)
  Flag,         // 0 or 1; any other number reads as 1
  UserId,       // a variant written as "%d", read back as an integer variant
  // A socket address on two lines, its dotted address (read into the row's host text) and its
  // port (read with the host text into the address); a third key, only read, gives it packed as
  // four address bytes and two port bytes ("PORT" form).
  Address,
};

// When a row's line is written.
enum class FieldWrite { Always, NonEmpty, Never };

// A member that a copy of its message does not take over: a copy starts at the initial value and
// an assignment leaves the target's own (the as-last-read parts of an address, per-object flags).
template <class T, auto Initial = 0>
class CUncopied {
 public:
  CUncopied() { Reset(); }
  CUncopied(const CUncopied&) { Reset(); }
  CUncopied& operator=(const CUncopied&) { return *this; }
  CUncopied& operator=(const T& value) {
    m_value = value;
    return *this;
  }
  operator const T&() const { return m_value; }
  const T& Get() const { return m_value; }
  void Reset() {
    if constexpr (std::is_arithmetic_v<T>) m_value = static_cast<T>(Initial);
    else m_value = T();
  }
  friend bool operator==(const CUncopied& a, const T& b) { return a.m_value == b; }

 private:
  T m_value;
};

template <class M>
struct CMessageField {
  using Member = std::variant<int32_t M::*, int64_t M::*, double M::*, CDateTime M::*, std::wstring M::*, bool M::*,
                              platform::com::Variant M::*, CSocketAddress M::*>;

  int32_t keyword;
  FieldKind kind;
  FieldWrite write;
  Member member;
  // A text row whose written value is computed rather than stored.
  std::wstring (M::*written)() const = nullptr;
  // Address rows: the keys of the port and the packed form, the host text and port as last read.
  int32_t portKeyword = -1;
  int32_t packedKeyword = -1;
  CUncopied<std::wstring> M::*host = nullptr;
  CUncopied<int32_t> M::*port = nullptr;
};

// The row of a socket address.
template <class M>
CMessageField<M> AddressField(int32_t hostKeyword, int32_t portKeyword, int32_t packedKeyword,
                              CSocketAddress M::*address, CUncopied<std::wstring> M::*host,
                              CUncopied<int32_t> M::*port) {
  return {hostKeyword, FieldKind::Address, FieldWrite::Always, address, nullptr, portKeyword, packedKeyword, host,
          port};
}

namespace message_fields {

// The low 16 bits of a port read from a line.
inline uint16_t PortBits(int32_t port) { return static_cast<uint16_t>(static_cast<uint32_t>(port) & 0xFFFFu); }

// A floating-point number read from the start of the text (leading blanks skipped); 0 when none.
double ReadDouble(const std::wstring& text);
// A text written unencoded on a key line: CR and LF would end the line early and let the rest
// pass for further key lines, so they are dropped.
std::wstring LineText(const std::wstring& text);
// A key line whose value may be empty: like SimpleStringMatch, but a space directly followed by
// the line end reads as the empty text.
bool ReadTextOrEmpty(CIPCScanner& scanner, CIPCScanner::_Token& token, std::wstring& value);

// The value text of one row, and whether it is written at all.
template <class M>
bool WrittenValue(const M& m, const CMessageField<M>& row, std::wstring& value) {
  using platform::text::Format;
  switch (row.kind) {
    case FieldKind::Int32: value = std::to_wstring(m.*std::get<int32_t M::*>(row.member)); break;
    case FieldKind::Int64:
    case FieldKind::Int64Low32:
      value = std::to_wstring(static_cast<long long>(m.*std::get<int64_t M::*>(row.member)));
      break;
    case FieldKind::Real: value = Format(L"%.2f", m.*std::get<double M::*>(row.member)); break;
    case FieldKind::Time: value = (m.*std::get<CDateTime M::*>(row.member)).FormatTransfer(); break;
    case FieldKind::Text:
    case FieldKind::TextOrEmpty:
      value = LineText(row.written ? (m.*row.written)() : m.*std::get<std::wstring M::*>(row.member));
      break;
    case FieldKind::Encoded: {
      const std::wstring text = row.written ? (m.*row.written)() : m.*std::get<std::wstring M::*>(row.member);
      value = text.empty() ? std::wstring() : EncodeTextField(text);
      break;
    }
    case FieldKind::Flag: value = m.*std::get<bool M::*>(row.member) ? L"1" : L"0"; break;
    case FieldKind::UserId:
      value = std::to_wstring((m.*std::get<platform::com::Variant M::*>(row.member)).ToInt32());
      break;
    case FieldKind::Address: value = (m.*std::get<CSocketAddress M::*>(row.member)).DottedDecimal(); break;
  }
  return row.write != FieldWrite::NonEmpty || !value.empty();
}

// Appends the key line of every written row, in table order.
template <class M>
void WriteFields(const M& m, std::span<const CMessageField<M>> rows, std::wstring& out) {
  std::wstring value;
  for (const CMessageField<M>& row : rows) {
    if (row.write == FieldWrite::Never || !WrittenValue(m, row, value)) continue;
    out += CIPCScanner::kwlp_table[row.keyword];
    out += L' ';
    out += value;
    out += L"\r\n";
    if (row.kind == FieldKind::Address) {
      out += CIPCScanner::kwlp_table[row.portKeyword];
      out += L' ';
      out += std::to_wstring(static_cast<int>((m.*std::get<CSocketAddress M::*>(row.member)).Port()));
      out += L"\r\n";
    }
  }
}

// Reads the value of the row with the keyword into its member. `known` tells whether a row has
// the keyword; false when the value cannot be read (the member then keeps its value).
template <class M>
bool ReadField(M& m, std::span<const CMessageField<M>> rows, int32_t keyword, CIPCScanner& scanner,
               CIPCScanner::_Token& token, bool& known) {
  known = false;
  for (const CMessageField<M>& row : rows) {
    if (row.kind == FieldKind::Address && (keyword == row.portKeyword || keyword == row.packedKeyword)) {
      known = true;
      CSocketAddress& address = m.*std::get<CSocketAddress M::*>(row.member);
      if (keyword == row.portKeyword) {
        int32_t number = 0;
        if (!scanner.SimpleIntegerMatch(token, number)) return false;
        m.*row.port = number;
        address = CSocketAddress((m.*row.host).Get(), PortBits(number));
      } else {
        std::wstring text;
        if (!scanner.SimpleStringMatch(token, text)) return false;
        address = CMessage::ParseAddress(text);
      }
      return true;
    }
    if (row.keyword != keyword) continue;
    known = true;
    std::wstring text;
    int32_t number = 0;
    int64_t wide = 0;
    switch (row.kind) {
      case FieldKind::Int32:
      case FieldKind::Flag:
      case FieldKind::UserId:
      case FieldKind::Int64Low32:
        if (!scanner.SimpleIntegerMatch(token, number)) return false;
        break;
      case FieldKind::Int64:
        if (!scanner.SimpleIntegerMatch(token, wide)) return false;
        break;
      case FieldKind::TextOrEmpty:
        if (!ReadTextOrEmpty(scanner, token, text)) return false;
        break;
      default:
        if (!scanner.SimpleStringMatch(token, text)) return false;
        break;
    }
    switch (row.kind) {
      case FieldKind::Int32: m.*std::get<int32_t M::*>(row.member) = number; break;
      case FieldKind::Int64: m.*std::get<int64_t M::*>(row.member) = wide; break;
      case FieldKind::Int64Low32: m.*std::get<int64_t M::*>(row.member) = number; break;
      case FieldKind::Real: m.*std::get<double M::*>(row.member) = ReadDouble(text); break;
      case FieldKind::Time: CMessage::ParseDateTime(text, m.*std::get<CDateTime M::*>(row.member)); break;
      case FieldKind::Text:
      case FieldKind::TextOrEmpty: m.*std::get<std::wstring M::*>(row.member) = text; break;
      case FieldKind::Encoded: m.*std::get<std::wstring M::*>(row.member) = DecodeTextField(text); break;
      case FieldKind::Flag: m.*std::get<bool M::*>(row.member) = number != 0; break;
      case FieldKind::UserId:
        m.*std::get<platform::com::Variant M::*>(row.member) = platform::com::Variant::Int(number);
        break;
      case FieldKind::Address: m.*row.host = text; break;
    }
    return true;
  }
  return true;
}

// The block of a message whose key lines are all in its rows.
template <class M>
std::wstring WriteBlock(const M& m, std::span<const CMessageField<M>> rows, const CRecipientList& recipients,
                        bool withRecipients) {
  std::wstring out = m.OpenBlock(recipients, withRecipients);
  WriteFields(m, rows, out);
  m.CloseBlock(out);
  return out;
}

// One key line of a block: a key of the rows, a "COMPACT_MESSAGE" record when the class reads
// one (`compact`), else one of the time keys.
template <class M>
bool ReadLine(M& m, std::span<const CMessageField<M>> rows, int32_t keyword, CIPCScanner& scanner,
              CIPCScanner::_Token& token, void (M::*compact)(const std::vector<uint8_t>&) = nullptr) {
  if (compact && keyword == KW_COMPACT_MESSAGE) {
    std::wstring text;
    if (!scanner.SimpleStringMatch(token, text)) return false;
    (m.*compact)(Base64DecodeValue(text));
  }
  bool known = false;
  if (!ReadField(m, rows, keyword, scanner, token, known)) return false;
  return m.CMessage::ParseTransferString(scanner, keyword, token);
}

// Empties the as-last-read host texts and ports of the rows' addresses.
template <class M>
void ResetReadParts(M& m, std::span<const CMessageField<M>> rows) {
  for (const CMessageField<M>& row : rows) {
    if (row.kind != FieldKind::Address) continue;
    (m.*row.host).Reset();
    (m.*row.port).Reset();
  }
}

}  // namespace message_fields
