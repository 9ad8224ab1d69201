#include "keelson/admin/protocol_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/record_bytes.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

using platform::com::Variant;
using platform::text::Format;

CProtocolMessage::CProtocolMessage() = default;

CProtocolMessage::CProtocolMessage(const CProtocolMessage& other) : CMessage(other) { CopyFields(other); }

CProtocolMessage& CProtocolMessage::operator=(const CProtocolMessage& other) {
  if (this != &other) {
    CMessage::operator=(other);
    CopyFields(other);
  }
  return *this;
}

void CProtocolMessage::CopyFields(const CProtocolMessage& other) {
  m_dtEventTime = other.m_dtEventTime;
  m_nProtocolState = other.m_nProtocolState;
  m_nMessageCode = other.m_nMessageCode;
  m_addrLocal = other.m_addrLocal;
  m_addrRemote = other.m_addrRemote;
  m_strStatus = other.m_strStatus;
  m_vtUserID = other.m_vtUserID;
  m_nProtocolID = other.m_nProtocolID;
  m_strUserName = other.m_strUserName;
  {
    CLockResource guard(&CCircularStringBuffer::m_ListCC, false);  // the session may be appending
    m_lstMessages = other.m_lstMessages;
  }
  m_strMessage = other.m_strMessage;
}

void CProtocolMessage::ResetFields() {
  const bool discard = m_bDiscard;
  const bool cache = m_bCache;
  *this = CProtocolMessage();
  m_bDiscard = discard;
  m_bCache = cache;
  m_strLocalAddress.clear();
  m_nLocalPort = 0;
  m_strRemoteAddress.clear();
  m_nRemotePort = 0;
}

void CProtocolMessage::AddMessage(std::wstring text, bool replace) {
  if (replace) {
    m_strMessage = std::move(text);
  } else {
    m_lstMessages.Add(text);
  }
}

void CProtocolMessage::FreeExtra() {
  m_lstMessages.Clear();
  m_strMessage.clear();
  m_strMessage.shrink_to_fit();
}

std::wstring CProtocolMessage::Text() const {
  if (m_lstMessages.Entries() > 0) return m_lstMessages.GetString(L"");
  return m_strMessage;
}

std::wstring CProtocolMessage::ToString(const std::wstring& pattern) const {
  const std::wstring text = Text();
  if (pattern.empty()) return text;
  const std::wstring stamp = m_dtMessageTime.Format((pattern + L" ").c_str());
  std::wstring out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t end = text.find_first_of(L"\r\n", i);
    const size_t stop = end == std::wstring::npos ? text.size() : end;
    if (stop > i) {
      out += stamp;
      out.append(text, i, stop - i);
      out += L"\r\n";
    }
    i = stop + 1;
  }
  return out;
}

std::wstring CProtocolMessage::GetTransferString(CRecipientList recipients) const {
  const int32_t userId = m_vtUserID.ToInt32();
  std::wstring out = L"PMSG_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  out += Format(L"PROTOCOL_ID %d\r\nUSER_ID %d\r\n", m_nProtocolID, userId);
  out += L"PM_EVENTTIME " + m_dtEventTime.FormatTransfer() + L"\r\n";
  out += Format(L"PM_PROTSTATE %d\r\nPM_MESSAGECODE %d\r\n", m_nProtocolState, m_nMessageCode);
  if (m_lstMessages.Entries() > 0) {
    const std::wstring joined = m_lstMessages.GetString(L"");
    if (!joined.empty()) out += L"PM_MESSAGE " + EncodeTextField(joined) + L"\r\n";
  } else if (!m_strMessage.empty()) {
    out += L"PM_MESSAGE " + EncodeTextField(m_strMessage) + L"\r\n";
  }
  const std::wstring userName = LineText(m_strUserName);
  const std::wstring status = LineText(m_strStatus);
  if (!userName.empty()) out += L"USER_NAME " + userName + L"\r\n";
  if (!status.empty()) out += L"PM_STATUS " + status + L"\r\n";
  out += L"PM_LOCAL_ADDRESS " + m_addrLocal.DottedDecimal() + L"\r\n";
  out += Format(L"PM_LOCAL_PORT %d\r\n", static_cast<int>(m_addrLocal.Port()));
  out += L"PM_REMOTE_ADDRESS " + m_addrRemote.DottedDecimal() + L"\r\n";
  out += Format(L"PM_REMOTE_PORT %d\r\n", static_cast<int>(m_addrRemote.Port()));
  out += L"PMSG_END\r\n";
  return out;
}

void CProtocolMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  if (record.size() != COMPACT_RECORD_SIZE) return;
  const uint8_t* r = record.data();
  m_dtEventTime.date = ReadRecordField<double>(r);
  m_dtEventTime.valid = true;
  m_nProtocolState = ReadRecordField<int32_t>(r + 8);
  // Only a variant that holds its value in place means anything in another process; any other
  // kind (text, objects, references) leaves the account id as it was.
  const uint16_t vt = ReadRecordField<uint16_t>(r + 16);
  const uint8_t* value = r + 24;
  switch (vt) {
    case platform::com::VT_EMPTY: m_vtUserID = Variant(); break;
    case platform::com::VT_I1:
    case platform::com::VT_I2: m_vtUserID = Variant::I2(ReadRecordField<int16_t>(value)); break;
    case platform::com::VT_UI1: m_vtUserID = Variant::UI1(value[0]); break;
    case platform::com::VT_I4: m_vtUserID = Variant::I4(ReadRecordField<int32_t>(value)); break;
    case platform::com::VT_INT: m_vtUserID = Variant::Int(ReadRecordField<int32_t>(value)); break;
    case platform::com::VT_UI4: m_vtUserID = Variant(ReadRecordField<uint32_t>(value)); break;
    case platform::com::VT_I8: m_vtUserID = Variant::I8(ReadRecordField<int64_t>(value)); break;
    default: break;
  }
  m_nProtocolID = ReadRecordField<int32_t>(r + 32);
  m_nMessageCode = ReadRecordField<int32_t>(r + 36);
}

bool CProtocolMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  std::wstring text;
  int32_t number = 0;
  switch (keyword) {
    case KW_PROTOCOL_ID:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nProtocolID = number;
      break;
    case KW_USER_ID:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_vtUserID = Variant::Int(number);
      break;
    case KW_USER_NAME:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strUserName = text;
      break;
    case KW_COMPACT_MESSAGE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      ReadCompactRecord(Base64DecodeValue(text));
      break;
    case KW_PM_EVENTTIME:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      ParseDateTime(text, m_dtEventTime);
      break;
    case KW_PM_PROTSTATE:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nProtocolState = number;
      break;
    case KW_PM_MESSAGECODE:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nMessageCode = number;
      break;
    case KW_PM_MESSAGE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strMessage = DecodeTextField(text);
      break;
    case KW_PM_STATUS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strStatus = text;
      break;
    case KW_PM_LOCALADDR:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_addrLocal = ParseAddress(text);
      break;
    case KW_PM_REMOTEADDR:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_addrRemote = ParseAddress(text);
      break;
    case KW_PM_LOCAL_ADDRESS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strLocalAddress = text;
      break;
    case KW_PM_LOCAL_PORT:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nLocalPort = number;
      m_addrLocal = CSocketAddress(m_strLocalAddress, PortBits(number));
      break;
    case KW_PM_REMOTE_ADDRESS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strRemoteAddress = text;
      break;
    case KW_PM_REMOTE_PORT:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nRemotePort = number;
      m_addrRemote = CSocketAddress(m_strRemoteAddress, PortBits(number));
      break;
    default: break;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
