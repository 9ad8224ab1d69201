#pragma once
// Registered locks. A CManagedCriticalSection only keeps the id under which the process-wide
// registry holds the real lock; the registry frees it once its owner is gone and no guard holds
// it, so a thread still inside an object's lock when the object is destroyed can leave safely.
// Take it through CLockResource (lock_resource.h).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "keelson/runtime/sync/critical_section.h"

struct CManagedLockRecord;

class CManagedCriticalSection {
 public:
  // What a guard needs: the registry id and the name (for diagnostics).
  struct _tagCCInfo {
    uint32_t id;
    std::wstring name;
  };

  // Registers a new lock; the name is free text ("CDNSCache::B910D5F2-3B9A") and two sections
  // with the same name are two different locks.
  explicit CManagedCriticalSection(const std::wstring& name = {});
  virtual ~CManagedCriticalSection();
  // A copy is a new, independent lock named after the source with ":1" appended.
  CManagedCriticalSection(const CManagedCriticalSection& other);
  CManagedCriticalSection& operator=(const CManagedCriticalSection& other);

  operator _tagCCInfo() const;
  uint32_t GetID() const { return m_id; }
  // The name is kept once, in the registry's record, which outlives the section.
  const std::wstring& GetStringID() const;

  // The registry's acquire and release of this section's id (the argument is not used). Acquire
  // answers the lock, not entered, or null when the registry no longer has it.
  CCriticalSection* AcquireCriticalSection(uint32_t unused = 0);
  void ReleaseCriticalSection(uint32_t unused = 0);

 private:
  friend class CLockResource;

  // The registry's record of this section; it lives at least as long as the section. Declared
  // before the id, whose registration fills it in.
  CManagedLockRecord* m_record = nullptr;
  uint32_t m_id;
};

// One registered lock. The flag and the count are changed without the registry's lock: a guard
// on a live section reaches its record straight from the section.
struct CManagedLockRecord {
  std::wstring name;
  std::atomic<bool> active{true};
  std::atomic<int32_t> useCount{0};
  uint32_t id = 0;
  CCriticalSection section;

  // Raises the use count of an active record; false (and nothing changed) once it is released.
  bool TryUse() {
    useCount.fetch_add(1, std::memory_order_seq_cst);
    if (active.load(std::memory_order_seq_cst)) return true;
    useCount.fetch_sub(1, std::memory_order_release);
    return false;
  }
  void EndUse() { useCount.fetch_sub(1, std::memory_order_release); }
};

inline CManagedCriticalSection::operator _tagCCInfo() const { return {m_id, m_record->name}; }
inline const std::wstring& CManagedCriticalSection::GetStringID() const { return m_record->name; }

// The registry of registered locks; created on first use and kept until the process ends. Its
// collector runs every 10 s on the timer queue. The records are spread over shards by id, each
// with its own lock, so that guards and registrations of different locks do not queue on one
// process-wide mutex. Between collections a steady load leaves hundreds of thousands of records,
// so each shard is hashed rather than ordered.
class CCriticalSectionManager {
 public:
  using Ref = std::shared_ptr<CCriticalSectionManager>;
  static Ref CreateSingleton();
  static Ref GetSingleton();

  // The process-wide registry without a reference count (it is never destroyed).
  static CCriticalSectionManager& Instance();

  uint32_t Register(const std::wstring& name);
  // The same, also answering the new record (valid until the collector frees it).
  uint32_t Register(const std::wstring& name, CManagedLockRecord** record);
  // The lock of an active record, its use count raised; null for an unknown or released id.
  CCriticalSection* Acquire(uint32_t id);
  // The same, also answering the record's name, valid until the matching Release.
  CCriticalSection* Acquire(uint32_t id, const std::wstring** name);
  // The same, answering the record whose use was raised (release it with its EndUse).
  CManagedLockRecord* AcquireRecord(uint32_t id);
  void Release(uint32_t id);
  void Unregister(uint32_t id);
  // Releases the record of a lock whose owner has gone: frees it when no guard holds it, else
  // lists it for the next collection.
  void Retire(uint32_t id, CManagedLockRecord* record);
  // Frees the records whose owner has gone and that no guard holds; nothing while the runtime's
  // stop event is set.
  void RunGC();

  // Whether a record for the id still exists (released or not).
  bool HasRecord(uint32_t id);

  virtual ~CCriticalSectionManager();

 private:
  CCriticalSectionManager();

  static constexpr uint32_t kShards = 64;
  struct alignas(64) CShard {
    std::mutex lock;  // guards the map
    // Each record lives in its map node (whose address never changes): one allocation per
    // registration rather than two.
    std::unordered_map<uint32_t, CManagedLockRecord> records;
    // The ids of records released and not yet freed, for the collector.
    std::vector<uint32_t> retired;
  };
  CShard& ShardOf(uint32_t id) { return m_shards[id % kShards]; }

  CShard m_shards[kShards];
  uint64_t m_gcTimer = 0;
};
