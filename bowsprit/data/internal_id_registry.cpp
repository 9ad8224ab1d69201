/*
 * Holds the eight process-wide registries and the life of their locks. Each accessor returns one
 * static registry, and RegistriesInLockOrder lists them as their common base, so that
 * CreateRegistryLocks and DeleteRegistryLocks can treat all kinds alike. Register, Lookup and
 * Unregister fetch the section through Section at each call, so they stop working as soon as it is
 * deleted.
 */
#include "bowsprit/data/internal_id_registry.h"

namespace bowsprit {

// Returns a copy of the pointer, so m_slot is held only for the copy and the caller enters the
// section after releasing it.
std::shared_ptr<CCriticalSection> CRegistryLock::Section() const {
  std::lock_guard<std::mutex> guard(m_slot);
  return m_section;
}

// A repeated call keeps the section already there; replacing it would let two threads hold
// different sections for the same map.
void CRegistryLock::CreateSection() {
  std::lock_guard<std::mutex> guard(m_slot);
  if (!m_section) m_section = std::make_shared<CCriticalSection>();
}

// A holder that is inside the section keeps it alive until it leaves.
void CRegistryLock::DeleteSection() {
  std::lock_guard<std::mutex> guard(m_slot);
  m_section.reset();
}

// The static is made at the first call, which C++ guards against concurrent callers; the accessors
// below work the same way.
CInternalIDRegistry<CDatabaseFolder>& FolderRegistry() {
  static CInternalIDRegistry<CDatabaseFolder> r(L"FolderRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseRatio>& RatioRegistry() {
  static CInternalIDRegistry<CDatabaseRatio> r(L"RatioRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseQuota>& QuotaRegistry() {
  static CInternalIDRegistry<CDatabaseQuota> r(L"QuotaRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseIPRules>& UserIPRulesRegistry() {
  static CInternalIDRegistry<CDatabaseIPRules> r(L"UserIPRulesRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseIPRules>& GroupIPRulesRegistry() {
  static CInternalIDRegistry<CDatabaseIPRules> r(L"GroupIPRulesRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseIPMasks>& ServerRestrictionsRegistry() {
  static CInternalIDRegistry<CDatabaseIPMasks> r(L"ServerRestrictionsRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseInterfaces>& ServerInterfacesRegistry() {
  static CInternalIDRegistry<CDatabaseInterfaces> r(L"ServerInterfacesRegistry");
  return r;
}
CInternalIDRegistry<CDatabaseIPMasks>& ServerExclusionsRegistry() {
  static CInternalIDRegistry<CDatabaseIPMasks> r(L"ServerExclusionsRegistry");
  return r;
}

std::array<CRegistryLock*, 8> RegistriesInLockOrder() {
  return {&FolderRegistry(),           &RatioRegistry(),           &QuotaRegistry(),
          &UserIPRulesRegistry(),      &GroupIPRulesRegistry(),    &ServerRestrictionsRegistry(),
          &ServerInterfacesRegistry(), &ServerExclusionsRegistry()};
}

void CreateRegistryLocks() {
  for (CRegistryLock* r : RegistriesInLockOrder()) r->CreateSection();
}

void DeleteRegistryLocks() {
  for (CRegistryLock* r : RegistriesInLockOrder()) r->DeleteSection();
}

}  // namespace bowsprit
