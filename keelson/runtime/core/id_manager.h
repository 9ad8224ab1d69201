#pragma once
// The process-wide pool of unique ids, and random texts for names and codes.
// An id is a number from 100 to 88888888 whose decimal digits are all 0 to 8; an id is never
// handed out twice while it is in use. Randomness comes from a generator per thread that the
// operating system seeds once.
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <string>

#include "keelson/runtime/sync/critical_section.h"

class CIDManager {
 public:
  // A reference keeps the registry alive while it is used, also across a release.
  using Ref = std::shared_ptr<CIDManager>;

  // Both answer the registry, creating it when there is none.
  static Ref CreateSingleton();
  static Ref GetSingleton();
  // True while a registry exists.
  static bool Exists();
  // Forgets the registry and every number in use; a later user gets a fresh, empty one. Users
  // still holding the old one finish with it, and it is freed when the last lets go.
  static void ReleaseSingleton();

  // A random id not in use, recorded as in use.
  uint32_t GetUniqueNumber();
  // Gives an id back; an id not in use is ignored.
  void RemoveNumber(uint32_t id);
  bool IsInUse(uint32_t id);

  // `length` random characters of a class: 1 digits and letters (0-9, A-Z, a-y), 2 letters
  // (A-Z, a-y), 3 digits 0-8; any other class gives code units 0 to 32767. Empty for a length of
  // 0 or less.
  static std::wstring RandomString(int length, int characterClass);

  virtual ~CIDManager();
  CIDManager(const CIDManager&) = delete;
  CIDManager& operator=(const CIDManager&) = delete;

 private:
  CIDManager();

  // The numbers in use, spread over shards by value, each with its own lock: ids are drawn and
  // returned by every thread at every object creation, and under steady load hundreds of
  // thousands are in use (registered locks keep theirs until the registry's next collection).
  static constexpr uint32_t kShards = 64;
  struct alignas(64) CShard {
    CCriticalSection lock;
    std::unordered_set<uint32_t> numbers;
  };
  CShard& ShardOf(uint32_t id) { return m_shards[id % kShards]; }

  CShard m_shards[kShards];
};
