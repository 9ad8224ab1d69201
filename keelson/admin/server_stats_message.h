#pragma once
// The answer to the administrator's request for usage statistics: eleven fixed queries over the
// user and transfer logs (per month of a year, per day of a month, per hour of a day, all-time
// totals, the most transferred files and the most active accounts), each result carried whole as
// recordset text (see recordset_text.h) on one line.
#include <cstdint>
#include <string>
#include <vector>

#include "keelson/admin/message.h"

class CServerStatsMessage : public CMessage {
 public:
  enum QUERY_TYPE : int32_t {
    QUERY_YEARDATA = 0,
    QUERY_MONTHDATA = 1,
    QUERY_DAYDATA = 2,
    QUERY_TOTALTRANSFERDATA = 3,
    QUERY_YEARCONNDATA = 4,
    QUERY_MONTHCONNDATA = 5,
    QUERY_DAYCONNDATA = 6,
    QUERY_TOP_DOWNLOAD_FILESDATA = 7,
    QUERY_TOP_UPLOAD_FILESDATA = 8,
    QUERY_TOP_DOWNLOAD_USERSDATA = 9,
    QUERY_TOP_UPLOAD_USERSDATA = 10,
  };
  static constexpr int32_t QUERY_COUNT = 11;

  // The statement of a query in a dialect, and how many date parameters it takes.
  struct QueryForm {
    uint32_t statementId;  // the stored query's id
    int32_t dateParameters;
  };
  static QueryForm GetQueryForm(QUERY_TYPE type, bool sqlServer);
  // The statement text as it runs: on SQL Server "TRUE" and "FALSE" become 1 and 0.
  static std::wstring GetStatement(QUERY_TYPE type, bool sqlServer);

  CServerStatsMessage() = default;
  CServerStatsMessage(const CServerStatsMessage& other) = default;
  CServerStatsMessage& operator=(const CServerStatsMessage& other) = default;
  ~CServerStatsMessage() override = default;

  std::wstring ToString(const std::wstring&) const override { return {}; }
  uint32_t GetMessageType() const override { return MSGTYPE_SERVER_STATS; }
  bool DiscardMessage() const override { return true; }
  bool CacheMessage() const override { return false; }
  std::vector<uint8_t> PackageData() const override { return {}; }
  uint32_t PackageDataSize() const override { return 0; }
  void UnpackageData(const uint8_t*, size_t) override {}
  std::wstring GetTransferString(CRecipientList recipients) const override;
  bool ParseTransferString(CIPCScanner& scanner, int32_t keyword, CIPCScanner::_Token& token) override;
  std::unique_ptr<CMessage> Clone() const override { return std::make_unique<CServerStatsMessage>(*this); }
  void ResetFields() override { *this = CServerStatsMessage(); }

  // Runs the eleven queries in order; the first that fails ends the run (the texts before it
  // stay) and the message stays invalid. Errors go to the event log; nothing is thrown.
  void PersistRecordset(const std::wstring& connectionString);
  // One query on a connection of its own, its text stored in the type's field.
  bool PersistRecordset(const std::wstring& connectionString, const std::wstring& statement, const CDateTime& date,
                        QUERY_TYPE type, int32_t dateParameters);
  // Appends the bytes of the type's recordset to the stream; a type outside 0-10 writes nothing.
  void GetStatsIStream(QUERY_TYPE type, std::vector<uint8_t>& stream) const;
  bool IsValid() const { return m_bValid; }
  void Cleanup();
  // The field of a type, or null outside 0-10.
  std::wstring* Field(QUERY_TYPE type);
  const std::wstring* Field(QUERY_TYPE type) const;

  bool m_bValid = false;
  std::wstring m_strYearData;              // "SRVTOTALSTATS_YEARDATA"
  std::wstring m_strMonthData;             // "SRVTOTALSTATS_MONTHDATA"
  std::wstring m_strDayData;               // "SRVTOTALSTATS_DAYDATA"
  std::wstring m_strTotalTransferData;     // "SRVTOTALSTATS_TOTALTRANSFERDATA"
  std::wstring m_strYearConnData;          // "SRVTOTALSTATS_YEARCONNDATA"
  std::wstring m_strMonthConnData;         // "SRVTOTALSTATS_MONTHCONNDATA"
  std::wstring m_strDayConnData;           // "SRVTOTALSTATS_DAYCONNDATA"
  std::wstring m_strTopDownloadFilesData;  // "SRVTOTALSTATS_TOP_DOWNLOAD_FILESDATA"
  std::wstring m_strTopUploadFilesData;    // "SRVTOTALSTATS_TOP_UPLOAD_FILESDATA"
  std::wstring m_strTopDownloadUsersData;  // "SRVTOTALSTATS_TOP_DOWNLOAD_USERSDATA"
  std::wstring m_strTopUploadUsersData;    // "SRVTOTALSTATS_TOP_UPLOAD_USERSDATA"
  CDateTime m_dtYear = CDateTime::Now();   // "SRVTOTALSTATS_YEARDATETIME": the year queries' year
  CDateTime m_dtMonth = CDateTime::Now();  // "SRVTOTALSTATS_MONTHDATETIME": the month queries' month
  CDateTime m_dtDay = CDateTime::Now();    // "SRVTOTALSTATS_DAYDATETIME": the day queries' day

  // The key lines, in the order they are written.
  static std::span<const CMessageField<CServerStatsMessage>> Fields();
};
