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

TEST(ChangeThread, AChangeBeforeTheHandlingSettledIsCoveredByIt) {
  for (const bool changeAfterSettling : {false, true}) {
    CChangeThread thread;
    std::promise<void> release, settled, finish;
    std::shared_future<void> released = release.get_future().share(), finished = finish.get_future().share();
    std::atomic<int> runs{0};
    ASSERT_TRUE(thread.Start([&] {
      if (runs.load() == 0) {
        released.wait();
        thread.Settled();  // the state is read from here on
        settled.set_value();
        finished.wait();
      }
      ++runs;
    }));
    EXPECT_FALSE(thread.Start([] {}));  // during the pause
    release.set_value();
    settled.get_future().wait();
    if (changeAfterSettling) {
      EXPECT_FALSE(thread.Start([] {}));
    }
    finish.set_value();
    thread.Join();
    EXPECT_EQ(runs.load(), changeAfterSettling ? 2 : 1) << changeAfterSettling;
  }
}

}  // namespace
}  // namespace halyard
