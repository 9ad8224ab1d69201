#include "keelson/runtime/sync/managed_critical_section.h"

#include <vector>

#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/threading/timer_queue.h"

std::mutex CCriticalSectionManager::s_lock;

namespace {

// The registry's slot is never destroyed, so the registry lives until the process ends: locks
// of objects destroyed during the exit still find it.
union CRegistrySlot {
  constexpr CRegistrySlot() : slot() {}
  ~CRegistrySlot() {}
  CSingleton<CCriticalSectionManager> slot;
};
constinit CRegistrySlot g_registry;

}  // namespace

// ---- CManagedCriticalSection ----

CManagedCriticalSection::CManagedCriticalSection(const std::wstring& name)
    : m_name(name), m_id(CCriticalSectionManager::GetSingleton()->Register(name)) {}

CManagedCriticalSection::~CManagedCriticalSection() {
  CCriticalSectionManager::GetSingleton()->Unregister(m_id);
}

CManagedCriticalSection::CManagedCriticalSection(const CManagedCriticalSection& other)
    : m_name(other.m_name + L":1"), m_id(CCriticalSectionManager::GetSingleton()->Register(m_name)) {}

CManagedCriticalSection& CManagedCriticalSection::operator=(const CManagedCriticalSection& other) {
  if (this == &other) return *this;
  std::wstring name = other.m_name + L":1";
  CCriticalSectionManager::Ref registry = CCriticalSectionManager::GetSingleton();
  registry->Unregister(m_id);
  m_id = registry->Register(name);
  m_name = std::move(name);
  return *this;
}

CCriticalSection* CManagedCriticalSection::AcquireCriticalSection(uint32_t) {
  return CCriticalSectionManager::GetSingleton()->Acquire(m_id);
}

void CManagedCriticalSection::ReleaseCriticalSection(uint32_t) {
  CCriticalSectionManager::GetSingleton()->Release(m_id);
}

// ---- CCriticalSectionManager ----

CCriticalSectionManager::Ref CCriticalSectionManager::CreateSingleton() {
  return g_registry.slot.Get([] { return new CCriticalSectionManager(); });
}

CCriticalSectionManager::Ref CCriticalSectionManager::GetSingleton() { return CreateSingleton(); }

CCriticalSectionManager::CCriticalSectionManager() {
  m_gcTimer = platform::threading::TimerQueue::Default().Create(
      [this] {
        RunGuarded(CatchSite{L"CCriticalSectionManager::RunGC", L"7A0C35E2", nullptr}, [this] { RunGC(); });
      },
      10000, 10000);
}

CCriticalSectionManager::~CCriticalSectionManager() {
  platform::threading::TimerQueue::Default().Delete(m_gcTimer, true);
}

uint32_t CCriticalSectionManager::Register(const std::wstring& name) {
  auto rec = std::make_unique<CManagedLockRecord>();
  rec->name = name;
  for (;;) {
    // A fresh id pool (after its release) may hand out an id a surviving record still has.
    const uint32_t id = CIDManager::GetSingleton()->GetUniqueNumber();
    std::lock_guard<std::mutex> lock(s_lock);
    if (m_records.count(id)) continue;
    rec->id = id;
    m_records.emplace(id, std::move(rec));
    return id;
  }
}

CCriticalSection* CCriticalSectionManager::Acquire(uint32_t id) { return Acquire(id, nullptr); }

CCriticalSection* CCriticalSectionManager::Acquire(uint32_t id, const std::wstring** name) {
  std::lock_guard<std::mutex> lock(s_lock);
  auto it = m_records.find(id);
  if (it == m_records.end() || !it->second->active) return nullptr;
  ++it->second->useCount;
  if (name) *name = &it->second->name;
  return &it->second->section;
}

void CCriticalSectionManager::Release(uint32_t id) {
  std::lock_guard<std::mutex> lock(s_lock);
  auto it = m_records.find(id);
  if (it != m_records.end()) --it->second->useCount;
}

void CCriticalSectionManager::Unregister(uint32_t id) {
  std::lock_guard<std::mutex> lock(s_lock);
  auto it = m_records.find(id);
  if (it != m_records.end()) it->second->active = false;
}

bool CCriticalSectionManager::HasRecord(uint32_t id) {
  std::lock_guard<std::mutex> lock(s_lock);
  return m_records.count(id) != 0;
}

void CCriticalSectionManager::RunGC() {
  if (IsRuntimeStopEventSet()) return;
  std::vector<std::unique_ptr<CManagedLockRecord>> freed;
  try {
    std::lock_guard<std::mutex> lock(s_lock);
    CSeTranslatorInstaller translator;
    for (auto it = m_records.begin(); it != m_records.end();) {
      if (!it->second->active && it->second->useCount <= 0) {
        freed.push_back(std::move(it->second));
        it = m_records.erase(it);
      } else {
        ++it;
      }
    }
  } catch (const CSeException& e) {
    ReportSeException(e, L"CCriticalSectionManager::RunGC", L"96ADC012-FD46",
                      kCatchTestsStopEvent | kCatchEventLogOnly);
  }
  // Ids go back to the pool outside the registry lock (the pool takes its own lock).
  for (const auto& rec : freed) CIDManager::GetSingleton()->RemoveNumber(rec->id);
}

// ---- CLockResource ----

namespace {

const std::wstring& GenericName() {
  static const std::wstring name = L"GENERIC";
  return name;
}

const std::wstring& NamedName() {
  static const std::wstring name = L"NAMED";
  return name;
}

}  // namespace

CLockResource::CLockResource(CCriticalSection* section, bool tryOnly)
    : m_name(&GenericName()), m_tryOnly(tryOnly) {
  try {
    CSeTranslatorInstaller translator;
    m_section = section;
    if (!m_section) return;
    if (tryOnly) m_entered = m_section->TryLock() ? 1 : 0;
    else m_section->Lock();
  } catch (const CSeException& e) {
    ReportSeException(e, L"CLockResource::CLockResource", L"5E40A82F-BF48");
  }
}

CLockResource::CLockResource(const CManagedCriticalSection::_tagCCInfo& info, bool tryOnly)
    : m_name(&NamedName()), m_tryOnly(tryOnly) {
  EnterRegistered(info.id, info.name);
}

CLockResource::CLockResource(const CManagedCriticalSection& section, bool tryOnly)
    : m_name(&NamedName()), m_tryOnly(tryOnly) {
  EnterRegistered(section.GetID(), section.GetStringID());
}

void CLockResource::EnterRegistered(uint32_t id, const std::wstring& name) {
  try {
    CSeTranslatorInstaller translator;
    m_id = id;
    const std::wstring* recordName = nullptr;
    CCriticalSectionManager::Ref registry = CCriticalSectionManager::GetSingleton();
    m_section = registry->Acquire(m_id, &recordName);
    if (!m_section) {
      // The lock is gone; its name is kept for the guard's diagnostics.
      m_ownName = name;
      m_name = &m_ownName;
      return;
    }
    m_name = recordName;
    m_registry = std::move(registry);
    if (m_tryOnly) m_entered = m_section->TryLock() ? 1 : 0;
    else m_section->Lock();
  } catch (const CSeException& e) {
    ReportSeException(e, L"CLockResource::CLockResource", L"E1D8E53C-5394", kCatchTestsStopEvent, name);
  }
}

CLockResource::~CLockResource() {
  try {
    CSeTranslatorInstaller translator;
    if (m_section) {
      if (!m_tryOnly) m_section->Unlock();
      else if (m_entered == 1) m_section->Unlock();
    }
    if (m_registry) m_registry->Release(m_id);
  } catch (const CSeException& e) {
    ReportSeException(e, L"CLockResource::~CLockResource", L"212BE081-D3D5", kCatchTestsStopEvent, *m_name);
  }
}
