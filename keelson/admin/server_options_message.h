#pragma once
// The server's option record on the administration link. The record holds every option and the
// parser reads every key, but only a few options go on the wire: the rest travel inside the
// SERVERSETTINGS recordset. The class also carries the bits of the permission words.
#include <cstdint>
#include <string>

#include "keelson/admin/message.h"

class CServerOptionsMessage : public CMessage {
 public:
  // Permission bits of a folder flags word (the database default 549 is PASS_DOWN_FLAGS +
  // DIR_LIST + FILE_APPEND + FILE_READ).
  static const int32_t NONE;
  static const int32_t FILE_READ;
  static const int32_t FILE_WRITE;
  static const int32_t FILE_APPEND;
  static const int32_t FILE_DELETE;
  static const int32_t FILE_RENAME;
  static const int32_t DIR_LIST;
  static const int32_t DIR_CREATE;
  static const int32_t DIR_REMOVE;
  static const int32_t DIR_DENY;
  static const int32_t PASS_DOWN_FLAGS;

  CServerOptionsMessage() = default;
  CServerOptionsMessage(const CServerOptionsMessage& other) = default;
  CServerOptionsMessage& operator=(const CServerOptionsMessage& other) = default;
  ~CServerOptionsMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_SERVER_OPTIONS; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CServerOptionsMessage>(*this); }
  void ResetFields() override { *this = CServerOptionsMessage(); }

  int32_t m_nPort = 21;                                        // "OPT_PORT"
  int32_t m_nMaxUsers = 200;                                   // "OPT_MAXUSERS"
  std::wstring m_strCustomServerName;                          // "OPT_CUSTOMSERVERNAME"
  CDateTime m_dtDateFrom = CDateTime::Now();                   // "OPT_DATEFROM"
  CDateTime m_dtDateTo = CDateTime::Now();                     // "OPT_DATETO"
  CDateTime m_dtTimeFrom = CDateTime::Now();                   // "OPT_TIMEFROM"
  CDateTime m_dtTimeTo = CDateTime::Now();                     // "OPT_TIMETO"
  int32_t m_nAutoActivate = 0;                                 // "OPT_AUTOACTIVATE"
  int32_t m_nUseDateInterval = 0;                              // "OPT_USEDATEINTERVAL"
  int32_t m_nUseTimeInterval = 0;                              // "OPT_USETIMEINTERVAL"
  int32_t m_nUseDefaultPort = 0;                               // "OPT_USEDEFAULTPORT"
  int32_t m_nDefaultPort = 21;                                 // "OPT_DEFAULTPORT"
  int32_t m_nUseServerMax = 0;                                 // "OPT_USESERVERMAX"
  int32_t m_nServerMax = 0;                                    // "OPT_SERVERMAX"
  int32_t m_nActiveDays = 0;                                   // "OPT_ACTIVEDAYS"
  int32_t m_nUseDefaultInterface = 0;                          // "OPT_USEDEFAULTINTERFACE"
  int32_t m_nUseBandwidthCap = 0;                              // "OPT_USEBANDWIDTHCAP"
  int32_t m_nBandwidthCap = 1;                                 // "OPT_BANDWIDTHCAP"
  int32_t m_nPriorityClass = 32;                               // "OPT_PRIORITYCLASS" (the normal priority class)
  int32_t m_nUseDataPortRange = 0;                             // "OPT_USEDATAPORTRANGE"
  int32_t m_nMinDataPort = 0;                                  // "OPT_MINDATAPORT"
  int32_t m_nMaxDataPort = 0;                                  // "OPT_MAXDATAPORT"
  int32_t m_nUseCaseSensitive = 0;                             // "OPT_USECASESENSITIVE"
  int32_t m_nEnableScripting = 0;                              // "OPT_ENABLESCRIPTING"
  int32_t m_nCachedBase = 0;                                   // "OPT_CACHEDBASE"
  std::wstring m_strPasvIP;                                    // "OPT_PASVIP"
  int32_t m_nUsePasvIP = 0;                                    // "OPT_USEPASVIP"
  int32_t m_nDefaultUserFlags = 0;                             // "OPT_DEFAULTUSERFLAGS"
  std::wstring m_strAdminInterface;                            // "OPT_ADMININTERFACE", written
  int32_t m_nLogServerActivity = 1;                            // "OPT_LOGSERVERACTIVITY", written
  int32_t m_nLogClientActivity = 0;                            // "OPT_LOGCLIENTACTIVITY", written
  std::wstring m_strServerLogFileName = L"%A, %B %d, %Y.log";  // "OPT_SERVERLOGFILENAME", written
  int32_t m_nUseUploadCap = 0;                                 // "OPT_USEUPLOADCAP"
  int32_t m_nUploadCap = 1;                                    // "OPT_UPLOADCAP"
  int32_t m_nBanHammeringIPs = 0;                              // "OPT_BANHAMMERINGIPS"
  int32_t m_nMinConnectInterval = 15;                          // "OPT_MINCONNECTINTERVAL"
  int32_t m_nBanInterval = 60;                                 // "OPT_BANINTERVAL"
  std::wstring m_strInterfaceList;                             // "OPT_INTERFACELIST", written; each address ends in ","
  std::wstring m_strActiveInterfaceList;                       // "OPT_ACTIVEINTERFACELIST", written
  std::wstring m_strCertificateID;                             // "OPT_CERTIFICATEID"
  int32_t m_nSecurityMode = 0;                                 // "OPT_SECURITYMODE"
  int32_t m_nAuthType = 0;                                     // "OPT_AUTHTYPE"
  std::wstring m_strConnectionString;                          // "OPT_CONNECTIONSTRING", written (password masked)
  int32_t m_nRemoteUserEdit = 0;                               // "OPT_REMOTEUSEREDIT", written

  // The key lines: the written ones in the order they are written, then those only read.
  static std::span<const CMessageField<CServerOptionsMessage>> Fields();
};
