#pragma once
// The writer of the log tables' rows (USERLOGS, TRANSFERLOGS): rows are queued by the sessions
// and written by one thread in batches, one transaction per batch, so that no login or transfer
// waits for the database's flush to disk. A row waits at most `maxDelay` (100 ms) before its
// batch is written; a stop writes every queued row before it returns, and rows queued after the
// stop are written at once on the caller's thread.
//
// A batch that fails is tried again; rows that still fail are then written one by one, and the
// ones that fail alone are reported (the sink writes the error line of each failure).
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace platform::db {
class Connection;
}

namespace halyard {

// When the queued rows are due: the policy of the writer, apart from its thread and clock.
class CLogRowBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  using Row = std::function<void(platform::db::Connection&)>;

  explicit CLogRowBatcher(Clock::duration maxDelay) : m_maxDelay(maxDelay) {}

  void Add(Row row, Clock::time_point now) {
    if (m_rows.empty()) m_oldest = now;
    m_rows.push_back(std::move(row));
  }
  bool Empty() const { return m_rows.empty(); }
  size_t Size() const { return m_rows.size(); }
  // When the oldest queued row must be written; nothing when none is queued.
  std::optional<Clock::time_point> DueAt() const {
    if (m_rows.empty()) return std::nullopt;
    return m_oldest + m_maxDelay;
  }
  // Every queued row, in the order queued, once the oldest is due (or at once with `force`).
  std::vector<Row> TakeDue(Clock::time_point now, bool force) {
    std::vector<Row> batch;
    if (m_rows.empty() || (!force && now < m_oldest + m_maxDelay)) return batch;
    batch.reserve(m_rows.size());
    for (Row& row : m_rows) batch.push_back(std::move(row));
    m_rows.clear();
    return batch;
  }

 private:
  Clock::duration m_maxDelay;
  Clock::time_point m_oldest{};
  std::deque<Row> m_rows;
};

class CLogRowWriter {
 public:
  using Row = CLogRowBatcher::Row;
  // Writes a batch in one transaction; false when it failed (after writing its error line).
  using Sink = std::function<bool(std::vector<Row>& batch)>;
  // Told of rows that could not be written at all.
  using Report = std::function<void(size_t lostRows)>;

  CLogRowWriter(Sink sink, Report report, std::chrono::steady_clock::duration maxDelay = std::chrono::milliseconds(100),
                std::chrono::steady_clock::duration retryPause = std::chrono::milliseconds(100));
  ~CLogRowWriter();
  CLogRowWriter(const CLogRowWriter&) = delete;
  CLogRowWriter& operator=(const CLogRowWriter&) = delete;

  // Queues a row (the writer's thread starts with the first one); after Stop, writes it at once.
  void Add(Row row);
  // Returns once every row queued before the call is written (or given up).
  void Flush();
  // Writes what is queued and ends the thread; later rows are written by Add itself.
  void Stop();

  // Batches handed to the sink, and rows given up: for tests and diagnostics.
  uint64_t Batches() const;
  uint64_t LostRows() const;

 private:
  void Run();
  // The rows given up.
  size_t Write(std::vector<Row>& batch);

  Sink m_sink;
  Report m_report;
  std::chrono::steady_clock::duration m_retryPause;

  mutable std::mutex m_lock;
  std::condition_variable m_wake;  // rows queued, a flush asked for, or the stop
  std::condition_variable m_done;  // a batch written
  CLogRowBatcher m_batcher;
  uint64_t m_queued = 0;   // rows queued since the start
  uint64_t m_written = 0;  // of those, rows written or given up
  uint64_t m_flushTo = 0;  // a flush waits until m_written reaches this
  uint64_t m_batches = 0;
  uint64_t m_lost = 0;
  bool m_stopping = false;
  bool m_stopped = false;
  std::thread m_thread;
  std::mutex m_directLock;  // rows written after the stop, one at a time
};

}  // namespace halyard
