#include "halyard/vfs/listing_workers.h"

#include <algorithm>
#include <atomic>

#include "halyard/vfs/folder_internal.h"
#include "platform/security/security.h"

namespace halyard {

struct CListingWorkers::CBatch {
  const std::function<void(size_t, size_t)>* work = nullptr;
  size_t count = 0, ranges = 0;
  platform::security::LogonToken identity;
  std::atomic<size_t> next{0};  // the next range to take
  std::mutex lock;
  std::condition_variable finished;
  size_t done = 0;  // ranges that have run
};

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

// Takes ranges until none is left. A range is only taken while the batch is unfinished, so
// `work` (the asking thread's) is never called after Run has returned.
void CListingWorkers::Work(CBatch& batch) {
  for (;;) {
    const size_t r = batch.next.fetch_add(1);
    if (r >= batch.ranges) return;
    const size_t begin = r * kRangeSize;
    (*batch.work)(begin, std::min(batch.count, begin + kRangeSize));
    std::lock_guard<std::mutex> g(batch.lock);
    if (++batch.done == batch.ranges) batch.finished.notify_all();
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
    if (batch->next.load() >= batch->ranges) continue;
    platform::security::ThreadImpersonation identity;
    // Without the asking thread's identity this thread takes no part: the others do it all.
    if (!identity.Begin(batch->identity)) continue;
    Work(*batch);
  }
}

void CListingWorkers::Run(size_t count, const std::function<void(size_t, size_t)>& work) {
  if (count < kMinParallelCount || m_threads.empty()) {
    work(0, count);
    return;
  }
  auto batch = std::make_shared<CBatch>();
  batch->work = &work;
  batch->count = count;
  batch->ranges = (count + kRangeSize - 1) / kRangeSize;
  batch->identity = platform::security::ThreadToken();
  const size_t helpers = std::min(m_threads.size(), batch->ranges - 1);
  {
    std::lock_guard<std::mutex> g(m_lock);
    for (size_t i = 0; i < helpers; ++i) m_queue.push_back(batch);
  }
  if (helpers == 1) m_wake.notify_one();
  else m_wake.notify_all();
  Work(*batch);
  std::unique_lock<std::mutex> g(batch->lock);
  batch->finished.wait(g, [&] { return batch->done == batch->ranges; });
}

}  // namespace halyard
