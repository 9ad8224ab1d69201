#pragma once
// Addresses the database's permanent ban list was found to name, remembered for a short while so
// that a flood from one of them is refused at the accept, before a session is built and without
// a database query per connection. An entry lasts `lifetimeMs` from the finding that made it;
// the next connection after that asks the database again, so a ban taken off the list holds at
// most that long after. The table is bounded: when it is full
// of live entries, a new finding is not remembered (its address is then refused by its session,
// as before).
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace halyard {

class CRecentBans {
 public:
  static constexpr uint32_t kLifetimeMs = 2000;
  static constexpr size_t kCapacity = 4096;

  explicit CRecentBans(uint32_t lifetimeMs = kLifetimeMs, size_t capacity = kCapacity)
      : m_lifetimeMs(lifetimeMs), m_capacity(capacity) {}

  // The database named `address` (IPv4, host order) at nowMs.
  void Remember(uint32_t address, uint64_t nowMs);
  // Whether a finding about `address` younger than the lifetime is remembered.
  bool IsRemembered(uint32_t address, uint64_t nowMs);
  // Forgets every finding (the ban list may have changed).
  void Clear();
  size_t Size();

 private:
  const uint32_t m_lifetimeMs;
  const size_t m_capacity;
  std::mutex m_lock;
  std::unordered_map<uint32_t, uint64_t> m_until;  // address -> end of its entry
};

}  // namespace halyard
