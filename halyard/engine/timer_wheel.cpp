#include "halyard/engine/timer_wheel.h"

#include <algorithm>

namespace halyard {

CTimerWheel::CTimerWheel(uint64_t nowMs, uint32_t tickMs, size_t slots)
    : m_tickMs(tickMs ? tickMs : 1), m_slots(slots ? slots : 1), m_currentTick(0) {
  m_currentTick = TickOf(nowMs) - 1;
}

void CTimerWheel::Place(Id id, Entry& entry, uint64_t dueMs) {
  entry.dueMs = dueMs;
  // A time already past goes to the first slot the next advance visits.
  entry.dueTick = std::max(TickOf(dueMs), m_currentTick + 1);
  entry.order = m_nextOrder++;
  std::list<Slotted>& slot = m_slots[entry.dueTick % m_slots.size()];
  entry.position = slot.insert(slot.end(), Slotted{id, entry.dueTick, dueMs});
}

void CTimerWheel::Unplace(Entry& entry) { m_slots[entry.dueTick % m_slots.size()].erase(entry.position); }

CTimerWheel::Id CTimerWheel::Add(uint64_t dueMs, uint64_t value) {
  const Id id = m_nextId++;
  Entry& entry = m_entries[id];
  entry.value = value;
  Place(id, entry, dueMs);
  return id;
}

bool CTimerWheel::Rearm(Id id, uint64_t dueMs) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return false;
  Unplace(it->second);
  Place(id, it->second, dueMs);
  return true;
}

bool CTimerWheel::Cancel(Id id) {
  auto it = m_entries.find(id);
  if (it == m_entries.end()) return false;
  Unplace(it->second);
  m_entries.erase(it);
  return true;
}

std::optional<uint64_t> CTimerWheel::NextDueMs() const {
  if (m_entries.empty()) return std::nullopt;
  // The first slot ahead that holds an entry of its own turn has the earliest one.
  for (size_t step = 1; step <= m_slots.size(); ++step) {
    const uint64_t tick = m_currentTick + step;
    std::optional<uint64_t> best;
    for (const Slotted& entry : m_slots[tick % m_slots.size()])
      if (entry.dueTick == tick && (!best || entry.dueMs < *best)) best = entry.dueMs;
    if (best) return best;
  }
  // Everything is more than a turn away.
  uint64_t best = UINT64_MAX;
  for (const auto& [id, entry] : m_entries) best = std::min(best, entry.dueMs);
  return best;
}

std::vector<CTimerWheel::Expired> CTimerWheel::Advance(uint64_t nowMs) {
  std::vector<Expired> out;
  const uint64_t target = TickOf(nowMs);
  if (target <= m_currentTick) return out;
  // After a long pause every slot is looked at once.
  const uint64_t steps = std::min<uint64_t>(target - m_currentTick, m_slots.size());
  struct Due {
    uint64_t dueMs, order;
    Id id;
  };
  std::vector<Due> due;
  for (uint64_t step = 1; step <= steps; ++step) {
    std::list<Slotted>& slot = m_slots[(m_currentTick + step) % m_slots.size()];
    for (auto it = slot.begin(); it != slot.end();) {
      if (it->dueTick <= target && it->dueMs <= nowMs) {
        due.push_back(Due{it->dueMs, m_entries.at(it->id).order, it->id});
        it = slot.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The target tick is visited again next time: what is due later within it is still there.
  m_currentTick = target - 1;
  std::sort(due.begin(), due.end(),
            [](const Due& a, const Due& b) { return a.dueMs != b.dueMs ? a.dueMs < b.dueMs : a.order < b.order; });
  out.reserve(due.size());
  for (const Due& d : due) {
    auto it = m_entries.find(d.id);
    out.push_back(Expired{d.id, d.dueMs, it->second.value});
    m_entries.erase(it);
  }
  return out;
}

}  // namespace halyard
