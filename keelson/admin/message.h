#pragma once
// The base of every administration message: three time stamps, a reference count, the writer and
// reader of the time lines, and the parsers of dates and packed addresses. A message travels as a
// text block: its begin keyword alone on a line, key lines ("KEY value"), its end keyword alone;
// every line ends in CR LF.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "keelson/admin/ipc_keywords.h"
#include "keelson/admin/ipc_scanner.h"
#include "keelson/runtime/net/socket_address.h"

// A local date and time as an automation date (days since 30 December 1899, the fraction the time
// of day) with its status: invalid when it could not be made from its calendar parts.
struct CDateTime {
  double date = 0;
  bool valid = true;

  // The current local time (whole seconds).
  static CDateTime Now();
  // A local calendar time; invalid when a part is out of range (years 100 to 9999).
  static CDateTime FromParts(int year, int month, int day, int hour, int minute, int second);
  // The time through a wcsftime-style pattern (English names, '#' drops leading zeros);
  // "Invalid DateTime" when invalid or outside the years 100 to 9999.
  std::wstring Format(const wchar_t* pattern) const;
  // The time-line form: month/day/year hour:minute:seconds, e.g. "1/7/2011 4:5:09".
  std::wstring FormatTransfer() const { return Format(L"%#m/%#d/%Y %#H:%#M:%S"); }

  bool operator==(const CDateTime& other) const { return date == other.date && valid == other.valid; }
};

// The message types (what GetMessageType answers).
enum IPC_MESSAGE_TYPE : uint32_t {
  MSGTYPE_SERVER = 2000,           // CServerMessage
  MSGTYPE_PROTOCOL = 2001,         // CProtocolMessage
  MSGTYPE_TRANSFER = 2002,         // CTransferMessage
  MSGTYPE_PROTOCOL_STATE = 2003,   // CProtocolStateMessage
  MSGTYPE_CONTROL = 2004,          // CControlMessage
  MSGTYPE_SERVER_OPTIONS = 2005,   // CServerOptionsMessage
  MSGTYPE_SERVER_STATE = 2006,     // CServerStateMessage
  MSGTYPE_SERVER_REPORT = 2007,    // CServerReportMessage
  MSGTYPE_SERVER_PERSIST = 2008,   // CServerXMLPersistMessage
  MSGTYPE_SCRIPTS_PERSIST = 2009,  // CScriptsXMLPersistMsg
  MSGTYPE_DOMAINS_PERSIST = 2010,  // CDomainsPersistMessage
  MSGTYPE_INFOPACK = 2011,         // CScriptsInfoPackMessage
  MSGTYPE_SERVER_STATS = 2012,     // CServerStatsMessage
};

// One row of the type table: the class and the keywords that open and close its block.
struct CMessageTypeInfo {
  uint32_t type;
  const wchar_t* className;
  int32_t beginKeyword;
  int32_t endKeyword;
};

// The thirteen rows, in type order.
const std::vector<CMessageTypeInfo>& MessageTypeTable();
// The row of a type, a begin keyword or an end keyword; null when there is none.
const CMessageTypeInfo* FindMessageType(uint32_t type);
const CMessageTypeInfo* FindMessageTypeByBegin(int32_t keyword);
const CMessageTypeInfo* FindMessageTypeByEnd(int32_t keyword);

// Recipient ids of a block, in the order written on its "CLIENT_SENDER_ID" line.
using CRecipientList = std::vector<int32_t>;

template <class M>
struct CMessageField;

class CMessage {
 public:
  // All three times are the current local time; the count is 0.
  CMessage();
  // Copies the three times with their status; the copy's count is 0.
  CMessage(const CMessage& other);
  CMessage& operator=(const CMessage& other);
  virtual ~CMessage() = default;

  virtual std::wstring ToString(const std::wstring& pattern) const = 0;
  virtual uint32_t GetMessageType() const = 0;
  virtual bool DiscardMessage() const = 0;
  virtual bool CacheMessage() const = 0;
  // The class's fixed binary record, or empty when it has none.
  virtual std::vector<uint8_t> PackageData() const = 0;
  virtual uint32_t PackageDataSize() const = 0;
  // Reads a record made by PackageData; a record shorter than PackageDataSize() is ignored.
  virtual void UnpackageData(const uint8_t* record, size_t size) = 0;
  virtual void SetDiscard(bool) {}
  // The block text. The base writes only the three time lines.
  virtual std::wstring GetTransferString(CRecipientList recipients) const;
  // One key line whose keyword has been read: the class's own keys, then the time keys. False
  // when a value cannot be read; the field then keeps its value.
  virtual bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token);

  // A heap copy made by the class's own copy constructor (count 0), owned by the caller.
  virtual std::unique_ptr<CMessage> Clone() const = 0;
  // Sets every field that a block carries back to its initial value (the times to now). A
  // receiver calls it at each begin line, so a block that leaves a key out never shows the value
  // of an earlier block.
  virtual void ResetFields();

  // The count is kept for the owners' use; nothing frees a message when it drops to 0.
  void AddRef() { m_lRefs.fetch_add(1); }
  void Release() { m_lRefs.fetch_sub(1); }
  int32_t GetRefs() const { return m_lRefs.load(); }

  // "%d/%d/%d %d:%d:%d" as month, day, year, hour, minute, second; invalid when fewer than six
  // numbers are read or they make no date.
  static void ParseDateTime(const std::wstring& text, CDateTime& out);
  // Four address bytes and two port bytes separated by commas (as in "PORT"); the empty address
  // with fewer than six tokens.
  static CSocketAddress ParseAddress(const std::wstring& text);

  CDateTime m_dtMessageTime;
  CDateTime m_dtTransmissionTime;
  CDateTime m_dtReceptionTime;

  // The rows of the three time lines every block carries.
  static std::span<const CMessageField<CMessage>> TimeFields();
  // The begin line, the time lines and, when `withRecipients`, the "CLIENT_SENDER_ID" line.
  std::wstring OpenBlock(const CRecipientList& recipients, bool withRecipients) const;
  // Appends the end line.
  void CloseBlock(std::wstring& out) const;

 protected:
  // "%d" of each id, joined with "," (no spaces).
  static std::wstring FormatRecipients(const CRecipientList& recipients);
  // A decimal number the way the run-time library reads one (leading blanks, a sign, digits;
  // anything else ends it); 0 without digits.
  static int32_t ReadDecimal(const std::wstring& text);

 private:
  std::atomic<int32_t> m_lRefs{0};
};
