/*
 * Runs a fixed table of queries against the database and keeps each result as recordset text in
 * the message. The run without a statement asks for the dialect once, then gets each type's
 * statement, date and parameter count and passes them to the overload that runs one query on its
 * own connection. The query type is the index into both kQueries and the array in Field, so the
 * enum and those two must keep one order. For transfer, a single field table drives writing and
 * parsing. The message becomes valid after a complete run, or while parsing, once the year, month
 * and day texts are all present.
 */
#include "keelson/admin/server_stats_message.h"

#include "keelson/admin/message_fields.h"
#include "keelson/admin/recordset_apply.h"
#include "keelson/admin/recordset_text.h"
#include "keelson/runtime/log/event_log.h"
#include "keelson/schema/schema_tables.h"
#include "platform/db/db.h"

namespace db = platform::db;

namespace {

// Both PersistRecordset overloads report under this name, so it does not tell a failed dialect
// probe from a failed query.
constexpr const wchar_t* kTracer = L"CServerStatsMessage::PersistRecordset";

// Per type: Jet form, SQL Server form, and their numbers of date parameters.
struct QueryRow {
  // The two ids are equal where one statement serves both dialects, as 2006 does.
  uint32_t jet, sqlServer;
  int32_t jetDates, sqlServerDates;
};
// Indexed by QUERY_TYPE. QUERY_DAYDATA is 2, so it takes {2005, 2030, 1, 3}: statement 2005 with
// one date on Jet, 2030 with three on SQL Server. The ids do not follow the order of the types
// (the last two rows are 2039, then 2038), so an id cannot be computed from a type.
constexpr QueryRow kQueries[CServerStatsMessage::QUERY_COUNT] = {
    {2003, 2034, 1, 1}, {2004, 2032, 1, 2}, {2005, 2030, 1, 3}, {2006, 2006, 0, 0},
    {2009, 2033, 1, 1}, {2008, 2031, 1, 2}, {2007, 2029, 1, 3}, {2036, 2036, 0, 0},
    {2037, 2037, 0, 0}, {2039, 2039, 0, 0}, {2038, 2038, 0, 0},
};

// The search goes on behind the inserted text, so a replacement is not searched again. The text to
// find must not be empty: it would match at each position and the loop would not end. Matching is
// case-sensitive and does not look at word limits.
void ReplaceAll(std::wstring& text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// Opens a short-lived connection just to learn the dialect. An error is not caught here but passes
// to the caller.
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
  // Id 0 stands for "no query"; GetStatement turns it into an empty statement.
  if (type < 0 || type >= QUERY_COUNT) return {0, 0};
  const QueryRow& q = kQueries[type];
  return sqlServer ? QueryForm{q.sqlServer, q.sqlServerDates} : QueryForm{q.jet, q.jetDates};
}

std::wstring CServerStatsMessage::GetStatement(QUERY_TYPE type, bool sqlServer) {
  const QueryForm form = GetQueryForm(type, sqlServer);
  const wchar_t* text = form.statementId ? keelson::schema::StoredQueryText(form.statementId, sqlServer) : nullptr;
  std::wstring statement = text ? text : L"";
  // SQL Server has no TRUE and FALSE literals, so "= TRUE" has to become "= 1" there. The Jet text
  // keeps the words.
  if (sqlServer) {
    ReplaceAll(statement, L"TRUE", L"1");
    ReplaceAll(statement, L"FALSE", L"0");
  }
  return statement;
}

std::wstring* CServerStatsMessage::Field(QUERY_TYPE type) {
  // Built on each call because it holds addresses inside this object; a static array would keep
  // pointing at the first message that asked.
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

// The cast only lets both overloads share one array: the other overload changes nothing, and the
// result is const again.
const std::wstring* CServerStatsMessage::Field(QUERY_TYPE type) const {
  return const_cast<CServerStatsMessage*>(this)->Field(type);
}

// Empties the result texts but keeps the three reference dates, so the message can be run again
// for the same periods.
void CServerStatsMessage::Cleanup() {
  m_bValid = false;
  for (int32_t t = 0; t < QUERY_COUNT; ++t) Field(static_cast<QUERY_TYPE>(t))->clear();
}

void CServerStatsMessage::PersistRecordset(const std::wstring& connectionString) {
  // Cleared first, so a message that was valid before does not stay so when a new run fails
  // halfway.
  m_bValid = false;
  try {
    const bool sqlServer = IsSqlServer(connectionString);
    for (int32_t t = 0; t < QUERY_COUNT; ++t) {
      const auto type = static_cast<QUERY_TYPE>(t);
      // The transfer and the connection query of a period share its date. The totals and top lists
      // get the current time merely to fill the argument: their parameter count is 0, so it is not
      // bound.
      const CDateTime date = type == QUERY_YEARDATA || type == QUERY_YEARCONNDATA     ? m_dtYear
                             : type == QUERY_MONTHDATA || type == QUERY_MONTHCONNDATA ? m_dtMonth
                             : type == QUERY_DAYDATA || type == QUERY_DAYCONNDATA     ? m_dtDay
                                                                                      : CDateTime::Now();
      // The overload has already logged its error, so the run just stops here with the valid flag
      // still false.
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
    // Asked again because this overload can be called directly with any statement. In text from
    // GetStatement the replacements below find nothing more.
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
    // The same date is bound once for each parameter the statement takes: three times for
    // QUERY_DAYDATA on SQL Server, once on Jet. Only the date type differs by dialect.
    for (int32_t i = 0; i < dateParameters; ++i)
      parameters.push_back(db::Command::CreateParameter(L"CheckDate", sqlServer ? db::adDBTimeStamp : db::adDate,
                                                        db::adParamInput, 0, value));
    const CRecordsetTable result = CRecordsetTable::Load(connection, text, parameters, L"", L"");
    connection.Close();
    // Reached only after a successful load, so a failed query leaves the field's earlier text in
    // place.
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

std::span<const CMessageField<CServerStatsMessage>> CServerStatsMessage::Fields() {
  using M = CServerStatsMessage;
  // The rows hold member pointers, not addresses, so one static table serves all messages. The
  // dates are written even when there are no results, so a message can carry its periods alone.
  static const CMessageField<M> rows[] = {
      {KW_SRVTOTALSTATS_YEARDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strYearData},
      {KW_SRVTOTALSTATS_YEARDATETIME, FieldKind::Time, FieldWrite::Always, &M::m_dtYear},
      {KW_SRVTOTALSTATS_MONTHDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strMonthData},
      {KW_SRVTOTALSTATS_MONTHDATETIME, FieldKind::Time, FieldWrite::Always, &M::m_dtMonth},
      {KW_SRVTOTALSTATS_DAYDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strDayData},
      {KW_SRVTOTALSTATS_DAYDATETIME, FieldKind::Time, FieldWrite::Always, &M::m_dtDay},
      {KW_SRVTOTALSTATS_TOTALTRANSFERDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strTotalTransferData},
      {KW_SRVTOTALSTATS_YEARCONNDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strYearConnData},
      {KW_SRVTOTALSTATS_MONTHCONNDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strMonthConnData},
      {KW_SRVTOTALSTATS_DAYCONNDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strDayConnData},
      {KW_SRVTOTALSTATS_TOP_DOWNLOAD_FILESDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strTopDownloadFilesData},
      {KW_SRVTOTALSTATS_TOP_UPLOAD_FILESDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strTopUploadFilesData},
      {KW_SRVTOTALSTATS_TOP_DOWNLOAD_USERSDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strTopDownloadUsersData},
      {KW_SRVTOTALSTATS_TOP_UPLOAD_USERSDATA, FieldKind::Text, FieldWrite::NonEmpty, &M::m_strTopUploadUsersData},
  };
  return rows;
}

std::wstring CServerStatsMessage::GetTransferString(CRecipientList recipients) const {
  return message_fields::WriteBlock(*this, Fields(), recipients, true);
}

bool CServerStatsMessage::ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) {
  bool known = false;
  if (!message_fields::ReadField(*this, Fields(), keyword, scanner, token, known)) return false;
  // Checked after each key, so the order of arrival does not matter. Only these three texts count,
  // and an empty text is not written by the sender: a result set with one of them empty does not
  // become valid at the receiver.
  if (!m_strYearData.empty() && !m_strMonthData.empty() && !m_strDayData.empty()) m_bValid = true;
  return CMessage::ParseTransferString(scanner, keyword, token);
}
