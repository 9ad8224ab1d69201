#include "keelson/admin/control_message.h"

#include "platform/text/text.h"

using platform::text::Format;

CControlMessage::CControlMessage(const CControlMessage& other)
    : CMessage(other),
      m_nAction(other.m_nAction),
      m_nSenderID(other.m_nSenderID),
      m_nProtocolID(other.m_nProtocolID),
      m_nProtocolCommand(other.m_nProtocolCommand),
      m_nPassType(other.m_nPassType),
      m_strPassword(other.m_strPassword),
      m_strOldPassword(other.m_strOldPassword),
      m_strParams(other.m_strParams) {}

CControlMessage& CControlMessage::operator=(const CControlMessage& other) {
  if (this != &other) {
    CMessage::operator=(other);
    m_nAction = other.m_nAction;
    m_nSenderID = other.m_nSenderID;
    m_nProtocolID = other.m_nProtocolID;
    m_nProtocolCommand = other.m_nProtocolCommand;
    m_nPassType = other.m_nPassType;
    m_strPassword = other.m_strPassword;
    m_strOldPassword = other.m_strOldPassword;
    m_strParams = other.m_strParams;
  }
  return *this;
}

void CControlMessage::ResetFields() {
  CMessage::ResetFields();
  m_nAction = -1;
  m_nSenderID = m_nProtocolID = m_nProtocolCommand = m_nPassType = 0;
  m_strPassword.clear();
  m_strOldPassword.clear();
  m_strParams.clear();
}

std::wstring CControlMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = L"BEGIN_SERVERCMD\r\n";
  out += CMessage::GetTransferString(std::move(recipients));
  out += Format(
      L"SERVER_ACTION %d\r\nSERVER_SENDER_ID %d\r\nPROTOCOL_ID %d\r\nPROTOCOL_COMMAND %d\r\n"
      L"PROTOCOL_PASSTYPE %d\r\n",
      m_nAction, m_nSenderID, m_nProtocolID, m_nProtocolCommand, m_nPassType);
  const std::wstring password = LineText(m_strPassword);
  const std::wstring oldPassword = LineText(m_strOldPassword);
  const std::wstring params = LineText(m_strParams);
  if (!password.empty()) out += L"PROTOCOL_PASSWORD " + password + L"\r\n";
  if (!oldPassword.empty()) out += L"PROTOCOL_OLD_PASSWORD " + oldPassword + L"\r\n";
  if (!params.empty()) out += L"PROTOCOL_PARAMS " + params + L"\r\n";
  out += L"END_SERVERCMD\r\n";
  return out;
}

bool CControlMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  int32_t* number = nullptr;
  std::wstring* text = nullptr;
  switch (keyword) {
    case KW_SERVER_ACTION: number = &m_nAction; break;
    case KW_SERVER_SENDER_ID: number = &m_nSenderID; break;
    case KW_PROTOCOL_ID: number = &m_nProtocolID; break;
    case KW_PROTOCOL_COMMAND: number = &m_nProtocolCommand; break;
    case KW_PROTOCOL_PASSTYPE: number = &m_nPassType; break;
    case KW_PROTOCOL_PASSWORD: text = &m_strPassword; break;
    case KW_PROTOCOL_OLD_PASSWORD: text = &m_strOldPassword; break;
    case KW_PROTOCOL_PARAMS: text = &m_strParams; break;
    default: break;
  }
  if (number) {
    // Read into a local first: a value that is no number leaves the field as it was.
    int32_t value = 0;
    if (!scanner.SimpleIntegerMatch(token, value)) return false;
    *number = value;
  } else if (text) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    *text = value;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
