#pragma once
// The server-wide settings of one server identifier as seven recordsets (Recordset text, see
// recordset_text.h) plus the whole text of config.xml. The server sends it; the administrator
// edits the recordsets offline and sends them back with their pending changes.
#include <cstdint>
#include <string>
#include <vector>

#include "keelson/admin/message.h"

class CServerXMLPersistMessage : public CMessage {
 public:
  CServerXMLPersistMessage() = default;
  CServerXMLPersistMessage(const CServerXMLPersistMessage& other) = default;
  CServerXMLPersistMessage& operator=(const CServerXMLPersistMessage& other) = default;
  ~CServerXMLPersistMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_SERVER_PERSIST; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CServerXMLPersistMessage>(*this); }
  void ResetFields() override { *this = CServerXMLPersistMessage(); }

  bool IsValid() const { return m_bValid; }
  // Loads the seven tables (each on its own connection), in a fixed order; the first database
  // error ends the load (the tables before it stay) and goes to the event log. Never throws.
  void PersistRecordset(const std::wstring& connectionString, const std::wstring& serverIdentifier);

  // A recordset stream is a byte buffer. A setter given an empty stream changes nothing; only
  // SetIStream (the SERVERSETTINGS recordset) makes the message valid. A getter appends the
  // field's bytes to the stream.
  void SetIStream(const std::vector<uint8_t>& stream);
  void GetIStream(std::vector<uint8_t>& stream) const;
  void SetDynBWIStream(const std::vector<uint8_t>& stream);
  void GetDynBWIStream(std::vector<uint8_t>& stream) const;
  void SetExclusionsIStream(const std::vector<uint8_t>& stream);
  void GetExclusionsIStream(std::vector<uint8_t>& stream) const;
  void SetInterfacesIStream(const std::vector<uint8_t>& stream);
  void GetInterfacesIStream(std::vector<uint8_t>& stream) const;
  void SetFTPCommandsIStream(const std::vector<uint8_t>& stream);
  void GetFTPCommandsIStream(std::vector<uint8_t>& stream) const;
  void SetServerLogSettingsIStream(const std::vector<uint8_t>& stream);
  void GetServerLogSettingsIStream(std::vector<uint8_t>& stream) const;
  void SetServerFolderBandwidthIStream(const std::vector<uint8_t>& stream);
  void GetServerFolderBandwidthIStream(std::vector<uint8_t>& stream) const;

  // The recordset texts, for the server's apply step (each names the one table it may change).
  const std::wstring& ServerSettingsText() const { return m_strServerSettings; }
  const std::wstring& DynBandwidthText() const { return m_strDynBandwidth; }
  const std::wstring& ExclusionsText() const { return m_strExclusions; }
  const std::wstring& InterfacesText() const { return m_strInterfaces; }
  const std::wstring& FTPCommandsText() const { return m_strFTPCommands; }
  const std::wstring& ServerLogSettingsText() const { return m_strServerLogSettings; }
  const std::wstring& ServerFolderBandwidthText() const { return m_strServerFolderBandwidth; }

  std::wstring m_strConfigFile;  // "SRVPERSIST_CONFIGFILE_XML": config.xml as plain text

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CServerXMLPersistMessage>> Fields();

 private:
  bool m_bValid = false;
  std::wstring m_strServerSettings;         // "SRVPERSIST_XML": SERVERSETTINGS
  std::wstring m_strDynBandwidth;           // "SRVPERSIST_DYNBANDWIDTH_XML": ServerDynamicBandwidth
  std::wstring m_strExclusions;             // "SRVPERSIST_EXCLUSIONS_XML": ServerIPExclusions
  std::wstring m_strInterfaces;             // "SRVPERSIST_INTERFACES_XML": ServerInterfaces
  std::wstring m_strFTPCommands;            // "SRVPERSIST_FTPCOMMANDS_XML": ServerFTPCommands
  std::wstring m_strServerLogSettings;      // "SRVPERSIST_SERVERLOGSETTINGS_XML": ServerLogSettings
  std::wstring m_strServerFolderBandwidth;  // "SRVPERSIST_SERVERFOLDERBANDWIDTH_XML": ServerFolderBandwidth
};
