#pragma once
// The quota and ratio records: each holds one row open for editing, the QUOTAS or RATIOS row that
// an account or a group names by QUOTA_ID or RATIO_ID. The owner makes them when it loads, gives
// them its connection and saves them with its own save; the quota and ratio automation objects
// reach them through their InternalIDs in QuotaRegistry and RatioRegistry.
#include <cstdint>
#include <string>

#include "platform/db/db.h"

namespace bowsprit {

#define BOWSPRIT_QUOTA_BOOL_COLUMNS(X) \
  X(L"ENABLE_QUOTA", EnableQuota)      \
  X(L"SHOW_QUOTA_UPDATES", ShowQuotaUpdates)
#define BOWSPRIT_QUOTA_LONG_COLUMNS(X) \
  X(L"QUOTA_TYPE", QuotaType)          \
  X(L"CURRENT_QUOTA", CurrentQuota)    \
  X(L"MAX_QUOTA", MaxQuota)

#define BOWSPRIT_RATIO_BOOL_COLUMNS(X) X(L"ENABLE_RATIO", EnableRatio)
#define BOWSPRIT_RATIO_LONG_COLUMNS(X)     \
  X(L"RATIO_CREDIT", RatioCredit)          \
  X(L"RATIO_CREDIT_TYPE", RatioCreditType) \
  X(L"DOWNLOAD_RATIO", DownloadRatio)      \
  X(L"UPLOAD_RATIO", UploadRatio)

// What the two records share: the connection, the row and the InternalID.
class CDatabaseRowRecord {
 public:
  CDatabaseRowRecord(const CDatabaseRowRecord&) = delete;
  CDatabaseRowRecord& operator=(const CDatabaseRowRecord&) = delete;

  void SetConnection(const platform::db::Connection& connection) {
    m_connection = connection;
    m_hasConnection = true;
  }
  // Opens the row with that ID; true when it exists.
  bool LoadDatabase(std::int32_t id);
  // Writes the row's pending changes when it is open; false when that failed.
  bool UpdateDatabase();
  const std::wstring& GetInternalID() const { return m_internalID; }
  platform::db::Recordset* Row() { return m_row.IsOpen() ? &m_row : nullptr; }

 protected:
  explicit CDatabaseRowRecord(const wchar_t* table);
  ~CDatabaseRowRecord() = default;
  void CloseRow();

 private:
  const wchar_t* m_table;
  platform::db::Connection m_connection;
  bool m_hasConnection = false;
  platform::db::Recordset m_row;
  std::wstring m_internalID;
};

#define BOWSPRIT_DECLARE_BOOL(column, stem) \
  bool Get##stem();                         \
  void Set##stem(bool value);
#define BOWSPRIT_DECLARE_LONG(column, stem) \
  std::int32_t Get##stem();                 \
  void Set##stem(std::int32_t value);

class CDatabaseQuota : public CDatabaseRowRecord {
 public:
  // Registers the record in QuotaRegistry; raises a ComError when it cannot.
  CDatabaseQuota();
  ~CDatabaseQuota();
  BOWSPRIT_QUOTA_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_QUOTA_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
};

class CDatabaseRatio : public CDatabaseRowRecord {
 public:
  // Registers the record in RatioRegistry; raises a ComError when it cannot.
  CDatabaseRatio();
  ~CDatabaseRatio();
  BOWSPRIT_RATIO_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL)
  BOWSPRIT_RATIO_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG)
};

#undef BOWSPRIT_DECLARE_BOOL
#undef BOWSPRIT_DECLARE_LONG

}  // namespace bowsprit
