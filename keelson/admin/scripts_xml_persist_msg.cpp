/*
 * Carries the rows of one database table as a single text. Load fills that text from the database,
 * SetIStream fills it from raw bytes and ParseTransferString from a received line; GetIStream
 * decodes it as base64 and GetTransferString writes it out as a block. The two derived classes
 * differ here only in the table they name and in whether a server identifier narrows the rows. The
 * validity flag is raised by each way of filling the text and lowered only by a reset.
 */
#include "keelson/admin/scripts_xml_persist_msg.h"

#include "keelson/admin/message_fields.h"
#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/runtime/log/event_log.h"
#include "platform/db/db.h"

// The data keyword is kept, so the same object can take the next block of its own kind.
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
    // The connection is closed before the rows are turned into text, and both members are assigned
    // after the last database call. A ComError from opening, loading or closing therefore leaves
    // the earlier text and flag in place.
    platform::db::Connection connection = OpenPersistConnection(connectionString);
    const CRecordsetTable rows = LoadTableRecordset(connection, table, serverIdentifier);
    connection.Close();
    m_strRecordset = rows.ToText();
    m_bValid = true;
  } catch (const platform::com::ComError& e) {
    ReportComError(e, tracer, true);
  }
}

// Any keyword other than the scripts one selects the domains row. The tables are static, so the
// returned span outlives the call.
std::span<const CMessageField<CTablePersistMessage>> CTablePersistMessage::Fields(int32_t dataKeyword) {
  using M = CTablePersistMessage;
  static const CMessageField<M> scripts[] = {
      {KW_SCRPERSIST_BASE64DATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strRecordset},
  };
  static const CMessageField<M> domains[] = {
      {KW_DOMPERSIST_BASE64DATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strRecordset},
  };
  if (dataKeyword == KW_SCRPERSIST_BASE64DATA) return scripts;
  return domains;
}

std::wstring CTablePersistMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(m_dataKeyword), recipients, true);
}

bool CTablePersistMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  bool known = false;
  if (!message_fields::ReadField(*this, Fields(m_dataKeyword), keyword, scanner, token, known)) return false;
  // A line with another key, or a known key with no text, does not make the message valid. Neither
  // does it clear a flag raised earlier. The base class then gets the line in both cases.
  if (known && !m_strRecordset.empty()) m_bValid = true;
  return CMessage::ParseTransferString(scanner, keyword, token);
}

void CScriptsXMLPersistMsg::PersistRecordset(const std::wstring& connectionString) {
  Load(connectionString, L"SCRIPTS", nullptr, L"CScriptsXMLPersistMsg::PersistRecordset");
}

void CDomainsPersistMessage::PersistRecordset(const std::wstring& connectionString,
                                              const std::wstring& serverIdentifier) {
  Load(connectionString, L"SERVERDOMAINS", &serverIdentifier, L"CDomainsPersistMessage::PersistRecordset");
}
