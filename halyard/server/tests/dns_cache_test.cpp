/*
 * Drives the DNS cache with scripted resolvers and a hand-set clock, so that answers, ages and
 * lookup counts can be checked exactly. A name is answered only when its forward lookup leads back
 * to the address asked about, and an empty answer is cached like a found one. Entries leave
 * through RunGC, which compares their age with a limit fetched through a callback. Two tests block
 * a resolver on purpose to observe sharing and lifetime across threads, and the last one asks the
 * system resolver.
 */
#include "halyard/server/dns_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard {
namespace {

// A resolver with fixed zones that counts its reverse lookups.
struct FakeZones {
  std::map<std::wstring, std::wstring> reverse;
  std::map<std::wstring, std::vector<std::wstring>> forward;
  // Counts lookups that find nothing as well, which lets a test tell a cached empty answer from a
  // repeated lookup.
  std::atomic<int> reverseCalls{0};

  // Both lambdas capture this, so the zones must outlive any cache using them; the tests declare
  // the zones first, and locals are destroyed in reverse order.
  CDNSCache::Resolver Resolver() {
    CDNSCache::Resolver r;
    r.reverse = [this](const std::wstring& a) {
      ++reverseCalls;
      auto it = reverse.find(a);
      return it == reverse.end() ? std::wstring() : it->second;
    };
    r.forward = [this](const std::wstring& n) {
      auto it = forward.find(n);
      return it == forward.end() ? std::vector<std::wstring>() : it->second;
    };
    return r;
  }
};

// Time moves only when a test changes now; the lambda reads the field at each call, so a cache
// already built sees the change.
struct FakeClock {
  int64_t now = 1000;
  CDNSCache::Clock Clock() {
    return [this] { return now; };
  }
};

TEST(DNSCacheTest, AnswersOnlyForwardConfirmedNames) {
  FakeZones zones;
  zones.reverse = {{L"10.0.0.1", L"good.example"},
                   {L"10.0.0.2", L"liar.example"},
                   {L"10.0.0.3", L"multi.example"},
                   {L"10.0.0.4", L"dangling.example"}};
  zones.forward = {{L"good.example", {L"10.0.0.1"}},
                   {L"liar.example", {L"192.0.2.99"}},  // the reverse zone claims a name it does not own
                   {L"multi.example", {L"10.9.9.9", L"10.0.0.3"}}};
  CDNSCache cache(zones.Resolver(), {}, {}, false);
  struct Case {
    const wchar_t* address;
    const wchar_t* name;
  };
  const Case cases[] = {{L"10.0.0.1", L"good.example"},
                        {L"10.0.0.2", L""},
                        {L"10.0.0.3", L"multi.example"},
                        {L"10.0.0.4", L""},
                        {L"10.0.0.5", L""}};
  for (const auto& c : cases) EXPECT_EQ(cache.ResolveHostName(c.address), c.name) << c.address;
}

TEST(DNSCacheTest, CachesFoundAndMissingNamesUntilTheyAge) {
  FakeZones zones;
  zones.reverse = {{L"10.0.0.1", L"good.example"}};
  zones.forward = {{L"good.example", {L"10.0.0.1"}}};
  FakeClock clock;
  uint32_t limit = 300;
  CDNSCache cache(
      zones.Resolver(), clock.Clock(), [&] { return std::optional<uint32_t>(limit); }, false);

  EXPECT_EQ(cache.ResolveHostName(L"10.0.0.1"), L"good.example");
  EXPECT_EQ(cache.ResolveHostName(L"10.0.0.7"), L"");
  EXPECT_EQ(zones.reverseCalls, 2);
  EXPECT_EQ(cache.ResolveHostName(L"10.0.0.1"), L"good.example");
  EXPECT_EQ(cache.ResolveHostName(L"10.0.0.7"), L"");
  EXPECT_EQ(zones.reverseCalls, 2);  // both answered from the map, the empty one too

  clock.now += 300;  // exactly the age limit: still kept
  cache.RunGC();
  EXPECT_EQ(cache.EntryCount(), 2u);
  // Both entries were stored at 1000, so at 1301 their age is 301, one past the limit.
  clock.now += 1;
  cache.RunGC();
  EXPECT_EQ(cache.EntryCount(), 0u);
  EXPECT_EQ(cache.ResolveHostName(L"10.0.0.1"), L"good.example");
  EXPECT_EQ(zones.reverseCalls, 3);
}

TEST(DNSCacheTest, WithoutAServerEveryEntryExpiresAndANegativeLimitKeepsThem) {
  FakeZones zones;
  FakeClock clock;
  std::optional<uint32_t> limit;
  CDNSCache cache(
      zones.Resolver(), clock.Clock(), [&] { return limit; }, false);
  cache.ResolveHostName(L"10.0.0.1");
  // The clock has not moved, so the entry goes at age zero: an empty limit keeps nothing.
  cache.RunGC();
  EXPECT_EQ(cache.EntryCount(), 0u);

  limit = static_cast<uint32_t>(-1);  // a negative setting read as unsigned: kept for the process's life
  cache.ResolveHostName(L"10.0.0.1");
  // Ten years are 315360000 seconds, still below the 4294967295 that -1 becomes as unsigned.
  clock.now += 10 * 365 * 86400LL;
  cache.RunGC();
  EXPECT_EQ(cache.EntryCount(), 1u);
}

TEST(DNSCacheTest, ASlowLookupHoldsUpOnlyItsOwnAddress) {
  std::atomic<bool> release{false};
  std::atomic<int> slowCalls{0};
  CDNSCache::Resolver r;
  r.reverse = [&](const std::wstring& a) -> std::wstring {
    if (a == L"10.0.0.1") {
      ++slowCalls;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return L"slow.example";
    }
    return L"";
  };
  r.forward = [](const std::wstring&) { return std::vector<std::wstring>{L"10.0.0.1"}; };
  CDNSCache cache(r, {}, {}, false);

  std::vector<std::thread> waiters;
  std::vector<std::wstring> answers(3);
  for (int i = 0; i < 3; ++i) waiters.emplace_back([&, i] { answers[i] = cache.ResolveHostName(L"10.0.0.1"); });
  while (slowCalls == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Another address and a collection get through while the slow lookup runs.
  EXPECT_EQ(cache.ResolveHostName(L"10.0.0.2"), L"");
  // Must run before release is set: if a collection waited for the running lookup, the test would
  // hang here.
  cache.RunGC();
  release = true;
  for (auto& t : waiters) t.join();
  for (const auto& a : answers) EXPECT_EQ(a, L"slow.example");
  EXPECT_EQ(slowCalls, 1);  // the callers of one address share one lookup
}

TEST(DNSCacheTest, AReleaseDuringALookupFreesTheCacheOnlyAfterIt) {
  std::mutex m;
  std::condition_variable changed;
  bool inside = false, resume = false;
  CDNSCache::Resolver r;
  r.reverse = [&](const std::wstring&) {
    std::unique_lock<std::mutex> lock(m);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return resume; });
    return std::wstring(L"host.example");
  };
  r.forward = [](const std::wstring&) { return std::vector<std::wstring>{L"192.0.2.7"}; };
  CDNSCache::ReleaseSingleton();
  std::weak_ptr<CDNSCache> watch = CDNSCache::CreateSingleton(r);
  std::wstring answer;
  // The pointer returned by GetSingleton lives until the full expression ends, which keeps the
  // cache alive through the lookup.
  std::thread user([&] { answer = CDNSCache::GetSingleton()->ResolveHostName(L"192.0.2.7"); });
  {
    std::unique_lock<std::mutex> lock(m);
    // Without this wait the release below could come before the thread has fetched the singleton.
    changed.wait(lock, [&] { return inside; });
  }
  CDNSCache::ReleaseSingleton();
  EXPECT_FALSE(watch.expired()) << "freed while a lookup was inside it";
  {
    std::lock_guard<std::mutex> lock(m);
    // Set under the mutex, so the change cannot slip between the resolver's check of resume and
    // its sleep.
    resume = true;
  }
  changed.notify_all();
  user.join();
  EXPECT_EQ(answer, L"host.example");
  EXPECT_TRUE(watch.expired());
  // A later user gets a fresh cache.
  EXPECT_EQ(CDNSCache::GetSingleton()->EntryCount(), 0u);
  CDNSCache::ReleaseSingleton();
}

TEST(DNSCacheTest, SystemResolverConfirmsLoopback) {
  // 127.0.0.1 is named in /etc/hosts on any Debian system; whatever the name, it resolves back.
  const std::wstring name = CDNSCache::ResolveConfirmed(CDNSCache::SystemResolver(), L"127.0.0.1");
  // A system that gives loopback no name passes too; only a name that was returned has to resolve
  // back.
  if (!name.empty()) {
    const auto back = CDNSCache::SystemResolver().forward(name);
    EXPECT_NE(std::find(back.begin(), back.end(), L"127.0.0.1"), back.end());
  }
  EXPECT_EQ(CDNSCache::ResolveConfirmed(CDNSCache::SystemResolver(), L"not-an-address"), L"");
}

}  // namespace
}  // namespace halyard
