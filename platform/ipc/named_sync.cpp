#include "platform/ipc/named_sync.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <new>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform::ipc {
namespace {

struct MutexBlock {
  pthread_mutex_t mutex;
};

// An event is one word: 0 not signalled, 1 signalled. Waiters sleep on the word itself (a futex),
// so no lock or queue lives in the shared object that another process could leave broken: any
// content a wait finds is either a state or damage, and every wait ends at its time.
struct EventBlock {
  std::atomic<uint32_t> state;
  uint32_t manualReset;
};
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));

constexpr uint32_t kClear = 0, kSignalled = 1;

bool InitRobustMutex(pthread_mutex_t* m) {
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return false;
  bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
            pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 && pthread_mutex_init(m, &attr) == 0;
  pthread_mutexattr_destroy(&attr);
  return ok;
}

timespec Deadline(uint32_t timeoutMs) {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  ts.tv_sec += timeoutMs / 1000;
  ts.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

WaitResult LockRobust(pthread_mutex_t* m, uint32_t timeoutMs) {
  const timespec deadline = Deadline(timeoutMs);
  const int rc = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &deadline);
  if (rc == 0) return WaitResult::Acquired;
  if (rc == EOWNERDEAD) {
    // The holder died: whatever it guarded is taken over as it stands.
    return pthread_mutex_consistent(m) == 0 ? WaitResult::Recovered : WaitResult::Failed;
  }
  return rc == ETIMEDOUT ? WaitResult::TimedOut : WaitResult::Failed;
}

EventBlock* Event(const SharedMemory& map) { return reinterpret_cast<EventBlock*>(map.Data()); }

uint32_t* Word(EventBlock* block) { return reinterpret_cast<uint32_t*>(&block->state); }

// Sleeps while the word holds `expected`, at most until the deadline (an absolute monotonic time).
void FutexWait(EventBlock* block, uint32_t expected, const timespec& deadline) {
  // Shared between processes: no FUTEX_PRIVATE_FLAG.
  syscall(SYS_futex, Word(block), FUTEX_WAIT_BITSET, expected, &deadline, nullptr, FUTEX_BITSET_MATCH_ANY);
}

void FutexWake(EventBlock* block, int count) {
  syscall(SYS_futex, Word(block), FUTEX_WAKE, count, nullptr, nullptr, 0);
}

bool Passed(const timespec& deadline) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

}  // namespace

bool NamedMutex::Create(const std::wstring& name, unsigned mode) {
  if (!m_map.Create(name, sizeof(MutexBlock), mode)) return false;
  auto* block = new (m_map.Data()) MutexBlock;
  if (!InitRobustMutex(&block->mutex)) {
    m_map.Close();
    return false;
  }
  return true;
}

bool NamedMutex::Open(const std::wstring& name) { return m_map.Open(name, sizeof(MutexBlock)); }

WaitResult NamedMutex::Lock(uint32_t timeoutMs) {
  if (!m_map.IsOpen()) return WaitResult::Failed;
  return LockRobust(&reinterpret_cast<MutexBlock*>(m_map.Data())->mutex, timeoutMs);
}

void NamedMutex::Unlock() {
  if (m_map.IsOpen()) pthread_mutex_unlock(&reinterpret_cast<MutexBlock*>(m_map.Data())->mutex);
}

bool NamedEvent::Create(const std::wstring& name, bool manualReset, unsigned mode) {
  if (!m_map.Create(name, sizeof(EventBlock), mode)) return false;
  auto* block = new (m_map.Data()) EventBlock;
  block->state.store(kClear);
  block->manualReset = manualReset ? 1 : 0;
  m_manualReset = manualReset;
  m_repaired = 0;
  return true;
}

bool NamedEvent::Open(const std::wstring& name) {
  if (!m_map.Open(name, sizeof(EventBlock))) return false;
  // The kind is taken once; what the object says later does not change how this side waits.
  m_manualReset = Event(m_map)->manualReset == 1;
  m_repaired = 0;
  return true;
}

bool NamedEvent::Set() {
  if (!m_map.IsOpen()) return false;
  EventBlock* block = Event(m_map);
  block->state.store(kSignalled);
  FutexWake(block, m_manualReset ? INT_MAX : 1);
  return true;
}

bool NamedEvent::Reset() {
  if (!m_map.IsOpen()) return false;
  Event(m_map)->state.store(kClear);
  return true;
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (!m_map.IsOpen()) return false;
  EventBlock* block = Event(m_map);
  const timespec deadline = Deadline(timeoutMs);
  for (;;) {
    uint32_t state = block->state.load();
    if (state == kSignalled) {
      if (m_manualReset || block->state.compare_exchange_strong(state, kClear)) return true;
      continue;
    }
    if (state != kClear) {
      // Neither state: somebody wrote into the object. It is put right (not signalled) and the
      // repair counted for the owner to report.
      if (block->state.compare_exchange_strong(state, kClear)) ++m_repaired;
      continue;
    }
    if (Passed(deadline)) return false;
    FutexWait(block, kClear, deadline);
  }
}

uint32_t NamedEvent::TakeRepairs() {
  const uint32_t n = m_repaired;
  m_repaired = 0;
  return n;
}

}  // namespace platform::ipc
