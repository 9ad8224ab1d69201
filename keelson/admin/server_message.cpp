#include "keelson/admin/server_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/record_bytes.h"
#include "platform/text/text.h"

using platform::text::Format;

std::vector<uint8_t> CServerMessage::PackageData() const {
  std::vector<uint8_t> record(PACKAGED_RECORD_SIZE, 0);
  uint8_t* r = record.data();
  WriteRecordField<double>(r + 0, m_dtMessageTime.date);
  WriteRecordField<int32_t>(r + 8, m_nServerCode);
  WriteRecordField<int32_t>(r + 12, m_nMessageCode);
  SetUtf16FieldText(r + 16, 510, m_strInterface, 254);
  SetUtf16FieldText(r + 526, 510, m_strMessage, 254);
  WriteRecordField<int32_t>(r + 1036, m_nPort);
  WriteRecordField<int32_t>(r + 1040, m_nNumClients);
  return record;
}

void CServerMessage::UnpackageData(const uint8_t* record, size_t size) {
  if (!record || size < PACKAGED_RECORD_SIZE) return;
  m_strInterface = Utf16FieldText(record + 16, 510);
  m_strMessage = Utf16FieldText(record + 526, 510);
  m_dtMessageTime.date = ReadRecordField<double>(record);
  m_dtMessageTime.valid = true;
  m_nServerCode = ReadRecordField<int32_t>(record + 8);
  m_nMessageCode = ReadRecordField<int32_t>(record + 12);
  m_nPort = ReadRecordField<int32_t>(record + 1036);
  m_nNumClients = ReadRecordField<int32_t>(record + 1040);
}

std::wstring CServerMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = L"BEGIN_SERVERMSG\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  out += Format(L"SERVERCODE %d\r\nMESSAGECODE %d\r\n", m_nServerCode, m_nMessageCode);
  const std::wstring iface = LineText(m_strInterface);
  if (!iface.empty()) out += L"INTERFACE " + iface + L"\r\n";
  if (!m_strMessage.empty()) out += L"MESSAGE " + EncodeTextField(m_strMessage) + L"\r\n";
  out += Format(L"PORT %d\r\nNUMCLIENTS %d\r\n", m_nPort, m_nNumClients);
  out += L"END_SERVERMSG\r\n";
  return out;
}

bool CServerMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  int32_t number = 0;
  std::wstring text;
  int32_t* target = nullptr;
  switch (keyword) {
    case KW_SERVERCODE: target = &m_nServerCode; break;
    case KW_MESSAGECODE: target = &m_nMessageCode; break;
    case KW_PORT: target = &m_nPort; break;
    case KW_NUMCLIENTS: target = &m_nNumClients; break;
    case KW_INTERFACE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strInterface = text;
      break;
    case KW_MESSAGE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strMessage = DecodeTextField(text);
      break;
    default: break;
  }
  if (target) {
    if (!scanner.SimpleIntegerMatch(token, number)) return false;
    *target = number;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}

std::wstring CServerReportMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = L"SRVRPT_BEGIN\r\n";
  out += CMessage::GetTransferString(std::move(recipients));
  const std::wstring report = LineText(m_strReport);
  if (!report.empty()) out += L"SRVRPT_REPORT " + report + L"\r\n";
  out += Format(L"SRVRPT_CODE %d\r\n", m_nCode);
  out += L"SRVRPT_END\r\n";
  return out;
}

bool CServerReportMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  if (keyword == KW_SRVRPT_REPORT) {
    std::wstring text;
    if (!scanner.SimpleStringMatch(token, text)) return false;
    m_strReport = text;
  } else if (keyword == KW_SRVRPT_CODE) {
    int32_t number = 0;
    if (!scanner.SimpleIntegerMatch(token, number)) return false;
    m_nCode = number;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
