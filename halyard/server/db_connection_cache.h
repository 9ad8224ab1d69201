#pragma once
// One open database connection per operating-system thread. A connection is checked with a
// trivial statement each time it is handed out and reopened when the check fails; a sweep every
// 5 s closes the connections of threads that have ended. Connections are never shared between
// threads: the pointer answered to a thread is used by that thread only.
#include <cstdint>
#include <map>
#include <string>

#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/db/db.h"
#include "platform/threading/timer_queue.h"

namespace halyard {

class CDBConnectionCache {
 public:
  static constexpr uint32_t kSweepPeriodMs = 5000;

  // Creates the cache on first use (the start-up thread does so before any other thread asks).
  static CDBConnectionCache* GetSingleton();
  // The cache, or null; never creates it.
  static CDBConnectionCache* Current();
  // Deletes the cache, closing nothing explicitly (the connections are released).
  static void ReleaseSingleton();

  // The calling thread's connection, opened on first use and checked ("Select NULL") on every
  // later call; usually open, but after a failed open it may be closed: callers check it. The
  // pointer stays valid until this thread's next call or CloseConnectionPtr.
  platform::db::Connection* GetConnectionPtr();
  // Closes and forgets the calling thread's connection, if any.
  void CloseConnectionPtr();
  // Opens and closes a connection with the string; false (and a log line with every password
  // masked) when either fails. Never throws.
  static bool TestDBConnection(const std::wstring& connectionString);
  // Closes and removes the connections of threads that have ended.
  void RunGC();

  // The connection string and dialect used when no server object exists (tools and tests);
  // with a server object its settings are used.
  static void SetFallbackConnection(const std::wstring& connectionString, bool sqlServer);

  size_t ConnectionCount();
  // The connection string with the value of every password attribute replaced by asterisks.
  static std::wstring MaskPasswords(const std::wstring& connectionString);

  ~CDBConnectionCache();
  CDBConnectionCache(const CDBConnectionCache&) = delete;
  CDBConnectionCache& operator=(const CDBConnectionCache&) = delete;

 private:
  CDBConnectionCache();
  // Opens a new connection into the thread's entry, replacing what it held.
  void OpenInto(platform::db::Connection& entry);

  std::map<uint32_t, platform::db::Connection> m_connections;
  CManagedCriticalSection m_lock{L"CDBConnectionCache::2EEFADE8-A857"};
  platform::threading::TimerQueue::TimerId m_gcTimer = 0;
};

}  // namespace halyard
