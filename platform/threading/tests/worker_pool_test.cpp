/*
 * Drives CompletionQueue directly and WorkerPool through small worker types that write into global
 * records. RecordingWorker notes start-ups, requests and ends in the Journal that g_journal points
 * to, and the tests wait on its condition variable for the expected counts. FailingStartWorker and
 * RecordFault cover the other path, where an exception leaves a worker and arrives at the
 * installed fault reporter. The journal pointer and the reporter are shared by the whole process,
 * so these tests must run one after another.
 */
#include "platform/threading/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

using namespace platform::threading;

namespace {

// Records what each request saw; a request value of 0 blocks until released.
struct Journal {
  std::mutex m;
  std::condition_variable cv;
  std::vector<uintptr_t> order;
  int concurrent = 0, maxConcurrent = 0;
  int initialized = 0, terminated = 0;
  bool release = false;
};
// Workers use this without a null check, so it must be set before a pool of RecordingWorker starts
// and stay valid until its last worker has terminated.
Journal* g_journal = nullptr;

struct RecordingWorker {
  using RequestType = uintptr_t;
  bool Initialize(void*) {
    std::lock_guard<std::mutex> l(g_journal->m);
    ++g_journal->initialized;
    return true;
  }
  void Execute(uintptr_t v, void*, void*) {
    std::unique_lock<std::mutex> l(g_journal->m);
    // Counts this request in before taking the maximum, so two overlapping requests record 2.
    g_journal->maxConcurrent = std::max(g_journal->maxConcurrent, ++g_journal->concurrent);
    g_journal->cv.notify_all();
    // The wait gives up the journal's mutex, so other workers can enter meanwhile; after 10
    // seconds the request goes on even without a release.
    if (v == 0) g_journal->cv.wait_for(l, std::chrono::seconds(10), [] { return g_journal->release; });
    // Yields without the lock while still counted as running, which gives a second worker the
    // chance to overlap and show up in maxConcurrent.
    l.unlock();
    std::this_thread::yield();
    l.lock();
    g_journal->order.push_back(v);
    --g_journal->concurrent;
    g_journal->cv.notify_all();
    // Thrown only after the request is recorded and counted out, so the journal stays correct for
    // the requests that follow.
    if (v == 99) throw 1;  // a worker's stray exception must not end the thread
  }
  void Terminate(void*) {
    std::lock_guard<std::mutex> l(g_journal->m);
    ++g_journal->terminated;
  }
};

// The predicate runs with the journal's mutex held, so it may read the fields directly but must
// not lock that mutex again.
bool WaitFor(std::function<bool()> pred) {
  std::unique_lock<std::mutex> l(g_journal->m);
  return g_journal->cv.wait_for(l, std::chrono::seconds(10), pred);
}

}  // namespace

TEST(CompletionQueue, PacketsInOrderMarkersAndTimeout) {
  CompletionQueue q;
  CompletionPacket p;
  EXPECT_EQ(q.Get(p, 10), CompletionQueue::GetResult::Timeout);
  int record = 0;
  ASSERT_TRUE(q.Post(7, 3, &record));
  ASSERT_TRUE(q.PostEndMarker());
  ASSERT_TRUE(q.Post(8));
  ASSERT_EQ(q.Get(p, 0), CompletionQueue::GetResult::Packet);
  EXPECT_EQ(p.key, 7u);
  EXPECT_EQ(p.bytes, 3u);
  EXPECT_EQ(p.overlapped, &record);
  EXPECT_EQ(q.Get(p, 0), CompletionQueue::GetResult::EndMarker);
  // Three posts were made and two were taken by Get, the packet with key 7 and the marker, so one
  // is left to drop.
  EXPECT_EQ(q.Close(), 1u);  // the packet behind the marker is dropped
  EXPECT_FALSE(q.Post(9));
  EXPECT_EQ(q.Get(p, 0), CompletionQueue::GetResult::Closed);
}

TEST(WorkerPool, OneThreadRunsRequestsInPostingOrderOneAtATime) {
  Journal j;
  g_journal = &j;
  {
    WorkerPool<RecordingWorker> pool;
    ASSERT_TRUE(pool.Initialize(nullptr, 1));
    EXPECT_EQ(pool.GetNumThreads(), 1);
    // Request 25 is sent as 99, which throws in the middle of the run; 26 to 50 must still follow
    // in order on the only thread.
    for (uintptr_t v = 1; v <= 50; ++v) ASSERT_TRUE(pool.QueueRequest(v == 25 ? 99 : v));
    ASSERT_TRUE(WaitFor([&] { return j.order.size() == 50; }));
    EXPECT_TRUE(pool.Shutdown());
  }
  std::vector<uintptr_t> expected;
  for (uintptr_t v = 1; v <= 50; ++v) expected.push_back(v == 25 ? 99 : v);
  EXPECT_EQ(j.order, expected);
  EXPECT_EQ(j.maxConcurrent, 1);
  EXPECT_EQ(j.initialized, 1);
  EXPECT_EQ(j.terminated, 1);
  g_journal = nullptr;
}

TEST(WorkerPool, ShutdownWaitIsBoundedAndLaterPostsAreRefused) {
  Journal j;
  g_journal = &j;
  {
    WorkerPool<RecordingWorker> pool;
    ASSERT_TRUE(pool.Initialize(nullptr, 2));
    ASSERT_TRUE(pool.QueueRequest(0));  // both threads block
    ASSERT_TRUE(pool.QueueRequest(0));
    ASSERT_TRUE(pool.QueueRequest(3));  // dropped: the pool gives up on its threads first
    // Both threads must be inside a blocking request before Shutdown, otherwise one of them could
    // still pick up request 3.
    ASSERT_TRUE(WaitFor([&] { return j.concurrent == 2; }));
    EXPECT_FALSE(pool.Shutdown(50));  // the threads did not end within the wait
    EXPECT_FALSE(pool.QueueRequest(4));
    {
      std::lock_guard<std::mutex> l(j.m);
      j.release = true;
    }
    j.cv.notify_all();
  }
  // The threads left behind finish on their own.
  ASSERT_TRUE(WaitFor([&] { return j.terminated == 2; }));
  EXPECT_EQ(std::count(j.order.begin(), j.order.end(), 3u), 0);
  EXPECT_EQ(std::count(j.order.begin(), j.order.end(), 4u), 0);
  g_journal = nullptr;
}

TEST(WorkerPool, ZeroThreadsMeansTwoPerProcessor) {
  Journal j;
  g_journal = &j;
  WorkerPool<RecordingWorker> pool;
  ASSERT_TRUE(pool.Initialize(nullptr, 0));
  EXPECT_EQ(pool.GetNumThreads(), DefaultPoolThreads());
  EXPECT_FALSE(pool.Initialize(nullptr, 1));  // runs already
  // Ends the workers before the journal pointer is cleared, since their Terminate still writes
  // through it.
  pool.Shutdown();
  g_journal = nullptr;
}

namespace {

struct ReportedFault {
  std::wstring site, tag;
  std::string what;
};
// Guards g_faults, which pool threads fill through RecordFault while the test thread reads it.
std::mutex g_faultsLock;
std::vector<ReportedFault> g_faults;
void RecordFault(const wchar_t* site, const wchar_t* tag, const char* what) {
  std::lock_guard<std::mutex> l(g_faultsLock);
  // The site, tag and message are copied into strings, so the record does not depend on the
  // exception's lifetime.
  g_faults.push_back({site, tag, what});
}

// A worker whose start-up throws: the pool is one thread short, which must not go unsaid.
struct FailingStartWorker {
  using RequestType = uintptr_t;
  bool Initialize(void*) { throw std::runtime_error("no start-up resources"); }
  void Execute(uintptr_t, void*, void*) {}
  void Terminate(void*) {}
};

// What escapes a worker reaches the installed reporter with its message: a failed start-up and
// a stray exception of a request (the thread goes on with the next request).
TEST(WorkerPool, WhatEscapesAWorkerIsReported) {
  {
    std::lock_guard<std::mutex> l(g_faultsLock);
    g_faults.clear();
  }
  SetFaultReporter(&RecordFault);
  // Returns a copy taken under the lock, so the checks work on a list that no pool thread is
  // changing.
  auto faults = [] {
    std::lock_guard<std::mutex> l(g_faultsLock);
    return g_faults;
  };
  auto waitForFaults = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (faults().size() < n && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return faults().size() >= n;
  };
  {
    WorkerPool<FailingStartWorker> pool;
    ASSERT_TRUE(pool.Initialize(nullptr, 1));
    ASSERT_TRUE(waitForFaults(1));
  }
  EXPECT_EQ(faults()[0].site, L"WorkerPool::Run");
  EXPECT_EQ(faults()[0].what, "no start-up resources");
  Journal j;
  g_journal = &j;
  {
    WorkerPool<RecordingWorker> pool;
    ASSERT_TRUE(pool.Initialize(nullptr, 1));
    ASSERT_TRUE(pool.QueueRequest(99));  // throws an int
    ASSERT_TRUE(pool.QueueRequest(5));
    ASSERT_TRUE(WaitFor([&] { return j.order.size() == 2; }));
    // The list is not cleared between the two pools, so 2 means the start-up fault at index 0 plus
    // the thrown int at index 1.
    ASSERT_TRUE(waitForFaults(2));
  }
  g_journal = nullptr;
  SetFaultReporter(nullptr);
  // An int carries no message, so the reporter receives the default text.
  EXPECT_EQ(faults()[1].what, "Unknown exception.");
  EXPECT_NE(faults()[0].tag, faults()[1].tag);
}

}  // namespace
