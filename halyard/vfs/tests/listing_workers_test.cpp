#include "halyard/vfs/listing_workers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "platform/security/security.h"

namespace halyard {
namespace {

namespace sec = platform::security;

TEST(ListingWorkers, EveryEntryIsWorkedOnceWhateverTheCount) {
  CListingWorkers workers(3);
  for (const size_t count : {size_t{0}, size_t{1}, CListingWorkers::kMinParallelCount - 1,
                             CListingWorkers::kMinParallelCount, 10 * CListingWorkers::kRangeSize + 7}) {
    std::vector<std::atomic<int>> seen(count);
    std::atomic<size_t> calls{0};
    workers.Run(count, [&](size_t begin, size_t end) {
      ASSERT_LE(begin, end);
      ASSERT_LE(end, count);
      for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
      calls.fetch_add(1);
    });
    // Run has returned: every range has run, none later.
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "entry " << i << " of " << count;
    if (count < CListingWorkers::kMinParallelCount) {
      EXPECT_EQ(calls.load(), 1u);
    }
  }
}

// Entries published step by step are worked on once each, never before they are published,
// also while the asking thread still publishes.
TEST(ListingWorkers, PublishedEntriesAreWorkedOnceAndOnlyOncePublished) {
  CListingWorkers workers(3);
  const size_t r = CListingWorkers::kRangeSize;
  struct Case {
    std::vector<size_t> steps;
  } cases[] = {
      {{}},
      {{5}},
      {{CListingWorkers::kMinParallelCount - 1}},
      {{100, 200, CListingWorkers::kMinParallelCount + 3}},
      {{CListingWorkers::kMinParallelCount, 3 * r + 1, 3 * r + 1, 10 * r, 10 * r + 77}},
  };
  for (const Case& c : cases) {
    const size_t count = c.steps.empty() ? 0 : c.steps.back();
    std::vector<std::atomic<int>> seen(count);
    std::atomic<size_t> published{0};
    workers.Run(
        [&](const CListingWorkers::Publisher& publish) {
          for (const size_t end : c.steps) {
            published.store(end);
            publish(end);
            std::this_thread::yield();  // a chance for the helpers to start on it
          }
        },
        [&](size_t begin, size_t end) {
          ASSERT_LE(begin, end);
          ASSERT_LE(end, published.load());
          for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
        });
    for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "entry " << i << " of " << count;
  }
}

// A failure while entries are still published comes out of Run once the helpers are done with
// what was published: no range runs later.
TEST(ListingWorkers, AFailureOfTheProducerWaitsForThePublishedRanges) {
  CListingWorkers workers(3);
  const size_t count = 10 * CListingWorkers::kRangeSize;
  std::vector<std::atomic<int>> seen(count);
  std::atomic<bool> returned{false}, lateCall{false};
  EXPECT_THROW(workers.Run(
                   [&](const CListingWorkers::Publisher& publish) {
                     publish(count);
                     throw std::bad_alloc();
                   },
                   [&](size_t begin, size_t end) {
                     std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     if (returned.load()) lateCall.store(true);
                     for (size_t i = begin; i < end; ++i) seen[i].fetch_add(1);
                   }),
               std::bad_alloc);
  returned.store(true);
  for (size_t i = 0; i < count; ++i) ASSERT_EQ(seen[i].load(), 1) << "entry " << i;
  EXPECT_FALSE(lateCall.load());
}

// The helpers query with the identity of the thread that lists, not the service's.
TEST(ListingWorkers, HelpersActWithTheAskingThreadsIdentity) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another identity";
  const passwd* pw = ::getpwnam("nobody");
  sec::LogonToken nobody;
  nobody.valid = true;
  nobody.uid = pw ? pw->pw_uid : 65534;
  nobody.gid = pw ? pw->pw_gid : 65534;
  CListingWorkers workers(2);
  sec::ThreadImpersonation imp;
  ASSERT_TRUE(imp.Begin(nobody));

  const std::thread::id self = std::this_thread::get_id();
  std::mutex m;
  std::condition_variable cv;
  bool helped = false;
  std::set<uid_t> uids;
  workers.Run(CListingWorkers::kMinParallelCount * 4, [&](size_t, size_t) {
    const uid_t uid = sec::ThreadFileSystemUid();
    std::unique_lock<std::mutex> g(m);
    uids.insert(uid);
    if (std::this_thread::get_id() != self) {
      helped = true;
      cv.notify_all();
    } else {
      // Leave the helpers a range: the asking thread waits (bounded) for one to take part.
      cv.wait_for(g, std::chrono::seconds(20), [&] { return helped; });
    }
  });
  EXPECT_TRUE(helped);
  EXPECT_EQ(uids, std::set<uid_t>{nobody.uid});
  imp.End();
  EXPECT_EQ(sec::ThreadFileSystemUid(), ::geteuid());
}

}  // namespace
}  // namespace halyard
