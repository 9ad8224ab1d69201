/*
 * Defines the permission bits and the table that ties each option key to its member. Writing and
 * parsing both walk this one table, and the write mode in each row decides whether an option
 * leaves in a block or is only understood when it arrives. Since a received block may name only
 * some options, the members it does not name keep the values they had before parsing.
 */
#include "keelson/admin/server_options_message.h"

#include "keelson/admin/message_fields.h"

// NONE is the empty word, so it has to be compared for equality: a test with & against it gives
// zero for every word. The values are defined here and not in the class, so other source files
// cannot use them where a compile-time constant is needed, such as a case label.
const int32_t CServerOptionsMessage::NONE = 0;
// From here on each value is a single bit, so rights combine with | and are tested with &. Read,
// write and list together give 1 + 2 + 32 = 35, and 35 & FILE_DELETE is 0. Flags words are also
// kept in the database, so a changed value would alter the meaning of the words already there.
const int32_t CServerOptionsMessage::FILE_READ = 1;
const int32_t CServerOptionsMessage::FILE_WRITE = 2;
const int32_t CServerOptionsMessage::FILE_APPEND = 4;
const int32_t CServerOptionsMessage::FILE_DELETE = 8;
const int32_t CServerOptionsMessage::FILE_RENAME = 16;
const int32_t CServerOptionsMessage::DIR_LIST = 32;
const int32_t CServerOptionsMessage::DIR_CREATE = 64;
const int32_t CServerOptionsMessage::DIR_REMOVE = 128;
// Denial is a bit of its own and does not clear the others: 289 is 256 + 32 + 1, a word with deny,
// list and read all set. Code that tests such a word has to decide which bit wins.
const int32_t CServerOptionsMessage::DIR_DENY = 256;
const int32_t CServerOptionsMessage::PASS_DOWN_FLAGS = 512;

// Only the first eight rows are written. An option without a row is neither sent nor read, so a
// new member needs one. Giving a read-only row another write mode would send its value twice, once
// here and once in the recordset. A NonEmpty text that is empty sends no line, so a receiver
// starting from a fresh record sees the member's default: for the log file name that is the
// pattern set in the class, not an empty text.
std::span<const CMessageField<CServerOptionsMessage>> CServerOptionsMessage::Fields() {
  using M = CServerOptionsMessage;
  static const CMessageField<M> rows[] = {
      {KW_OPT_INTERFACELIST, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strInterfaceList},
      {KW_OPT_ADMININTERFACE, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strAdminInterface},
      {KW_OPT_CONNECTIONSTRING, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strConnectionString},
      {KW_OPT_REMOTEUSEREDIT, FieldKind::Int32, FieldWrite::Always, &M::m_nRemoteUserEdit},
      {KW_OPT_LOGSERVERACTIVITY, FieldKind::Int32, FieldWrite::Always, &M::m_nLogServerActivity},
      {KW_OPT_LOGCLIENTACTIVITY, FieldKind::Int32, FieldWrite::Always, &M::m_nLogClientActivity},
      {KW_OPT_SERVERLOGFILENAME, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strServerLogFileName},
      {KW_OPT_ACTIVEINTERFACELIST, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strActiveInterfaceList},
      // Read only: these travel inside the SERVERSETTINGS recordset.
      {KW_OPT_PORT, FieldKind::Int32, FieldWrite::Never, &M::m_nPort},
      {KW_OPT_MAXUSERS, FieldKind::Int32, FieldWrite::Never, &M::m_nMaxUsers},
      {KW_OPT_CUSTOMSERVERNAME, FieldKind::Text, FieldWrite::Never, &M::m_strCustomServerName},
      {KW_OPT_DATEFROM, FieldKind::Time, FieldWrite::Never, &M::m_dtDateFrom},
      {KW_OPT_DATETO, FieldKind::Time, FieldWrite::Never, &M::m_dtDateTo},
      {KW_OPT_TIMEFROM, FieldKind::Time, FieldWrite::Never, &M::m_dtTimeFrom},
      {KW_OPT_TIMETO, FieldKind::Time, FieldWrite::Never, &M::m_dtTimeTo},
      {KW_OPT_AUTOACTIVATE, FieldKind::Int32, FieldWrite::Never, &M::m_nAutoActivate},
      {KW_OPT_USEDATEINTERVAL, FieldKind::Int32, FieldWrite::Never, &M::m_nUseDateInterval},
      {KW_OPT_USETIMEINTERVAL, FieldKind::Int32, FieldWrite::Never, &M::m_nUseTimeInterval},
      {KW_OPT_USEDEFAULTPORT, FieldKind::Int32, FieldWrite::Never, &M::m_nUseDefaultPort},
      {KW_OPT_DEFAULTPORT, FieldKind::Int32, FieldWrite::Never, &M::m_nDefaultPort},
      {KW_OPT_USESERVERMAX, FieldKind::Int32, FieldWrite::Never, &M::m_nUseServerMax},
      {KW_OPT_SERVERMAX, FieldKind::Int32, FieldWrite::Never, &M::m_nServerMax},
      {KW_OPT_ACTIVEDAYS, FieldKind::Int32, FieldWrite::Never, &M::m_nActiveDays},
      {KW_OPT_USEDEFAULTINTERFACE, FieldKind::Int32, FieldWrite::Never, &M::m_nUseDefaultInterface},
      {KW_OPT_USEBANDWIDTHCAP, FieldKind::Int32, FieldWrite::Never, &M::m_nUseBandwidthCap},
      {KW_OPT_BANDWIDTHCAP, FieldKind::Int32, FieldWrite::Never, &M::m_nBandwidthCap},
      {KW_OPT_PRIORITYCLASS, FieldKind::Int32, FieldWrite::Never, &M::m_nPriorityClass},
      {KW_OPT_USEDATAPORTRANGE, FieldKind::Int32, FieldWrite::Never, &M::m_nUseDataPortRange},
      {KW_OPT_MINDATAPORT, FieldKind::Int32, FieldWrite::Never, &M::m_nMinDataPort},
      {KW_OPT_MAXDATAPORT, FieldKind::Int32, FieldWrite::Never, &M::m_nMaxDataPort},
      {KW_OPT_USECASESENSITIVE, FieldKind::Int32, FieldWrite::Never, &M::m_nUseCaseSensitive},
      {KW_OPT_ENABLESCRIPTING, FieldKind::Int32, FieldWrite::Never, &M::m_nEnableScripting},
      {KW_OPT_CACHEDBASE, FieldKind::Int32, FieldWrite::Never, &M::m_nCachedBase},
      {KW_OPT_PASVIP, FieldKind::Text, FieldWrite::Never, &M::m_strPasvIP},
      {KW_OPT_USEPASVIP, FieldKind::Int32, FieldWrite::Never, &M::m_nUsePasvIP},
      {KW_OPT_DEFAULTUSERFLAGS, FieldKind::Int32, FieldWrite::Never, &M::m_nDefaultUserFlags},
      {KW_OPT_USEUPLOADCAP, FieldKind::Int32, FieldWrite::Never, &M::m_nUseUploadCap},
      {KW_OPT_UPLOADCAP, FieldKind::Int32, FieldWrite::Never, &M::m_nUploadCap},
      {KW_OPT_BANHAMMERINGIPS, FieldKind::Int32, FieldWrite::Never, &M::m_nBanHammeringIPs},
      {KW_OPT_MINCONNECTINTERVAL, FieldKind::Int32, FieldWrite::Never, &M::m_nMinConnectInterval},
      {KW_OPT_BANINTERVAL, FieldKind::Int32, FieldWrite::Never, &M::m_nBanInterval},
      {KW_OPT_CERTIFICATEID, FieldKind::Text, FieldWrite::Never, &M::m_strCertificateID},
      {KW_OPT_SECURITYMODE, FieldKind::Int32, FieldWrite::Never, &M::m_nSecurityMode},
      {KW_OPT_AUTHTYPE, FieldKind::Int32, FieldWrite::Never, &M::m_nAuthType},
  };
  return rows;
}

// The connection string is an ordinary text row with no treatment of its own here, so the member
// must already hold the masked form when this is called.
std::wstring CServerOptionsMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

// Reading a block written by GetTransferString into a fresh record leaves m_nPort at 21 whatever
// port the sender holds, because that row is not written. Take such options from the recordset.
bool CServerOptionsMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  return message_fields::ReadLine(*this, Fields(), keyword, scanner, token);
}
