#pragma once
// One live FTP session as the administrator sees it: account, addresses, login time, activity and
// folder, transfer figures, ratio and quota standing, and the session-settings document. Every
// session owns one and sends a copy whenever it changes.
#include <cstdint>
#include <string>

#include "keelson/admin/message.h"
#include "keelson/admin/message_fields.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/com/variant.h"

class CProtocolStateMessage : public CMessage {
 public:
  static constexpr uint32_t COMPACT_RECORD_SIZE = 152;

  CProtocolStateMessage();
  // Copies the base and every field but the four as-last-read texts and ports.
  CProtocolStateMessage(const CProtocolStateMessage& other) = default;
  CProtocolStateMessage& operator=(const CProtocolStateMessage& other) = default;
  ~CProtocolStateMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_PROTOCOL_STATE; }
  bool DiscardMessage() const override { return false; }
  bool CacheMessage() const override { return true; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return COMPACT_RECORD_SIZE; }
  void UnpackageData(const uint8_t*, size_t) override {}
  // Raises platform::com::ComError when the account id does not convert to a number.
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CProtocolStateMessage>(*this); }
  void ResetFields() override {
    *this = CProtocolStateMessage();
    ClearReadOnly();
  }

  CDateTime m_dtLoginTime;                     // "PSTMSG_LOGINTIME"; day 0 until set
  CSocketAddress m_addrLocal;                  // "PSTMSG_LOCAL_ADDRESS"/"PSTMSG_LOCAL_PORT"
  CSocketAddress m_addrRemote;                 // "PSTMSG_REMOTE_ADDRESS"/"PSTMSG_REMOTE_PORT"
  int64_t m_nBytesUploaded = 0;                // "PSTMSG_BYTESUPLOADED"
  int64_t m_nBytesDownloaded = 0;              // "PSTMSG_BYTESDOWNLOADED"
  int64_t m_nFilesUploaded = 0;                // "PSTMSG_FILESUPLOADED"
  int64_t m_nFilesDownloaded = 0;              // "PSTMSG_FILESDOWNLOADED"
  int32_t m_nUseRatio = 0;                     // "PSTMSG_USE_RATIO"
  int32_t m_nRatioType = 0;                    // "PSTMSG_RATIO_TYPE"
  int32_t m_nUploadRatio = 1;                  // "PSTMSG_UPLOAD_RATIO"
  int32_t m_nDownloadRatio = 1;                // "PSTMSG_DOWNLOAD_RATIO"
  int32_t m_nCreditsAvailable = 0;             // "PSTMSG_CREDITS_AVAILABLE"
  int32_t m_nSessionRatioCredits = 0;          // "PSTMSG_SESSION_RATIO_CREDITS"
  int32_t m_nUseQuota = 0;                     // "PSTMSG_USE_QUOTA"
  int32_t m_nQuotaType = 0;                    // "PSTMSG_QUOTA_TYPE"
  int64_t m_nCurrentQuota = 0;                 // "PSTMSG_CURRENT_QUOTA"
  int64_t m_nAvailableQuota = 0;               // "PSTMSG_AVAILABLE_QUOTA"
  int64_t m_nMaximumQuota = 0;                 // "PSTMSG_MAXIMUM_QUOTA"
  int64_t m_nCurrentRatioUploads = 0;          // "PSTMSG_CURRENT_RATIO_UPLOADS"
  int64_t m_nCurrentRatioDownloads = 0;        // "PSTMSG_CURRENT_RATIO_DOWNLOADS"
  int64_t m_nCurrentRatioAvailable = 0;        // "PSTMSG_CURRENT_RATIO_AVAILABLE"
  int64_t m_nMaxTransferRate = 0;              // "PSTMSG_MAXTRANSFERRATE"; read back as its low 32 bits
  std::wstring m_strFolder;                    // "PSTMSG_FOLDER"
  std::wstring m_strActivity;                  // "PSTMSG_ACTIVITY"
  std::wstring m_strUserName;                  // "USER_NAME"
  platform::com::Variant m_vtUserID;           // "USER_ID"; read back as VT_INT
  int32_t m_nProtocolID = 0;                   // "PROTOCOL_ID"
  CUncopied<std::wstring> m_strLocalAddress;   // as last read
  CUncopied<int32_t> m_nLocalPort;             // as last read
  CUncopied<std::wstring> m_strRemoteAddress;  // as last read
  CUncopied<int32_t> m_nRemotePort;            // as last read
  std::wstring m_strSessionData;               // "PSTMSG_SESSIONDATA", a text field

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CProtocolStateMessage>> Fields();

 private:
  void ClearReadOnly();
  void ReadCompactRecord(const std::vector<uint8_t>& record);
};
