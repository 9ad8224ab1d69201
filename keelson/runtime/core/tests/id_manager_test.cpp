#include "keelson/runtime/core/id_manager.h"

#include <atomic>
#include <gtest/gtest.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <set>
#include <string>

namespace {
// The calls of the operating system's random source made by this thread (counted by the
// definition below, which takes the place of the C library's for the whole test program).
thread_local int t_randomCalls = 0;
}  // namespace

extern "C" ssize_t getrandom(void* buffer, size_t length, unsigned int flags) {
  ++t_randomCalls;
  return syscall(SYS_getrandom, buffer, length, flags);
}

namespace {

// Ids are drawn whenever an object or a timer is made: a thread's draws cost no call of the
// random source beyond the first.
TEST(IDManager, DrawsCostNoCallOfTheRandomSource) {
  int calls = -1;
  std::thread([&] {
    auto ids = CIDManager::GetSingleton();
    std::vector<uint32_t> drawn;
    for (int i = 0; i < 200; ++i) drawn.push_back(ids->GetUniqueNumber());
    for (int i = 0; i < 50; ++i) CIDManager::RandomString(8, 1);
    for (uint32_t id : drawn) ids->RemoveNumber(id);
    calls = t_randomCalls;
  }).join();
  EXPECT_LE(calls, 1);
}

TEST(IDManager, IdsAreInRangeWithoutNineAndUniqueWhileInUse) {
  auto ids = CIDManager::CreateSingleton();
  EXPECT_EQ(CIDManager::CreateSingleton(), ids);
  EXPECT_EQ(CIDManager::GetSingleton(), ids);
  EXPECT_TRUE(CIDManager::Exists());
  std::set<uint32_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const uint32_t id = ids->GetUniqueNumber();
    ASSERT_GE(id, 100u);
    ASSERT_LE(id, 88888888u);
    ASSERT_EQ(std::to_string(id).find('9'), std::string::npos) << id;
    ASSERT_TRUE(seen.insert(id).second) << id;
    ASSERT_TRUE(ids->IsInUse(id));
  }
  const uint32_t some = *seen.begin();
  ids->RemoveNumber(some);
  EXPECT_FALSE(ids->IsInUse(some));
  ids->RemoveNumber(some);  // not in use: nothing changes
  ids->RemoveNumber(5);
  EXPECT_TRUE(ids->IsInUse(*seen.rbegin()));
  CIDManager::ReleaseSingleton();
  EXPECT_FALSE(CIDManager::Exists());
  EXPECT_FALSE(CIDManager::GetSingleton()->IsInUse(*seen.rbegin()));  // a fresh, empty registry
  CIDManager::ReleaseSingleton();
}

// Threads draw and return ids while the pool is released again and again: each keeps working
// with the registry it holds, and later users get a fresh one.
TEST(IDManager, ReleaseWhileThreadsDrawIds) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t)
    users.emplace_back([&] {
      while (!stop.load()) {
        auto ids = CIDManager::GetSingleton();
        const uint32_t id = ids->GetUniqueNumber();
        EXPECT_TRUE(ids->IsInUse(id));
        ids->RemoveNumber(id);
      }
    });
  for (int i = 0; i < 300; ++i) {
    CIDManager::ReleaseSingleton();
    std::this_thread::yield();
  }
  stop = true;
  for (auto& t : users) t.join();
  CIDManager::ReleaseSingleton();
  EXPECT_FALSE(CIDManager::Exists());
}

TEST(IDManager, RandomStringsKeepTheirCharacterClass) {
  struct Case {
    int length, cls;
    std::wstring allowed;
  } cases[] = {
      {8, 1, L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"},
      {13, 1, L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"},
      {8, 2, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy"},
      {5, 3, L"012345678"},
  };
  for (const auto& c : cases) {
    std::set<wchar_t> used;
    for (int k = 0; k < 400; ++k) {
      const std::wstring s = CIDManager::RandomString(c.length, c.cls);
      ASSERT_EQ(s.size(), static_cast<size_t>(c.length));
      for (wchar_t ch : s) {
        ASSERT_NE(c.allowed.find(ch), std::wstring::npos) << c.cls << " " << static_cast<int>(ch);
        used.insert(ch);
      }
    }
    EXPECT_EQ(used.size(), c.allowed.size()) << "class " << c.cls << " draws from all of its set";
  }
  EXPECT_EQ(CIDManager::RandomString(0, 1), L"");
  EXPECT_EQ(CIDManager::RandomString(-3, 2), L"");
  for (wchar_t ch : CIDManager::RandomString(50, 7)) EXPECT_LT(static_cast<unsigned>(ch), 32768u);
}

}  // namespace
