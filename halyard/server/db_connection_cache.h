#pragma once
// One open database connection per operating-system thread. A connection is checked with a
// trivial statement each time it is handed out and reopened when the check fails; a sweep every
// 5 s closes the connections of threads that have ended. Connections are never shared between
// threads: the pointer answered to a thread is used by that thread only.
//
// The cache and its connections are held through shared references: a release of the cache only
// forgets it, and a connection lives as long as its holder keeps it, so a thread still inside a
// statement when the cache goes (or when a later call of its own replaces the connection) works
// on with what it holds.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "keelson/runtime/sync/managed_critical_section.h"
#include "platform/db/db.h"
#include "platform/threading/timer_queue.h"

namespace halyard {

// A connection handed out by the cache; never null.
using ConnectionRef = std::shared_ptr<platform::db::Connection>;

class CDBConnectionCache {
 public:
  static constexpr uint32_t kSweepPeriodMs = 5000;
  using Ref = std::shared_ptr<CDBConnectionCache>;

  // Creates the cache on first use (the start-up thread does so before any other thread asks).
  static Ref GetSingleton();
  // The cache, or null; never creates it.
  static Ref Current();
  // Forgets the cache; it goes, closing nothing explicitly (the connections are released), when
  // its last user lets go.
  static void ReleaseSingleton();

  // The calling thread's connection, opened on first use and checked ("Select NULL") on every
  // later call; usually open, but after a failed open it may be closed: callers check it.
  ConnectionRef GetConnectionPtr();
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
  // A new connection, opened (or left closed after a reported failure).
  ConnectionRef Open();

  std::map<uint32_t, ConnectionRef> m_connections;
  CManagedCriticalSection m_lock{L"CDBConnectionCache::2EEFADE8-A857"};
  platform::threading::TimerQueue::TimerId m_gcTimer = 0;
};

}  // namespace halyard
