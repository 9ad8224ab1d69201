#pragma once
// The shared body of the twin object registries (Keelson's CServiceManager and the service
// program's CServiceBaseManager): the table of live asynchronous objects, each with the counts
// that say why it must not be deleted yet (pending I/O, timers, socket waits, calls running) and
// the event source whose address is its liveness token. A collection pass, under the table's
// lock, takes released objects whose counts are all zero out of the table (their handlers
// unhooked) and names the released ones that still hold something. What the registries do with
// those objects, the entry's extra fields and the owner's hook come from the class.
#include <map>
#include <memory>
#include <vector>

#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/sync/managed_critical_section.h"

// Entry: a default-constructible record with `bool active`, a `source` member and
// `bool Idle() const` (all counts at zero). Hook: `void(Owner*, decltype(Entry::source)*, bool)`.
template <class Owner, class Entry>
class CObjectRegistryCore {
 public:
  using Source = decltype(Entry::source);

  explicit CObjectRegistryCore(const wchar_t* lockName) : m_lock(lockName) {}
  CObjectRegistryCore(const CObjectRegistryCore&) = delete;
  CObjectRegistryCore& operator=(const CObjectRegistryCore&) = delete;

  // Enters the object unless it is there already; `init` fills the new entry in, `hook`
  // attaches the object's handlers to its source.
  template <class Init, class Hook>
  void Register(Owner* object, Init&& init, Hook&& hook) {
    if (!object) return;
    CLockResource lock(m_lock);
    if (m_table.count(object)) return;
    auto entry = std::make_unique<Entry>();
    init(*entry);
    Source* source = &entry->source;
    m_table.emplace(object, std::move(entry));
    hook(object, source, true);
  }

  // Runs f on the object's entry under the lock; false when the object is not in the table.
  template <class F>
  bool With(Owner* object, F&& f) {
    CLockResource lock(m_lock);
    auto it = m_table.find(object);
    if (it == m_table.end()) return false;
    f(*it->second);
    return true;
  }

  // The object's source while it is in the table and active, else null.
  Source* ActiveSource(Owner* object) {
    Source* source = nullptr;
    With(object, [&](Entry& e) {
      if (e.active) source = &e.source;
    });
    return source;
  }

  // One pass, under the lock (which the caller may hold already): `holding` is called for each
  // released object whose counts are not all zero, `live` for each active one; released idle
  // objects leave the table, their handlers detached by `hook`, and are answered.
  template <class Holding, class Live, class Hook>
  std::vector<Owner*> Collect(Holding&& holding, Live&& live, Hook&& hook) {
    CLockResource lock(m_lock);
    std::vector<Owner*> idle;
    for (auto& [object, entry] : m_table) {
      if (entry->active) live(object, *entry);
      else if (entry->Idle()) idle.push_back(object);
      else holding(object);
    }
    for (Owner* object : idle) {
      auto it = m_table.find(object);
      std::unique_ptr<Entry> entry = std::move(it->second);
      m_table.erase(it);
      hook(object, &entry->source, false);
    }
    return idle;
  }

  CManagedCriticalSection& Lock() { return m_lock; }

 private:
  std::map<Owner*, std::unique_ptr<Entry>> m_table;
  CManagedCriticalSection m_lock;
};
