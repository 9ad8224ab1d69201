#include "halyard/vfs/listing_workers.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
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
