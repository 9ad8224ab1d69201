#include "keelson/runtime/core/id_manager.h"

#include <cerrno>
#include <iterator>
#include <mutex>
#include <random>
#include <sys/random.h>

#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"

namespace {

constinit CSingleton<CIDManager> g_slot;

// Random bytes from the operating system's source.
void Fill(void* p, size_t n) {
  auto* b = static_cast<unsigned char*>(p);
  while (n) {
    ssize_t r = getrandom(b, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // No other source is acceptable; without one there is nothing sound to hand out.
      std::terminate();
    }
    b += r;
    n -= static_cast<size_t>(r);
  }
}

// Each thread's generator, seeded once from the operating system: ids are drawn at every object
// and timer creation (dozens per login), and a system call per digit was most of their cost.
std::mt19937_64& Generator() {
  thread_local std::mt19937_64 generator = [] {
    uint32_t seed[8];
    Fill(seed, sizeof seed);
    std::seed_seq sequence(std::begin(seed), std::end(seed));
    return std::mt19937_64(sequence);
  }();
  return generator;
}

// A uniform value in [0, bound).
uint32_t Uniform(uint32_t bound) { return std::uniform_int_distribution<uint32_t>(0, bound - 1)(Generator()); }

// The count of digit strings of length 8 over 0 to 8.
constexpr uint32_t kNinePowerEight = 43046721;

constexpr wchar_t kAlnum[] = L"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";
constexpr wchar_t kAlpha[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxy";

}  // namespace

CIDManager::CIDManager() = default;
CIDManager::~CIDManager() = default;

CIDManager::Ref CIDManager::CreateSingleton() {
  return g_slot.Get([] { return new CIDManager(); });
}

CIDManager::Ref CIDManager::GetSingleton() { return CreateSingleton(); }

bool CIDManager::Exists() { return g_slot.Current() != nullptr; }

void CIDManager::ReleaseSingleton() { g_slot.Detach(); }

std::wstring CIDManager::RandomString(int length, int characterClass) {
  std::wstring out;
  if (length <= 0) return out;
  out.reserve(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) {
    switch (characterClass) {
      case 1: out += kAlnum[Uniform(sizeof kAlnum / sizeof kAlnum[0] - 1)]; break;
      case 2: out += kAlpha[Uniform(sizeof kAlpha / sizeof kAlpha[0] - 1)]; break;
      case 3: out += static_cast<wchar_t>(L'0' + Uniform(9)); break;
      default: out += static_cast<wchar_t>(Uniform(32768)); break;
    }
  }
  return out;
}

uint32_t CIDManager::GetUniqueNumber() {
  for (;;) {
    // Eight digits 0 to 8 in one draw (a number below 9^8 written in base 9; leading zeros make
    // the shorter ids). Drawing the digit count first would put an eighth of the draws on the
    // 729 three-digit ids, and as many on the four- and five-digit ones: under steady load
    // hundreds of thousands of ids are in use, those are all taken, and most draws would retry.
    uint32_t rest = Uniform(kNinePowerEight);
    uint32_t v = 0;
    for (uint32_t place = 1; rest != 0; rest /= 9, place *= 10) v += rest % 9 * place;
    if (v < 100) continue;
    CShard& shard = ShardOf(v);
    CLockResource guard(&shard.lock, false);
    if (shard.numbers.insert(v).second) return v;
  }
}

void CIDManager::RemoveNumber(uint32_t id) {
  CShard& shard = ShardOf(id);
  CLockResource guard(&shard.lock, false);
  shard.numbers.erase(id);
}

bool CIDManager::IsInUse(uint32_t id) {
  CShard& shard = ShardOf(id);
  CLockResource guard(&shard.lock, false);
  return shard.numbers.count(id) != 0;
}
