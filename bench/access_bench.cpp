// The access checks on the paths every connection and login takes: mask matching (also with a
// mask built to make a backtracking matcher explode), the server-ban trackers with many
// addresses and the sweep that keeps their map small, the login counts, and cached host names.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "halyard/accounts/address_match.h"
#include "halyard/accounts/login_manager.h"
#include "halyard/accounts/server_bans.h"
#include "halyard/server/dns_cache.h"

namespace {

using namespace halyard;

std::wstring Address(uint32_t i) {
  return std::to_wstring(10 + (i >> 16 & 0xFF)) + L"." + std::to_wstring(i >> 8 & 0xFF) + L"." +
         std::to_wstring(i & 0xFF) + L".7";
}

void BM_MatchAddressMask(benchmark::State& state) {
  const std::wstring masks[] = {L"192.168.*", L"10.0.?.*", L"*.example.com", L"172.16.0.1"};
  const std::wstring text = L"192.168.10.20";
  for (auto _ : state)
    for (const auto& m : masks) benchmark::DoNotOptimize(MatchMask(m, text));
}
BENCHMARK(BM_MatchAddressMask);

void BM_MatchHostileMask(benchmark::State& state) {
  std::wstring mask;
  for (int i = 0; i < 30; ++i) mask += L"*a";
  mask += L"*b";
  const std::wstring text(static_cast<size_t>(state.range(0)), L'a');
  for (auto _ : state) benchmark::DoNotOptimize(MatchMask(mask, text));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_MatchHostileMask)->Range(64, 8192)->Complexity();

void BM_NetworkRules(benchmark::State& state) {
  std::map<std::wstring, int32_t> rules = {
      {L"10.0.0.0/8", 0}, {L"172.16.0.0/12", 1}, {L"192.168.*", 1}, {L"*.corp.example", 0}};
  for (auto _ : state)
    benchmark::DoNotOptimize(EvaluateAddressRules(rules, true, L"192.168.1.20", L"host.corp.example"));
}
BENCHMARK(BM_NetworkRules);

// Failed logins from many addresses, then the expiry pass once they are no longer counted: the
// trackers left show what the map keeps.
void BM_FailuresAndSweep(benchmark::State& state) {
  const uint32_t addresses = static_cast<uint32_t>(state.range(0));
  int64_t now = 0;
  CServerBanSettings s;
  s.banLoginFailures = true;
  s.banInterval = 60;
  size_t left = 0;
  for (auto _ : state) {
    CServerBanMap bans([&] { return now; });
    CBanNotices notices;
    for (uint32_t i = 0; i < addresses; ++i) bans.CheckLoginFailures(Address(i), false, false, s, notices);
    now += CServerBanMap::kFailureMemorySeconds + 1;
    bans.ExpireServerBans(s, notices);
    left = bans.TrackerCount();
  }
  state.counters["trackers_left"] = static_cast<double>(left);
  state.SetItemsProcessed(state.iterations() * addresses);
}
BENCHMARK(BM_FailuresAndSweep)->Arg(10000);

void BM_LoginCounts(benchmark::State& state) {
  int64_t now = 0;
  CLoginManager logins([&] { return now; }, [] { return int64_t{300}; });
  uint32_t i = 0;
  for (auto _ : state) {
    const platform::com::Variant id(static_cast<int>(i % 1000));
    const std::wstring a = Address(i % 5000);
    logins.AddLogin(id, a);
    benchmark::DoNotOptimize(logins.GetLoginCount(id, a));
    logins.RemoveLogin(id, a);
    ++i;
  }
}
BENCHMARK(BM_LoginCounts);

void BM_CachedHostName(benchmark::State& state) {
  CDNSCache::Resolver r;
  r.reverse = [](const std::wstring&) { return std::wstring(L"host.example"); };
  r.forward = [](const std::wstring&) { return std::vector<std::wstring>{}; };
  CDNSCache cache(r, {}, {}, false);
  const std::wstring a = L"192.0.2.1";
  cache.ResolveHostName(a);
  for (auto _ : state) benchmark::DoNotOptimize(cache.ResolveHostName(a));
}
BENCHMARK(BM_CachedHostName)->Threads(1)->Threads(8);

}  // namespace

BENCHMARK_MAIN();
