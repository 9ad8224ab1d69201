/*
 * Counts refusals per address under one lock and writes them as one line per address when a timer
 * fires. The first Record with no timer pending arms one, and its callback clears the id and calls
 * Flush. The destructor bars new timers, waits for a running callback and then flushes the rest.
 * The writer and the stamp are called outside the lock.
 */
#include "halyard/server/refusal_summary.h"

#include <utility>
#include <vector>

#include "platform/text/text.h"

namespace halyard {

CRefusalSummary::CRefusalSummary(Writer writer, std::function<std::wstring()> stamp, uint32_t intervalMs)
    : m_writer(std::move(writer)), m_stamp(std::move(stamp)), m_intervalMs(intervalMs) {}

CRefusalSummary::~CRefusalSummary() {
  platform::threading::TimerQueue::TimerId timer;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    m_closing = true;
    // Taken out under the lock but deleted after it: the callback needs the same lock, so waiting
    // for it while holding the lock would deadlock.
    timer = std::exchange(m_timer, 0);
  }
  // Waits for a flush under way on the timer thread.
  if (timer) platform::threading::TimerQueue::Default().Delete(timer, true);
  Flush();
}

void CRefusalSummary::Record(const std::wstring& address, const std::wstring& reason) {
  std::lock_guard<std::mutex> lock(m_lock);
  Count& c = m_counts[address];
  ++c.refused;
  c.reason = reason;
  if (m_timer || m_closing) return;
  m_timer = platform::threading::TimerQueue::Default().Create(
      [this] {
        {
          // Cleared before the flush, so a refusal recorded while lines are being written arms the
          // next interval.
          std::lock_guard<std::mutex> inner(m_lock);
          m_timer = 0;
        }
        Flush();
      },
      m_intervalMs);
}

void CRefusalSummary::Flush() {
  std::map<std::wstring, Count> counts;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    counts.swap(m_counts);
  }
  if (counts.empty()) return;
  const std::wstring stamp = m_stamp();
  const int seconds = static_cast<int>(m_intervalMs / 1000);
  for (const auto& [address, c] : counts)
    m_writer(platform::text::Format(L"%s Refused %llu connection%s from %s within %d seconds (%s).\r\n", stamp.c_str(),
                                    static_cast<unsigned long long>(c.refused), c.refused == 1 ? L"" : L"s",
                                    address.c_str(), seconds, c.reason.c_str()));
}

}  // namespace halyard
