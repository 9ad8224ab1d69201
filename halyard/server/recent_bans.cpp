/*
 * Keeps a mutex-guarded map from each address to the moment its entry ends. The caller passes the
 * time in, so Remember and IsRemembered have to be given the same millisecond clock.
 */
#include "halyard/server/recent_bans.h"

#include <iterator>

namespace halyard {

void CRecentBans::Remember(uint32_t address, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Ended entries are swept only when a new address meets a full table; an address already held
  // just gets a later end.
  if (m_until.size() >= m_capacity && !m_until.count(address)) {
    for (auto it = m_until.begin(); it != m_until.end();) it = it->second <= nowMs ? m_until.erase(it) : std::next(it);
    if (m_until.size() >= m_capacity) return;
  }
  m_until[address] = nowMs + m_lifetimeMs;
}

bool CRecentBans::IsRemembered(uint32_t address, uint64_t nowMs) {
  std::lock_guard<std::mutex> lock(m_lock);
  auto it = m_until.find(address);
  if (it == m_until.end()) return false;
  // With a lifetime of 2000, an entry made at 1000 still holds at 2999 and is erased by the lookup
  // at 3000.
  if (it->second > nowMs) return true;
  m_until.erase(it);
  return false;
}

void CRecentBans::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_until.clear();
}

size_t CRecentBans::Size() {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_until.size();
}

}  // namespace halyard
