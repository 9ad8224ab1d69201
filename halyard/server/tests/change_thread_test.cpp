#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "halyard/server/change_monitors.h"

namespace halyard {
namespace {

TEST(ChangeThread, ChangesWhileOneIsHandledAreHandledOnceMoreAfterIt) {
  CChangeThread thread;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  ASSERT_TRUE(thread.Start([&] {
    released.wait();
    ++runs;
  }));
  // Neither runs beside the handling; together they make it run once more, with its own body.
  EXPECT_FALSE(thread.Start([&] { runs += 10; }));
  EXPECT_FALSE(thread.Start([&] { runs += 10; }));
  release.set_value();
  thread.Join();
  EXPECT_EQ(runs.load(), 2);
  // Without a change meanwhile, a handling runs once.
  ASSERT_TRUE(thread.Start([&] { ++runs; }));
  thread.Join();
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace halyard
