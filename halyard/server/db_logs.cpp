// The transfer log, the user log and what a logout adds to the account.
#include "halyard/server/db_logs.h"

#include <memory>

#include "halyard/accounts/ftp_user.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"
#include "halyard/server/dns_cache.h"
#include "halyard/server/ftp_server.h"
#include "platform/io/reactor.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

namespace halyard {

using platform::com::Variant;
namespace db = platform::db;

namespace {

// A date of a record, NULL when it was never set.
CCommandParameter DateOrNull(const std::wstring& name, const COleDateTimeValue& value, bool sqlServer) {
  return {name, value.valid ? Variant::Date(value.date) : Variant::Null(), sqlServer ? db::adDBTimeStamp : db::adDate,
          0};
}

CCommandParameter BigIntParameter(const std::wstring& name, int64_t value) {
  return {name, Variant::I8(value), db::adBigInt, 8};
}

// A numeric account ID as the log tables hold it; false for an ID that is no number.
bool AccountNumber(const Variant& id, int32_t& number) {
  if (id.IsNullOrEmpty()) return false;
  try {
    number = id.ToInt32();
    return true;
  } catch (const platform::com::ComError&) {
    return false;
  }
}

}  // namespace

CAccountDeltas DeltasOf(const CLogoutRecord& record) {
  CAccountDeltas d;
  d.filesUploaded = record.filesUploaded;
  d.kbUploaded = record.kbUploaded;
  d.filesDownloaded = record.filesDownloaded;
  d.kbDownloaded = record.kbDownloaded;
  d.maxUploadRate = record.maxUploadRate;
  d.maxDownloadRate = record.maxDownloadRate;
  return d;
}

void CFTPServer::LogFileTransfer(CTransferRecord record) {
  int32_t account;
  int32_t direction;
  try {
    direction = record.direction.ToInt32();
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::LogFileTransfer", false);
    return;
  }
  if (!AccountNumber(record.accountID, account)) return;
  const bool sqlServer = IsSQLServer();
  CCommandParameterMap p;
  p[0] = TextParameter(L"filename", record.fileName);
  p[1] = IntParameter(L"accountid", account);
  p[2] = TextParameter(L"ipaddress", record.clientAddress);
  p[3] = CCommandParameter{L"kbtransferred", Variant(static_cast<double>(record.kbTransferred)), db::adDouble, 8};
  p[4] = IntParameter(L"kbspeed", record.kbPerSecond);
  p[5] = IntParameter(L"direction", direction);
  p[6] = BoolParameter(L"succeeded", record.succeeded);
  p[7] = DateOrNull(L"starttime", record.startTime, sqlServer);
  p[8] = DateOrNull(L"endtime", record.endTime, sqlServer);
  p[9] = TextParameter(L"sessionid", record.sessionID);
  m_LogRows.Add([p = std::move(p)](db::Connection& connection) {
    ExecuteParameterizedCommand(&connection,
                                L"INSERT INTO TRANSFERLOGS (FILENAME, ACCOUNT_ID, IP_ADDRESS, KB_TRANSFERRED, "
                                L"KB_TRANSFER_SPEED, DIRECTION, SUCCEEDED, START_TIME, END_TIME, SESSION_ID) "
                                L"VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                p, L"CFTPServer::LogFileTransfer");
  });
}

void CFTPServer::ReportLostLogRows(size_t lost) {
  WriteCatchLine(L"CFTPServer::WriteLogRows", L"3B7E0A53", std::to_wstring(lost) + L" log rows could not be written");
}

bool CFTPServer::WriteLogRows(std::vector<CLogRowWriter::Row>& rows) {
  auto connection = ThreadConnection();
  if (!connection) return false;
  try {
    CSeTranslatorInstaller translator;
    // One transaction, so one flush to disk, for the whole batch.
    connection->BeginTrans();
    for (CLogRowWriter::Row& row : rows) row(*connection);
    connection->CommitTrans();
    return true;
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::WriteLogRows", false);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPServer::WriteLogRows", L"3B7E0A52", kCatchStopSilencesEvent);
  }
  try {
    if (connection->InTransaction()) connection->RollbackTrans();
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::WriteLogRows", false);
  }
  return false;
}

void CFTPServer::RecordUserLogout(CLogoutRecord record) {
  RunGuarded(CatchSite{L"CFTPServer::RecordUserLogout", L"98C64971-6476", nullptr},
             [&] { RemoveUser(record.address, record); });
}

struct CLogoutWrite {
  CSocketAddress address;
  CSavedAccount account;
  CLogoutRecord record;
  CAccountDeltas deltas;
};

void CLogoutWorker::Execute(CLogoutWrite* write, void* server, void*) {
  std::unique_ptr<CLogoutWrite> owned(write);
  // Held in the engine registry while it writes: a write that outlasts the pool's shutdown
  // still finds the server.
  CEngineUseGuard use(static_cast<CFTPServer*>(server));
  static_cast<CFTPServer*>(server)->WriteLogout(owned->address, owned->account, owned->record, owned->deltas);
}

void CFTPServer::RemoveUser(const CSocketAddress& address, const CLogoutRecord& record) {
  CFTPUser* user = record.user;
  CAccountDeltas deltas;
  try {
    CSeTranslatorInstaller translator;
    // The login lock covers the counts and the cached account only: the writes and the name
    // lookup below would hold every login up behind a slow database or reverse zone.
    CLockResource lock(m_AccountCacheLock);
    if (!user) {
      DecrementTrackerLogins(address);
      return;
    }
    ReleaseLogin(*user, address);
    // A session that never logged in has no account and nothing to add.
    if (!user->HasAccountID()) return;
    deltas = DeltasOf(record);
    // The cached account (what the next login of the account starts from) follows the stored
    // totals.
    if (user->ACCOUNT_TYPE != 2) {
      auto it = m_AccountCache.find(CAccountKey::Of(user->GetAccountID()));
      if (it != m_AccountCache.end()) it->second->AddDeltas(deltas);
    }
    user->AddDeltas(deltas);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPServer::RemoveUser", L"98C64971-6476", kCatchStopSilencesEvent);
    return;
  }
  if (platform::io::Reactor::Default().IsIoThread()) {
    // An I/O thread serves other sessions' sockets: the writes go to the logout worker, with a
    // copy of what they need of the user (the session may be deleted before they are written).
    auto write = std::make_unique<CLogoutWrite>();
    write->address = address;
    write->account = user->SavedAccount();
    write->record = record;
    write->record.user = nullptr;
    write->deltas = deltas;
    if (m_LogoutPool.QueueRequest(write.get())) {
      write.release();
      return;
    }
  }
  WriteLogout(address, user->SavedAccount(), record, deltas);
}

void CFTPServer::WriteLogout(const CSocketAddress& address, const CSavedAccount& account, const CLogoutRecord& record,
                             const CAccountDeltas& deltas) {
  try {
    CSeTranslatorInstaller translator;
    if (auto connection = ThreadConnection()) account.Save(*connection, deltas);
    if (TRACK_CLIENT_LOGIN) LogUser(address, account.accountID, record);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::RemoveUser", false);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CFTPServer::RemoveUser", L"98C64971-6476", kCatchStopSilencesEvent);
  }
}

void CFTPServer::LogUser(const CSocketAddress& address, const platform::com::Variant& accountID,
                         const CLogoutRecord& record) {
  int32_t account;
  if (!AccountNumber(accountID, account)) return;
  try {
    const std::wstring dotted = address.DottedDecimal();
    // The name is looked up here, on the logout's thread: a slow reverse zone holds up no batch.
    std::wstring host;
    if (CDNSCache::Ref dns = CDNSCache::GetSingleton()) host = dns->ResolveHostName(dotted);
    const bool sqlServer = IsSQLServer();
    CCommandParameterMap p;
    p[0] = IntParameter(L"accountid", account);
    p[1] = TextParameter(L"ipaddress", dotted);
    p[2] = TextParameter(L"hostaddress", host);
    p[3] = DateOrNull(L"login", record.loginTime, sqlServer);
    p[4] = DateOrNull(L"logout", COleDateTimeValue{platform::com::NowLocal(), true}, sqlServer);
    p[5] = BigIntParameter(L"filesdownloaded", record.filesDownloaded);
    p[6] = BigIntParameter(L"filesuploaded", record.filesUploaded);
    p[7] = BigIntParameter(L"kbdownloaded", record.kbDownloaded);
    p[8] = BigIntParameter(L"kbuploaded", record.kbUploaded);
    p[9] = BigIntParameter(L"maxuploadrate", record.maxUploadRate);
    p[10] = BigIntParameter(L"maxdownloadrate", record.maxDownloadRate);
    p[11] = TextParameter(L"sessionid", record.sessionID);
    m_LogRows.Add([account, p = std::move(p)](db::Connection& connection) {
      CCommandParameterMap byId;
      byId[0] = IntParameter(L"accountid", account);
      auto exists = ExecuteParameterizedCommand(&connection, L"SELECT NULL FROM ACCOUNTS WHERE ACCOUNT_ID = ?", byId,
                                                L"CFTPServer::LogUser");
      // An account deleted during the session leaves no row.
      if (!exists || !exists->IsOpen() || exists->IsEOF()) return;
      exists->Close();
      ExecuteParameterizedCommand(&connection,
                                  L"INSERT INTO USERLOGS (ACCOUNT_ID, IP_ADDRESS, HOST_ADDRESS, LOGIN, LOGOUT, "
                                  L"FILES_DOWNLOADED, FILES_UPLOADED, KB_DOWNLOADED, KB_UPLOADED, MAX_UPLOAD_RATE, "
                                  L"MAX_DOWNLOAD_RATE, SESSION_ID) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                  p, L"CFTPServer::LogUser");
    });
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::LogUser", false);
  }
}

void CFTPServer::SetDatabaseTypeHint(int32_t hint) {
  {
    std::lock_guard<std::mutex> lock(m_ConfigLock);
    m_Config.databaseType = hint;
  }
  auto connection = ThreadConnection();
  if (!connection) return;
  try {
    switch (hint) {
      case CConfigSettings::kJet: SetSQLServer(false); break;
      case CConfigSettings::kSqlServer: SetSQLServer(true); break;
      default: SetSQLServer(db::IsSqlServerProvider(platform::text::ToUpper(connection->Provider()))); break;
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::SetDatabaseTypeHint", false);
  }
}

}  // namespace halyard
