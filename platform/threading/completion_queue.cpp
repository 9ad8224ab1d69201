/*
 * Passes packets from posting threads to takers through one deque, with m_mutex guarding both the
 * deque and the closed flag. Posts append at the back and wake one waiter, and Get takes from the
 * front. Closing is final, as nothing here clears m_closed.
 */
#include "platform/threading/completion_queue.h"

#include <chrono>

namespace platform::threading {

bool CompletionQueue::Post(uintptr_t key, uint32_t bytes, void* overlapped) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return false;
    m_packets.push_back(CompletionPacket{key, bytes, overlapped, false});
  }
  m_cv.notify_one();
  return true;
}

bool CompletionQueue::PostEndMarker() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed) return false;
    CompletionPacket p;
    p.endMarker = true;
    m_packets.push_back(p);
  }
  m_cv.notify_one();
  return true;
}

CompletionQueue::GetResult CompletionQueue::Get(CompletionPacket& out, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // Rechecking this under the lock covers spurious wake-ups and packets posted before the wait
  // began. With a time-out of 0, Get just polls.
  auto ready = [this] { return m_closed || !m_packets.empty(); };
  if (timeoutMs == 0xFFFFFFFFu) {
    m_cv.wait(lock, ready);
  } else if (!m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
    return GetResult::Timeout;
  }
  if (m_closed) return GetResult::Closed;
  // Only this path writes out; after Timeout or Closed it keeps its old contents.
  out = m_packets.front();
  m_packets.pop_front();
  return out.endMarker ? GetResult::EndMarker : GetResult::Packet;
}

size_t CompletionQueue::Close() {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    for (const auto& p : m_packets)
      if (!p.endMarker) ++dropped;
    m_packets.clear();
  }
  // Each waiter has to see the closed flag, so waking one would leave the others asleep.
  m_cv.notify_all();
  return dropped;
}

bool CompletionQueue::IsClosed() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_closed;
}

size_t CompletionQueue::Size() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_packets.size();
}

}  // namespace platform::threading
