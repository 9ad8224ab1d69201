#pragma once
// A few threads that take part in the per-entry work of large listings (one file query, a system
// call, per entry). The thread that asks works too and waits for the ranges the others took; each
// helper acts with the asking thread's file-system identity, so that a listing shows what the
// session may see, whichever thread queried an entry.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halyard {

class CListingWorkers {
 public:
  // Fewer entries than this are queried on the asking thread alone: the hand-over would cost
  // more than it saves.
  static constexpr size_t kMinParallelCount = 256;
  // Entries per range taken at a time.
  static constexpr size_t kRangeSize = 128;

  using Publisher = std::function<void(size_t end)>;
  using Work = std::function<void(size_t begin, size_t end)>;

  // The process's workers (started on first use).
  static CListingWorkers& Get();

  explicit CListingWorkers(int helpers);
  ~CListingWorkers();
  CListingWorkers(const CListingWorkers&) = delete;
  CListingWorkers& operator=(const CListingWorkers&) = delete;

  // Calls `work` for ranges covering [0, count) on this thread and the helpers; returns once
  // every range has run. `work` must not throw.
  void Run(size_t count, const Work& work);
  // Runs `produce` on this thread, which calls its publisher with the number of entries ready so
  // far; the helpers work on published ranges meanwhile, and this thread joins them once
  // `produce` has returned. Returns once every published entry has been worked on; a failure of
  // `produce` is thrown then. `work` must not throw.
  void Run(const std::function<void(const Publisher&)>& produce, const Work& work);

  int HelperCount() const { return static_cast<int>(m_threads.size()); }

 private:
  struct CBatch;
  void HelperMain();
  void Enlist(const std::shared_ptr<CBatch>& batch);
  static void WorkOn(CBatch& batch);

  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<std::shared_ptr<CBatch>> m_queue;
  bool m_stop = false;
  std::vector<std::thread> m_threads;
};

}  // namespace halyard
