#pragma once
// Two small messages the service sends to the administrator: a server event (listener online or
// offline, or an error) and a report text with a code (the answer to an administrator login, the
// refusal of a second administrator).
#include <cstdint>
#include <string>

#include "keelson/admin/message.h"

class CServerMessage : public CMessage {
 public:
  // Server codes (m_nServerCode).
  enum : int32_t { SERVER_OFFLINE = 0, SERVER_ONLINE = 1, SERVER_ERROR = 2 };
  static constexpr uint32_t PACKAGED_RECORD_SIZE = 1048;

  CServerMessage() = default;
  CServerMessage(const CServerMessage& other) = default;
  CServerMessage& operator=(const CServerMessage& other) = default;
  ~CServerMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_SERVER; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  // The 1048-byte record: message time, codes, interface and message (each at most 254
  // characters), port, number of clients.
  std::vector<uint8_t> PackageData() const override;
  uint32_t PackageDataSize() const override { return PACKAGED_RECORD_SIZE; }
  void UnpackageData(const uint8_t* record, size_t size) override;
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CServerMessage>(*this); }
  void ResetFields() override { *this = CServerMessage(); }

  int32_t m_nServerCode = 0;    // "SERVERCODE"
  int32_t m_nMessageCode = 0;   // "MESSAGECODE": only 0 gives an activity line
  std::wstring m_strInterface;  // "INTERFACE"
  std::wstring m_strMessage;    // "MESSAGE", travels as a text field
  int32_t m_nPort = 0;          // "PORT"
  int32_t m_nNumClients = 0;    // "NUMCLIENTS"

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CServerMessage>> Fields();
};

class CServerReportMessage : public CMessage {
 public:
  CServerReportMessage() = default;
  CServerReportMessage(const CServerReportMessage& other) = default;
  CServerReportMessage& operator=(const CServerReportMessage& other) = default;
  ~CServerReportMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_SERVER_REPORT; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  // No recipient line: the list is not used.
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CServerReportMessage>(*this); }
  void ResetFields() override { *this = CServerReportMessage(); }

  int32_t m_nCode = 0;       // "SRVRPT_CODE"
  std::wstring m_strReport;  // "SRVRPT_REPORT"

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CServerReportMessage>> Fields();
};
