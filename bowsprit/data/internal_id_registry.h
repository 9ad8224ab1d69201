#pragma once
// The InternalID registries: one process-wide map per kind of sub-record, from the record's
// InternalID to the record, so that an automation object that keeps only the ID finds its record
// on every call and finds nothing once the owner has destroyed it. Keys compare exactly (letter
// case matters). The registries do not own the records: a record registers itself when it is made
// and unregisters itself when it is destroyed.
//
// Each registry has its own critical section. The service module makes the eight sections before
// it serves any object (CreateRegistryLocks) and deletes them when serving has ended
// (DeleteRegistryLocks). Without its section a registry registers nothing and finds nothing, so a
// record made outside that span is not created rather than left unguarded. The section is
// re-entrant: an object holds it (CSectionLock) from its lookup to the end of the record access.
#include <array>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "keelson/runtime/sync/critical_section.h"

namespace bowsprit {

class CDatabaseFolder;
class CDatabaseRatio;
class CDatabaseQuota;
class CDatabaseIPRules;
class CDatabaseIPMasks;
class CDatabaseInterfaces;

// Scoped hold of one critical section: entered at construction, left at destruction; no try-lock
// and no early release.
class CSectionLock {
 public:
  explicit CSectionLock(CCriticalSection& section) : m_section(section) { m_section.Lock(); }
  ~CSectionLock() { m_section.Unlock(); }
  CSectionLock(const CSectionLock&) = delete;
  CSectionLock& operator=(const CSectionLock&) = delete;

 private:
  CCriticalSection& m_section;
};

// The part of a registry that is the same for every kind: its name and its lock.
class CRegistryLock {
 public:
  explicit CRegistryLock(const wchar_t* name) : m_name(name) {}
  CRegistryLock(const CRegistryLock&) = delete;
  CRegistryLock& operator=(const CRegistryLock&) = delete;

  const wchar_t* Name() const { return m_name; }
  // The critical section, or null before it is made and after it is deleted.
  std::shared_ptr<CCriticalSection> Section() const;
  bool HasSection() const { return Section() != nullptr; }

  void CreateSection();
  void DeleteSection();

 private:
  const wchar_t* m_name;
  mutable std::mutex m_slot;  // guards m_section, which creation and deletion replace
  std::shared_ptr<CCriticalSection> m_section;
};

template <class Record>
class CInternalIDRegistry : public CRegistryLock {
 public:
  using CRegistryLock::CRegistryLock;

  // Sets the key to the record, replacing an entry with the same key. False without the
  // registry's section or for an empty key.
  bool Register(const std::wstring& id, Record* record) {
    std::shared_ptr<CCriticalSection> section = Section();
    if (!section || id.empty() || !record) return false;
    CSectionLock lock(*section);
    m_records[id] = record;
    return true;
  }

  // The record of the key, or null.
  Record* Lookup(const std::wstring& id) const {
    std::shared_ptr<CCriticalSection> section = Section();
    if (!section) return nullptr;
    CSectionLock lock(*section);
    auto it = m_records.find(id);
    return it == m_records.end() ? nullptr : it->second;
  }

  void Unregister(const std::wstring& id) {
    std::shared_ptr<CCriticalSection> section = Section();
    if (!section) return;
    CSectionLock lock(*section);
    m_records.erase(id);
  }

 private:
  std::unordered_map<std::wstring, Record*> m_records;
};

CInternalIDRegistry<CDatabaseFolder>& FolderRegistry();
CInternalIDRegistry<CDatabaseRatio>& RatioRegistry();
CInternalIDRegistry<CDatabaseQuota>& QuotaRegistry();
CInternalIDRegistry<CDatabaseIPRules>& UserIPRulesRegistry();
CInternalIDRegistry<CDatabaseIPRules>& GroupIPRulesRegistry();
CInternalIDRegistry<CDatabaseIPMasks>& ServerRestrictionsRegistry();
CInternalIDRegistry<CDatabaseInterfaces>& ServerInterfacesRegistry();
CInternalIDRegistry<CDatabaseIPMasks>& ServerExclusionsRegistry();

// The eight registries in the order their sections are made and deleted.
std::array<CRegistryLock*, 8> RegistriesInLockOrder();

// Makes the eight sections (in the order above); called once before any object is served.
void CreateRegistryLocks();
// Deletes them (in the same order) once serving has ended.
void DeleteRegistryLocks();

}  // namespace bowsprit
