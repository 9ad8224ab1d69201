#pragma once
// The two one-table persist messages: the SCRIPTS table, and the SERVERDOMAINS rows (domain
// rules) of one server identifier, each as one recordset text (see recordset_text.h).
#include <cstdint>
#include <string>
#include <vector>

#include "keelson/admin/message.h"

// What the two classes share: the recordset text, its validity, its stream setter and getter,
// the block writer and parser. The class fixes the type, the data keyword and the rows it loads.
class CTablePersistMessage : public CMessage {
 public:
  std::wstring ToString(const std::wstring&) const override { return {}; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  void ResetFields() override;

  bool IsValid() const { return m_bValid; }
  // An empty stream changes nothing; otherwise the text of its bytes, and the message is valid.
  void SetIStream(const std::vector<uint8_t>& stream);
  // Appends the recordset's bytes to the stream.
  void GetIStream(std::vector<uint8_t>& stream) const;
  const std::wstring& RecordsetText() const { return m_strRecordset; }
  // The key line of the class whose recordset travels under the keyword.
  static std::span<const CMessageField<CTablePersistMessage>> Fields(int32_t dataKeyword);

 protected:
  explicit CTablePersistMessage(int32_t dataKeyword) : m_dataKeyword(dataKeyword) {}
  CTablePersistMessage(const CTablePersistMessage&) = default;
  CTablePersistMessage& operator=(const CTablePersistMessage&) = default;
  // Loads the table's rows (all of them, or those of the server identifier when given) on a
  // connection of its own; a database error is written to the event log under `tracer` and
  // leaves the message as it was.
  void Load(const std::wstring& connectionString, const wchar_t* table, const std::wstring* serverIdentifier,
            const wchar_t* tracer);

 private:
  int32_t m_dataKeyword;
  bool m_bValid = false;
  std::wstring m_strRecordset;
};

class CScriptsXMLPersistMsg : public CTablePersistMessage {
 public:
  CScriptsXMLPersistMsg() : CTablePersistMessage(KW_SCRPERSIST_BASE64DATA) {}
  CScriptsXMLPersistMsg(const CScriptsXMLPersistMsg&) = default;
  CScriptsXMLPersistMsg& operator=(const CScriptsXMLPersistMsg&) = default;
  ~CScriptsXMLPersistMsg() override = default;

  uint32_t GetMessageType() const override { return MSGTYPE_SCRIPTS_PERSIST; }
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CScriptsXMLPersistMsg>(*this); }
  // Every row of SCRIPTS.
  void PersistRecordset(const std::wstring& connectionString);
};

class CDomainsPersistMessage : public CTablePersistMessage {
 public:
  CDomainsPersistMessage() : CTablePersistMessage(KW_DOMPERSIST_BASE64DATA) {}
  CDomainsPersistMessage(const CDomainsPersistMessage&) = default;
  CDomainsPersistMessage& operator=(const CDomainsPersistMessage&) = default;
  ~CDomainsPersistMessage() override = default;

  uint32_t GetMessageType() const override { return MSGTYPE_DOMAINS_PERSIST; }
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CDomainsPersistMessage>(*this); }
  // The SERVERDOMAINS rows of the server identifier.
  void PersistRecordset(const std::wstring& connectionString, const std::wstring& serverIdentifier);
};
