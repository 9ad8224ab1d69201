#pragma once
// Registered locks. A CManagedCriticalSection only keeps the id under which the process-wide
// registry holds the real lock; the registry frees it once its owner is gone and no guard holds
// it, so a thread still inside an object's lock when the object is destroyed can leave safely.
// Take it through CLockResource (lock_resource.h).
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "keelson/runtime/sync/critical_section.h"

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

  operator _tagCCInfo() const { return {m_id, m_name}; }
  uint32_t GetID() const { return m_id; }
  const std::wstring& GetStringID() const { return m_name; }

  // The registry's acquire and release of this section's id (the argument is not used). Acquire
  // answers the lock, not entered, or null when the registry no longer has it.
  CCriticalSection* AcquireCriticalSection(uint32_t unused = 0);
  void ReleaseCriticalSection(uint32_t unused = 0);

 private:
  std::wstring m_name;
  uint32_t m_id;
};

// One registered lock.
struct CManagedLockRecord {
  std::wstring name;
  bool active = true;
  int32_t useCount = 0;
  uint32_t id = 0;
  CCriticalSection section;
};

// The registry of registered locks; created on first use and kept until the process ends. Its
// collector runs every 10 s on the timer queue.
class CCriticalSectionManager {
 public:
  using Ref = std::shared_ptr<CCriticalSectionManager>;
  static Ref CreateSingleton();
  static Ref GetSingleton();

  uint32_t Register(const std::wstring& name);
  // The lock of an active record, its use count raised; null for an unknown or released id.
  CCriticalSection* Acquire(uint32_t id);
  // The same, also answering the record's name, valid until the matching Release.
  CCriticalSection* Acquire(uint32_t id, const std::wstring** name);
  void Release(uint32_t id);
  void Unregister(uint32_t id);
  // Frees the records whose owner has gone and that no guard holds; nothing while the runtime's
  // stop event is set.
  void RunGC();

  // Whether a record for the id still exists (released or not).
  bool HasRecord(uint32_t id);

  virtual ~CCriticalSectionManager();

 private:
  CCriticalSectionManager();

  std::map<uint32_t, std::unique_ptr<CManagedLockRecord>> m_records;
  uint64_t m_gcTimer = 0;
  static std::mutex s_lock;  // guards the map
};
