#pragma once
// A hashed timing wheel: deadlines in milliseconds of a clock the caller supplies, kept in slots
// of one tick each, so that arming, re-arming and cancelling cost the same for one entry or for
// a hundred thousand, and nothing runs while nothing is due. A deadline beyond one turn of the
// wheel stays in its slot until the turn that reaches it. Not locked: its owner serialises.
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <vector>

namespace halyard {

class CTimerWheel {
 public:
  using Id = uint64_t;  // never 0
  struct Expired {
    Id id;
    uint64_t dueMs;
    uint64_t value;
  };

  // The wheel starts at nowMs; tickMs is its resolution, slots its length (a turn is
  // tickMs * slots).
  explicit CTimerWheel(uint64_t nowMs, uint32_t tickMs = 100, size_t slots = 512);

  // A new entry due at dueMs (a time already past is due at the next advance), carrying value.
  Id Add(uint64_t dueMs, uint64_t value);
  // A new due time for an entry still waiting; false when it is not (expired or cancelled).
  bool Rearm(Id id, uint64_t dueMs);
  bool Cancel(Id id);
  bool Contains(Id id) const { return m_entries.count(id) != 0; }
  size_t Size() const { return m_entries.size(); }

  // The earliest due time of any entry, or nothing when the wheel is empty.
  std::optional<uint64_t> NextDueMs() const;
  // Moves the wheel to nowMs and takes out every entry due by then, earliest first (entries
  // due at the same time in the order they were armed).
  std::vector<Expired> Advance(uint64_t nowMs);

 private:
  // What a slot holds of an entry: enough to look at it without finding the entry.
  struct Slotted {
    Id id;
    uint64_t dueTick;
    uint64_t dueMs;
  };
  struct Entry {
    uint64_t dueMs = 0;
    uint64_t dueTick = 0;
    uint64_t order = 0;  // arming order, for ties
    uint64_t value = 0;
    std::list<Slotted>::iterator position;
  };
  // Ticks count from 1, so that "every tick before the first" is tick 0.
  uint64_t TickOf(uint64_t ms) const { return ms / m_tickMs + 1; }
  void Place(Id id, Entry& entry, uint64_t dueMs);
  void Unplace(Entry& entry);

  const uint32_t m_tickMs;
  std::vector<std::list<Slotted>> m_slots;
  std::unordered_map<Id, Entry> m_entries;
  uint64_t m_currentTick;  // every entry due at or before it has been taken out
  Id m_nextId = 1;
  uint64_t m_nextOrder = 0;
};

}  // namespace halyard
