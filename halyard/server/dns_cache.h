#pragma once
// The reverse-DNS cache: host names of client addresses for the domain restrictions, the account
// address rules, the user log and the admission of control connections. A name is only answered
// when it resolves back to the address it came from (forward-confirmed), so a client cannot pick
// its own name through the reverse zone it controls. Every address asked for is remembered,
// found name or not, until a collection finds the entry older than the server's DNS_CACHE_TIME.
//
// The resolver runs outside the cache lock: one slow lookup delays only the callers that wait for
// the same address, never the lookups of other addresses or the collection.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/threading/timer_queue.h"

namespace halyard {

class CDNSCache {
 public:
  // The two halves of a lookup: the name the reverse zone gives a dotted IPv4 address (empty when
  // none), and the dotted IPv4 addresses a name resolves to.
  struct Resolver {
    std::function<std::wstring(const std::wstring& dottedAddress)> reverse;
    std::function<std::vector<std::wstring>(const std::wstring& hostName)> forward;
  };
  // Seconds on a clock that only moves forward.
  using Clock = std::function<int64_t()>;
  // The age limit in seconds, or nothing when the server object is gone (everything expires).
  using AgeLimit = std::function<std::optional<uint32_t>()>;

  // The process-wide cache is held through shared references: a release only forgets it, and
  // it goes when its last user lets go, so a lookup running at the unload finishes safely.
  using Ref = std::shared_ptr<CDNSCache>;
  // The cache, created when there is none.
  static Ref GetSingleton();
  // The same; a cache created here asks `resolver` (the system resolver when empty).
  static Ref CreateSingleton(Resolver resolver = {});
  static void ReleaseSingleton();

  // The system resolver, the monotonic clock and the server's DNS_CACHE_TIME by default. With
  // `startTimer`, a collection runs every 5 s on the default timer queue.
  explicit CDNSCache(Resolver resolver = {}, Clock clock = {}, AgeLimit ageLimit = {}, bool startTimer = true);
  ~CDNSCache();
  CDNSCache(const CDNSCache&) = delete;
  CDNSCache& operator=(const CDNSCache&) = delete;

  std::wstring ResolveHostName(const std::wstring& dottedAddress);
  // Removes the entries older than the age limit.
  void RunGC();

  size_t EntryCount();

  // The system resolver (getnameinfo, getaddrinfo).
  static Resolver SystemResolver();
  // The reverse name when its forward lookup gives the address back, else empty.
  static std::wstring ResolveConfirmed(const Resolver& resolver, const std::wstring& dottedAddress);

 private:
  struct DNSCacheEntry {
    std::wstring hostName;
    int64_t timeStamp = 0;
    bool pending = false;  // a lookup for the address is running
  };

  Resolver m_resolver;
  Clock m_clock;
  AgeLimit m_ageLimit;
  std::mutex m_lock;  // "CDNSCache::B910D5F2-3B9A": the map
  std::condition_variable m_resolved;
  std::map<std::wstring, DNSCacheEntry> m_hostMap;
  platform::threading::TimerQueue::TimerId m_gcTimer = 0;
};

}  // namespace halyard
