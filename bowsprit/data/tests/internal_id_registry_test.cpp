/*
 * Checks the registries that map a record's internal ID to its address, one registry for each kind
 * of record. Each has its own critical section, made by CreateRegistryLocks and removed by
 * DeleteRegistryLocks, and registering works only between those two calls. The registries are
 * reached through global functions, so the fixture brackets each test with the pair.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bowsprit/data/internal_id_registry.h"

namespace bowsprit {
namespace {

// The registries hold only pointers, never dereferenced: stand-ins for the records will do.
template <class Record>
Record* Fake(int& slot) {
  // Two different ints give two different addresses, which is all the tests need to tell one
  // record from another. The result must not be dereferenced.
  return reinterpret_cast<Record*>(&slot);
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { CreateRegistryLocks(); }
  void TearDown() override { DeleteRegistryLocks(); }
};

TEST_F(RegistryTest, LocksAreMadeInTheModulesOrder) {
  // The order is part of the contract: position i of RegistriesInLockOrder must carry name i here,
  // so a new registry needs its place in both.
  const wchar_t* expected[] = {L"FolderRegistry",           L"RatioRegistry",           L"QuotaRegistry",
                               L"UserIPRulesRegistry",      L"GroupIPRulesRegistry",    L"ServerRestrictionsRegistry",
                               L"ServerInterfacesRegistry", L"ServerExclusionsRegistry"};
  auto order = RegistriesInLockOrder();
  for (std::size_t i = 0; i < order.size(); ++i) {
    EXPECT_STREQ(order[i]->Name(), expected[i]);
    EXPECT_TRUE(order[i]->HasSection());
    // Comparing with all earlier entries shows that no two registries share a section.
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(order[i]->Section(), order[j]->Section());
  }
  // TearDown deletes the locks again after this, so a second deletion must do no harm.
  DeleteRegistryLocks();
  for (CRegistryLock* r : order) EXPECT_FALSE(r->HasSection()) << r->Name();
}

TEST_F(RegistryTest, LookupsAreExactAndCaseSensitive) {
  int a = 0, b = 0;
  const std::wstring id = L"1234ABCD-EF01-4abc-9DEF-A1B2C3D4E5F6";
  ASSERT_TRUE(FolderRegistry().Register(id, Fake<CDatabaseFolder>(a)));
  struct Case {
    std::wstring key;
    bool found;
  };
  // The key must match character for character: changed case, added braces, a missing last
  // character and an empty key all find nothing.
  for (const Case& c : {Case{id, true}, Case{L"1234abcd-ef01-4abc-9def-a1b2c3d4e5f6", false},
                        Case{L"1234ABCD-EF01-4ABC-9DEF-A1B2C3D4E5F6", false}, Case{L"{" + id + L"}", false},
                        Case{id.substr(0, 35), false}, Case{L"", false}}) {
    EXPECT_EQ(FolderRegistry().Lookup(c.key) != nullptr, c.found) << std::string(c.key.begin(), c.key.end());
  }
  // Each kind has its own map.
  EXPECT_EQ(QuotaRegistry().Lookup(id), nullptr);
  EXPECT_EQ(RatioRegistry().Lookup(id), nullptr);

  // Registering the key again replaces the entry; unregistering removes it.
  ASSERT_TRUE(FolderRegistry().Register(id, Fake<CDatabaseFolder>(b)));
  EXPECT_EQ(FolderRegistry().Lookup(id), Fake<CDatabaseFolder>(b));
  FolderRegistry().Unregister(id);
  EXPECT_EQ(FolderRegistry().Lookup(id), nullptr);
  // An empty key is refused at registration, not only at lookup.
  EXPECT_FALSE(FolderRegistry().Register(L"", Fake<CDatabaseFolder>(a)));
}

TEST_F(RegistryTest, EveryRegistryRegistersLooksUpAndUnregisters) {
  int slot = 0;
  const std::wstring id = L"ID-of-a-record";
  // A generic lambda, since the registries differ in record type. A failed ASSERT inside leaves
  // only the lambda, so the remaining registries are still checked.
  auto check = [&](auto& registry, auto* record) {
    const std::wstring name = registry.Name();
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    ASSERT_TRUE(registry.Register(id, record));
    EXPECT_EQ(registry.Lookup(id), record);
    registry.Unregister(id);
    EXPECT_EQ(registry.Lookup(id), nullptr);
  };
  check(FolderRegistry(), Fake<CDatabaseFolder>(slot));
  check(RatioRegistry(), Fake<CDatabaseRatio>(slot));
  check(QuotaRegistry(), Fake<CDatabaseQuota>(slot));
  check(UserIPRulesRegistry(), Fake<CDatabaseIPRules>(slot));
  // Some registries share a record type, so the type alone does not tell which registry a record
  // belongs to.
  check(GroupIPRulesRegistry(), Fake<CDatabaseIPRules>(slot));
  check(ServerRestrictionsRegistry(), Fake<CDatabaseIPMasks>(slot));
  check(ServerInterfacesRegistry(), Fake<CDatabaseInterfaces>(slot));
  check(ServerExclusionsRegistry(), Fake<CDatabaseIPMasks>(slot));
}

TEST_F(RegistryTest, NothingIsRegisteredOutsideTheLocksLifetime) {
  int slot = 0;
  DeleteRegistryLocks();
  EXPECT_FALSE(QuotaRegistry().Register(L"Q", Fake<CDatabaseQuota>(slot)));
  CreateRegistryLocks();
  // The refused registration left nothing behind that would appear once the locks exist.
  EXPECT_EQ(QuotaRegistry().Lookup(L"Q"), nullptr);
  ASSERT_TRUE(QuotaRegistry().Register(L"Q", Fake<CDatabaseQuota>(slot)));
  DeleteRegistryLocks();
  EXPECT_EQ(QuotaRegistry().Lookup(L"Q"), nullptr);
  CreateRegistryLocks();
  // Unregistering must also be harmless after the locks were deleted and made anew.
  QuotaRegistry().Unregister(L"Q");
}

TEST_F(RegistryTest, AHolderOfTheLockKeepsOthersOutButCanLookUpItself) {
  int slot = 0;
  ASSERT_TRUE(RatioRegistry().Register(L"R", Fake<CDatabaseRatio>(slot)));
  std::atomic<bool> found{false};
  std::thread other;
  {
    // The shared pointer keeps the section alive for as long as it is held here. The lock is
    // declared after it and so is released first.
    std::shared_ptr<CCriticalSection> section = RatioRegistry().Section();
    CSectionLock hold(*section);
    EXPECT_EQ(RatioRegistry().Lookup(L"R"), Fake<CDatabaseRatio>(slot));  // re-entered, not deadlocked
    other = std::thread([&] {
      RatioRegistry().Unregister(L"R");
      // Despite its name, the flag says that Unregister has returned in the other thread.
      found = true;
    });
    // The other thread cannot finish while the section is held.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(found.load());
    EXPECT_EQ(RatioRegistry().Lookup(L"R"), Fake<CDatabaseRatio>(slot));
  }
  // The join stands outside the block because the thread can finish only after the section is
  // released; joining inside would deadlock.
  other.join();
  EXPECT_TRUE(found.load());
  EXPECT_EQ(RatioRegistry().Lookup(L"R"), nullptr);
}

}  // namespace
}  // namespace bowsprit
