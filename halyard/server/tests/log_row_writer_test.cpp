// The log row writer: rows wait at most the batch delay, go out in batches in the order queued,
// are all written at the stop, and a failed batch is tried again or reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "halyard/server/log_row_writer.h"
#include "platform/db/db.h"
#include "platform/threading/event.h"

namespace halyard {
namespace {

using namespace std::chrono_literals;
using Clock = CLogRowBatcher::Clock;

// The rows of these tests note their number; the sink runs them on a connection they ignore.
struct CRecorder {
  std::mutex lock;
  std::vector<int> written;
  std::vector<size_t> batches;
  CLogRowWriter::Row Row(int n) {
    return [this, n](platform::db::Connection&) {
      std::lock_guard<std::mutex> guard(lock);
      written.push_back(n);
    };
  }
  bool Write(std::vector<CLogRowWriter::Row>& rows) {
    platform::db::Connection unused;
    for (auto& row : rows) row(unused);
    std::lock_guard<std::mutex> guard(lock);
    batches.push_back(rows.size());
    return true;
  }
};

TEST(LogRowBatcher, RowsWaitForTheOldestRowsDelayAtMost) {
  CLogRowBatcher batcher(100ms);
  const Clock::time_point t0{};
  EXPECT_FALSE(batcher.DueAt());
  EXPECT_TRUE(batcher.TakeDue(t0, true).empty());
  batcher.Add([](platform::db::Connection&) {}, t0);
  batcher.Add([](platform::db::Connection&) {}, t0 + 40ms);
  batcher.Add([](platform::db::Connection&) {}, t0 + 99ms);
  EXPECT_EQ(batcher.DueAt(), t0 + 100ms);  // the oldest row's time decides
  EXPECT_TRUE(batcher.TakeDue(t0 + 99ms, false).empty());
  EXPECT_EQ(batcher.TakeDue(t0 + 100ms, false).size(), 3u);  // one batch of all three
  EXPECT_TRUE(batcher.Empty());
  batcher.Add([](platform::db::Connection&) {}, t0 + 150ms);
  EXPECT_EQ(batcher.DueAt(), t0 + 250ms);
  EXPECT_EQ(batcher.TakeDue(t0 + 151ms, true).size(), 1u);  // a flush or the stop takes it now
}

TEST(LogRowWriter, BatchesInOrderAndWritesEverythingAtTheStop) {
  CRecorder recorder;
  platform::threading::Event entered(true, false), release(true, false);
  std::atomic<bool> first{true};
  CLogRowWriter writer(
      [&](std::vector<CLogRowWriter::Row>& rows) {
        // The first batch is held while more rows are queued: they all go in the next one.
        if (first.exchange(false)) {
          entered.Set();
          release.Wait(30000);
        }
        return recorder.Write(rows);
      },
      nullptr, 100ms);
  writer.Add(recorder.Row(0));
  ASSERT_TRUE(entered.Wait(30000));
  for (int i = 1; i <= 50; ++i) writer.Add(recorder.Row(i));
  release.Set();
  writer.Stop();
  std::vector<int> expected;
  for (int i = 0; i <= 50; ++i) expected.push_back(i);
  EXPECT_EQ(recorder.written, expected);
  EXPECT_EQ(recorder.batches, (std::vector<size_t>{1, 50}));
  // After the stop a row is written at once, by the caller.
  writer.Add(recorder.Row(51));
  EXPECT_EQ(recorder.written.back(), 51);
  EXPECT_EQ(writer.LostRows(), 0u);
}

TEST(LogRowWriter, FlushReturnsOnceTheRowsAreWritten) {
  CRecorder recorder;
  // A delay no test waits for: only the flush can write the rows.
  CLogRowWriter writer([&](std::vector<CLogRowWriter::Row>& rows) { return recorder.Write(rows); }, nullptr, 1h);
  writer.Flush();  // nothing queued
  for (int i = 0; i < 10; ++i) writer.Add(recorder.Row(i));
  writer.Flush();
  EXPECT_EQ(recorder.written.size(), 10u);
  EXPECT_EQ(recorder.batches, (std::vector<size_t>{10}));
}

TEST(LogRowWriter, AFailedBatchIsTriedAgainThenRowByRowAndTheRestReported) {
  CRecorder recorder;
  std::atomic<int> failures{0};
  std::vector<size_t> reported;
  // The batch fails twice (a busy database), then is written.
  {
    CLogRowWriter writer(
        [&](std::vector<CLogRowWriter::Row>& rows) {
          if (failures.fetch_add(1) < 2) return false;
          return recorder.Write(rows);
        },
        [&](size_t lost) { reported.push_back(lost); }, 1h, 1ms);
    for (int i = 0; i < 3; ++i) writer.Add(recorder.Row(i));
    writer.Flush();
    EXPECT_EQ(recorder.written, (std::vector<int>{0, 1, 2}));
    EXPECT_TRUE(reported.empty());
  }
  // A row the database refuses: its batch fails every time, the others are written alone and
  // the refused one is reported.
  CRecorder second;
  CLogRowWriter writer(
      [&](std::vector<CLogRowWriter::Row>& rows) {
        // A transaction: the batch's rows are kept only when none failed.
        const size_t before = second.written.size();
        platform::db::Connection unused;
        try {
          for (auto& row : rows) row(unused);
        } catch (int) {
          std::lock_guard<std::mutex> guard(second.lock);
          second.written.resize(before);
          return false;
        }
        return true;
      },
      [&](size_t lost) { reported.push_back(lost); }, 1h, 1ms);
  writer.Add(second.Row(0));
  writer.Add([](platform::db::Connection&) { throw 7; });
  writer.Add(second.Row(2));
  writer.Flush();
  EXPECT_EQ(second.written, (std::vector<int>{0, 2}));
  EXPECT_EQ(reported, (std::vector<size_t>{1}));
  EXPECT_EQ(writer.LostRows(), 1u);
}

}  // namespace
}  // namespace halyard
