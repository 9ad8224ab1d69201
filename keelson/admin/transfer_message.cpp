#include "keelson/admin/transfer_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/record_bytes.h"
#include "platform/text/text.h"

using platform::text::Format;

CTransferMessage::CTransferMessage(const CTransferMessage& other) : CMessage(other) { CopyFields(other); }

CTransferMessage& CTransferMessage::operator=(const CTransferMessage& other) {
  if (this != &other) {
    CMessage::operator=(other);
    CopyFields(other);
  }
  return *this;
}

void CTransferMessage::CopyFields(const CTransferMessage& other) {
  m_nProtocolID = other.m_nProtocolID;
  m_vtUserID = other.m_vtUserID;
  m_strUserName = other.m_strUserName;
  m_strFileName = other.m_strFileName;
  m_nTransferredBytes = other.m_nTransferredBytes;
  m_nResumedBytes = other.m_nResumedBytes;
  m_nTotalBytes = other.m_nTotalBytes;
  m_dTransferRate = other.m_dTransferRate;
  m_dCurrentTransferRate = other.m_dCurrentTransferRate;
  m_addrRemote = other.m_addrRemote;
  m_addrControl = other.m_addrControl;
  m_nMessageCode = other.m_nMessageCode;
  m_bFailure = other.m_bFailure;
  m_strFailReason = other.m_strFailReason;
}

void CTransferMessage::ResetFields() {
  const CTransferMessage fresh;
  *this = fresh;
  m_strControlAddress.clear();
  m_nControlPort = 0;
  m_strRemoteAddress.clear();
  m_nRemotePort = 0;
}

std::wstring CTransferMessage::GetTransferString(CRecipientList recipients) const {
  const int32_t userId = m_vtUserID.ToInt32();
  std::wstring out = L"TSF_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  out += Format(L"PROTOCOL_ID %d\r\nUSER_ID %d\r\n", m_nProtocolID, userId);
  out += Format(L"TSF_TRANSFERREDBYTES %I64d\r\nTSF_TRANSERRATE %.2f\r\nTSF_MESSAGECODE %d\r\n",
                static_cast<long long>(m_nTransferredBytes), m_dTransferRate, m_nMessageCode);
  // Failure texts of the data channel end in CR LF; the reason is written even when empty so that
  // a reader never keeps an earlier transfer's reason.
  out += L"TSF_FAIL_REASON " + LineText(m_strFailReason) + L"\r\n";
  out += Format(
      L"TSF_FAILURE %d\r\nTSF_CURRENT_TRANSFER_RATE %.2f\r\nTSF_TOTAL_BYTES %I64d\r\n"
      L"TSF_RESUMED_BYTES %I64d\r\n",
      m_bFailure ? 1 : 0, m_dCurrentTransferRate, static_cast<long long>(m_nTotalBytes),
      static_cast<long long>(m_nResumedBytes));
  const std::wstring fileName = LineText(m_strFileName);
  const std::wstring userName = LineText(m_strUserName);
  if (!fileName.empty()) out += L"TSF_FILENAME " + fileName + L"\r\n";
  if (!userName.empty()) out += L"USER_NAME " + userName + L"\r\n";
  out += L"TSF_CONTROL_ADDRESS " + m_addrControl.DottedDecimal() + L"\r\n";
  out += Format(L"TSF_CONTROL_PORT %d\r\n", static_cast<int>(m_addrControl.Port()));
  out += L"TSF_REMOTE_ADDRESS " + m_addrRemote.DottedDecimal() + L"\r\n";
  out += Format(L"TSF_REMOTE_PORT %d\r\n", static_cast<int>(m_addrRemote.Port()));
  out += L"TSF_END\r\n";
  return out;
}

void CTransferMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  if (record.size() != COMPACT_RECORD_SIZE) return;
  const uint8_t* r = record.data();
  m_strFailReason = Utf16FieldText(r, 1022);  // at most 511 characters
  m_bFailure = r[1024] != 0;
  m_nMessageCode = ReadRecordField<int32_t>(r + 1028);
  m_dTransferRate = ReadRecordField<double>(r + 1032);
  m_dCurrentTransferRate = ReadRecordField<double>(r + 1040);
  m_nProtocolID = ReadRecordField<int32_t>(r + 1048);
  m_nTotalBytes = ReadRecordField<int64_t>(r + 1056);
  m_nTransferredBytes = ReadRecordField<int64_t>(r + 1064);
  m_nResumedBytes = ReadRecordField<int64_t>(r + 1072);
  const uint16_t vt = ReadRecordField<uint16_t>(r + 1080);
  if (vt == platform::com::VT_I4 || vt == platform::com::VT_INT) {
    m_vtUserID = platform::com::Variant::Int(ReadRecordField<int32_t>(r + 1088));
  }
}

bool CTransferMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  std::wstring text;
  int32_t number = 0;
  int64_t wide = 0;
  switch (keyword) {
    case KW_PROTOCOL_ID:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nProtocolID = number;
      break;
    case KW_USER_ID:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_vtUserID = platform::com::Variant::Int(number);
      break;
    case KW_USER_NAME:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strUserName = text;
      break;
    case KW_COMPACT_MESSAGE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      ReadCompactRecord(Base64DecodeValue(text));
      break;
    case KW_TSF_FILENAME:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strFileName = text;
      break;
    case KW_TSF_TRANSFERREDBYTES:
      if (!scanner.SimpleIntegerMatch(token, wide)) return false;
      m_nTransferredBytes = wide;
      break;
    case KW_TSF_TRANSERRATE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_dTransferRate = ReadDouble(text);
      break;
    case KW_TSF_REMOTEADDR:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_addrRemote = ParseAddress(text);
      break;
    case KW_TSF_CONTROLADDR:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_addrControl = ParseAddress(text);
      break;
    case KW_TSF_MESSAGECODE:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nMessageCode = number;
      break;
    case KW_TSF_CONTROL_ADDRESS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strControlAddress = text;
      break;
    case KW_TSF_CONTROL_PORT:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nControlPort = number;
      m_addrControl = CSocketAddress(m_strControlAddress, PortBits(number));
      break;
    case KW_TSF_REMOTE_ADDRESS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strRemoteAddress = text;
      break;
    case KW_TSF_REMOTE_PORT:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nRemotePort = number;
      m_addrRemote = CSocketAddress(m_strRemoteAddress, PortBits(number));
      break;
    case KW_TSF_FAIL_REASON:
      // An empty reason is a reason too: it replaces the previous one.
      if (!ReadTextOrEmpty(scanner, token, text)) return false;
      m_strFailReason = text;
      break;
    case KW_TSF_FAILURE:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_bFailure = number != 0;
      break;
    case KW_TSF_CURRENT_TRANSFER_RATE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_dCurrentTransferRate = ReadDouble(text);
      break;
    case KW_TSF_TOTAL_BYTES:
      if (!scanner.SimpleIntegerMatch(token, wide)) return false;
      m_nTotalBytes = wide;
      break;
    case KW_TSF_RESUMED_BYTES:
      if (!scanner.SimpleIntegerMatch(token, wide)) return false;
      m_nResumedBytes = wide;
      break;
    default: break;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
