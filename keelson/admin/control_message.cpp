/*
 * Describes a command block as one table of key lines, which message_fields uses both to write the
 * block and to read it line by line. A member without a row in that table is neither sent nor
 * received.
 */
#include "keelson/admin/control_message.h"

#include "keelson/admin/message_fields.h"

std::span<const CMessageField<CControlMessage>> CControlMessage::Fields() {
  using M = CControlMessage;
  // Static storage keeps the returned span valid after the call. The numbers are written even when
  // 0, while an empty text has no line at all.
  static const CMessageField<M> rows[] = {
      {KW_SERVER_ACTION, FieldKind::Int32, FieldWrite::Always, &M::m_nAction},
      {KW_SERVER_SENDER_ID, FieldKind::Int32, FieldWrite::Always, &M::m_nSenderID},
      {KW_PROTOCOL_ID, FieldKind::Int32, FieldWrite::Always, &M::m_nProtocolID},
      {KW_PROTOCOL_COMMAND, FieldKind::Int32, FieldWrite::Always, &M::m_nProtocolCommand},
      {KW_PROTOCOL_PASSTYPE, FieldKind::Int32, FieldWrite::Always, &M::m_nPassType},
      {KW_PROTOCOL_PASSWORD, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strPassword},
      {KW_PROTOCOL_OLD_PASSWORD, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strOldPassword},
      {KW_PROTOCOL_PARAMS, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strParams},
  };
  return rows;
}

// Sets the action back to -1, the other numbers to 0 and the texts to empty, so an object used for
// several blocks carries no old password into the next.
void CControlMessage::ResetFields() {
  // The assignment keeps this object's flags.
  *this = CControlMessage();
}

std::wstring CControlMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, false);
}

bool CControlMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token);
}
