#include "keelson/admin/server_xml_persist_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/runtime/log/event_log.h"
#include "platform/db/db.h"

namespace {

void SetFromStream(const std::vector<uint8_t>& stream, std::wstring& field) {
  if (stream.empty()) return;
  field = EncodeStreamBase64(stream, 0);
}

}  // namespace

void CServerXMLPersistMessage::SetIStream(const std::vector<uint8_t>& stream) {
  if (stream.empty()) return;
  SetFromStream(stream, m_strServerSettings);
  m_bValid = true;
}
void CServerXMLPersistMessage::GetIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strServerSettings, s);
}
void CServerXMLPersistMessage::SetDynBWIStream(const std::vector<uint8_t>& s) { SetFromStream(s, m_strDynBandwidth); }
void CServerXMLPersistMessage::GetDynBWIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strDynBandwidth, s);
}
void CServerXMLPersistMessage::SetExclusionsIStream(const std::vector<uint8_t>& s) {
  SetFromStream(s, m_strExclusions);
}
void CServerXMLPersistMessage::GetExclusionsIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strExclusions, s);
}
void CServerXMLPersistMessage::SetInterfacesIStream(const std::vector<uint8_t>& s) {
  SetFromStream(s, m_strInterfaces);
}
void CServerXMLPersistMessage::GetInterfacesIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strInterfaces, s);
}
void CServerXMLPersistMessage::SetFTPCommandsIStream(const std::vector<uint8_t>& s) {
  SetFromStream(s, m_strFTPCommands);
}
void CServerXMLPersistMessage::GetFTPCommandsIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strFTPCommands, s);
}
void CServerXMLPersistMessage::SetServerLogSettingsIStream(const std::vector<uint8_t>& s) {
  SetFromStream(s, m_strServerLogSettings);
}
void CServerXMLPersistMessage::GetServerLogSettingsIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strServerLogSettings, s);
}
void CServerXMLPersistMessage::SetServerFolderBandwidthIStream(const std::vector<uint8_t>& s) {
  SetFromStream(s, m_strServerFolderBandwidth);
}
void CServerXMLPersistMessage::GetServerFolderBandwidthIStream(std::vector<uint8_t>& s) const {
  DecodeBase64ToStream(m_strServerFolderBandwidth, s);
}

void CServerXMLPersistMessage::PersistRecordset(const std::wstring& connectionString,
                                                const std::wstring& serverIdentifier) {
  struct Step {
    const wchar_t* table;
    bool byServer;
    std::wstring* field;
  };
  const Step steps[] = {
      {L"SERVERSETTINGS", true, &m_strServerSettings},
      {L"ServerLogSettings", true, &m_strServerLogSettings},
      {L"ServerDynamicBandwidth", true, &m_strDynBandwidth},
      {L"ServerIPExclusions", true, &m_strExclusions},
      {L"ServerInterfaces", true, &m_strInterfaces},
      {L"ServerFTPCommands", false, &m_strFTPCommands},
      {L"ServerFolderBandwidth", true, &m_strServerFolderBandwidth},
  };
  try {
    for (const Step& step : steps) {
      platform::db::Connection connection = OpenPersistConnection(connectionString);
      const CRecordsetTable table =
          LoadTableRecordset(connection, step.table, step.byServer ? &serverIdentifier : nullptr);
      connection.Close();
      *step.field = table.ToText();
      m_bValid = true;
    }
  } catch (const platform::com::ComError& e) {
    ReportComError(e, L"CServerXMLPersistMessage::PersistRecordset", true);
  }
}

std::wstring CServerXMLPersistMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = L"SRVPERSIST_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  auto line = [&](const wchar_t* key, const std::wstring& value) {
    // A recordset text is Base64: anything else would break the block, so it is not sent.
    const std::wstring clean = LineText(value);
    if (!clean.empty()) out += key + (L" " + clean) + L"\r\n";
  };
  line(L"SRVPERSIST_XML", m_strServerSettings);
  line(L"SRVPERSIST_DYNBANDWIDTH_XML", m_strDynBandwidth);
  line(L"SRVPERSIST_EXCLUSIONS_XML", m_strExclusions);
  line(L"SRVPERSIST_INTERFACES_XML", m_strInterfaces);
  line(L"SRVPERSIST_FTPCOMMANDS_XML", m_strFTPCommands);
  line(L"SRVPERSIST_SERVERLOGSETTINGS_XML", m_strServerLogSettings);
  line(L"SRVPERSIST_SERVERFOLDERBANDWIDTH_XML", m_strServerFolderBandwidth);
  if (!m_strConfigFile.empty()) out += L"SRVPERSIST_CONFIGFILE_XML " + EncodeTextField(m_strConfigFile) + L"\r\n";
  out += L"SRVPERSIST_END\r\n";
  return out;
}

bool CServerXMLPersistMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  std::wstring* field = nullptr;
  switch (keyword) {
    case KW_SRVPERSIST_XML: field = &m_strServerSettings; break;
    case KW_SRVPERSIST_CONFIGFILE_XML: field = &m_strConfigFile; break;
    case KW_SRVPERSIST_DYNBANDWIDTH_XML: field = &m_strDynBandwidth; break;
    case KW_SRVPERSIST_EXCLUSIONS_XML: field = &m_strExclusions; break;
    case KW_SRVPERSIST_INTERFACES_XML: field = &m_strInterfaces; break;
    case KW_SRVPERSIST_FTPCOMMANDS_XML: field = &m_strFTPCommands; break;
    case KW_SRVPERSIST_SERVERLOGSETTINGS_XML: field = &m_strServerLogSettings; break;
    case KW_SRVPERSIST_SERVERFOLDERBANDWIDTH_XML: field = &m_strServerFolderBandwidth; break;
    default: break;
  }
  if (field) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    if (field == &m_strConfigFile) {
      m_strConfigFile = DecodeTextField(value);
    } else {
      *field = value;
      if (field == &m_strServerSettings && !value.empty()) m_bValid = true;
    }
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
