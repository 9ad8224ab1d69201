/*
 * Converts a server event to and from two forms, a fixed binary record and a block of key lines,
 * and a report to and from key lines only. The record code places each field at a byte offset, so
 * PackageData and UnpackageData must change together. The key lines come from the Fields tables,
 * which serve the writer and the parser alike, so a new key needs just one row.
 */
#include "keelson/admin/server_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/message_fields.h"
#include "keelson/admin/record_bytes.h"

std::vector<uint8_t> CServerMessage::PackageData() const {
  // Zero filling gives the bytes that no field covers a fixed value. The last field starts at 1040
  // and ends at 1044, which leaves four zero bytes up to 1048.
  std::vector<uint8_t> record(PACKAGED_RECORD_SIZE, 0);
  uint8_t* r = record.data();
  WriteRecordField<double>(r + 0, m_dtMessageTime.date);
  WriteRecordField<int32_t>(r + 8, m_nServerCode);
  WriteRecordField<int32_t>(r + 12, m_nMessageCode);
  // A text field of 510 bytes holds 255 UTF-16 units: 254 characters and a terminator. The offsets
  // follow from that: 16 + 510 = 526 for the message and 526 + 510 = 1036 for the port.
  SetUtf16FieldText(r + 16, 510, m_strInterface, 254);
  SetUtf16FieldText(r + 526, 510, m_strMessage, 254);
  WriteRecordField<int32_t>(r + 1036, m_nPort);
  WriteRecordField<int32_t>(r + 1040, m_nNumClients);
  return record;
}

void CServerMessage::UnpackageData(const uint8_t* record, size_t size) {
  // A null or short record leaves every member as it was. A longer one is accepted and its tail is
  // not read.
  if (!record || size < PACKAGED_RECORD_SIZE) return;
  m_strInterface = Utf16FieldText(record + 16, 510);
  m_strMessage = Utf16FieldText(record + 526, 510);
  m_dtMessageTime.date = ReadRecordField<double>(record);
  // The record holds the date number but not its valid flag, so the flag has to be set here.
  m_dtMessageTime.valid = true;
  m_nServerCode = ReadRecordField<int32_t>(record + 8);
  m_nMessageCode = ReadRecordField<int32_t>(record + 12);
  m_nPort = ReadRecordField<int32_t>(record + 1036);
  m_nNumClients = ReadRecordField<int32_t>(record + 1040);
}

std::span<const CMessageField<CServerMessage>> CServerMessage::Fields() {
  using M = CServerMessage;
  static const CMessageField<M> rows[] = {
      {KW_SERVERCODE, FieldKind::Int32, FieldWrite::Always, &M::m_nServerCode},
      {KW_MESSAGECODE, FieldKind::Int32, FieldWrite::Always, &M::m_nMessageCode},
      {KW_INTERFACE, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strInterface},
      {KW_MESSAGE, FieldKind::Encoded, FieldWrite::NonEmpty, &M::m_strMessage},
      {KW_PORT, FieldKind::Int32, FieldWrite::Always, &M::m_nPort},
      {KW_NUMCLIENTS, FieldKind::Int32, FieldWrite::Always, &M::m_nNumClients},
  };
  return rows;
}

std::wstring CServerMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

bool CServerMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token);
}

// The row order puts the report text before the code on the wire, although the class declares them
// the other way round.
std::span<const CMessageField<CServerReportMessage>> CServerReportMessage::Fields() {
  using M = CServerReportMessage;
  static const CMessageField<M> rows[] = {
      {KW_SRVRPT_REPORT, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strReport},
      {KW_SRVRPT_CODE, FieldKind::Int32, FieldWrite::Always, &M::m_nCode},
  };
  return rows;
}

std::wstring CServerReportMessage::GetTransferString(CRecipientList recipients) const {
  // The false is what leaves out the recipient line; the server event passes true.
  return message_fields::WriteBlock(*this, Fields(), recipients, false);
}

bool CServerReportMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token);
}
