#pragma once
// One administrator command to the service: an action number and its arguments. The service's
// connection parses every command block into one object and hands it to the dispatcher.
#include <cstdint>
#include <string>

#include "keelson/admin/message.h"
#include "keelson/admin/message_fields.h"

class CControlMessage : public CMessage {
 public:
  CControlMessage() = default;
  // Copies the base, the five numbers and the three texts; the new object's flags start at their
  // initial values, an assigned one keeps its own two flags.
  CControlMessage(const CControlMessage& other) = default;
  CControlMessage& operator=(const CControlMessage& other) = default;
  ~CControlMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_CONTROL; }
  bool DiscardMessage() const override { return m_bDiscard; }
  bool CacheMessage() const override { return m_bCache; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 24; }
  void UnpackageData(const uint8_t*, size_t) override {}
  void SetDiscard(bool discard) override { m_bDiscard = discard; }
  // The block names its sender with "SERVER_SENDER_ID"; the recipient list is not used.
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CControlMessage>(*this); }
  void ResetFields() override;

  int32_t m_nAction = -1;          // "SERVER_ACTION"; -1 (no action) until a block sets it
  int32_t m_nSenderID = 0;         // "SERVER_SENDER_ID"
  int32_t m_nProtocolID = 0;       // "PROTOCOL_ID"
  int32_t m_nProtocolCommand = 0;  // "PROTOCOL_COMMAND" (action 7)
  int32_t m_nPassType = 0;         // "PROTOCOL_PASSTYPE" (action 9)
  std::wstring m_strPassword;      // "PROTOCOL_PASSWORD" (actions 9 and 10)
  std::wstring m_strOldPassword;   // "PROTOCOL_OLD_PASSWORD" (action 10)
  std::wstring m_strParams;        // "PROTOCOL_PARAMS" (actions 7, 14, 15, 23, 26)
  CUncopied<bool, true> m_bDiscard;
  CUncopied<bool, false> m_bCache;

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CControlMessage>> Fields();
};
