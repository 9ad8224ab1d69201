// The account counters a session saves when it ends: added to what is stored (never written over
// it), so that totals reset or an expiry extended elsewhere while the session ran are kept.
#include <string>

#include "halyard/accounts/ftp_user_data.h"
#include "halyard/common/diagnostics.h"
#include "keelson/schema/ado_manager.h"

namespace halyard {

using platform::com::Variant;
namespace db = platform::db;

namespace {

constexpr const wchar_t* kSite = L"CFTPUserData::SaveDatabaseUser";

// SQL Server and Jet spell the choice of a value differently; the statements are fixed texts
// either way and every value is a parameter.
struct Spelling {
  bool sqlServer;
  // "<column> + ?" counting a NULL as 0.
  std::wstring Sum(const wchar_t* column) const {
    const std::wstring c = column;
    return c + L" = " + (sqlServer ? L"ISNULL(" + c + L", 0)" : L"IIF(" + c + L" IS NULL, 0, " + c + L")") + L" + ?";
  }
  // The larger of the column and the parameter (two markers: compared, then taken).
  std::wstring Max(const wchar_t* column) const {
    const std::wstring c = column;
    return c + L" = " +
           (sqlServer ? L"CASE WHEN " + c + L" IS NULL OR " + c + L" < ? THEN ? ELSE " + c + L" END"
                      : L"IIF(" + c + L" IS NULL OR " + c + L" < ?, ?, " + c + L")");
  }
  // The value when `guard` (NULL or older than the marker) holds, else the column as it is.
  std::wstring IfLater(const wchar_t* column, const wchar_t* guard) const {
    const std::wstring c = column, g = guard;
    return c + L" = " +
           (sqlServer ? L"CASE WHEN " + g + L" IS NULL OR " + g + L" <= ? THEN ? ELSE " + c + L" END"
                      : L"IIF(" + g + L" IS NULL OR " + g + L" <= ?, ?, " + c + L")");
  }
};

CADOManager::_tagTypeData Big(int64_t v) { return {L"", Variant::I8(v), db::adBigInt, 8}; }
CADOManager::_tagTypeData Text(const std::wstring& v) {
  return {L"", Variant(v), db::adVarWChar, static_cast<int32_t>(v.size())};
}
CADOManager::_tagTypeData Date(platform::com::DATE d, bool sqlServer) {
  return {L"", Variant::Date(d), sqlServer ? db::adDBTimeStamp : db::adDate, 0};
}

long Run(db::Connection& connection, const std::wstring& sql, const CADOManager::ParameterMap& parameters) {
  db::Command command = MakeParameterizedCommand(connection, sql, parameters);
  long affected = -1;
  command.Execute(&affected, db::adCmdText | db::adExecuteNoRecords);
  return affected;
}

}  // namespace

void CFTPUserData::AddDeltas(const CAccountDeltas& d) {
  FILES_UPLOADED += d.filesUploaded;
  KB_UPLOADED += d.kbUploaded;
  FILES_DOWNLOADED += d.filesDownloaded;
  KB_DOWNLOADED += d.kbDownloaded;
  if (d.maxUploadRate > static_cast<uint32_t>(HIGHEST_UPLOAD_RATE))
    HIGHEST_UPLOAD_RATE = static_cast<int32_t>(d.maxUploadRate);
  if (d.maxDownloadRate > static_cast<uint32_t>(HIGHEST_DOWNLOAD_RATE))
    HIGHEST_DOWNLOAD_RATE = static_cast<int32_t>(d.maxDownloadRate);
}

CSavedAccount CFTPUserData::SavedAccount() const {
  CSavedAccount saved;
  saved.ACCOUNT_TYPE = ACCOUNT_TYPE;
  saved.NAME = NAME;
  saved.LAST_LOGIN_IP = LAST_LOGIN_IP;
  saved.LAST_LOGIN_DATE = LAST_LOGIN_DATE;
  saved.accountID = m_accountID;
  return saved;
}

void CFTPUserData::SaveDatabaseUser(db::Connection& connection, const CAccountDeltas& d) {
  SavedAccount().Save(connection, d);
}

void CSavedAccount::Save(db::Connection& connection, const CAccountDeltas& d) const {
  try {
    const Spelling s{connection.GetDialect() == db::Dialect::SqlServer};
    CADOManager::ParameterMap p;
    int32_t n = 0;
    auto add = [&](CADOManager::_tagTypeData value) { p[n++] = std::move(value); };
    if (ACCOUNT_TYPE == 0 || ACCOUNT_TYPE == 1) {
      // The last login is the one of this session unless a later one was stored meanwhile.
      std::wstring sql = L"UPDATE ACCOUNTS SET " + s.Sum(L"FILES_UPLOADED") + L", " + s.Sum(L"KB_UPLOADED") + L", " +
                         s.Max(L"HIGHEST_UPLOAD_RATE") + L", " + s.Sum(L"FILES_DOWNLOADED") + L", " +
                         s.Sum(L"KB_DOWNLOADED") + L", " + s.Max(L"HIGHEST_DOWNLOAD_RATE");
      add(Big(d.filesUploaded));
      add(Big(d.kbUploaded));
      add(Big(d.maxUploadRate));
      add(Big(d.maxUploadRate));
      add(Big(d.filesDownloaded));
      add(Big(d.kbDownloaded));
      add(Big(d.maxDownloadRate));
      add(Big(d.maxDownloadRate));
      if (LAST_LOGIN_DATE.valid) {
        sql += L", " + s.IfLater(L"LAST_LOGIN_IP", L"LAST_LOGIN_DATE") + L", " +
               s.IfLater(L"LAST_LOGIN_DATE", L"LAST_LOGIN_DATE");
        add(Date(LAST_LOGIN_DATE.date, s.sqlServer));
        add(Text(LAST_LOGIN_IP));
        add(Date(LAST_LOGIN_DATE.date, s.sqlServer));
        add(Date(LAST_LOGIN_DATE.date, s.sqlServer));
      }
      sql += L" WHERE ACCOUNT_ID = ?";
      add({L"", accountID, db::adInteger, 4});
      Run(connection, sql, p);
      return;
    }

    // An operating-system user of a template account: its own row, made on its first logout.
    const platform::com::DATE now = platform::com::NowLocal();
    const std::wstring update =
        L"UPDATE OSUSERS SET " + s.Sum(L"FILES_DOWNLOADED") + L", " + s.Sum(L"FILES_UPLOADED") + L", " +
        s.Sum(L"KB_DOWNLOADED") + L", " + s.Sum(L"KB_UPLOADED") + L", " + s.Max(L"MAX_UPLOAD_RATE") + L", " +
        s.Max(L"MAX_DOWNLOAD_RATE") + L", LAST_LOGIN_IP = ?, LAST_LOGIN_DATE = ?, LOGIN_COUNT = " +
        (s.sqlServer ? L"ISNULL(LOGIN_COUNT, 1)" : L"IIF(LOGIN_COUNT IS NULL, 1, LOGIN_COUNT)") +
        L" + 1 WHERE ACCOUNT_ID = ? AND USERNAME = ?";
    add(Big(d.filesDownloaded));
    add(Big(d.filesUploaded));
    add(Big(d.kbDownloaded));
    add(Big(d.kbUploaded));
    add(Big(d.maxUploadRate));
    add(Big(d.maxUploadRate));
    add(Big(d.maxDownloadRate));
    add(Big(d.maxDownloadRate));
    add(Text(LAST_LOGIN_IP));
    add(Date(now, s.sqlServer));
    add({L"", accountID, db::adInteger, 4});
    add(Text(NAME));
    if (Run(connection, update, p) > 0) return;
    p.clear();
    n = 0;
    add({L"", accountID, db::adInteger, 4});
    add(Text(NAME));
    add(Big(d.filesDownloaded));
    add(Big(d.filesUploaded));
    add(Big(d.kbDownloaded));
    add(Big(d.kbUploaded));
    add(Big(d.maxUploadRate));
    add(Big(d.maxDownloadRate));
    add(Text(LAST_LOGIN_IP));
    add(Date(now, s.sqlServer));
    Run(connection,
        L"INSERT INTO OSUSERS (ACCOUNT_ID, USERNAME, FILES_DOWNLOADED, FILES_UPLOADED, KB_DOWNLOADED, KB_UPLOADED, "
        L"MAX_UPLOAD_RATE, MAX_DOWNLOAD_RATE, LAST_LOGIN_IP, LAST_LOGIN_DATE, LOGIN_COUNT) "
        L"VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 1)",
        p);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, kSite, true);
  }
}

}  // namespace halyard
