#include "halyard/transfer/data_transfer_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace halyard {
namespace {

TEST(PassivePortRange, ConfiguredBoundsAreClampedIntoTheUsableRange) {
  struct Case {
    int32_t min, max;
    uint16_t low, high;
  } cases[] = {
      {0, 70000, 1024, 65535},       // out of range on both ends
      {-5, 2000, 1024, 2000},        // a negative low end
      {40000, 40000, 40000, 40000},  // exactly one port
      {50010, 50000, 50000, 50010},  // given the wrong way round
      {1024, 65535, 1024, 65535},
  };
  for (const Case& c : cases) {
    const CPortRange r = MakePortRange(c.min, c.max);
    EXPECT_EQ(r.low, c.low) << c.min << ".." << c.max;
    EXPECT_EQ(r.high, c.high) << c.min << ".." << c.max;
  }
}

TEST(PassivePortRange, EveryPortOfAWideRangeCanBeDrawn) {
  // The whole range, not only the first 32768 ports of it, must be reachable by a draw.
  const CPortRange r = MakePortRange(1024, 65535);
  EXPECT_EQ(r.Pick(r.Size() - 1), 65535);
  EXPECT_EQ(r.Pick(0), 1024);
  EXPECT_EQ(r.Pick(40000), 41024);
  std::set<uint16_t> seen;
  for (int i = 0; i < 20000; ++i) seen.insert(r.Pick(SystemRandom()));
  EXPECT_GT(*seen.rbegin(), 1024 + 32768) << "draws stay in the low half";
  EXPECT_GT(seen.size(), 15000u) << "draws repeat far more than a random source would";
}

TEST(PassivePortRange, WalkingFromAnyPortVisitsEachPortOnce) {
  const CPortRange r = MakePortRange(60000, 60009);
  for (uint16_t first : {uint16_t{60000}, uint16_t{60007}, uint16_t{60009}}) {
    std::set<uint16_t> visited;
    for (uint32_t n = 0; n < r.Size(); ++n) visited.insert(r.Next(first, n));
    EXPECT_EQ(visited.size(), 10u);
    EXPECT_EQ(*visited.begin(), 60000);
    EXPECT_EQ(*visited.rbegin(), 60009);
    EXPECT_EQ(r.Next(first, 0), first);
  }
}

TEST(DataPeerRule, OnlyTheControlPeerUnlessServerToServerIsAllowed) {
  const CSocketAddress control(L"127.0.0.1", 5000);
  const CSocketAddress samePeerOtherPort(L"127.0.0.1", 6000);
  const CSocketAddress other(L"127.0.0.2", 5000);
  struct Case {
    const char* name;
    const CSocketAddress& peer;
    CDataPeerRule rule;
    bool allowed;
  } cases[] = {
      {"control peer, another port", samePeerOtherPort, {true, false, false}, true},
      {"third address, FXP blocked", other, {true, false, false}, false},
      {"third address, FXP allowed", other, {false, false, false}, true},
      {"third address, control peer exempt", other, {true, true, false}, true},
      {"third address, target exempt", other, {true, false, true}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDataPeerAllowed(c.peer, control, c.rule), c.allowed) << c.name;
}

TEST(BandwidthCap, TheFirstSourceThatAppliesGivesTheSharedCap) {
  auto in = [](auto f) {
    CBandwidthInputs i;
    f(i);
    return i;
  };
  struct Case {
    const char* name;
    CBandwidthInputs inputs;
    int64_t bytes;
  } cases[] = {
      {"no cap", in([](CBandwidthInputs&) {}), 0},
      {"server cap alone", in([](CBandwidthInputs& i) { i.serverCap = true, i.serverKB = 100; }), 102400},
      {"server cap shared by four",
       in([](CBandwidthInputs& i) { i.serverCap = true, i.serverKB = 1000, i.serverSessions = 4; }), 256000},
      {"dynamic period before server",
       in([](CBandwidthInputs& i) { i.dynamicCap = true, i.dynamicKB = 10, i.serverCap = true, i.serverKB = 100; }),
       10240},
      {"server before folder",
       in([](CBandwidthInputs& i) { i.serverCap = true, i.serverKB = 100, i.folderCap = true, i.folderKB = 5; }),
       102400},
      {"folder is not shared", in([](CBandwidthInputs& i) {
         i.folderCap = true, i.folderKB = 50, i.serverSessions = 5, i.accountCap = true, i.accountKB = 1;
       }),
       51200},
      {"account shared by its sessions",
       in([](CBandwidthInputs& i) { i.accountCap = true, i.accountKB = 300, i.accountSessions = 3; }), 102400},
      {"above the ceiling", in([](CBandwidthInputs& i) { i.serverCap = true, i.serverKB = 20000; }), kMaximumCapBytes},
      {"exempt address", in([](CBandwidthInputs& i) { i.exempt = true, i.serverCap = true, i.serverKB = 10; }), 0},
      {"a cap of zero still holds back", in([](CBandwidthInputs& i) { i.serverCap = true, i.serverKB = 0; }), 1},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeCapBytes(c.inputs), c.bytes) << c.name;
}

TEST(BandwidthThrottle, TicksAndBlocksForACap) {
  struct Case {
    int64_t cap;
    uint32_t block;
    CThrottle expected;
  } cases[] = {
      {64 * 1024, 65536, {65536, 1, 1000, 65536}},        // one block a second
      {8192 * 1024, 65536, {65536, 1, 15, 125829}},       // 7.8 ms apart: the 15 ms floor, 1.9 blocks
      {kMaximumCapBytes, 65536, {65536, 2, 15, 184320}},  // 2.8 blocks per 15 ms tick
      {100 << 20, 262144, {262144, 6, 15, 1572864}},      // 100 MB/s: six blocks per tick
      {10 * 1024, 65536, {10240, 1, 1000, 10240}},        // a block larger than a second's worth shrinks
      {50 * 1024, 262144, {51200, 1, 1000, 51200}},      {256000, 262144, {256000, 1, 1000, 256000}},
      {3 * 65536, 65536, {65536, 1, 334, 65667}},  // 333.3 ms rounds up, never down
  };
  for (const Case& c : cases) {
    const CThrottle t = ComputeThrottle(c.cap, c.block);
    EXPECT_EQ(t.blockSize, c.expected.blockSize) << c.cap;
    EXPECT_EQ(t.blocks, c.expected.blocks) << c.cap;
    EXPECT_EQ(t.tickMs, c.expected.tickMs) << c.cap;
    EXPECT_EQ(t.budget, c.expected.budget) << c.cap;
  }
}

TEST(BandwidthThrottle, TheBucketCoversALateTick) {
  // Two ticks of a slow cap; a second of a fast one.
  EXPECT_EQ(BucketLimit(ComputeThrottle(64 * 1024, 65536)), 2 * 65536);
  EXPECT_EQ(BucketLimit(ComputeThrottle(8192 * 1024, 65536)), 125829 * 1000 / 15);
  // A tick 900 ms late at 8 MiB/s loses nothing of what the wait earned; a longer wait earns no
  // more than the limit.
  const CThrottle t = ComputeThrottle(8192 * 1024, 65536);
  CTokenBucket bucket;
  std::atomic<int64_t> budget{0};
  bucket.Start(8192 * 1024, BucketLimit(t), 0);
  bucket.Refill(budget, 900);
  EXPECT_EQ(budget.load(), 8192 * 1024 * 9 / 10);
  bucket.Refill(budget, 5000);
  EXPECT_EQ(budget.load(), BucketLimit(t));
}

// A throttled transfer of `size` bytes as the daemon runs it: a periodic tick (each one late by
// up to half a tick) refills the budget, and the mover takes blocks until it is spent. Answers
// the milliseconds until the last byte moved; fails when any moment from the start saw more
// than the cap, or a block larger than one tick's budget.
uint64_t SimulateThrottle(int64_t cap, uint32_t block, int64_t size, uint64_t seed) {
  const CThrottle t = ComputeThrottle(cap, block);
  CTokenBucket bucket;
  std::atomic<int64_t> budget{0};
  const uint64_t start = 1000000;
  bucket.Start(cap, BucketLimit(t), start);
  int64_t moved = 0;
  for (uint64_t due = start + 1;; due += t.tickMs) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t now = due + (seed >> 33) % (t.tickMs / 2 + 1);
    bucket.Refill(budget, now);
    while (budget.load() > 0 && moved < size) {
      const int64_t piece = std::min<int64_t>({t.blockSize, budget.load(), size - moved});
      EXPECT_LE(piece, t.budget);
      budget -= piece;
      moved += piece;
    }
    EXPECT_LE(moved * 1000, cap * static_cast<int64_t>(now - start)) << "cap " << cap << " at " << now - start << " ms";
    if (moved >= size) return now - start;
  }
}

TEST(BandwidthThrottle, TheLongRunRateMeetsTheCap) {
  for (int64_t kb : {50, 64, 100, 333, 1000, 4095, 10240, 12000, 102400}) {
    for (uint32_t block : {4096u, 65536u, 262144u, 4u << 20}) {
      const int64_t cap = kb * 1024;
      const int64_t size = cap * 20;
      const uint64_t ms = SimulateThrottle(cap, block, size, static_cast<uint64_t>(kb) * block);
      const double rate = static_cast<double>(size) * 1000.0 / static_cast<double>(ms);
      EXPECT_GE(rate, 0.95 * static_cast<double>(cap)) << kb << " KB/s, block " << block;
      EXPECT_LE(rate, static_cast<double>(cap)) << kb << " KB/s, block " << block;
    }
  }
}

TEST(BandwidthThrottle, AShortUploadMeetsItsCap) {
  // Seven seconds at the cap, received in the blocks the throttle sizes for it: a tick as long
  // as the whole receive block (most of a second at 300 KB/s) lost a tick at the start.
  for (int64_t kb : {50, 100, 300, 500, 1000, 2000, 10240, 102400}) {
    for (uint32_t receiveBlock : {262144u, 1u << 20, 4u << 20}) {
      const int64_t cap = kb * 1024;
      const int64_t size = cap * 7;
      const uint32_t block = ReceiveThrottleBlock(cap, receiveBlock);
      EXPECT_LE(block, receiveBlock);
      const uint64_t ms = SimulateThrottle(cap, block, size, static_cast<uint64_t>(kb) * receiveBlock);
      const double rate = static_cast<double>(size) * 1000.0 / static_cast<double>(ms);
      EXPECT_GE(rate, 0.95 * static_cast<double>(cap)) << kb << " KB/s, receive block " << receiveBlock;
      EXPECT_LE(rate, static_cast<double>(cap)) << kb << " KB/s, receive block " << receiveBlock;
    }
  }
}

TEST(BandwidthThrottle, ARateChangeCountsFromTheMomentItIsMade) {
  CTokenBucket bucket;
  std::atomic<int64_t> budget{0};
  bucket.Start(1000, 100000, 0);
  bucket.Refill(budget, 1500);  // 1.5 s at 1000 B/s
  EXPECT_EQ(budget.load(), 1500);
  bucket.SetRate(budget, 10, 1000, 2000);  // the half second before is paid at the old rate...
  EXPECT_EQ(budget.load(), 1000);          // ...and the saving is cut to the new limit
  budget = 0;
  bucket.Refill(budget, 2150);  // 0.15 s at 10 B/s: 1.5 bytes, the half carried
  EXPECT_EQ(budget.load(), 1);
  bucket.Refill(budget, 2250);  // 1 byte and the carried half: one more, half carried again
  EXPECT_EQ(budget.load(), 2);
  // Bytes moved beyond the budget are owed: the next refills pay them back first.
  budget = -5;
  bucket.Refill(budget, 2550);  // 3 bytes and the half
  EXPECT_EQ(budget.load(), -2);
}

TEST(BandwidthThrottle, NoCapIsEverExceeded) {
  for (int64_t cap :
       std::initializer_list<int64_t>{1, 1000, 10240, 65535, 65536, 100000, 1000000, 5000000, kMaximumCapBytes}) {
    for (uint32_t block : {4096u, 65535u, 65536u, 262144u, 1048576u}) {
      const CThrottle t = ComputeThrottle(cap, block);
      ASSERT_GE(t.tickMs, kMinimumTickMs);
      ASSERT_GE(t.blocks, 1u);
      const double rate = static_cast<double>(t.BytesPerTick()) * 1000.0 / t.tickMs;
      EXPECT_LE(rate, static_cast<double>(cap) * 1.0000001) << "cap " << cap << " block " << block;
    }
  }
}

}  // namespace
}  // namespace halyard
