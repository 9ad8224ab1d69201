#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "halyard/server/change_monitors.h"

namespace halyard {
namespace {

TEST(ChangeThread, AChangeWhileOneIsHandledIsDroppedAndTheNextAfterItRuns) {
  CChangeThread thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  ASSERT_TRUE(thread.Start([&] {
    released.wait();
    ++runs;
  }));
  EXPECT_FALSE(thread.Start([&] { runs += 10; }));
  release.set_value();
  thread.Join();
  EXPECT_EQ(runs.load(), 1);
  ASSERT_TRUE(thread.Start([&] { ++runs; }));
  thread.Join();
  EXPECT_EQ(runs.load(), 2);
}

}  // namespace
}  // namespace halyard
