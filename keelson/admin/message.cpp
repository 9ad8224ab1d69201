/*
 * Turns the part that administration messages share into block text and reads it back. A block is
 * built by opening it, appending the key lines and closing it, with the begin and end keywords
 * looked up in the type table by message type. When reading, the keyword has already been scanned;
 * the time rows are tried first, then the compact record of all three times. Dates and packed
 * addresses go through one integer scanner, and a date that cannot be made is recorded in its
 * valid flag instead of failing the line.
 */
#include "keelson/admin/message.h"

#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

#include "keelson/admin/base64_field.h"
#include "keelson/admin/message_fields.h"
#include "keelson/runtime/core/string_token.h"
#include "platform/com/variant.h"
#include "platform/text/text.h"

CDateTime CDateTime::Now() {
  CDateTime t;
  t.date = platform::com::NowLocal();
  t.valid = true;
  return t;
}

CDateTime CDateTime::FromParts(int year, int month, int day, int hour, int minute, int second) {
  platform::com::DateParts parts;
  parts.year = year;
  parts.month = month;
  parts.day = day;
  parts.hour = hour;
  parts.minute = minute;
  parts.second = second;
  CDateTime t;
  t.valid = platform::com::PartsToDate(parts, t.date);
  // A fixed date for failed conversions makes two of them compare equal, since operator== looks at
  // the number as well as the flag.
  if (!t.valid) t.date = 0;
  return t;
}

std::wstring CDateTime::Format(const wchar_t* pattern) const {
  platform::com::DateParts parts;
  // The flag alone is not enough: a compact record marks whatever number it carries as valid, so
  // the conversion has to catch dates outside the calendar range.
  if (!valid || !platform::com::DateToParts(date, parts)) return L"Invalid DateTime";
  return platform::text::FormatTime(pattern, platform::com::PartsToTm(parts));
}

const std::vector<CMessageTypeInfo>& MessageTypeTable() {
  // Built once, on first use, and not changed afterwards, so the row pointers that the Find
  // functions return stay good until the program exits.
  static const std::vector<CMessageTypeInfo> table = {
      {MSGTYPE_SERVER, L"CServerMessage", KW_BEGIN_SERVERMSG, KW_END_SERVERMSG},
      {MSGTYPE_PROTOCOL, L"CProtocolMessage", KW_PMSG_BEGIN, KW_PMSG_END},
      {MSGTYPE_TRANSFER, L"CTransferMessage", KW_TSF_BEGIN, KW_TSF_END},
      {MSGTYPE_PROTOCOL_STATE, L"CProtocolStateMessage", KW_PSTMSG_BEGIN, KW_PSTMSG_END},
      {MSGTYPE_CONTROL, L"CControlMessage", KW_BEGIN_SERVERCMD, KW_END_SERVERCMD},
      {MSGTYPE_SERVER_OPTIONS, L"CServerOptionsMessage", KW_OPT_BEGIN, KW_OPT_END},
      {MSGTYPE_SERVER_STATE, L"CServerStateMessage", KW_SRVSTAT_BEGIN, KW_SRVSTAT_END},
      {MSGTYPE_SERVER_REPORT, L"CServerReportMessage", KW_SRVRPT_BEGIN, KW_SRVRPT_END},
      {MSGTYPE_SERVER_PERSIST, L"CServerXMLPersistMessage", KW_SRVPERSIST_BEGIN, KW_SRVPERSIST_END},
      {MSGTYPE_SCRIPTS_PERSIST, L"CScriptsXMLPersistMsg", KW_SCRPERSIST_BEGIN, KW_SCRPERSIST_END},
      {MSGTYPE_DOMAINS_PERSIST, L"CDomainsPersistMessage", KW_DOMPERSIST_BEGIN, KW_DOMPERSIST_END},
      {MSGTYPE_INFOPACK, L"CScriptsInfoPackMessage", KW_INFOPACK_BEGIN, KW_INFOPACK_END},
      {MSGTYPE_SERVER_STATS, L"CServerStatsMessage", KW_SRVTOTALSTATS_BEGIN, KW_SRVTOTALSTATS_END},
  };
  return table;
}

const CMessageTypeInfo* FindMessageType(uint32_t type) {
  for (const auto& row : MessageTypeTable())
    if (row.type == type) return &row;
  return nullptr;
}

const CMessageTypeInfo* FindMessageTypeByBegin(int32_t keyword) {
  for (const auto& row : MessageTypeTable())
    if (row.beginKeyword == keyword) return &row;
  return nullptr;
}

const CMessageTypeInfo* FindMessageTypeByEnd(int32_t keyword) {
  for (const auto& row : MessageTypeTable())
    if (row.endKeyword == keyword) return &row;
  return nullptr;
}

// The clock is read once and the other two times copy the result, so all three are identical. This
// relies on m_dtMessageTime being declared first in the class, because members are initialised in
// declaration order.
CMessage::CMessage()
    : m_dtMessageTime(CDateTime::Now()), m_dtTransmissionTime(m_dtMessageTime), m_dtReceptionTime(m_dtMessageTime) {}

// Written out because the atomic count cannot be copied; left out of the list, it takes its
// initial 0.
CMessage::CMessage(const CMessage& other)
    : m_dtMessageTime(other.m_dtMessageTime),
      m_dtTransmissionTime(other.m_dtTransmissionTime),
      m_dtReceptionTime(other.m_dtReceptionTime) {}

CMessage& CMessage::operator=(const CMessage& other) {
  if (this != &other) {
    m_dtMessageTime = other.m_dtMessageTime;
    m_dtTransmissionTime = other.m_dtTransmissionTime;
    m_dtReceptionTime = other.m_dtReceptionTime;
    m_lRefs.store(0);
  }
  return *this;
}

void CMessage::ResetFields() {
  m_dtMessageTime = CDateTime::Now();
  m_dtTransmissionTime = m_dtMessageTime;
  m_dtReceptionTime = m_dtMessageTime;
}

namespace {

// Table order is the order of the lines in the block. An invalid time is still written, as
// "Invalid DateTime"; ParseDateTime finds no number in that text and marks the time invalid again.
const CMessageField<CMessage> kTimeFields[] = {
    {KW_MESSAGE_TIME, FieldKind::Time, FieldWrite::Always, &CMessage::m_dtMessageTime},
    {KW_TRANSMISSION_TIME, FieldKind::Time, FieldWrite::Always, &CMessage::m_dtTransmissionTime},
    {KW_RECEPTION_TIME, FieldKind::Time, FieldWrite::Always, &CMessage::m_dtReceptionTime},
};

}  // namespace

std::span<const CMessageField<CMessage>> CMessage::TimeFields() { return kTimeFields; }

std::wstring CMessage::GetTransferString(CRecipientList) const {
  std::wstring out;
  out.reserve(96);
  message_fields::WriteFields<CMessage>(*this, kTimeFields, out);
  return out;
}

std::wstring CMessage::OpenBlock(const CRecipientList& recipients, bool withRecipients) const {
  // GetMessageType must return a type that has a row in the table: the result is used here and in
  // CloseBlock without a null test.
  const CMessageTypeInfo* info = FindMessageType(GetMessageType());
  std::wstring out = CIPCScanner::kwlp_table[info->beginKeyword];
  out += L"\r\n";
  // The class name in the call switches off virtual dispatch. An override that builds its text
  // with WriteBlock comes back here through OpenBlock, and a virtual call would then recurse
  // without end.
  out += CMessage::GetTransferString(recipients);
  // Recipients 3 and 7 give "CLIENT_SENDER_ID 3,7"; an empty list still writes the line, with
  // nothing after the space.
  if (withRecipients) out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  return out;
}

void CMessage::CloseBlock(std::wstring& out) const {
  out += CIPCScanner::kwlp_table[FindMessageType(GetMessageType())->endKeyword];
  out += L"\r\n";
}

bool CMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  bool known = false;
  if (!message_fields::ReadField<CMessage>(*this, kTimeFields, keyword, scanner, token, known)) return false;
  std::wstring value;
  switch (keyword) {
    case KW_BASE_COMPACT_MESSAGE: {
      if (!scanner.SimpleStringMatch(token, value)) return false;
      const std::vector<uint8_t> record = Base64DecodeValue(value);
      // The record is three 8-byte doubles at offsets 0, 8 and 16. A record of another size
      // changes nothing, yet the line still counts as read.
      if (record.size() == 24) {
        CDateTime* targets[3] = {&m_dtMessageTime, &m_dtTransmissionTime, &m_dtReceptionTime};
        for (int i = 0; i < 3; ++i) {
          std::memcpy(&targets[i]->date, record.data() + 8 * i, 8);
          targets[i]->valid = true;
        }
      }
      return true;
    }
    // Must stay true for unknown keywords: ReadLine calls this method even after one of the
    // class's own rows has taken the value.
    default: return true;
  }
}

namespace {

bool IsBlank(wchar_t c) { return c == L' ' || (c >= L'\t' && c <= L'\r'); }

// One "%d" of a scanf-style read: blanks, a sign, at least one digit. Values beyond the int range
// are held at its limit (they make no date anyway).
bool ScanInt(const std::wstring& s, size_t& i, int& out) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  bool negative = false;
  // The digits are scanned with a separate index, so a failed read leaves the caller's position at
  // the sign or character after the blanks.
  size_t j = i;
  if (j < s.size() && (s[j] == L'+' || s[j] == L'-')) negative = s[j++] == L'-';
  if (j >= s.size() || s[j] < L'0' || s[j] > L'9') return false;
  long long v = 0;
  for (; j < s.size() && s[j] >= L'0' && s[j] <= L'9'; ++j) {
    // Growth stops once the limit is reached, so the product cannot overflow, while the remaining
    // digits are still consumed. "99999999999" stops at 9999999999 and is then held at 2147483647;
    // with a minus sign the result is -2147483647.
    if (v < INT_MAX) v = v * 10 + (s[j] - L'0');
  }
  if (v > INT_MAX) v = INT_MAX;
  out = static_cast<int>(negative ? -v : v);
  i = j;
  return true;
}

}  // namespace

void CMessage::ParseDateTime(const std::wstring& text, CDateTime& out) {
  // "%d/%d/%d %d:%d:%d": the blank of the pattern matches any run of blanks, even none.
  static const wchar_t separators[5] = {L'/', L'/', L' ', L':', L':'};
  int values[6] = {};
  size_t i = 0;
  int read = 0;
  for (int k = 0; k < 6; ++k) {
    if (!ScanInt(text, i, values[k])) break;
    ++read;
    if (k == 5) break;
    // ScanInt skips blanks before each number, so "1/ 7/2011" is accepted, but a blank in front of
    // a slash or colon ends the read.
    if (separators[k] == L' ') {
      while (i < text.size() && IsBlank(text[i])) ++i;
    } else if (i < text.size() && text[i] == separators[k]) {
      ++i;
    } else {
      break;
    }
  }
  if (read < 6) {
    // Only the flag changes here; the date number stays as it was.
    out.valid = false;
    return;
  }
  // The text has the month first: "1/7/2011 4:5:09" fills values with 1, 7, 2011, 4, 5, 9 and
  // becomes 7 January 2011. Text after the sixth number is ignored.
  out = CDateTime::FromParts(values[2], values[0], values[1], values[3], values[4], values[5]);
}

CSocketAddress CMessage::ParseAddress(const std::wstring& text) {
  CStringToken tokens(text, L",");
  if (tokens.Size() < 6) return CSocketAddress();
  const std::wstring dotted =
      tokens.Element(0) + L"." + tokens.Element(1) + L"." + tokens.Element(2) + L"." + tokens.Element(3);
  const uint32_t port = static_cast<uint32_t>(ReadDecimal(tokens.Element(4))) * 256u +
                        static_cast<uint32_t>(ReadDecimal(tokens.Element(5)));
  return CSocketAddress(dotted, static_cast<uint16_t>(port & 0xFFFFu));
}

std::wstring CMessage::FormatRecipients(const CRecipientList& recipients) {
  std::wstring out;
  for (size_t i = 0; i < recipients.size(); ++i) {
    if (i) out += L',';
    out += std::to_wstring(recipients[i]);
  }
  return out;
}

std::wstring message_fields::LineText(const std::wstring& text) {
  if (text.find_first_of(L"\r\n") == std::wstring::npos) return text;
  std::wstring out;
  out.reserve(text.size());
  for (wchar_t c : text)
    if (c != L'\r' && c != L'\n') out += c;
  return out;
}

bool message_fields::ReadTextOrEmpty(CIPCScanner& scanner, CIPCScanner::_Token& token, std::wstring& value) {
  if (!scanner.Match(CIPCScanner::TK_SPACE, token, CIPCScanner::SCAN_DEFAULT)) return false;
  token = scanner.next_token(CIPCScanner::SCAN_STRING);
  if (token.kind == CIPCScanner::TK_WORD && token.word == L"\r") {
    // The string scan rejects the line end at once and consumes only the CR: the same place a
    // line-end token leaves the scanner.
    value.clear();
    return true;
  }
  if (token.kind != CIPCScanner::TK_STRING) return false;
  // The text is taken before the line end is checked, so it may be set even when the result is
  // false; ReadField passes a local string and leaves the member alone in that case.
  value = token.string;
  return scanner.Match(CIPCScanner::TK_EOL, token, CIPCScanner::SCAN_DEFAULT);
}

int32_t CMessage::ReadDecimal(const std::wstring& text) {
  size_t i = 0;
  int value = 0;
  if (!ScanInt(text, i, value)) return 0;
  return value;
}

double message_fields::ReadDouble(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  std::string narrow;
  // Copying stops at the first non-ASCII character, so each cast to char keeps its value.
  for (; i < text.size() && text[i] < 0x80; ++i) narrow += static_cast<char>(text[i]);
  const char* begin = narrow.data();
  const char* end = begin + narrow.size();
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over first. It also
  // ignores the locale: the decimal separator is a point on any machine.
  if (begin != end && *begin == '+') ++begin;
  double value = 0;
  const auto result = std::from_chars(begin, end, value);
  // A number too large for a double gives 0, just as text without a number does. Trailing text is
  // no error: "12.50 KB" reads as 12.5.
  if (result.ec != std::errc()) return 0;
  return value;
}
