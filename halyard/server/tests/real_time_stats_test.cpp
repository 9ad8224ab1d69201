#include "halyard/server/real_time_stats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace {

using halyard::CRealTimeStatsRequest;
using halyard::CRealTimeStatsWorker;

TEST(RealTimeStats, QueueIsBoundedAndNeverWaitsForTheDelivery) {
  CRealTimeStatsWorker worker;
  EXPECT_FALSE(worker.Queue(CRealTimeStatsRequest(0, 0, L"before the start")));

  // The first delivery is held up until the test lets it go: everything after it waits.
  std::mutex lock;
  std::condition_variable cv;
  bool entered = false, release = false;
  int asked = 0;
  worker.Start([&] {
    std::unique_lock g(lock);
    ++asked;
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return release; });
    return false;  // the feed is off: nothing is sent anywhere
  });
  ASSERT_TRUE(worker.Queue(CRealTimeStatsRequest(9, 0)));
  {
    std::unique_lock g(lock);
    cv.wait(g, [&] { return entered; });
  }
  for (std::size_t i = 0; i < CRealTimeStatsWorker::kMaxQueued; ++i)
    ASSERT_TRUE(worker.Queue(CRealTimeStatsRequest(1, 7, L"line"))) << i;
  EXPECT_FALSE(worker.Queue(CRealTimeStatsRequest(1, 7, L"one too many")));
  {
    std::lock_guard g(lock);
    release = true;
  }
  cv.notify_all();
  worker.Stop(60000);
  EXPECT_EQ(asked, static_cast<int>(CRealTimeStatsWorker::kMaxQueued) + 1);
  EXPECT_FALSE(worker.Queue(CRealTimeStatsRequest(0, 0, L"after the stop")));
}

}  // namespace
