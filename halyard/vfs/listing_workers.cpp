#include "halyard/vfs/listing_workers.h"

#include <algorithm>
#include <atomic>
#include <exception>

#include "halyard/vfs/folder_internal.h"
#include "platform/security/security.h"

namespace halyard {

struct CListingWorkers::CBatch {
  const Work* work = nullptr;
  platform::security::LogonToken identity;
  std::atomic<size_t> next{0};       // the next range to take
  std::atomic<size_t> published{0};  // entries ready to be worked on
  std::atomic<bool> closed{false};   // no more entries come: `published` is the count
  std::atomic<size_t> waiting{0};    // threads waiting in `changed`
  std::mutex lock;
  std::condition_variable changed;  // entries published, the batch closed, or the last range run
  size_t done = 0;                  // ranges that have run

  // Tells the threads waiting for entries that more are published or the batch is closed.
  void WakeWaiters() {
    if (!waiting.load()) return;
    std::lock_guard<std::mutex> g(lock);
    changed.notify_all();
  }
};

namespace {

size_t RangesOf(size_t count) { return (count + CListingWorkers::kRangeSize - 1) / CListingWorkers::kRangeSize; }

}  // namespace

CListingWorkers& CListingWorkers::Get() {
  // Three helpers at most: the queries of one folder then take a quarter of the time, and
  // listings of several sessions share them (each asking thread always works on its own part).
  static CListingWorkers workers(static_cast<int>(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1)));
  return workers;
}

CListingWorkers::CListingWorkers(int helpers) {
  // A thread starts with the identity of the thread that makes it: the helpers are the
  // service's own, whichever session's listing comes first.
  const vfs_detail::CServiceIdentityScope own;
  for (int i = 0; i < helpers; ++i) m_threads.emplace_back([this] { HelperMain(); });
}

CListingWorkers::~CListingWorkers() {
  {
    std::lock_guard<std::mutex> g(m_lock);
    m_stop = true;
  }
  m_wake.notify_all();
  for (auto& t : m_threads) t.join();
}

// Takes ranges until none is left, each once it is published in full or the batch is closed. A
// range is only taken while the batch is unfinished, so `work` (the asking thread's) is never
// called after Run has returned.
void CListingWorkers::WorkOn(CBatch& batch) {
  for (;;) {
    const size_t begin = batch.next.fetch_add(1) * kRangeSize;
    auto ready = [&] { return batch.closed.load() || batch.published.load() >= begin + kRangeSize; };
    if (!ready()) {
      std::unique_lock<std::mutex> g(batch.lock);
      // Counted before the condition is read again: a publisher that misses the count has
      // published before that read.
      batch.waiting.fetch_add(1);
      batch.changed.wait(g, ready);
      batch.waiting.fetch_sub(1);
    }
    // Closed, the count is final; else the whole range is published.
    const size_t end = std::min(batch.published.load(), begin + kRangeSize);
    if (begin >= end) return;
    (*batch.work)(begin, end);
    std::lock_guard<std::mutex> g(batch.lock);
    if (++batch.done == RangesOf(batch.published.load()) && batch.closed.load()) batch.changed.notify_all();
  }
}

void CListingWorkers::HelperMain() {
  for (;;) {
    std::shared_ptr<CBatch> batch;
    {
      std::unique_lock<std::mutex> g(m_lock);
      m_wake.wait(g, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      batch = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // A batch already taken by others needs no identity switch.
    if (batch->closed.load() && batch->next.load() >= RangesOf(batch->published.load())) continue;
    platform::security::ThreadImpersonation identity;
    // Without the asking thread's identity this thread takes no part: the others do it all.
    if (!identity.Begin(batch->identity)) continue;
    WorkOn(*batch);
  }
}

void CListingWorkers::Enlist(const std::shared_ptr<CBatch>& batch) {
  const size_t helpers = m_threads.size();
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (size_t i = 0; i < helpers; ++i) m_queue.push_back(batch);
  }
  if (helpers == 1) m_wake.notify_one();
  else m_wake.notify_all();
}

void CListingWorkers::Run(size_t count, const Work& work) {
  if (count < kMinParallelCount || m_threads.empty()) {
    work(0, count);
    return;
  }
  Run([count](const Publisher& publish) { publish(count); }, work);
}

void CListingWorkers::Run(const std::function<void(const Publisher&)>& produce, const Work& work) {
  std::shared_ptr<CBatch> batch;  // made once there is enough to share
  size_t count = 0;
  const Publisher publish = [&](size_t end) {
    count = end;
    if (!batch) {
      if (end < kMinParallelCount || m_threads.empty()) return;
      batch = std::make_shared<CBatch>();
      batch->work = &work;
      batch->identity = platform::security::ThreadToken();
      batch->published.store(end);
      Enlist(batch);
      return;
    }
    batch->published.store(end);
    batch->WakeWaiters();
  };
  // A failure of `produce` (memory) comes out of Run, once no helper works on the entries any
  // more: those published are worked on first.
  std::exception_ptr failure;
  try {
    produce(publish);
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  if (!batch) {
    if (failure) std::rethrow_exception(failure);
    work(0, count);
    return;
  }
  batch->closed.store(true);
  batch->WakeWaiters();
  WorkOn(*batch);
  std::unique_lock<std::mutex> g(batch->lock);
  batch->changed.wait(g, [&] { return batch->done == RangesOf(count); });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halyard
