#include "platform/memory/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The sanitizers' allocator replaces the C library's heap and ignores its tuning.
#if defined(__SANITIZE_ADDRESS__)
#define SKIP_UNDER_SANITIZER() GTEST_SKIP() << "the sanitizer's allocator has a heap of its own"
#else
#define SKIP_UNDER_SANITIZER() (void)0
#endif

TEST(Heap, ArenaCapIsAccepted) {
  SKIP_UNDER_SANITIZER();
  EXPECT_TRUE(platform::memory::LimitHeapArenas(8));
  EXPECT_FALSE(platform::memory::LimitHeapArenas(0));
}

TEST(Heap, FixedThresholdsAreAccepted) {
  SKIP_UNDER_SANITIZER();
  EXPECT_TRUE(platform::memory::FixHeapThresholds(8u << 20, 1u << 20));
  EXPECT_FALSE(platform::memory::FixHeapThresholds(8ul << 30, 1u << 20));
}

TEST(Heap, FreedMemoryOfAThreadGoesBackToTheSystem) {
  SKIP_UNDER_SANITIZER();
  // 64 MiB in blocks below the mmap threshold, touched and freed on another thread: the memory
  // stays with the heap until it is given back.
  constexpr size_t kBlock = 64 * 1024, kBlocks = 1024;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> blocks;
    for (size_t i = 0; i < kBlocks; ++i) {
      blocks.emplace_back(new char[kBlock]);
      std::memset(blocks.back().get(), 1, kBlock);
    }
    // Freed in reverse, except the last one made, so that the arena's top stays in use and only
    // the pages inside are free.
    for (size_t i = kBlocks - 1; i-- > 0;) blocks[i].reset();
    const unsigned long long before = platform::memory::ResidentBytes();
    ASSERT_GT(before, 0u);
    EXPECT_TRUE(platform::memory::ReturnFreeHeap());
    const unsigned long long after = platform::memory::ResidentBytes();
    EXPECT_LT(after + kBlock * kBlocks / 2, before) << before << " -> " << after;
  }).join();
}

}  // namespace
