#include "keelson/admin/server_state_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/record_bytes.h"
#include "platform/text/text.h"

using platform::text::Format;

CServerStateMessage& CServerStateMessage::operator=(const CServerStateMessage& o) {
  if (this == &o) return *this;
  CMessage::operator=(o);
  m_strClientIDList = o.m_strClientIDList;
  m_strServerBanData = o.m_strServerBanData;
  m_dtStartTime = o.m_dtStartTime;
  m_nOffline = o.m_nOffline;
  m_nSiteClosed = o.m_nSiteClosed;
  m_nClients = o.m_nClients;
  m_dMaxDownloadBandwidth = o.m_dMaxDownloadBandwidth;
  m_dMaxUploadBandwidth = o.m_dMaxUploadBandwidth;
  m_dDownloadBandwidth = o.m_dDownloadBandwidth;
  m_dUploadBandwidth = o.m_dUploadBandwidth;
  m_nFilesDownloaded = o.m_nFilesDownloaded;
  m_nFilesUploaded = o.m_nFilesUploaded;
  m_nKBDownloaded = o.m_nKBDownloaded;
  m_nKBUploaded = o.m_nKBUploaded;
  m_nActiveDownloads = o.m_nActiveDownloads;
  m_nActiveUploads = o.m_nActiveUploads;
  m_nUTCBias = o.m_nUTCBias;
  m_strUTCName = o.m_strUTCName;
  m_strInterfaceList = o.m_strInterfaceList;
  for (const auto& [key, list] : o.m_mapInterfaces) m_mapInterfaces[key] = list;
  return *this;
}

void CServerStateMessage::ResetFields() {
  CServerStateMessage fresh;
  m_mapInterfaces.clear();
  *this = fresh;
}

std::wstring CServerStateMessage::GetTransferString(CRecipientList recipients) const {
  auto wide = [](int64_t v) { return static_cast<long long>(v); };
  std::wstring out = L"SRVSTAT_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  out += L"SRVSTAT_STARTTIME " + m_dtStartTime.FormatTransfer() + L"\r\n";
  out += Format(
      L"SRVSTAT_OFFLINE %d\r\nSRVSTAT_SITECLOSED %d\r\nSRVSTAT_FDWNLOAD %I64d\r\nSRVSTAT_FUPLOAD %I64d\r\n"
      L"SRVSTAT_CLIENTS %d\r\n",
      m_nOffline, m_nSiteClosed, wide(m_nFilesDownloaded), wide(m_nFilesUploaded), m_nClients);
  out += Format(
      L"SRVSTAT_KBDOWNLOAD %I64d\r\nSRVSTAT_KBUPLOAD %I64d\r\nSRVSTAT_ACTIVEDOWNLOADS %I64d\r\n"
      L"SRVSTAT_ACTIVEUPLOADS %I64d\r\nSRVSTAT_UTCBIAS %d\r\n",
      wide(m_nKBDownloaded), wide(m_nKBUploaded), wide(m_nActiveDownloads), wide(m_nActiveUploads), m_nUTCBias);
  out += Format(
      L"SRVSTAT_UPLOAD_BANDWIDTH %.2f\r\nSRVSTAT_DOWNLOAD_BANDWIDTH %.2f\r\n"
      L"SRVSTAT_MAX_UPLOAD_BANDWIDTH %.2f\r\nSRVSTAT_MAX_DOWNLOAD_BANDWIDTH %.2f\r\n",
      m_dUploadBandwidth, m_dDownloadBandwidth, m_dMaxUploadBandwidth, m_dMaxDownloadBandwidth);
  const std::wstring interfaces = LineText(m_strInterfaceList);
  const std::wstring zone = LineText(m_strUTCName);
  if (!interfaces.empty()) out += L"SRVSTAT_INTERFACELIST " + interfaces + L"\r\n";
  if (!zone.empty()) out += L"SRVSTAT_UTCNAME " + zone + L"\r\n";
  if (!m_strServerBanData.empty()) out += L"SRVSTAT_SERVERBANDATA " + EncodeTextField(m_strServerBanData) + L"\r\n";
  if (!m_strClientIDList.empty()) out += L"SRVSTAT_CLIENTIDLIST " + EncodeTextField(m_strClientIDList) + L"\r\n";
  out += L"SRVSTAT_END\r\n";
  return out;
}

void CServerStateMessage::ParseInterface(const std::wstring& text) {
  std::vector<int32_t> numbers;
  std::wstring key;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const size_t comma = text.find(L',', start);
    const std::wstring part = text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
    if (first) key = part;
    else numbers.push_back(ReadDecimal(part));
    first = false;
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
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
  int32_t* number = nullptr;
  int64_t* wide = nullptr;
  double* real = nullptr;
  std::wstring* text = nullptr;
  std::wstring* field = nullptr;
  std::wstring value;
  switch (keyword) {
    case KW_SRVSTAT_OFFLINE: number = &m_nOffline; break;
    case KW_SRVSTAT_SITECLOSED: number = &m_nSiteClosed; break;
    case KW_SRVSTAT_CLIENTS: number = &m_nClients; break;
    case KW_SRVSTAT_UTCBIAS: number = &m_nUTCBias; break;
    case KW_SRVSTAT_FDWNLOAD: wide = &m_nFilesDownloaded; break;
    case KW_SRVSTAT_FUPLOAD: wide = &m_nFilesUploaded; break;
    case KW_SRVSTAT_KBDOWNLOAD: wide = &m_nKBDownloaded; break;
    case KW_SRVSTAT_KBUPLOAD: wide = &m_nKBUploaded; break;
    case KW_SRVSTAT_ACTIVEDOWNLOADS: wide = &m_nActiveDownloads; break;
    case KW_SRVSTAT_ACTIVEUPLOADS: wide = &m_nActiveUploads; break;
    case KW_SRVSTAT_UPLOAD_BANDWIDTH: real = &m_dUploadBandwidth; break;
    case KW_SRVSTAT_DOWNLOAD_BANDWIDTH: real = &m_dDownloadBandwidth; break;
    case KW_SRVSTAT_MAX_UPLOAD_BANDWIDTH: real = &m_dMaxUploadBandwidth; break;
    case KW_SRVSTAT_MAX_DOWNLOAD_BANDWIDTH: real = &m_dMaxDownloadBandwidth; break;
    case KW_SRVSTAT_UTCNAME: text = &m_strUTCName; break;
    case KW_SRVSTAT_INTERFACELIST: text = &m_strInterfaceList; break;
    case KW_SRVSTAT_SERVERBANDATA: field = &m_strServerBanData; break;
    case KW_SRVSTAT_CLIENTIDLIST: field = &m_strClientIDList; break;
    case KW_SRVSTAT_STARTTIME:
      if (!scanner.SimpleStringMatch(token, value)) return false;
      ParseDateTime(value, m_dtStartTime);
      break;
    case KW_SRVSTAT_INTERFACE:
      if (!scanner.SimpleStringMatch(token, value)) return false;
      ParseInterface(value);
      break;
    case KW_COMPACT_MESSAGE:
      if (!scanner.SimpleStringMatch(token, value)) return false;
      ReadCompactRecord(Base64DecodeValue(value));
      break;
    default: break;
  }
  if (number) {
    int32_t v = 0;
    if (!scanner.SimpleIntegerMatch(token, v)) return false;
    *number = v;
  } else if (wide) {
    int64_t v = 0;
    if (!scanner.SimpleIntegerMatch(token, v)) return false;
    *wide = v;
  } else if (real || text || field) {
    if (!scanner.SimpleStringMatch(token, value)) return false;
    if (real) *real = ReadDouble(value);
    else if (text) *text = value;
    else *field = DecodeTextField(value);
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
