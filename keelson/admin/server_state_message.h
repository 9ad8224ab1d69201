#pragma once
// The live state of the server for the administrator: start time, off-line and site-closed
// state, clients, transfer counters, bandwidths, time zone, interface list, the automatic bans
// and the ids of the live sessions. The server keeps one, updates it in place and sends a copy.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "keelson/admin/message.h"

class CServerStateMessage : public CMessage {
 public:
  static constexpr uint32_t COMPACT_RECORD_SIZE = 112;

  CServerStateMessage() { m_dtStartTime = CDateTime{0, true}; }
  CServerStateMessage(const CServerStateMessage& other) = default;
  // Copies the base, every field and, key by key, the source's interface entries; an entry only
  // the target has stays.
  CServerStateMessage& operator=(const CServerStateMessage& other) = default;
  ~CServerStateMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_SERVER_STATE; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CServerStateMessage>(*this); }
  void ResetFields() override;

  std::wstring m_strClientIDList;      // "SRVSTAT_CLIENTIDLIST", each id followed by ","; a text field
  std::wstring m_strServerBanData;     // "SRVSTAT_SERVERBANDATA", the bans' XML; a text field
  CDateTime m_dtStartTime;             // "SRVSTAT_STARTTIME"; day 0 until set
  int32_t m_nOffline = 1;              // "SRVSTAT_OFFLINE"
  int32_t m_nSiteClosed = 0;           // "SRVSTAT_SITECLOSED"
  int32_t m_nClients = 0;              // "SRVSTAT_CLIENTS"
  double m_dMaxDownloadBandwidth = 0;  // "SRVSTAT_MAX_DOWNLOAD_BANDWIDTH"
  double m_dMaxUploadBandwidth = 0;    // "SRVSTAT_MAX_UPLOAD_BANDWIDTH"
  double m_dDownloadBandwidth = 0;     // "SRVSTAT_DOWNLOAD_BANDWIDTH"
  double m_dUploadBandwidth = 0;       // "SRVSTAT_UPLOAD_BANDWIDTH"
  int64_t m_nFilesDownloaded = 0;      // "SRVSTAT_FDWNLOAD"
  int64_t m_nFilesUploaded = 0;        // "SRVSTAT_FUPLOAD"
  int64_t m_nKBDownloaded = 0;         // "SRVSTAT_KBDOWNLOAD"
  int64_t m_nKBUploaded = 0;           // "SRVSTAT_KBUPLOAD"
  int64_t m_nActiveDownloads = 0;      // "SRVSTAT_ACTIVEDOWNLOADS"
  int64_t m_nActiveUploads = 0;        // "SRVSTAT_ACTIVEUPLOADS"
  int32_t m_nUTCBias = 0;              // "SRVSTAT_UTCBIAS"
  std::wstring m_strUTCName;           // "SRVSTAT_UTCNAME"
  std::wstring m_strInterfaceList;     // "SRVSTAT_INTERFACELIST"
  // "SRVSTAT_INTERFACE" (received only): interface text to its numbers. An assignment sets the
  // source's entries key by key; an entry only the target has stays.
  struct CInterfaceMap : std::map<std::wstring, std::vector<int32_t>> {
    CInterfaceMap() = default;
    CInterfaceMap(const CInterfaceMap&) = default;
    CInterfaceMap& operator=(const CInterfaceMap& other) {
      for (const auto& [key, list] : other) (*this)[key] = list;
      return *this;
    }
  };
  CInterfaceMap m_mapInterfaces;

  // The key lines, in the order they are written ("SRVSTAT_INTERFACE" is read on its own).
  static std::span<const CMessageField<CServerStateMessage>> Fields();

 protected:
  // One "SRVSTAT_INTERFACE" value: the key, then numbers, separated by ",".
  void ParseInterface(const std::wstring& text);

 private:
  void ReadCompactRecord(const std::vector<uint8_t>& record);
};
