/*
 * Holds a snapshot of the server's state and fills it in three ways: from ordinary key lines
 * through the Fields table, from interface lines that build a map of numbers by name, and from a
 * compact binary record. ParseTransferString is the entry for all three. The way out is narrower,
 * since GetTransferString writes the table's rows and the interface map has no row there.
 */
#include "keelson/admin/server_state_message.h"

#include "keelson/admin/message_fields.h"
#include "keelson/admin/record_bytes.h"

std::span<const CMessageField<CServerStateMessage>> CServerStateMessage::Fields() {
  using M = CServerStateMessage;
  static const CMessageField<M> rows[] = {
      {KW_SRVSTAT_STARTTIME, FieldKind::Time, FieldWrite::Always, &M::m_dtStartTime},
      {KW_SRVSTAT_OFFLINE, FieldKind::Int32, FieldWrite::Always, &M::m_nOffline},
      {KW_SRVSTAT_SITECLOSED, FieldKind::Int32, FieldWrite::Always, &M::m_nSiteClosed},
      {KW_SRVSTAT_FDWNLOAD, FieldKind::Int64, FieldWrite::Always, &M::m_nFilesDownloaded},
      {KW_SRVSTAT_FUPLOAD, FieldKind::Int64, FieldWrite::Always, &M::m_nFilesUploaded},
      {KW_SRVSTAT_CLIENTS, FieldKind::Int32, FieldWrite::Always, &M::m_nClients},
      {KW_SRVSTAT_KBDOWNLOAD, FieldKind::Int64, FieldWrite::Always, &M::m_nKBDownloaded},
      {KW_SRVSTAT_KBUPLOAD, FieldKind::Int64, FieldWrite::Always, &M::m_nKBUploaded},
      {KW_SRVSTAT_ACTIVEDOWNLOADS, FieldKind::Int64, FieldWrite::Always, &M::m_nActiveDownloads},
      {KW_SRVSTAT_ACTIVEUPLOADS, FieldKind::Int64, FieldWrite::Always, &M::m_nActiveUploads},
      {KW_SRVSTAT_UTCBIAS, FieldKind::Int32, FieldWrite::Always, &M::m_nUTCBias},
      {KW_SRVSTAT_UPLOAD_BANDWIDTH, FieldKind::Real, FieldWrite::Always, &M::m_dUploadBandwidth},
      {KW_SRVSTAT_DOWNLOAD_BANDWIDTH, FieldKind::Real, FieldWrite::Always, &M::m_dDownloadBandwidth},
      {KW_SRVSTAT_MAX_UPLOAD_BANDWIDTH, FieldKind::Real, FieldWrite::Always, &M::m_dMaxUploadBandwidth},
      {KW_SRVSTAT_MAX_DOWNLOAD_BANDWIDTH, FieldKind::Real, FieldWrite::Always, &M::m_dMaxDownloadBandwidth},
      {KW_SRVSTAT_INTERFACELIST, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strInterfaceList},
      {KW_SRVSTAT_UTCNAME, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strUTCName},
      {KW_SRVSTAT_SERVERBANDATA, FieldKind::Encoded, FieldWrite::NonEmpty, &M::m_strServerBanData},
      {KW_SRVSTAT_CLIENTIDLIST, FieldKind::Encoded, FieldWrite::NonEmpty, &M::m_strClientIDList},
  };
  return rows;
}

void CServerStateMessage::ResetFields() {
  CServerStateMessage fresh;
  // Emptied by name, so that clearing the map does not depend on what the assignment copies.
  m_mapInterfaces.clear();
  *this = fresh;
}

std::wstring CServerStateMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

// Splits a line at its commas: the first part is the key and the rest are numbers. "lan,21,5"
// stores {21, 5} under "lan", and "lan" alone stores an empty list. An empty text stores an empty
// list under an empty key.
void CServerStateMessage::ParseInterface(const std::wstring& text) {
  std::vector<int32_t> numbers;
  std::wstring key;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t comma = text.find(L',', start);
    // The last part has no comma after it and takes the rest of the text. After a trailing comma
    // start equals the length, which substr accepts, giving an empty part that still goes to
    // ReadDecimal.
    const std::wstring part = text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
    if (first) key = part;
    else numbers.push_back(ReadDecimal(part));
    first = false;
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  // A repeated key replaces its earlier numbers; they are not appended to.
  m_mapInterfaces[key] = std::move(numbers);
}

void CServerStateMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  // A shorter record supplies nothing: a field it does not cover would have to be guessed.
  if (record.size() != COMPACT_RECORD_SIZE) return;
  const uint8_t* r = record.data();
  m_dtStartTime = CDateTime{ReadRecordField<double>(r), true};
  m_nOffline = ReadRecordField<int32_t>(r + 8);
  m_nSiteClosed = ReadRecordField<int32_t>(r + 12);
  m_nClients = ReadRecordField<int32_t>(r + 16);
  // Eight-byte fields start at multiples of eight. The client count ends at 20, so bytes 20 to 23
  // are skipped; likewise 60 to 63 after the UTC bias. The four bandwidths run download before
  // upload, the reverse of the key table, and a swapped pair would still compile because all are
  // doubles.
  m_dMaxDownloadBandwidth = ReadRecordField<double>(r + 24);
  m_dMaxUploadBandwidth = ReadRecordField<double>(r + 32);
  m_dDownloadBandwidth = ReadRecordField<double>(r + 40);
  m_dUploadBandwidth = ReadRecordField<double>(r + 48);
  m_nUTCBias = ReadRecordField<int32_t>(r + 56);
  m_nFilesDownloaded = ReadRecordField<int64_t>(r + 64);
  m_nFilesUploaded = ReadRecordField<int64_t>(r + 72);
  m_nKBDownloaded = ReadRecordField<int64_t>(r + 80);
  m_nKBUploaded = ReadRecordField<int64_t>(r + 88);
  m_nActiveDownloads = ReadRecordField<int64_t>(r + 96);
  m_nActiveUploads = ReadRecordField<int64_t>(r + 104);
}

bool CServerStateMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  // Interface lines are taken here because their value goes into a map, which a table row pointing
  // at one member does not describe. A value that fails to match ends the parse before the map is
  // touched. After a match the line still goes on to ReadLine.
  if (keyword == KW_SRVSTAT_INTERFACE) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    ParseInterface(value);
  }
  // The last argument hands ReadLine the method that unpacks a compact record, so such a record
  // fills the same members as the key lines.
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token, &CServerStateMessage::ReadCompactRecord);
}
