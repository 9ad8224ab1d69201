#include "keelson/admin/server_stats_message.h"

#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/runtime/log/event_log.h"
#include "keelson/schema/schema_tables.h"
#include "platform/db/db.h"

namespace db = platform::db;

namespace {

constexpr const wchar_t* kTracer = L"CServerStatsMessage::PersistRecordset";

// Per type: Jet form, SQL Server form, and their numbers of date parameters.
struct QueryRow {
  uint32_t jet, sqlServer;
  int32_t jetDates, sqlServerDates;
};
constexpr QueryRow kQueries[CServerStatsMessage::QUERY_COUNT] = {
    {2003, 2034, 1, 1}, {2004, 2032, 1, 2}, {2005, 2030, 1, 3}, {2006, 2006, 0, 0},
    {2009, 2033, 1, 1}, {2008, 2031, 1, 2}, {2007, 2029, 1, 3}, {2036, 2036, 0, 0},
    {2037, 2037, 0, 0}, {2039, 2039, 0, 0}, {2038, 2038, 0, 0},
};

void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

bool IsSqlServer(const std::wstring& connectionString) {
  db::Connection probe;
  probe.SetOpenExistingOnly(true);
  probe.Open(connectionString);
  const bool sqlServer = probe.GetDialect() == db::Dialect::SqlServer;
  probe.Close();
  return sqlServer;
}

}  // namespace

CServerStatsMessage::QueryForm CServerStatsMessage::GetQueryForm(QUERY_TYPE type, bool sqlServer) {
  if (type < 0 || type >= QUERY_COUNT) return {0, 0};
  const QueryRow& q = kQueries[type];
  return sqlServer ? QueryForm{q.sqlServer, q.sqlServerDates} : QueryForm{q.jet, q.jetDates};
}

std::wstring CServerStatsMessage::GetStatement(QUERY_TYPE type, bool sqlServer) {
  const QueryForm form = GetQueryForm(type, sqlServer);
  const wchar_t* text = form.statementId ? keelson::schema::StoredQueryText(form.statementId, sqlServer) : nullptr;
  std::wstring statement = text ? text : L"";
  if (sqlServer) {
    ReplaceAll(statement, L"TRUE", L"1");
    ReplaceAll(statement, L"FALSE", L"0");
  }
  return statement;
}

std::wstring* CServerStatsMessage::Field(QUERY_TYPE type) {
  std::wstring* fields[QUERY_COUNT] = {&m_strYearData,
                                       &m_strMonthData,
                                       &m_strDayData,
                                       &m_strTotalTransferData,
                                       &m_strYearConnData,
                                       &m_strMonthConnData,
                                       &m_strDayConnData,
                                       &m_strTopDownloadFilesData,
                                       &m_strTopUploadFilesData,
                                       &m_strTopDownloadUsersData,
                                       &m_strTopUploadUsersData};
  return type >= 0 && type < QUERY_COUNT ? fields[type] : nullptr;
}

const std::wstring* CServerStatsMessage::Field(QUERY_TYPE type) const {
  return const_cast<CServerStatsMessage*>(this)->Field(type);
}

void CServerStatsMessage::Cleanup() {
  m_bValid = false;
  for (int32_t t = 0; t < QUERY_COUNT; ++t) Field(static_cast<QUERY_TYPE>(t))->clear();
}

void CServerStatsMessage::PersistRecordset(const std::wstring& connectionString) {
  m_bValid = false;
  try {
    const bool sqlServer = IsSqlServer(connectionString);
    for (int32_t t = 0; t < QUERY_COUNT; ++t) {
      const auto type = static_cast<QUERY_TYPE>(t);
      const CDateTime date = type == QUERY_YEARDATA || type == QUERY_YEARCONNDATA     ? m_dtYear
                             : type == QUERY_MONTHDATA || type == QUERY_MONTHCONNDATA ? m_dtMonth
                             : type == QUERY_DAYDATA || type == QUERY_DAYCONNDATA     ? m_dtDay
                                                                                      : CDateTime::Now();
      if (!PersistRecordset(connectionString, GetStatement(type, sqlServer), date, type,
                            GetQueryForm(type, sqlServer).dateParameters))
        return;
    }
    m_bValid = true;
  } catch (const platform::com::ComError& e) {
    ReportComError(e, kTracer, true);
  }
}

bool CServerStatsMessage::PersistRecordset(const std::wstring& connectionString, const std::wstring& statement,
                                           const CDateTime& date, QUERY_TYPE type, int32_t dateParameters) {
  try {
    db::Connection connection = OpenPersistConnection(connectionString);
    const bool sqlServer = connection.GetDialect() == db::Dialect::SqlServer;
    std::wstring text = statement;
    if (sqlServer) {
      ReplaceAll(text, L"TRUE", L"1");
      ReplaceAll(text, L"FALSE", L"0");
    }
    // An invalid reference date binds as NULL: the period then matches no row.
    const platform::com::Variant value =
        date.valid ? platform::com::Variant::Date(date.date) : platform::com::Variant::Null();
    std::vector<db::Parameter> parameters;
    for (int32_t i = 0; i < dateParameters; ++i)
      parameters.push_back(db::Command::CreateParameter(L"CheckDate", sqlServer ? db::adDBTimeStamp : db::adDate,
                                                        db::adParamInput, 0, value));
    const CRecordsetTable result = CRecordsetTable::Load(connection, text, parameters, L"", L"");
    connection.Close();
    if (std::wstring* field = Field(type)) *field = result.ToText();
    return true;
  } catch (const platform::com::ComError& e) {
    ReportComError(e, kTracer, true);
    return false;
  }
}

void CServerStatsMessage::GetStatsIStream(QUERY_TYPE type, std::vector<uint8_t>& stream) const {
  if (const std::wstring* field = Field(type)) DecodeBase64ToStream(*field, stream);
}

std::wstring CServerStatsMessage::GetTransferString(CRecipientList recipients) const {
  std::wstring out = L"SRVTOTALSTATS_BEGIN\r\n";
  out += CMessage::GetTransferString(recipients);
  out += L"CLIENT_SENDER_ID " + FormatRecipients(recipients) + L"\r\n";
  auto data = [&](const wchar_t* key, const std::wstring& value) {
    const std::wstring clean = LineText(value);
    if (!clean.empty()) out += key + (L" " + clean) + L"\r\n";
  };
  data(L"SRVTOTALSTATS_YEARDATA", m_strYearData);
  out += L"SRVTOTALSTATS_YEARDATETIME " + m_dtYear.FormatTransfer() + L"\r\n";
  data(L"SRVTOTALSTATS_MONTHDATA", m_strMonthData);
  out += L"SRVTOTALSTATS_MONTHDATETIME " + m_dtMonth.FormatTransfer() + L"\r\n";
  data(L"SRVTOTALSTATS_DAYDATA", m_strDayData);
  out += L"SRVTOTALSTATS_DAYDATETIME " + m_dtDay.FormatTransfer() + L"\r\n";
  data(L"SRVTOTALSTATS_TOTALTRANSFERDATA", m_strTotalTransferData);
  data(L"SRVTOTALSTATS_YEARCONNDATA", m_strYearConnData);
  data(L"SRVTOTALSTATS_MONTHCONNDATA", m_strMonthConnData);
  data(L"SRVTOTALSTATS_DAYCONNDATA", m_strDayConnData);
  data(L"SRVTOTALSTATS_TOP_DOWNLOAD_FILESDATA", m_strTopDownloadFilesData);
  data(L"SRVTOTALSTATS_TOP_UPLOAD_FILESDATA", m_strTopUploadFilesData);
  data(L"SRVTOTALSTATS_TOP_DOWNLOAD_USERSDATA", m_strTopDownloadUsersData);
  data(L"SRVTOTALSTATS_TOP_UPLOAD_USERSDATA", m_strTopUploadUsersData);
  out += L"SRVTOTALSTATS_END\r\n";
  return out;
}

bool CServerStatsMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  std::wstring* field = nullptr;
  CDateTime* date = nullptr;
  switch (keyword) {
    case KW_SRVTOTALSTATS_YEARDATA: field = &m_strYearData; break;
    case KW_SRVTOTALSTATS_MONTHDATA: field = &m_strMonthData; break;
    case KW_SRVTOTALSTATS_DAYDATA: field = &m_strDayData; break;
    case KW_SRVTOTALSTATS_TOTALTRANSFERDATA: field = &m_strTotalTransferData; break;
    case KW_SRVTOTALSTATS_YEARCONNDATA: field = &m_strYearConnData; break;
    case KW_SRVTOTALSTATS_MONTHCONNDATA: field = &m_strMonthConnData; break;
    case KW_SRVTOTALSTATS_DAYCONNDATA: field = &m_strDayConnData; break;
    case KW_SRVTOTALSTATS_TOP_DOWNLOAD_FILESDATA: field = &m_strTopDownloadFilesData; break;
    case KW_SRVTOTALSTATS_TOP_UPLOAD_FILESDATA: field = &m_strTopUploadFilesData; break;
    case KW_SRVTOTALSTATS_TOP_DOWNLOAD_USERSDATA: field = &m_strTopDownloadUsersData; break;
    case KW_SRVTOTALSTATS_TOP_UPLOAD_USERSDATA: field = &m_strTopUploadUsersData; break;
    case KW_SRVTOTALSTATS_YEARDATETIME: date = &m_dtYear; break;
    case KW_SRVTOTALSTATS_MONTHDATETIME: date = &m_dtMonth; break;
    case KW_SRVTOTALSTATS_DAYDATETIME: date = &m_dtDay; break;
    default: break;
  }
  if (field || date) {
    std::wstring value;
    if (!scanner.SimpleStringMatch(token, value)) return false;
    if (field) *field = value;
    else ParseDateTime(value, *date);
  }
  if (!m_strYearData.empty() && !m_strMonthData.empty() && !m_strDayData.empty()) m_bValid = true;
  return CMessage::ParseTransferString(scanner, keyword, token);
}
