#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <thread>
#include <vector>

#include "keelson/runtime/sync/lock_resource.h"
#include "keelson/runtime/sync/managed_critical_section.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/threading/event.h"

using platform::threading::Event;

namespace {

// Whether another thread could enter the lock right now.
bool FreeForOthers(const CManagedCriticalSection::_tagCCInfo& info) {
  bool entered = false;
  std::thread t([&] {
    CLockResource g(info, true);
    entered = g.IsLocked();
  });
  t.join();
  return entered;
}

TEST(NamedLock, SharedThroughItsDescriptorReentrantAndIndependentByName) {
  CManagedCriticalSection a(L"CDNSCache::B910D5F2-3B9A"), b(L"CDNSCache::B910D5F2-3B9A");
  EXPECT_NE(a.GetID(), b.GetID());
  {
    CLockResource outer(a);
    CLockResource inner(a);  // the holder takes it again
    EXPECT_TRUE(inner.IsLocked());
    EXPECT_EQ(inner.GetName(), L"CDNSCache::B910D5F2-3B9A");
    EXPECT_FALSE(FreeForOthers(a));
    EXPECT_TRUE(FreeForOthers(b));  // same name, other lock
  }
  EXPECT_TRUE(FreeForOthers(a));

  // Guards on several threads exclude each other.
  std::atomic<int> inside{0}, worst{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        CLockResource g(a);
        int now = ++inside;
        if (now > worst) worst = now;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(worst.load(), 1);
}

TEST(NamedLock, CopiesAreNewLocksNamedWithSuffix) {
  CManagedCriticalSection a(L"CDBConnectionCache::2EEFADE8-A857");
  CManagedCriticalSection copy(a);
  CManagedCriticalSection copyOfCopy(copy);
  EXPECT_EQ(copy.GetStringID(), L"CDBConnectionCache::2EEFADE8-A857:1");
  EXPECT_EQ(copyOfCopy.GetStringID(), L"CDBConnectionCache::2EEFADE8-A857:1:1");
  EXPECT_NE(copy.GetID(), a.GetID());
  CManagedCriticalSection assigned(L"x");
  const uint32_t oldId = assigned.GetID();
  assigned = a;
  EXPECT_EQ(assigned.GetStringID(), L"CDBConnectionCache::2EEFADE8-A857:1");
  EXPECT_NE(assigned.GetID(), oldId);
  CLockResource g(a);
  EXPECT_TRUE(FreeForOthers(copy));
  EXPECT_TRUE(FreeForOthers(assigned));
}

TEST(NamedLock, RecordOutlivesItsOwnerWhileHeldAndIsCollectedAfter) {
  CCriticalSectionManager::Ref registry = CCriticalSectionManager::GetSingleton();
  auto owner = std::make_unique<CManagedCriticalSection>(L"COwner::1");
  const CManagedCriticalSection::_tagCCInfo info = *owner;
  Event entered(true, false), leave(true, false);
  std::thread holder([&] {
    CLockResource g(info);
    entered.Set();
    leave.Wait(10000);
  });
  ASSERT_TRUE(entered.Wait(10000));
  owner.reset();  // the owner goes while a thread is inside its lock
  {
    CLockResource late(info);  // after the owner's end: holds nothing, the code runs unlocked
    EXPECT_FALSE(late.IsLocked());
    EXPECT_EQ(late.GetName(), L"COwner::1");
  }
  registry->RunGC();
  EXPECT_TRUE(registry->HasRecord(info.id));  // still held
  leave.Set();
  holder.join();

  // While the service stops, nothing is freed.
  auto stop = std::make_shared<Event>(true, true);
  SetRuntimeStopEvent(stop);
  registry->RunGC();
  EXPECT_TRUE(registry->HasRecord(info.id));
  SetRuntimeStopEvent(nullptr);
  registry->RunGC();
  EXPECT_FALSE(registry->HasRecord(info.id));
}

// The same through a guard taken straight from the section (no descriptor): its use keeps the
// record after the owner's end, and its release lets the collector free it.
TEST(NamedLock, GuardOnTheSectionHoldsTheRecordPastItsOwner) {
  CCriticalSectionManager::Ref registry = CCriticalSectionManager::GetSingleton();
  auto owner = std::make_unique<CManagedCriticalSection>(L"COwner::2");
  const uint32_t id = owner->GetID();
  Event entered(true, false), leave(true, false);
  std::thread holder([&] {
    CLockResource g(*owner);
    EXPECT_EQ(g.GetName(), L"COwner::2");
    entered.Set();
    leave.Wait(10000);
  });
  ASSERT_TRUE(entered.Wait(10000));
  owner.reset();
  registry->RunGC();
  EXPECT_TRUE(registry->HasRecord(id));
  leave.Set();
  holder.join();
  registry->RunGC();
  EXPECT_FALSE(registry->HasRecord(id));

  // The section's own acquire and release bracket a use in the same way.
  auto other = std::make_unique<CManagedCriticalSection>(L"COwner::3");
  const uint32_t otherId = other->GetID();
  CCriticalSection* section = other->AcquireCriticalSection();
  ASSERT_NE(section, nullptr);
  other.reset();
  registry->RunGC();
  EXPECT_TRUE(registry->HasRecord(otherId));
  EXPECT_EQ(registry->Acquire(otherId), nullptr);  // released: no new use
  registry->Release(otherId);
  registry->RunGC();
  EXPECT_FALSE(registry->HasRecord(otherId));
}

// A section that ends with no guard inside it takes its record with it, without waiting for a
// collection (short-lived owners by the thousand a second would otherwise pile up records);
// while the runtime stops, the record is left to the collector as well.
TEST(NamedLock, UnheldSectionFreesItsRecordAtItsEnd) {
  CCriticalSectionManager::Ref registry = CCriticalSectionManager::GetSingleton();
  uint32_t id = 0;
  {
    CManagedCriticalSection owner(L"COwner::4");
    id = owner.GetID();
    { CLockResource g(owner); }
    EXPECT_TRUE(registry->HasRecord(id));
  }
  EXPECT_FALSE(registry->HasRecord(id));
  {
    CManagedCriticalSection replaced(L"COwner::5");
    id = replaced.GetID();
    replaced = CManagedCriticalSection(L"COwner::6");
    EXPECT_FALSE(registry->HasRecord(id));
  }

  auto stop = std::make_shared<Event>(true, true);
  SetRuntimeStopEvent(stop);
  { id = CManagedCriticalSection(L"COwner::7").GetID(); }
  EXPECT_TRUE(registry->HasRecord(id));
  SetRuntimeStopEvent(nullptr);
  registry->RunGC();
  EXPECT_FALSE(registry->HasRecord(id));
}

// Threads make, copy, take and drop sections while the collector runs: every guard excludes the
// others of its lock, and every record is freed once its section and guards are gone.
TEST(NamedLock, ManyThreadsWithTheCollectorRunning) {
  CCriticalSectionManager::Ref registry = CCriticalSectionManager::GetSingleton();
  CManagedCriticalSection shared(L"CShared");
  std::atomic<int> inside{0}, worst{0};
  std::atomic<bool> stop{false};
  std::vector<std::vector<uint32_t>> ids(6);
  std::thread collector([&] {
    while (!stop.load()) {
      registry->RunGC();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        CManagedCriticalSection own(L"COwn");
        CManagedCriticalSection copy(own);
        own = copy;
        ids[t].insert(ids[t].end(), {own.GetID(), copy.GetID()});
        CLockResource a(own), b(copy);
        EXPECT_TRUE(a.IsLocked() && b.IsLocked());
        CLockResource g(shared);
        const int now = ++inside;
        if (now > worst) worst = now;
        --inside;
      }
    });
  for (auto& t : threads) t.join();
  stop = true;
  collector.join();
  EXPECT_EQ(worst.load(), 1);
  registry->RunGC();
  for (const auto& list : ids)
    for (uint32_t id : list) ASSERT_FALSE(registry->HasRecord(id) && id != shared.GetID()) << id;
  EXPECT_TRUE(registry->HasRecord(shared.GetID()));
}

TEST(NamedLock, FailedTryLeavesNothing) {
  CCriticalSection plain;
  CManagedCriticalSection named(L"CTry");
  Event held(true, false), done(true, false);
  std::thread holder([&] {
    CLockResource p(&plain);
    CLockResource n(named);
    held.Set();
    done.Wait(10000);
  });
  ASSERT_TRUE(held.Wait(10000));
  {
    CLockResource p(&plain, true);
    CLockResource n(named, true);
    EXPECT_FALSE(p.IsLocked());
    EXPECT_FALSE(n.IsLocked());
  }  // leaving must not release what the other thread holds
  EXPECT_FALSE(FreeForOthers(named));
  EXPECT_FALSE(plain.TryLock());
  done.Set();
  holder.join();
  EXPECT_TRUE(FreeForOthers(named));
  CLockResource p(&plain, true);
  EXPECT_TRUE(p.IsLocked());
}

}  // namespace
