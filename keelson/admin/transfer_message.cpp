/*
 * Turns one transfer report into keyed text and back, with one table deciding which key belongs to
 * which member. Writing, line-by-line reading and resetting hand that same table to the shared
 * message_fields helpers, so a new row takes part in all three. Reading also accepts a packed
 * binary record, which ReadCompactRecord unpacks by fixed offsets and which carries no file name,
 * user name or addresses.
 */
#include "keelson/admin/transfer_message.h"

#include "keelson/admin/record_bytes.h"

std::span<const CMessageField<CTransferMessage>> CTransferMessage::Fields() {
  using M = CTransferMessage;
  // Static storage keeps the rows alive after the return; the span handed out does not own them.
  static const CMessageField<M> rows[] = {
      {KW_PROTOCOL_ID, FieldKind::Int32, FieldWrite::Always, &M::m_nProtocolID},
      {KW_USER_ID, FieldKind::UserId, FieldWrite::Always, &M::m_vtUserID},
      {KW_TSF_TRANSFERREDBYTES, FieldKind::Int64, FieldWrite::Always, &M::m_nTransferredBytes},
      {KW_TSF_TRANSERRATE, FieldKind::Real, FieldWrite::Always, &M::m_dTransferRate},
      {KW_TSF_MESSAGECODE, FieldKind::Int32, FieldWrite::Always, &M::m_nMessageCode},
      // Failure texts of the data channel end in CR LF; the reason is written even when empty so
      // that a reader never keeps an earlier transfer's reason.
      {KW_TSF_FAIL_REASON, FieldKind::TextOrEmpty, FieldWrite::Always, &M::m_strFailReason},
      {KW_TSF_FAILURE, FieldKind::Flag, FieldWrite::Always, &M::m_bFailure},
      {KW_TSF_CURRENT_TRANSFER_RATE, FieldKind::Real, FieldWrite::Always, &M::m_dCurrentTransferRate},
      {KW_TSF_TOTAL_BYTES, FieldKind::Int64, FieldWrite::Always, &M::m_nTotalBytes},
      {KW_TSF_RESUMED_BYTES, FieldKind::Int64, FieldWrite::Always, &M::m_nResumedBytes},
      {KW_TSF_FILENAME, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strFileName},
      {KW_USER_NAME, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strUserName},
      AddressField<M>(KW_TSF_CONTROL_ADDRESS, KW_TSF_CONTROL_PORT, KW_TSF_CONTROLADDR, &M::m_addrControl,
                      &M::m_strControlAddress, &M::m_nControlPort),
      AddressField<M>(KW_TSF_REMOTE_ADDRESS, KW_TSF_REMOTE_PORT, KW_TSF_REMOTEADDR, &M::m_addrRemote,
                      &M::m_strRemoteAddress, &M::m_nRemotePort),
  };
  return rows;
}

void CTransferMessage::ResetFields() {
  *this = CTransferMessage();
  // The assignment above leaves the as-last-read texts and ports untouched because their type opts
  // out of copying, so they need this separate reset.
  message_fields::ResetReadParts(*this, Fields());
}

std::wstring CTransferMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

void CTransferMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  // A record of another size is dropped whole and the members keep their values. The check also
  // bounds the offsets below: the last read ends at 1088 + 4 = 1092, within 1096.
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
  // The type tag comes first, the value eight bytes later; with another tag the user ID keeps what
  // it held before.
  const uint16_t vt = ReadRecordField<uint16_t>(r + 1080);
  if (vt == platform::com::VT_I4 || vt == platform::com::VT_INT) {
    m_vtUserID = platform::com::Variant::Int(ReadRecordField<int32_t>(r + 1088));
  }
}

bool CTransferMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token, &CTransferMessage::ReadCompactRecord);
}
