#pragma once
// The scoped guard of a plain or a registered lock, optionally only trying to enter it.
#include <cstdint>
#include <string>

#include "keelson/runtime/sync/critical_section.h"
#include "keelson/runtime/sync/managed_critical_section.h"

class CLockResource {
 public:
  // A plain lock ("GENERIC"): entered, or with `tryOnly` tried.
  CLockResource(CCriticalSection* section, bool tryOnly = false);
  // A registered lock. When the registry no longer has it (its owner is gone), the guard holds
  // nothing and the guarded code runs without the lock.
  CLockResource(const CManagedCriticalSection::_tagCCInfo& info, bool tryOnly = false);
  // The same, straight from the section (no descriptor is built).
  CLockResource(const CManagedCriticalSection& section, bool tryOnly = false);
  virtual ~CLockResource();
  // A guard owns what it entered; it is not copied.
  CLockResource(const CLockResource&) = delete;
  CLockResource& operator=(const CLockResource&) = delete;

  // Whether the guard holds its lock (always, unless try-only failed or the registered lock is gone).
  bool IsLocked() const { return m_section && (!m_tryOnly || m_entered); }
  const std::wstring& GetName() const { return *m_name; }

 private:
  void EnterRegistered(uint32_t id, const std::wstring& name, CManagedLockRecord* record);

  int32_t m_entered = 0;
  // "GENERIC", the registry record's name while the guard holds a reference to it, or m_ownName:
  // taking a lock copies no text.
  const std::wstring* m_name;
  std::wstring m_ownName;  // the name of a registered lock that is gone
  uint32_t m_id = 0;
  CCriticalSection* m_section = nullptr;
  bool m_tryOnly = false;
  // The registry record whose use the guard holds (null when none): the release goes straight to it.
  CManagedLockRecord* m_record = nullptr;
};
