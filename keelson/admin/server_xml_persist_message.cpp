/*
 * Carries the server settings between database tables, byte streams and the transfer text. Loading
 * reads one table per step into its Base64 field; the stream setters encode into the same fields
 * and the getters decode from them. One field table then drives both writing and parsing. Validity
 * hangs on the server settings text: it is set once the first table is loaded, when SetIStream
 * gets data, or when that text is parsed. The config file text takes no part in loading and has to
 * be set separately.
 */
#include "keelson/admin/server_xml_persist_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/message_fields.h"
#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/runtime/log/event_log.h"
#include "platform/db/db.h"

namespace {

// An empty stream leaves the field as it was, so a setter cannot be used to clear a field.
void SetFromStream(const std::vector<uint8_t>& stream, std::wstring& field) {
  if (stream.empty()) return;
  field = EncodeStreamBase64(stream, 0);
}

}  // namespace

void CServerXMLPersistMessage::SetIStream(const std::vector<uint8_t>& stream) {
  // The helper makes the same test, but it is needed here too: without it an empty stream would
  // mark the message valid with no settings in it.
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
    // When false, no server identifier is passed to the load, so the rows are not picked by
    // server.
    bool byServer;
    // Points into this message, which is why the step list is a local built on each call and not a
    // static table.
    std::wstring* field;
  };
  // SERVERSETTINGS must stay first, because the message turns valid after the first step. The
  // order is independent of the one in Fields(), which sets the order of the transfer lines.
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
    // A failing step leaves its own field and those after it with their earlier texts, since a
    // field is assigned only after its table has loaded.
    for (const Step& step : steps) {
      platform::db::Connection connection = OpenPersistConnection(connectionString);
      const CRecordsetTable table =
          LoadTableRecordset(connection, step.table, step.byServer ? &serverIdentifier : nullptr);
      connection.Close();
      *step.field = table.ToText();
      // Set inside the loop, so one loaded table is enough. If the third step,
      // ServerDynamicBandwidth, fails, the message is valid with only the first two tables fresh.
      // CServerStatsMessage differs: there a single failure leaves the message invalid.
      m_bValid = true;
    }
  } catch (const platform::com::ComError& e) {
    ReportComError(e, L"CServerXMLPersistMessage::PersistRecordset", true);
  }
}

// The config file is the one Encoded row: it is plain text whose line breaks belong to the
// content, so they cannot be dropped as in the Base64 fields.
std::span<const CMessageField<CServerXMLPersistMessage>> CServerXMLPersistMessage::Fields() {
  using M = CServerXMLPersistMessage;
  // A recordset text is Base64: a line break in one would break the block, so it is dropped.
  static const CMessageField<M> rows[] = {
      {KW_SRVPERSIST_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strServerSettings},
      {KW_SRVPERSIST_DYNBANDWIDTH_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strDynBandwidth},
      {KW_SRVPERSIST_EXCLUSIONS_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strExclusions},
      {KW_SRVPERSIST_INTERFACES_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strInterfaces},
      {KW_SRVPERSIST_FTPCOMMANDS_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strFTPCommands},
      {KW_SRVPERSIST_SERVERLOGSETTINGS_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strServerLogSettings},
      {KW_SRVPERSIST_SERVERFOLDERBANDWIDTH_XML, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strServerFolderBandwidth},
      {KW_SRVPERSIST_CONFIGFILE_XML, FieldKind::Encoded, FieldWrite::NonEmpty, &M::m_strConfigFile},
  };
  return rows;
}

// An empty field gets no line, so a receiver cannot tell an empty recordset from one that was not
// sent.
std::wstring CServerXMLPersistMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

bool CServerXMLPersistMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  bool known = false;
  if (!message_fields::ReadField(*this, Fields(), keyword, scanner, token, known)) return false;
  // The other keys can arrive before or after this one but do not make the message valid by
  // themselves. The flag is not cleared here, so a message that was valid already stays valid.
  if (keyword == KW_SRVPERSIST_XML && !m_strServerSettings.empty()) m_bValid = true;
  return CMessage::ParseTransferString(scanner, keyword, token);
}
