#include "halyard/server/db_connection_cache.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "halyard/common/diagnostics.h"
#include "halyard/common/host_log.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "platform/text/text.h"
#include "platform/threading/thread_id.h"

namespace halyard {
namespace {

namespace db = platform::db;
namespace text = platform::text;

constinit CSingleton<CDBConnectionCache> g_slot;

std::mutex g_fallbackLock;
std::wstring g_fallbackConnection;
bool g_fallbackSqlServer = false;

// The string and dialect a new connection is opened with: the server's, else the fallback.
void ConnectionSettings(std::wstring& connection, bool& sqlServer) {
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
    connection = server->GetConnectionString();
    sqlServer = server->IsSQLServer();
    return;
  }
  std::lock_guard<std::mutex> lock(g_fallbackLock);
  connection = g_fallbackConnection;
  sqlServer = g_fallbackSqlServer;
}

void CloseQuietly(db::Connection& connection, const wchar_t* site) {
  try {
    if (connection.IsOpen()) connection.Close();
  } catch (const platform::com::ComError& e) {
    RecordComException(e, site, false);
  }
}

}  // namespace

CDBConnectionCache::Ref CDBConnectionCache::GetSingleton() {
  return g_slot.Get([] { return new CDBConnectionCache(); });
}

CDBConnectionCache::Ref CDBConnectionCache::Current() { return g_slot.Current(); }

void CDBConnectionCache::ReleaseSingleton() {
  // Destroyed outside the slot's lock, here or by its last user: the destructor waits for a
  // running sweep.
  g_slot.Detach();
}

void CDBConnectionCache::SetFallbackConnection(const std::wstring& connectionString, bool sqlServer) {
  std::lock_guard<std::mutex> lock(g_fallbackLock);
  g_fallbackConnection = connectionString;
  g_fallbackSqlServer = sqlServer;
}

CDBConnectionCache::CDBConnectionCache() {
  // The sweep takes no reference: the destructor deletes the timer, waiting for a running sweep,
  // and the last reference is then never dropped on the timer's own thread.
  m_gcTimer = platform::threading::TimerQueue::Default().Create([this] { RunGC(); }, kSweepPeriodMs, kSweepPeriodMs);
}

CDBConnectionCache::~CDBConnectionCache() {
  if (m_gcTimer != 0) platform::threading::TimerQueue::Default().Delete(m_gcTimer, true);
}

ConnectionRef CDBConnectionCache::Open() {
  auto entry = std::make_shared<db::Connection>();
  try {
    std::wstring connection;
    bool sqlServer = false;
    ConnectionSettings(connection, sqlServer);
    entry->Open(connection, L"", L"", 0);
    if (sqlServer) {
      // SQL Server connections work with client-side cursors.
      entry->Close();
      *entry = db::Connection();
      entry->SetCursorLocation(db::adUseClient);
      entry->Open(connection, L"", L"", 0);
    }
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CDBConnectionCache::GetConnectionPtr", false);
  }
  return entry;
}

ConnectionRef CDBConnectionCache::GetConnectionPtr() {
  const uint32_t id = platform::threading::CurrentThreadId();
  ConnectionRef found;
  {
    CLockResource lock(m_lock);
    auto it = m_connections.find(id);
    if (it == m_connections.end()) return m_connections[id] = Open();
    found = it->second;
  }
  // The probe runs outside the cache lock, or every thread's database work would queue behind
  // every other thread's probe. Only this thread uses its connection, and the sweep closes only
  // those of threads that have ended.
  try {
    if (!found->IsOpen()) throw db::Error(db::adErrObjectClosed, L"CDBConnectionCache::GetConnectionPtr");
    found->Execute(L"Select NULL", nullptr, db::adCmdText);
    return found;
  } catch (const platform::com::ComError&) {
    // A dropped or never opened connection: replaced on this call, reported only if the new
    // one fails too.
    CloseQuietly(*found, L"CDBConnectionCache::GetConnectionPtr");
  }
  CLockResource lock(m_lock);
  return m_connections[id] = Open();
}

void CDBConnectionCache::CloseConnectionPtr() {
  CLockResource lock(m_lock);
  auto it = m_connections.find(platform::threading::CurrentThreadId());
  if (it == m_connections.end()) return;
  try {
    if (it->second->IsOpen()) it->second->Close();
    m_connections.erase(it);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CDBConnectionCache::CloseConnectionPtr", false);
  }
}

std::wstring CDBConnectionCache::MaskPasswords(const std::wstring& s) {
  std::wstring out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find(L';', start);
    const size_t equals = s.find(L'=', start);
    if (equals < end) {
      // A quoted value ("...", '...' or {...}, the closing mark doubled inside) runs to its
      // closing mark, semicolons included, as the connection string is read.
      size_t v = s.find_first_not_of(L" \t", equals + 1);
      if (v != std::wstring::npos && (s[v] == L'"' || s[v] == L'\'' || s[v] == L'{')) {
        const wchar_t close = s[v] == L'{' ? L'}' : s[v];
        size_t k = v + 1;
        for (; k < s.size(); ++k) {
          if (s[k] != close) continue;
          if (k + 1 < s.size() && s[k + 1] == close) {
            ++k;
            continue;
          }
          break;
        }
        end = k < s.size() ? s.find(L';', k) : std::wstring::npos;
      }
    }
    if (end == std::wstring::npos) end = s.size();
    std::wstring part = s.substr(start, end - start);
    const size_t eq = part.find(L'=');
    if (eq != std::wstring::npos) {
      std::wstring key = part.substr(0, eq);
      key.erase(0, key.find_first_not_of(L" \t"));
      key.erase(key.find_last_not_of(L" \t") + 1);
      if (text::EqualsNoCase(key, L"Password") || text::EqualsNoCase(key, L"Pwd"))
        part = part.substr(0, eq + 1) + std::wstring(part.size() - eq - 1, L'*');
    }
    out += part;
    if (end < s.size()) out += L';';
    start = end + 1;
  }
  return out;
}

bool CDBConnectionCache::TestDBConnection(const std::wstring& connectionString) {
  try {
    db::Connection connection;
    connection.Open(connectionString, L"", L"", 0);
    connection.Close();
    return true;
  } catch (const platform::com::ComError& e) {
    CFTPLogger::GetSingleton()->WriteLog(text::Format(L"TestDBConnection Failed!\r\nConnection String: %s\r\n",
                                                      MaskPasswords(connectionString).c_str()));
    RecordComException(e, L"CDBConnectionCache::TestDBConnection", false);
    return false;
  }
}

void CDBConnectionCache::RunGC() {
  RunGuarded(CatchSite{L"CDBConnectionCache::RunGC", L"96A199F8-44B0", nullptr, kCatchStopSilencesEvent}, [&] {
    CLockResource lock(m_lock);
    std::vector<uint32_t> ended;
    for (auto& [id, connection] : m_connections) {
      if (platform::threading::ThreadRunning(id)) continue;
      CloseQuietly(*connection, L"CDBConnectionCache::RunGC");
      ended.push_back(id);
    }
    for (uint32_t id : ended) m_connections.erase(id);
  });
}

size_t CDBConnectionCache::ConnectionCount() {
  CLockResource lock(m_lock);
  return m_connections.size();
}

}  // namespace halyard
