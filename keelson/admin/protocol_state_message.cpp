/*
 * Carries the administrator's picture of one session over the administration link, as key lines or
 * as a fixed binary record. The field table is the common base: WriteBlock walks it to write,
 * ReadLine uses it to place an incoming line, and ResetReadParts uses it to clear what was last
 * read. ReadCompactRecord is handed to ReadLine for the binary form and fills the numeric fields,
 * but no names, addresses or other texts.
 */
#include "keelson/admin/protocol_state_message.h"

#include "keelson/admin/record_bytes.h"

// Gives the login time a valid day 0, so the field that is written in every block has a date
// before login.
CProtocolStateMessage::CProtocolStateMessage() { m_dtLoginTime = CDateTime{0, true}; }

std::span<const CMessageField<CProtocolStateMessage>> CProtocolStateMessage::Fields() {
  using M = CProtocolStateMessage;
  // Built once, on the first call. Rows marked Always are written even when zero, while NonEmpty
  // rows are left out when their text is empty. A new field needs a row here to take part in
  // writing, reading and resetting.
  static const CMessageField<M> rows[] = {
      {KW_PROTOCOL_ID, FieldKind::Int32, FieldWrite::Always, &M::m_nProtocolID},
      {KW_USER_ID, FieldKind::UserId, FieldWrite::Always, &M::m_vtUserID},
      {KW_PSTMSG_LOGINTIME, FieldKind::Time, FieldWrite::Always, &M::m_dtLoginTime},
      {KW_PSTMSG_BYTESUPLOADED, FieldKind::Int64, FieldWrite::Always, &M::m_nBytesUploaded},
      {KW_PSTMSG_BYTESDOWNLOADED, FieldKind::Int64, FieldWrite::Always, &M::m_nBytesDownloaded},
      {KW_PSTMSG_FILESUPLOADED, FieldKind::Int64, FieldWrite::Always, &M::m_nFilesUploaded},
      {KW_PSTMSG_FILESDOWNLOADED, FieldKind::Int64, FieldWrite::Always, &M::m_nFilesDownloaded},
      // The writer sends 64 bits; the low 32 are kept, with their sign.
      {KW_PSTMSG_MAXTRANSFERRATE, FieldKind::Int64Low32, FieldWrite::Always, &M::m_nMaxTransferRate},
      {KW_PSTMSG_CURRENT_RATIO_UPLOADS, FieldKind::Int64, FieldWrite::Always, &M::m_nCurrentRatioUploads},
      {KW_PSTMSG_CURRENT_RATIO_DOWNLOADS, FieldKind::Int64, FieldWrite::Always, &M::m_nCurrentRatioDownloads},
      {KW_PSTMSG_CURRENT_RATIO_AVAILABLE, FieldKind::Int64, FieldWrite::Always, &M::m_nCurrentRatioAvailable},
      {KW_PSTMSG_CURRENT_QUOTA, FieldKind::Int64, FieldWrite::Always, &M::m_nCurrentQuota},
      {KW_PSTMSG_AVAILABLE_QUOTA, FieldKind::Int64, FieldWrite::Always, &M::m_nAvailableQuota},
      {KW_PSTMSG_MAXIMUM_QUOTA, FieldKind::Int64, FieldWrite::Always, &M::m_nMaximumQuota},
      {KW_PSTMSG_USE_RATIO, FieldKind::Int32, FieldWrite::Always, &M::m_nUseRatio},
      {KW_PSTMSG_RATIO_TYPE, FieldKind::Int32, FieldWrite::Always, &M::m_nRatioType},
      {KW_PSTMSG_UPLOAD_RATIO, FieldKind::Int32, FieldWrite::Always, &M::m_nUploadRatio},
      {KW_PSTMSG_DOWNLOAD_RATIO, FieldKind::Int32, FieldWrite::Always, &M::m_nDownloadRatio},
      {KW_PSTMSG_CREDITS_AVAILABLE, FieldKind::Int32, FieldWrite::Always, &M::m_nCreditsAvailable},
      {KW_PSTMSG_SESSION_RATIO_CREDITS, FieldKind::Int32, FieldWrite::Always, &M::m_nSessionRatioCredits},
      {KW_PSTMSG_USE_QUOTA, FieldKind::Int32, FieldWrite::Always, &M::m_nUseQuota},
      {KW_PSTMSG_QUOTA_TYPE, FieldKind::Int32, FieldWrite::Always, &M::m_nQuotaType},
      {KW_USER_NAME, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strUserName},
      {KW_PSTMSG_ACTIVITY, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strActivity},
      {KW_PSTMSG_FOLDER, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strFolder},
      {KW_PSTMSG_SESSIONDATA, FieldKind::Encoded, FieldWrite::NonEmpty, &M::m_strSessionData},
      AddressField<M>(KW_PSTMSG_LOCAL_ADDRESS, KW_PSTMSG_LOCAL_PORT, KW_PSTMSG_LOCALADDR, &M::m_addrLocal,
                      &M::m_strLocalAddress, &M::m_nLocalPort),
      AddressField<M>(KW_PSTMSG_REMOTE_ADDRESS, KW_PSTMSG_REMOTE_PORT, KW_PSTMSG_REMOTEADDR, &M::m_addrRemote,
                      &M::m_strRemoteAddress, &M::m_nRemotePort),
  };
  return rows;
}

// ResetFields calls this after its assignment, because the as-last-read address texts and ports
// are not copied and would survive it.
void CProtocolStateMessage::ClearReadOnly() { message_fields::ResetReadParts(*this, Fields()); }

std::wstring CProtocolStateMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

void CProtocolStateMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  // A record of any other length changes nothing. The check comes first because the reads below
  // use fixed offsets without testing the length again.
  if (record.size() != COMPACT_RECORD_SIZE) return;
  const uint8_t* r = record.data();
  // The record holds just the date number, so the time is marked valid here.
  m_dtLoginTime = CDateTime{ReadRecordField<double>(r), true};
  m_nBytesUploaded = ReadRecordField<int64_t>(r + 8);
  m_nBytesDownloaded = ReadRecordField<int64_t>(r + 16);
  m_nFilesUploaded = ReadRecordField<int64_t>(r + 24);
  m_nFilesDownloaded = ReadRecordField<int64_t>(r + 32);
  m_nCurrentRatioUploads = ReadRecordField<int64_t>(r + 40);
  m_nCurrentRatioDownloads = ReadRecordField<int64_t>(r + 48);
  m_nCurrentRatioAvailable = ReadRecordField<int64_t>(r + 56);
  // Taken here with all 64 bits, unlike the key line, which keeps the low 32 with their sign. A
  // rate of 4294967295 stays as it is from this record but becomes -1 from the key line.
  m_nMaxTransferRate = ReadRecordField<int64_t>(r + 64);
  m_nCurrentQuota = ReadRecordField<int64_t>(r + 72);
  m_nAvailableQuota = ReadRecordField<int64_t>(r + 80);
  m_nMaximumQuota = ReadRecordField<int64_t>(r + 88);
  // Only a by-value integer id can cross processes; any other variant leaves the id as it was.
  const uint16_t vt = ReadRecordField<uint16_t>(r + 96);
  // Both types hold a 32-bit integer, 8 bytes after the start of the variant at 96, and both are
  // stored as VT_INT. An id sent as VT_I4 therefore comes back with a different variant type but
  // the same number.
  if (vt == platform::com::VT_I4 || vt == platform::com::VT_INT)
    m_vtUserID = platform::com::Variant::Int(ReadRecordField<int32_t>(r + 104));
  m_nProtocolID = ReadRecordField<int32_t>(r + 112);
  m_nUseRatio = ReadRecordField<int32_t>(r + 116);
  m_nRatioType = ReadRecordField<int32_t>(r + 120);
  m_nUploadRatio = ReadRecordField<int32_t>(r + 124);
  m_nDownloadRatio = ReadRecordField<int32_t>(r + 128);
  m_nCreditsAvailable = ReadRecordField<int32_t>(r + 132);
  m_nSessionRatioCredits = ReadRecordField<int32_t>(r + 136);
  m_nUseQuota = ReadRecordField<int32_t>(r + 140);
  // The last field read: it ends at byte 148, and the remaining 4 of the 152 bytes are not used.
  m_nQuotaType = ReadRecordField<int32_t>(r + 144);
}

// Tries one key line against the table; the member pointer tells ReadLine which method unpacks a
// binary record for this message type.
bool CProtocolStateMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token, &CProtocolStateMessage::ReadCompactRecord);
}
