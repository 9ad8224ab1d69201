#include "halyard/server/log_row_writer.h"

#include <cstdlib>
#include <set>
#include <system_error>

#include "keelson/runtime/core/se_exception.h"

namespace halyard {

namespace {

// The writers whose thread runs. A process that ends without stopping one (a program that never
// shuts its server down) stops it before the static objects its rows use are destroyed: the
// handler is registered after those, so it runs before their destructors.
std::mutex g_runningLock;
std::set<CLogRowWriter*>* g_running = nullptr;  // never freed: exit handlers may still use it

void StopRunningWriters() {
  std::vector<CLogRowWriter*> writers;
  {
    std::lock_guard<std::mutex> lock(g_runningLock);
    if (g_running) writers.assign(g_running->begin(), g_running->end());
  }
  for (CLogRowWriter* writer : writers) writer->Stop();
}

void AddRunning(CLogRowWriter* writer) {
  std::lock_guard<std::mutex> lock(g_runningLock);
  if (!g_running) {
    g_running = new std::set<CLogRowWriter*>();
    std::atexit(StopRunningWriters);
  }
  g_running->insert(writer);
}

void RemoveRunning(CLogRowWriter* writer) {
  std::lock_guard<std::mutex> lock(g_runningLock);
  if (g_running) g_running->erase(writer);
}

}  // namespace

CLogRowWriter::CLogRowWriter(Sink sink, Report report, std::chrono::steady_clock::duration maxDelay,
                             std::chrono::steady_clock::duration retryPause)
    : m_sink(std::move(sink)), m_report(std::move(report)), m_retryPause(retryPause), m_batcher(maxDelay) {}

CLogRowWriter::~CLogRowWriter() {
  Stop();
  RemoveRunning(this);
}

void CLogRowWriter::Add(Row row) {
  {
    std::unique_lock<std::mutex> lock(m_lock);
    if (!m_stopping) {
      bool running = m_thread.joinable();
      if (!running) {
        try {
          AddRunning(this);
          m_thread = std::thread([this] { Run(); });
          running = true;
        } catch (const std::system_error& e) {
          // No thread to be had: this row is written here, the next one tries again.
          WriteCatchLine(L"CLogRowWriter::Add", L"3B7E0A54", WhatText(e));
        }
      }
      if (running) {
        const bool first = m_batcher.Empty();
        m_batcher.Add(std::move(row), CLogRowBatcher::Clock::now());
        ++m_queued;
        if (first) m_wake.notify_one();
        return;
      }
    }
  }
  // After the stop (or without a thread): written now, one row at a time.
  std::lock_guard<std::mutex> direct(m_directLock);
  std::vector<Row> one;
  one.push_back(std::move(row));
  const size_t lost = Write(one);
  std::lock_guard<std::mutex> lock(m_lock);
  m_lost += lost;
  if (!lost) ++m_batches;
}

void CLogRowWriter::Run() {
  std::unique_lock<std::mutex> lock(m_lock);
  for (;;) {
    if (m_batcher.Empty()) {
      if (m_stopping) return;
      m_wake.wait(lock, [&] { return m_stopping || !m_batcher.Empty(); });
      continue;
    }
    // A flush or the stop takes the rows at once; otherwise they wait for the oldest's time.
    const bool force = m_stopping || m_flushTo > m_written;
    std::vector<Row> batch = m_batcher.TakeDue(CLogRowBatcher::Clock::now(), force);
    if (batch.empty()) {
      const auto due = *m_batcher.DueAt();
      m_wake.wait_until(lock, due, [&] { return m_stopping || m_flushTo > m_written; });
      continue;
    }
    lock.unlock();
    const size_t lost = Write(batch);
    lock.lock();
    m_written += batch.size();
    m_lost += lost;
    if (lost < batch.size()) ++m_batches;
    m_done.notify_all();
  }
}

size_t CLogRowWriter::Write(std::vector<Row>& batch) {
  auto attempt = [&](std::vector<Row>& rows) {
    try {
      return m_sink(rows);
    } catch (...) {
      return false;  // the sink reports its own failures; one that escapes counts as one
    }
  };
  // A busy or briefly unreachable database: the same batch again, after a pause.
  for (int tries = 0; tries < 3; ++tries) {
    if (attempt(batch)) return 0;
    std::this_thread::sleep_for(m_retryPause * (tries + 1));
  }
  // A row the database refuses fails its whole batch: the others are written one by one.
  size_t lost = 0;
  if (batch.size() > 1) {
    for (const Row& row : batch) {
      std::vector<Row> one{row};
      if (!attempt(one)) ++lost;
    }
  } else {
    lost = batch.size();
  }
  if (lost && m_report) m_report(lost);
  return lost;
}

void CLogRowWriter::Flush() {
  std::unique_lock<std::mutex> lock(m_lock);
  const uint64_t target = m_queued;
  if (m_written >= target) return;
  if (target > m_flushTo) m_flushTo = target;
  m_wake.notify_one();
  m_done.wait(lock, [&] { return m_written >= target; });
}

void CLogRowWriter::Stop() {
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_stopping) return;
    m_stopping = true;
  }
  m_wake.notify_one();
  // The thread writes every row queued before the flag was set, then ends.
  if (m_thread.joinable()) m_thread.join();
}

uint64_t CLogRowWriter::Batches() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_batches;
}

uint64_t CLogRowWriter::LostRows() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_lost;
}

}  // namespace halyard
