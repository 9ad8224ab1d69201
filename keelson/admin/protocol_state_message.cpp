#include "keelson/admin/protocol_state_message.h"

#include "keelson/admin/base64_field.h"
#include "keelson/admin/record_bytes.h"
#include "platform/text/text.h"

using platform::text::Format;

CProtocolStateMessage::CProtocolStateMessage() { m_dtLoginTime = CDateTime{0, true}; }

CProtocolStateMessage::CProtocolStateMessage(const CProtocolStateMessage& other) : CMessage(other) {
  CopyFields(other);
}

CProtocolStateMessage& CProtocolStateMessage::operator=(const CProtocolStateMessage& other) {
  if (this != &other) {
    CMessage::operator=(other);
    CopyFields(other);
  }
  return *this;
}

void CProtocolStateMessage::CopyFields(const CProtocolStateMessage& o) {
  m_dtLoginTime = o.m_dtLoginTime;
  m_addrLocal = o.m_addrLocal;
  m_addrRemote = o.m_addrRemote;
  m_nBytesUploaded = o.m_nBytesUploaded;
  m_nBytesDownloaded = o.m_nBytesDownloaded;
  m_nFilesUploaded = o.m_nFilesUploaded;
  m_nFilesDownloaded = o.m_nFilesDownloaded;
  m_nUseRatio = o.m_nUseRatio;
  m_nRatioType = o.m_nRatioType;
  m_nUploadRatio = o.m_nUploadRatio;
  m_nDownloadRatio = o.m_nDownloadRatio;
  m_nCreditsAvailable = o.m_nCreditsAvailable;
  m_nSessionRatioCredits = o.m_nSessionRatioCredits;
  m_nUseQuota = o.m_nUseQuota;
  m_nQuotaType = o.m_nQuotaType;
  m_nCurrentQuota = o.m_nCurrentQuota;
  m_nAvailableQuota = o.m_nAvailableQuota;
  m_nMaximumQuota = o.m_nMaximumQuota;
  m_nCurrentRatioUploads = o.m_nCurrentRatioUploads;
  m_nCurrentRatioDownloads = o.m_nCurrentRatioDownloads;
  m_nCurrentRatioAvailable = o.m_nCurrentRatioAvailable;
  m_nMaxTransferRate = o.m_nMaxTransferRate;
  m_strFolder = o.m_strFolder;
  m_strActivity = o.m_strActivity;
  m_strUserName = o.m_strUserName;
  m_vtUserID = o.m_vtUserID;
  m_nProtocolID = o.m_nProtocolID;
  m_strSessionData = o.m_strSessionData;
}

void CProtocolStateMessage::ClearReadOnly() {
  m_strLocalAddress.clear();
  m_nLocalPort = 0;
  m_strRemoteAddress.clear();
  m_nRemotePort = 0;
}

std::wstring CProtocolStateMessage::GetTransferString(CRecipientList recipients) const {
  const int32_t userId = m_vtUserID.ToInt32();
  auto wide = [](int64_t v) { return static_cast<long long>(v); };
  std::wstring out = L"PSTMSG_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  out += Format(L"PROTOCOL_ID %d\r\nUSER_ID %d\r\n", m_nProtocolID, userId);
  out += L"PSTMSG_LOGINTIME " + m_dtLoginTime.FormatTransfer() + L"\r\n";
  out += Format(
      L"PSTMSG_BYTESUPLOADED %I64d\r\nPSTMSG_BYTESDOWNLOADED %I64d\r\nPSTMSG_FILESUPLOADED %I64d\r\n"
      L"PSTMSG_FILESDOWNLOADED %I64d\r\nPSTMSG_MAXTRANSFERRATE %I64d\r\n",
      wide(m_nBytesUploaded), wide(m_nBytesDownloaded), wide(m_nFilesUploaded), wide(m_nFilesDownloaded),
      wide(m_nMaxTransferRate));
  out += Format(
      L"PSTMSG_CURRENT_RATIO_UPLOADS %I64d\r\nPSTMSG_CURRENT_RATIO_DOWNLOADS %I64d\r\n"
      L"PSTMSG_CURRENT_RATIO_AVAILABLE %I64d\r\n",
      wide(m_nCurrentRatioUploads), wide(m_nCurrentRatioDownloads), wide(m_nCurrentRatioAvailable));
  out += Format(L"PSTMSG_CURRENT_QUOTA %I64d\r\nPSTMSG_AVAILABLE_QUOTA %I64d\r\nPSTMSG_MAXIMUM_QUOTA %I64d\r\n",
                wide(m_nCurrentQuota), wide(m_nAvailableQuota), wide(m_nMaximumQuota));
  out += Format(
      L"PSTMSG_USE_RATIO %d\r\nPSTMSG_RATIO_TYPE %d\r\nPSTMSG_UPLOAD_RATIO %d\r\nPSTMSG_DOWNLOAD_RATIO %d\r\n"
      L"PSTMSG_CREDITS_AVAILABLE %d\r\nPSTMSG_SESSION_RATIO_CREDITS %d\r\nPSTMSG_USE_QUOTA %d\r\n"
      L"PSTMSG_QUOTA_TYPE %d\r\n",
      m_nUseRatio, m_nRatioType, m_nUploadRatio, m_nDownloadRatio, m_nCreditsAvailable, m_nSessionRatioCredits,
      m_nUseQuota, m_nQuotaType);
  const std::wstring userName = LineText(m_strUserName);
  const std::wstring activity = LineText(m_strActivity);
  const std::wstring folder = LineText(m_strFolder);
  if (!userName.empty()) out += L"USER_NAME " + userName + L"\r\n";
  if (!activity.empty()) out += L"PSTMSG_ACTIVITY " + activity + L"\r\n";
  if (!folder.empty()) out += L"PSTMSG_FOLDER " + folder + L"\r\n";
  if (!m_strSessionData.empty()) out += L"PSTMSG_SESSIONDATA " + EncodeTextField(m_strSessionData) + L"\r\n";
  out += L"PSTMSG_LOCAL_ADDRESS " + m_addrLocal.DottedDecimal() + L"\r\n";
  out += Format(L"PSTMSG_LOCAL_PORT %d\r\n", static_cast<int>(m_addrLocal.Port()));
  out += L"PSTMSG_REMOTE_ADDRESS " + m_addrRemote.DottedDecimal() + L"\r\n";
  out += Format(L"PSTMSG_REMOTE_PORT %d\r\n", static_cast<int>(m_addrRemote.Port()));
  out += L"PSTMSG_END\r\n";
  return out;
}

void CProtocolStateMessage::ReadCompactRecord(const std::vector<uint8_t>& record) {
  if (record.size() != COMPACT_RECORD_SIZE) return;
  const uint8_t* r = record.data();
  m_dtLoginTime = CDateTime{ReadRecordField<double>(r), true};
  m_nBytesUploaded = ReadRecordField<int64_t>(r + 8);
  m_nBytesDownloaded = ReadRecordField<int64_t>(r + 16);
  m_nFilesUploaded = ReadRecordField<int64_t>(r + 24);
  m_nFilesDownloaded = ReadRecordField<int64_t>(r + 32);
  m_nCurrentRatioUploads = ReadRecordField<int64_t>(r + 40);
  m_nCurrentRatioDownloads = ReadRecordField<int64_t>(r + 48);
  m_nCurrentRatioAvailable = ReadRecordField<int64_t>(r + 56);
  m_nMaxTransferRate = ReadRecordField<int64_t>(r + 64);
  m_nCurrentQuota = ReadRecordField<int64_t>(r + 72);
  m_nAvailableQuota = ReadRecordField<int64_t>(r + 80);
  m_nMaximumQuota = ReadRecordField<int64_t>(r + 88);
  // Only a by-value integer id can cross processes; any other variant leaves the id as it was.
  const uint16_t vt = ReadRecordField<uint16_t>(r + 96);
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
  m_nQuotaType = ReadRecordField<int32_t>(r + 144);
}

bool CProtocolStateMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  std::wstring text;
  int32_t number = 0;
  int64_t wide = 0;
  int64_t* wideField = nullptr;
  int32_t* intField = nullptr;
  switch (keyword) {
    case KW_PSTMSG_BYTESUPLOADED: wideField = &m_nBytesUploaded; break;
    case KW_PSTMSG_BYTESDOWNLOADED: wideField = &m_nBytesDownloaded; break;
    case KW_PSTMSG_FILESUPLOADED: wideField = &m_nFilesUploaded; break;
    case KW_PSTMSG_FILESDOWNLOADED: wideField = &m_nFilesDownloaded; break;
    case KW_PSTMSG_CURRENT_RATIO_UPLOADS: wideField = &m_nCurrentRatioUploads; break;
    case KW_PSTMSG_CURRENT_RATIO_DOWNLOADS: wideField = &m_nCurrentRatioDownloads; break;
    case KW_PSTMSG_CURRENT_RATIO_AVAILABLE: wideField = &m_nCurrentRatioAvailable; break;
    case KW_PSTMSG_CURRENT_QUOTA: wideField = &m_nCurrentQuota; break;
    case KW_PSTMSG_AVAILABLE_QUOTA: wideField = &m_nAvailableQuota; break;
    case KW_PSTMSG_MAXIMUM_QUOTA: wideField = &m_nMaximumQuota; break;
    case KW_PROTOCOL_ID: intField = &m_nProtocolID; break;
    case KW_PSTMSG_USE_RATIO: intField = &m_nUseRatio; break;
    case KW_PSTMSG_RATIO_TYPE: intField = &m_nRatioType; break;
    case KW_PSTMSG_UPLOAD_RATIO: intField = &m_nUploadRatio; break;
    case KW_PSTMSG_DOWNLOAD_RATIO: intField = &m_nDownloadRatio; break;
    case KW_PSTMSG_CREDITS_AVAILABLE: intField = &m_nCreditsAvailable; break;
    case KW_PSTMSG_SESSION_RATIO_CREDITS: intField = &m_nSessionRatioCredits; break;
    case KW_PSTMSG_USE_QUOTA: intField = &m_nUseQuota; break;
    case KW_PSTMSG_QUOTA_TYPE: intField = &m_nQuotaType; break;
    case KW_USER_ID:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_vtUserID = platform::com::Variant::Int(number);
      break;
    case KW_PSTMSG_MAXTRANSFERRATE:
      // The writer sends 64 bits; the low 32 are kept, with their sign.
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nMaxTransferRate = number;
      break;
    case KW_USER_NAME:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strUserName = text;
      break;
    case KW_COMPACT_MESSAGE:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      ReadCompactRecord(Base64DecodeValue(text));
      break;
    case KW_PSTMSG_LOGINTIME:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      ParseDateTime(text, m_dtLoginTime);
      break;
    case KW_PSTMSG_FOLDER:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strFolder = text;
      break;
    case KW_PSTMSG_ACTIVITY:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strActivity = text;
      break;
    case KW_PSTMSG_LOCALADDR:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_addrLocal = ParseAddress(text);
      break;
    case KW_PSTMSG_REMOTEADDR:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_addrRemote = ParseAddress(text);
      break;
    case KW_PSTMSG_LOCAL_ADDRESS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strLocalAddress = text;
      break;
    case KW_PSTMSG_LOCAL_PORT:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nLocalPort = number;
      m_addrLocal = CSocketAddress(m_strLocalAddress, PortBits(number));
      break;
    case KW_PSTMSG_REMOTE_ADDRESS:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strRemoteAddress = text;
      break;
    case KW_PSTMSG_REMOTE_PORT:
      if (!scanner.SimpleIntegerMatch(token, number)) return false;
      m_nRemotePort = number;
      m_addrRemote = CSocketAddress(m_strRemoteAddress, PortBits(number));
      break;
    case KW_PSTMSG_SESSIONDATA:
      if (!scanner.SimpleStringMatch(token, text)) return false;
      m_strSessionData = DecodeTextField(text);
      break;
    default: break;
  }
  if (wideField) {
    if (!scanner.SimpleIntegerMatch(token, wide)) return false;
    *wideField = wide;
  } else if (intField) {
    if (!scanner.SimpleIntegerMatch(token, number)) return false;
    *intField = number;
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
