#include "keelson/runtime/async/deferred_free_core.h"

#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/memory/heap.h"

CDeferredFreeCore::CDeferredFreeCore(const CDeferredFreePolicy& policy) : m_policy(policy), m_lock(policy.lockName) {
  m_timer =
      platform::threading::TimerQueue::Default().Create([this] { RunGC(); }, m_policy.periodMs, m_policy.periodMs);
}

CDeferredFreeCore::~CDeferredFreeCore() { platform::threading::TimerQueue::Default().Delete(m_timer, true); }

void CDeferredFreeCore::Add(void* record) {
  CLockResource lock(m_lock);
  if (m_index.count(record)) return;
  m_index.emplace(record, m_items.insert(m_items.end(), Item{record, false, m_policy.now()}));
}

void CDeferredFreeCore::Release(void* record) {
  CLockResource lock(m_lock);
  auto it = m_index.find(record);
  if (it == m_index.end()) return;
  Item& item = *it->second;
  // A released record moves to the list the collector walks; the live ones are never walked.
  if (!item.released) m_released.splice(m_released.end(), m_items, it->second);
  item.released = true;
  item.stamp = m_policy.now();
}

bool CDeferredFreeCore::Contains(void* record) {
  CLockResource lock(m_lock);
  return m_index.count(record) != 0;
}

void CDeferredFreeCore::RunGC() {
  if (m_policy.stopping()) return;
  try {
    CSeTranslatorInstaller translator;
    CLockResource lock(m_lock);
    const int64_t now = m_policy.wholeSeconds(m_policy.now());
    bool freed = false;
    for (auto it = m_released.begin(); it != m_released.end();) {
      // Taken as an unsigned number, the age of a release stamped ahead of a clock that was set
      // back is huge: such a record is deleted at once.
      const uint32_t age = static_cast<uint32_t>(now - m_policy.wholeSeconds(it->stamp));
      if (age > m_policy.delaySeconds) {
        m_index.erase(it->record);
        m_policy.destroy(it->record);
        it = m_released.erase(it);
        freed = true;
      } else {
        ++it;
      }
    }
    // The records of a load of sessions go all at once, long after the sessions: their pages
    // go back to the system too.
    if (freed) platform::memory::ReturnFreeHeapSoon();
  } catch (const CSeException& e) {
    ReportSeException(e, m_policy.gcName, m_policy.gcTag, m_policy.seFlags);
  }
}

std::vector<CDeferredFreeCore::Item> CDeferredFreeCore::Snapshot() {
  CLockResource lock(m_lock);
  std::vector<Item> items(m_items.begin(), m_items.end());
  items.insert(items.end(), m_released.begin(), m_released.end());
  return items;
}
