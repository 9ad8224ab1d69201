#include "keelson/admin/scripts_xml_persist_msg.h"

#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/runtime/log/event_log.h"
#include "platform/db/db.h"

void CTablePersistMessage::ResetFields() {
  CMessage::ResetFields();
  m_bValid = false;
  m_strRecordset.clear();
}

void CTablePersistMessage::SetIStream(const std::vector<uint8_t>& stream) {
  if (stream.empty()) return;
  m_strRecordset = EncodeStreamBase64(stream, 0);
  m_bValid = true;
}

void CTablePersistMessage::GetIStream(std::vector<uint8_t>& stream) const {
  DecodeBase64ToStream(m_strRecordset, stream);
}

void CTablePersistMessage::Load(const std::wstring& connectionString, const wchar_t* table,
                                const std::wstring* serverIdentifier, const wchar_t* tracer) {
  try {
    platform::db::Connection connection = OpenPersistConnection(connectionString);
    const CRecordsetTable rows = LoadTableRecordset(connection, table, serverIdentifier);
    connection.Close();
    m_strRecordset = rows.ToText();
    m_bValid = true;
  } catch (const platform::com::ComError& e) {
    ReportComError(e, tracer, true);
  }
}

std::wstring CTablePersistMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = std::wstring(m_begin) + L"\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  const std::wstring data = LineText(m_strRecordset);
  if (!data.empty()) out += std::wstring(m_dataKey) + L" " + data + L"\r\n";
  out += std::wstring(m_end) + L"\r\n";
  return out;
}

bool CTablePersistMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  if (keyword == m_dataKeyword) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    m_strRecordset = value;
    if (!value.empty()) m_bValid = true;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}

void CScriptsXMLPersistMsg::PersistRecordset(const std::wstring& connectionString) {
  Load(connectionString, L"SCRIPTS", nullptr, L"CScriptsXMLPersistMsg::PersistRecordset");
}

void CDomainsPersistMessage::PersistRecordset(const std::wstring& connectionString,
                                              const std::wstring& serverIdentifier) {
  Load(connectionString, L"SERVERDOMAINS", &serverIdentifier, L"CDomainsPersistMessage::PersistRecordset");
}
