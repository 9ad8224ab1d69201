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
  it->second->released = true;
  it->second->stamp = m_policy.now();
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
    for (auto it = m_items.begin(); it != m_items.end();) {
      // Taken as an unsigned number, the age of a release stamped ahead of a clock that was set
      // back is huge: such a record is deleted at once.
      const uint32_t age = static_cast<uint32_t>(now - m_policy.wholeSeconds(it->stamp));
      if (it->released && age > m_policy.delaySeconds) {
        m_index.erase(it->record);
        m_policy.destroy(it->record);
        it = m_items.erase(it);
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
  return {m_items.begin(), m_items.end()};
}
