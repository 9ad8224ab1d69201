#pragma once
// The shared body of the twin object registries (Keelson's CServiceManager and the service
// program's CServiceBaseManager): the table of live asynchronous objects, each with the counts
// that say why it must not be deleted yet (pending I/O, timers, socket waits, calls running) and
// the event source whose address is its liveness token. A collection pass takes released objects
// whose counts are all zero out of the table (their handlers unhooked) and names the released
// ones that still hold something. What the registries do with those objects, the entry's extra
// fields and the owner's hook come from the class.
//
// The table is spread over shards by object address, each with its own lock: every I/O
// completion, socket wait and timer of every session asks the table several times, and one lock
// for all of them had the I/O threads queue on it (and on a collection pass holding it). An
// object's entry lives in one shard, so each operation takes one shard's lock; a pass takes the
// shards' locks one after another under the collection lock, which collectors hold for their
// whole run and no other operation takes.
#include <array>
#include <cstdint>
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

  explicit CObjectRegistryCore(const wchar_t* lockName) : m_lock(lockName) {
    for (auto& shard : m_shards) shard = std::make_unique<CShard>(lockName);
  }
  CObjectRegistryCore(const CObjectRegistryCore&) = delete;
  CObjectRegistryCore& operator=(const CObjectRegistryCore&) = delete;

  // Enters the object unless it is there already; `init` fills the new entry in, `hook`
  // attaches the object's handlers to its source.
  template <class Init, class Hook>
  void Register(Owner* object, Init&& init, Hook&& hook) {
    if (!object) return;
    CShard& shard = ShardOf(object);
    CLockResource lock(shard.lock);
    if (shard.table.count(object)) return;
    auto entry = std::make_unique<Entry>();
    init(*entry);
    Source* source = &entry->source;
    shard.table.emplace(object, std::move(entry));
    hook(object, source, true);
  }

  // Runs f on the object's entry under its shard's lock; false when the object is not in the
  // table.
  template <class F>
  bool With(Owner* object, F&& f) {
    CShard& shard = ShardOf(object);
    CLockResource lock(shard.lock);
    auto it = shard.table.find(object);
    if (it == shard.table.end()) return false;
    f(*it->second);
    return true;
  }

  // Runs f on the object's entry under its shard's lock, as With does; when f answers true the
  // entry leaves the table there and then, its handlers detached by `hook`. True when it left.
  template <class F, class Hook>
  bool WithTake(Owner* object, F&& f, Hook&& hook) {
    CShard& shard = ShardOf(object);
    CLockResource lock(shard.lock);
    auto it = shard.table.find(object);
    if (it == shard.table.end() || !f(*it->second)) return false;
    std::unique_ptr<Entry> entry = std::move(it->second);
    shard.table.erase(it);
    hook(object, &entry->source, false);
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

  // One pass, under the collection lock (which the caller may hold already) and each shard's
  // lock in turn: `holding` is called for each released object whose counts are not all zero,
  // `live` for each active one, under the object's shard lock; released idle objects leave the
  // table, their handlers detached by `hook`, and are answered.
  template <class Holding, class Live, class Hook>
  std::vector<Owner*> Collect(Holding&& holding, Live&& live, Hook&& hook) {
    CLockResource pass(m_lock);
    std::vector<Owner*> idle;
    for (auto& shard : m_shards) {
      CLockResource lock(shard->lock);
      const size_t first = idle.size();
      for (auto& [object, entry] : shard->table) {
        if (entry->active) live(object, *entry);
        else if (entry->Idle()) idle.push_back(object);
        else holding(object);
      }
      for (size_t i = first; i < idle.size(); ++i) {
        auto it = shard->table.find(idle[i]);
        std::unique_ptr<Entry> entry = std::move(it->second);
        shard->table.erase(it);
        hook(idle[i], &entry->source, false);
      }
    }
    return idle;
  }

  // The collection lock: collectors hold it across their run.
  CManagedCriticalSection& Lock() { return m_lock; }

 private:
  static constexpr size_t kShards = 16;  // the top four bits of the mixed address
  struct CShard {
    explicit CShard(const wchar_t* lockName) : lock(lockName) {}
    std::map<Owner*, std::unique_ptr<Entry>> table;
    CManagedCriticalSection lock;
  };
  CShard& ShardOf(Owner* object) {
    // Objects are heap blocks a few hundred bytes apart: the address is mixed before it is cut.
    const uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)) * 0x9E3779B97F4A7C15ull;
    return *m_shards[mixed >> 60];
  }

  std::array<std::unique_ptr<CShard>, kShards> m_shards;
  CManagedCriticalSection m_lock;
};
