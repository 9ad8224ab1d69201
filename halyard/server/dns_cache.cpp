#include "halyard/server/dns_cache.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "halyard/common/stop_event.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/core/singleton.h"
#include "platform/text/text.h"
#include "platform/threading/blocking_region.h"

namespace halyard {

namespace {

constinit CSingleton<CDNSCache> g_slot;

int64_t MonotonicSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// DNS_CACHE_TIME read as unsigned (a negative setting keeps entries for good); without a server
// object every entry expires.
std::optional<uint32_t> ServerAgeLimit() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  if (!server) return std::nullopt;
  return static_cast<uint32_t>(server->DNS_CACHE_TIME);
}

}  // namespace

CDNSCache::Ref CDNSCache::GetSingleton() { return CreateSingleton(); }

CDNSCache::Ref CDNSCache::CreateSingleton(Resolver resolver) {
  return g_slot.Get([&] { return new CDNSCache(std::move(resolver)); });
}

void CDNSCache::ReleaseSingleton() {
  // Destroyed outside the slot's lock, here or by its last user: the destructor waits for a
  // running collection.
  g_slot.Detach();
}

CDNSCache::CDNSCache(Resolver resolver, Clock clock, AgeLimit ageLimit, bool startTimer)
    : m_resolver(resolver.reverse && resolver.forward ? std::move(resolver) : SystemResolver()),
      m_clock(clock ? std::move(clock) : Clock(&MonotonicSeconds)),
      m_ageLimit(ageLimit ? std::move(ageLimit) : AgeLimit(&ServerAgeLimit)) {
  if (startTimer) {
    m_gcTimer = platform::threading::TimerQueue::Default().Create(
        [this] {
          if (!IsStopping()) RunGC();
        },
        5000, 5000);
  }
}

CDNSCache::~CDNSCache() {
  if (m_gcTimer) platform::threading::TimerQueue::Default().Delete(m_gcTimer, true);
}

std::wstring CDNSCache::ResolveHostName(const std::wstring& dottedAddress) {
  // Past a cache hit the answer comes from the resolver, on this thread or another caller's.
  std::optional<platform::threading::BlockingRegion> resolving;
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    auto it = m_hostMap.find(dottedAddress);
    if (it == m_hostMap.end()) break;
    if (!it->second.pending) return it->second.hostName;
    // Another caller is asking the resolver for this address: its answer serves us too.
    if (!resolving) resolving.emplace();
    m_resolved.wait(lock);
  }
  m_hostMap[dottedAddress].pending = true;
  lock.unlock();
  if (!resolving) resolving.emplace();

  std::wstring name;
  try {
    name = ResolveConfirmed(m_resolver, dottedAddress);
  } catch (...) {
    name.clear();  // resolver failures are answered as "no name"
  }

  lock.lock();
  DNSCacheEntry& entry = m_hostMap[dottedAddress];
  entry.hostName = name;
  entry.timeStamp = m_clock();
  entry.pending = false;
  lock.unlock();
  m_resolved.notify_all();
  return name;
}

void CDNSCache::RunGC() {
  const std::optional<uint32_t> limit = m_ageLimit();
  std::lock_guard<std::mutex> guard(m_lock);
  const int64_t now = m_clock();
  for (auto it = m_hostMap.begin(); it != m_hostMap.end();) {
    const bool keep = it->second.pending || (limit && now - it->second.timeStamp <= static_cast<int64_t>(*limit));
    it = keep ? std::next(it) : m_hostMap.erase(it);
  }
}

size_t CDNSCache::EntryCount() {
  std::lock_guard<std::mutex> guard(m_lock);
  return m_hostMap.size();
}

std::wstring CDNSCache::ResolveConfirmed(const Resolver& resolver, const std::wstring& dottedAddress) {
  const std::wstring name = resolver.reverse(dottedAddress);
  if (name.empty()) return {};
  // The reverse zone belongs to whoever owns the address: its answer counts only when the name's
  // own forward records lead back to the address.
  for (const std::wstring& address : resolver.forward(name))
    if (address == dottedAddress) return name;
  return {};
}

CDNSCache::Resolver CDNSCache::SystemResolver() {
  Resolver r;
  r.reverse = [](const std::wstring& dottedAddress) -> std::wstring {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    if (inet_pton(AF_INET, platform::text::ToUtf8(dottedAddress).c_str(), &sin.sin_addr) != 1) return {};
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
        0)
      return {};
    return platform::text::FromUtf8(host);
  };
  r.forward = [](const std::wstring& hostName) {
    std::vector<std::wstring> out;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    if (getaddrinfo(platform::text::ToUtf8(hostName).c_str(), nullptr, &hints, &result) != 0) return out;
    for (addrinfo* ai = result; ai; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, text, sizeof text))
        out.push_back(platform::text::FromUtf8(text));
    }
    freeaddrinfo(result);
    return out;
  };
  return r;
}

}  // namespace halyard
