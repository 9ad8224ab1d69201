#include "keelson/runtime/sync/managed_critical_section.h"

#include <vector>

#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/memory/heap.h"
#include "platform/threading/timer_queue.h"

namespace {

// Locks of objects destroyed during the exit still find the registry.
constinit CLastingSingleton<CCriticalSectionManager> g_registry;

}  // namespace

// ---- CManagedCriticalSection ----

CManagedCriticalSection::CManagedCriticalSection(const std::wstring& name)
    : m_id(CCriticalSectionManager::Instance().Register(name, &m_record)) {}

CManagedCriticalSection::~CManagedCriticalSection() {
  // The record is the registry's: freed now unless a guard still holds it.
  CCriticalSectionManager::Instance().Retire(m_id, m_record);
}

CManagedCriticalSection::CManagedCriticalSection(const CManagedCriticalSection& other)
    : m_id(CCriticalSectionManager::Instance().Register(other.GetStringID() + L":1", &m_record)) {}

CManagedCriticalSection& CManagedCriticalSection::operator=(const CManagedCriticalSection& other) {
  if (this == &other) return *this;
  const std::wstring name = other.GetStringID() + L":1";
  CCriticalSectionManager& registry = CCriticalSectionManager::Instance();
  registry.Retire(m_id, m_record);
  m_id = registry.Register(name, &m_record);
  return *this;
}

CCriticalSection* CManagedCriticalSection::AcquireCriticalSection(uint32_t) {
  return m_record->TryUse() ? &m_record->section : nullptr;
}

void CManagedCriticalSection::ReleaseCriticalSection(uint32_t) { m_record->EndUse(); }

// ---- CCriticalSectionManager ----

CCriticalSectionManager::Ref CCriticalSectionManager::CreateSingleton() {
  return g_registry.slot.Get([] { return new CCriticalSectionManager(); });
}

CCriticalSectionManager::Ref CCriticalSectionManager::GetSingleton() { return CreateSingleton(); }

CCriticalSectionManager& CCriticalSectionManager::Instance() {
  // Taken once; every later guard and registration reads the pointer without a lock.
  static CCriticalSectionManager* const registry = CreateSingleton().get();
  return *registry;
}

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

uint32_t CCriticalSectionManager::Register(const std::wstring& name) { return Register(name, nullptr); }

uint32_t CCriticalSectionManager::Register(const std::wstring& name, CManagedLockRecord** record) {
  for (;;) {
    // A fresh id pool (after its release) may hand out an id a surviving record still has.
    const uint32_t id = CIDManager::GetSingleton()->GetUniqueNumber();
    CShard& shard = ShardOf(id);
    std::lock_guard<std::mutex> lock(shard.lock);
    auto [it, added] = shard.records.try_emplace(id);
    if (!added) continue;
    CManagedLockRecord& rec = it->second;
    rec.name = name;
    rec.id = id;
    if (record) *record = &rec;
    return id;
  }
}

CCriticalSection* CCriticalSectionManager::Acquire(uint32_t id) { return Acquire(id, nullptr); }

CCriticalSection* CCriticalSectionManager::Acquire(uint32_t id, const std::wstring** name) {
  CManagedLockRecord* record = AcquireRecord(id);
  if (!record) return nullptr;
  if (name) *name = &record->name;
  return &record->section;
}

CManagedLockRecord* CCriticalSectionManager::AcquireRecord(uint32_t id) {
  CShard& shard = ShardOf(id);
  std::lock_guard<std::mutex> lock(shard.lock);
  auto it = shard.records.find(id);
  if (it == shard.records.end() || !it->second.TryUse()) return nullptr;
  return &it->second;
}

void CCriticalSectionManager::Release(uint32_t id) {
  CShard& shard = ShardOf(id);
  std::lock_guard<std::mutex> lock(shard.lock);
  auto it = shard.records.find(id);
  if (it != shard.records.end()) it->second.EndUse();
}

void CCriticalSectionManager::Unregister(uint32_t id) {
  CShard& shard = ShardOf(id);
  std::lock_guard<std::mutex> lock(shard.lock);
  auto it = shard.records.find(id);
  if (it == shard.records.end() || !it->second.active.load(std::memory_order_acquire)) return;
  it->second.active.store(false, std::memory_order_release);
  shard.retired.push_back(id);
}

void CCriticalSectionManager::Retire(uint32_t id, CManagedLockRecord* record) {
  // Released before it is listed: a collection that finds the id finds the record released.
  // Sequentially consistent with the use count read below and the raise in TryUse: either a
  // guard that took the record is counted here, or it sees the record released.
  record->active.store(false, std::memory_order_seq_cst);
  CShard& shard = ShardOf(id);
  std::unique_lock<std::mutex> lock(shard.lock);
  // A record no guard holds is freed at once: sessions that come and go by the thousand a
  // second would otherwise leave their records for the next collection. Only a guard still
  // inside the lock (or a stopping runtime) leaves it to the collector.
  if (record->useCount.load(std::memory_order_seq_cst) <= 0 && !IsRuntimeStopEventSet()) {
    if (auto freed = shard.records.extract(id)) {
      lock.unlock();
      CIDManager::GetSingleton()->RemoveNumber(id);
      return;
    }
  }
  shard.retired.push_back(id);
}

bool CCriticalSectionManager::HasRecord(uint32_t id) {
  CShard& shard = ShardOf(id);
  std::lock_guard<std::mutex> lock(shard.lock);
  return shard.records.count(id) != 0;
}

void CCriticalSectionManager::RunGC() {
  if (IsRuntimeStopEventSet()) return;
  // Taken out of the maps under the shard locks, freed after them.
  using Node = decltype(m_shards[0].records)::node_type;
  std::vector<Node> freed;
  std::vector<uint32_t> pending;
  for (CShard& shard : m_shards) {
    try {
      std::lock_guard<std::mutex> lock(shard.lock);
      CSeTranslatorInstaller translator;
      // Only the records released since the last collection (and those still held then) are
      // looked at: the live ones of thousands of idle sessions cost a collection nothing.
      pending.swap(shard.retired);
      for (uint32_t id : pending) {
        auto it = shard.records.find(id);
        if (it == shard.records.end()) continue;
        // A record is only reached by a guard while it is active (a live section, or a look-up
        // under this shard's lock), so one found released and unused stays unused.
        if (it->second.useCount.load(std::memory_order_acquire) <= 0) freed.push_back(shard.records.extract(it));
        else shard.retired.push_back(id);
      }
      pending.clear();
    } catch (const CSeException& e) {
      ReportSeException(e, L"CCriticalSectionManager::RunGC", L"96ADC012-FD46",
                        kCatchTestsStopEvent | kCatchEventLogOnly);
    }
  }
  // Ids go back to the pool outside the registry's locks (the pool takes its own lock).
  for (const Node& node : freed) CIDManager::GetSingleton()->RemoveNumber(node.key());
  // Every session leaves a few dozen records behind, freed here on this registry's own beat:
  // without a walk of the heap after it, their pages would stay resident.
  if (!freed.empty()) platform::memory::ReturnFreeHeapSoon();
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

CLockResource::CLockResource(CCriticalSection* section, bool tryOnly) : m_name(&GenericName()), m_tryOnly(tryOnly) {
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
  EnterRegistered(info.id, info.name, nullptr);
}

CLockResource::CLockResource(const CManagedCriticalSection& section, bool tryOnly)
    : m_name(&NamedName()), m_tryOnly(tryOnly) {
  EnterRegistered(section.GetID(), section.GetStringID(), section.m_record);
}

void CLockResource::EnterRegistered(uint32_t id, const std::wstring& name, CManagedLockRecord* record) {
  try {
    CSeTranslatorInstaller translator;
    m_id = id;
    // A live section hands over its record: no registry look-up and no registry lock. A bare
    // descriptor is looked up by its id.
    if (record) {
      if (record->TryUse()) {
        m_record = record;
        m_section = &record->section;
      }
    } else {
      m_record = CCriticalSectionManager::Instance().AcquireRecord(m_id);
      if (m_record) m_section = &m_record->section;
    }
    if (!m_section) {
      // The lock is gone; its name is kept for the guard's diagnostics.
      m_ownName = name;
      m_name = &m_ownName;
      return;
    }
    m_name = &m_record->name;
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
    if (m_record) m_record->EndUse();
  } catch (const CSeException& e) {
    ReportSeException(e, L"CLockResource::~CLockResource", L"212BE081-D3D5", kCatchTestsStopEvent, *m_name);
  }
}
