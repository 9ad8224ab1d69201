#pragma once
// One file transfer on a data connection as reported to the administrator: session and file, the
// addresses, byte counts and rates, the progress code and the failure. A transfer owns one object
// and refills it for every report.
#include <cstdint>
#include <string>

#include "keelson/admin/message.h"
#include "keelson/admin/message_fields.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/com/variant.h"

class CTransferMessage : public CMessage {
 public:
  // Progress codes (m_nMessageCode).
  enum : int32_t {
    DOWNLOAD_STARTED = 0,
    UPLOAD_STARTED = 1,
    DOWNLOAD_PROGRESS = 2,
    UPLOAD_PROGRESS = 3,
    DOWNLOAD_ENDED = 4,
    UPLOAD_ENDED = 5,
  };
  // Size of the compact record read from "COMPACT_MESSAGE".
  static constexpr uint32_t COMPACT_RECORD_SIZE = 1096;

  CTransferMessage() = default;
  // Copies the base and every keyed field with the two addresses; the as-last-read texts and
  // ports are not copied.
  CTransferMessage(const CTransferMessage& other) = default;
  CTransferMessage& operator=(const CTransferMessage& other) = default;
  ~CTransferMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_TRANSFER; }
  bool DiscardMessage() const override { return false; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return COMPACT_RECORD_SIZE; }
  void UnpackageData(const uint8_t*, size_t) override {}
  // Raises platform::com::ComError when the account id does not convert to a number.
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CTransferMessage>(*this); }
  void ResetFields() override;

  int32_t m_nProtocolID = 0;                    // "PROTOCOL_ID"
  platform::com::Variant m_vtUserID;            // "USER_ID"
  std::wstring m_strUserName;                   // "USER_NAME"
  std::wstring m_strFileName;                   // "TSF_FILENAME"
  int64_t m_nTransferredBytes = 0;              // "TSF_TRANSFERREDBYTES"
  int64_t m_nResumedBytes = 0;                  // "TSF_RESUMED_BYTES"
  int64_t m_nTotalBytes = 0;                    // "TSF_TOTAL_BYTES"
  double m_dTransferRate = 0;                   // "TSF_TRANSERRATE", bytes per second
  double m_dCurrentTransferRate = 0;            // "TSF_CURRENT_TRANSFER_RATE"
  CSocketAddress m_addrRemote;                  // far end of the data connection
  CSocketAddress m_addrControl;                 // client end of the control connection
  int32_t m_nMessageCode = 0;                   // "TSF_MESSAGECODE"
  CUncopied<std::wstring> m_strControlAddress;  // as last read
  CUncopied<int32_t> m_nControlPort;            // as last read
  CUncopied<std::wstring> m_strRemoteAddress;   // as last read
  CUncopied<int32_t> m_nRemotePort;             // as last read
  bool m_bFailure = false;                      // "TSF_FAILURE"
  std::wstring m_strFailReason;                 // "TSF_FAIL_REASON"

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CTransferMessage>> Fields();

 private:
  void ReadCompactRecord(const std::vector<uint8_t>& record);
};
