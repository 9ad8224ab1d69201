#pragma once
// The control-connection traffic of one FTP session as reported to the administrator: the lines
// exchanged, the session's state and event code, the connection's addresses and the account. A
// session keeps one message as a template that collects its lines and sends copies of it; the
// same object renders itself as client-log text.
#include <cstdint>
#include <string>

#include "keelson/admin/message.h"
#include "keelson/admin/message_fields.h"
#include "keelson/runtime/core/string_token.h"
#include "keelson/runtime/net/socket_address.h"
#include "platform/com/variant.h"

class CProtocolMessage : public CMessage {
 public:
  // Event codes the activity lines read (m_nMessageCode).
  enum : int32_t { CODE_CONNECTED = 2, CODE_CLOSING = 3, CODE_LOGGED_IN = 4, CODE_FOLDER_CHANGED = 5 };
  static constexpr uint32_t COMPACT_RECORD_SIZE = 40;
  static constexpr int32_t MAX_LINES = 200;

  CProtocolMessage();
  // Copies the base, the event time, state, code, addresses, status, account, session id, the
  // collected lines and the current text; the as-last-read fields and the two flags are not
  // copied (a new object has its initial flags, an assigned one keeps its own).
  CProtocolMessage(const CProtocolMessage& other) = default;
  CProtocolMessage& operator=(const CProtocolMessage& other) = default;
  ~CProtocolMessage() override = default;

  // The collected lines joined (or the current text when none is collected); with a pattern,
  // every non-empty line prefixed with the message time formatted by "pattern " and ended by
  // CR LF.
  std::wstring ToString(const std::wstring& pattern) const override;
  uint32_t GetMessageType() const override { return MSGTYPE_PROTOCOL; }
  bool DiscardMessage() const override { return m_bDiscard; }
  bool CacheMessage() const override { return m_bCache; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return COMPACT_RECORD_SIZE; }
  void UnpackageData(const uint8_t*, size_t) override {}
  void SetDiscard(bool discard) override { m_bDiscard = discard; }
  // Raises platform::com::ComError when the account id does not convert to a number.
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CProtocolMessage>(*this); }
  void ResetFields() override;

  // With `replace` the text becomes the current text; otherwise it is appended to the collected
  // lines (the oldest dropped beyond 200).
  void AddMessage(std::wstring text, bool replace);
  // Empties the collected lines and the current text.
  void FreeExtra();

  CDateTime m_dtEventTime{0, true};   // "PM_EVENTTIME"
  int32_t m_nProtocolState = 0;       // "PM_PROTSTATE"
  int32_t m_nMessageCode = 0;         // "PM_MESSAGECODE"
  CSocketAddress m_addrLocal;         // "PM_LOCAL_ADDRESS", "PM_LOCAL_PORT" (or "PM_LOCALADDR")
  CSocketAddress m_addrRemote;        // "PM_REMOTE_ADDRESS", "PM_REMOTE_PORT" (or "PM_REMOTEADDR")
  std::wstring m_strStatus;           // "PM_STATUS"
  std::wstring m_strUserName;         // "USER_NAME"
  platform::com::Variant m_vtUserID;  // "USER_ID"
  int32_t m_nProtocolID = 0;          // "PROTOCOL_ID"
  CUncopied<bool, false> m_bDiscard;
  CUncopied<bool, true> m_bCache;
  CUncopied<std::wstring> m_strLocalAddress;   // as last read
  CUncopied<int32_t> m_nLocalPort;             // as last read
  CUncopied<std::wstring> m_strRemoteAddress;  // as last read
  CUncopied<int32_t> m_nRemotePort;            // as last read

  // The collected lines, copied under the lock every line buffer shares: the session may be
  // appending to its template while a copy is made.
  class CLines : public CCircularStringBuffer {
   public:
    using CCircularStringBuffer::CCircularStringBuffer;
    CLines(const CLines& other);
    CLines& operator=(const CLines& other);

   private:
    CCircularStringBuffer Snapshot() const;
  };
  CLines m_lstMessages{MAX_LINES};  // "PM_MESSAGE", joined
  std::wstring m_strMessage;        // "PM_MESSAGE": the text of one event

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CProtocolMessage>> Fields();

 private:
  std::wstring Text() const;
  void ReadCompactRecord(const std::vector<uint8_t>& record);
};
