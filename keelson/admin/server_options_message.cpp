#include "keelson/admin/server_options_message.h"

#include "platform/text/text.h"

using platform::text::Format;

const int32_t CServerOptionsMessage::NONE = 0;
const int32_t CServerOptionsMessage::FILE_READ = 1;
const int32_t CServerOptionsMessage::FILE_WRITE = 2;
const int32_t CServerOptionsMessage::FILE_APPEND = 4;
const int32_t CServerOptionsMessage::FILE_DELETE = 8;
const int32_t CServerOptionsMessage::FILE_RENAME = 16;
const int32_t CServerOptionsMessage::DIR_LIST = 32;
const int32_t CServerOptionsMessage::DIR_CREATE = 64;
const int32_t CServerOptionsMessage::DIR_REMOVE = 128;
const int32_t CServerOptionsMessage::DIR_DENY = 256;
const int32_t CServerOptionsMessage::PASS_DOWN_FLAGS = 512;

std::wstring CServerOptionsMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = L"OPT_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  auto text = [&](const wchar_t* key, const std::wstring& value) {
    const std::wstring line = LineText(value);
    if (!line.empty()) out += key + (L" " + line) + L"\r\n";
  };
  text(L"OPT_INTERFACELIST", m_strInterfaceList);
  text(L"OPT_ADMININTERFACE", m_strAdminInterface);
  text(L"OPT_CONNECTIONSTRING", m_strConnectionString);
  out += Format(L"OPT_REMOTEUSEREDIT %d\r\nOPT_LOGSERVERACTIVITY %d\r\nOPT_LOGCLIENTACTIVITY %d\r\n", m_nRemoteUserEdit,
                m_nLogServerActivity, m_nLogClientActivity);
  text(L"OPT_SERVERLOGFILENAME", m_strServerLogFileName);
  text(L"OPT_ACTIVEINTERFACELIST", m_strActiveInterfaceList);
  out += L"OPT_END\r\n";
  return out;
}

bool CServerOptionsMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  int32_t* number = nullptr;
  std::wstring* text = nullptr;
  CDateTime* date = nullptr;
  switch (keyword) {
    case KW_OPT_PORT: number = &m_nPort; break;
    case KW_OPT_MAXUSERS: number = &m_nMaxUsers; break;
    case KW_OPT_CUSTOMSERVERNAME: text = &m_strCustomServerName; break;
    case KW_OPT_DATEFROM: date = &m_dtDateFrom; break;
    case KW_OPT_DATETO: date = &m_dtDateTo; break;
    case KW_OPT_TIMEFROM: date = &m_dtTimeFrom; break;
    case KW_OPT_TIMETO: date = &m_dtTimeTo; break;
    case KW_OPT_AUTOACTIVATE: number = &m_nAutoActivate; break;
    case KW_OPT_USEDATEINTERVAL: number = &m_nUseDateInterval; break;
    case KW_OPT_USETIMEINTERVAL: number = &m_nUseTimeInterval; break;
    case KW_OPT_USEDEFAULTPORT: number = &m_nUseDefaultPort; break;
    case KW_OPT_DEFAULTPORT: number = &m_nDefaultPort; break;
    case KW_OPT_USESERVERMAX: number = &m_nUseServerMax; break;
    case KW_OPT_SERVERMAX: number = &m_nServerMax; break;
    case KW_OPT_ACTIVEDAYS: number = &m_nActiveDays; break;
    case KW_OPT_USEDEFAULTINTERFACE: number = &m_nUseDefaultInterface; break;
    case KW_OPT_USEBANDWIDTHCAP: number = &m_nUseBandwidthCap; break;
    case KW_OPT_BANDWIDTHCAP: number = &m_nBandwidthCap; break;
    case KW_OPT_PRIORITYCLASS: number = &m_nPriorityClass; break;
    case KW_OPT_USEDATAPORTRANGE: number = &m_nUseDataPortRange; break;
    case KW_OPT_MINDATAPORT: number = &m_nMinDataPort; break;
    case KW_OPT_MAXDATAPORT: number = &m_nMaxDataPort; break;
    case KW_OPT_USECASESENSITIVE: number = &m_nUseCaseSensitive; break;
    case KW_OPT_ENABLESCRIPTING: number = &m_nEnableScripting; break;
    case KW_OPT_CACHEDBASE: number = &m_nCachedBase; break;
    case KW_OPT_PASVIP: text = &m_strPasvIP; break;
    case KW_OPT_USEPASVIP: number = &m_nUsePasvIP; break;
    case KW_OPT_DEFAULTUSERFLAGS: number = &m_nDefaultUserFlags; break;
    case KW_OPT_ADMININTERFACE: text = &m_strAdminInterface; break;
    case KW_OPT_LOGSERVERACTIVITY: number = &m_nLogServerActivity; break;
    case KW_OPT_LOGCLIENTACTIVITY: number = &m_nLogClientActivity; break;
    case KW_OPT_SERVERLOGFILENAME: text = &m_strServerLogFileName; break;
    case KW_OPT_USEUPLOADCAP: number = &m_nUseUploadCap; break;
    case KW_OPT_UPLOADCAP: number = &m_nUploadCap; break;
    case KW_OPT_BANHAMMERINGIPS: number = &m_nBanHammeringIPs; break;
    case KW_OPT_MINCONNECTINTERVAL: number = &m_nMinConnectInterval; break;
    case KW_OPT_BANINTERVAL: number = &m_nBanInterval; break;
    case KW_OPT_INTERFACELIST: text = &m_strInterfaceList; break;
    case KW_OPT_ACTIVEINTERFACELIST: text = &m_strActiveInterfaceList; break;
    case KW_OPT_CERTIFICATEID: text = &m_strCertificateID; break;
    case KW_OPT_SECURITYMODE: number = &m_nSecurityMode; break;
    case KW_OPT_AUTHTYPE: number = &m_nAuthType; break;
    case KW_OPT_CONNECTIONSTRING: text = &m_strConnectionString; break;
    case KW_OPT_REMOTEUSEREDIT: number = &m_nRemoteUserEdit; break;
    default: break;
  }
  if (number) {
    int32_t value = 0;
    if (!scanner.SimpleIntegerMatch(token, value)) return false;
    *number = value;
  } else if (text || date) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    if (text) *text = value;
    else ParseDateTime(value, *date);
  }
  return CMessage::ParseTransferString(scanner, keyword, token);
}
