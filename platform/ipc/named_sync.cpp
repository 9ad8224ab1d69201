#include "platform/ipc/named_sync.h"

#include <cerrno>
#include <ctime>
#include <new>
#include <pthread.h>

namespace platform::ipc {
namespace {

struct MutexBlock {
  pthread_mutex_t mutex;
};

struct EventBlock {
  pthread_mutex_t mutex;
  pthread_cond_t cond;
  int32_t signalled;
  int32_t manualReset;
};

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

bool Held(WaitResult r) { return r == WaitResult::Acquired || r == WaitResult::Recovered; }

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
  block->signalled = 0;
  block->manualReset = manualReset ? 1 : 0;
  pthread_condattr_t attr;
  bool ok = InitRobustMutex(&block->mutex) && pthread_condattr_init(&attr) == 0;
  if (ok) {
    ok = pthread_condattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
         pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&block->cond, &attr) == 0;
    pthread_condattr_destroy(&attr);
  }
  if (!ok) m_map.Close();
  return ok;
}

bool NamedEvent::Open(const std::wstring& name) { return m_map.Open(name, sizeof(EventBlock)); }

bool NamedEvent::Set() {
  if (!m_map.IsOpen()) return false;
  auto* block = reinterpret_cast<EventBlock*>(m_map.Data());
  if (!Held(LockRobust(&block->mutex, 60000))) return false;
  block->signalled = 1;
  if (block->manualReset) pthread_cond_broadcast(&block->cond);
  else pthread_cond_signal(&block->cond);
  pthread_mutex_unlock(&block->mutex);
  return true;
}

bool NamedEvent::Reset() {
  if (!m_map.IsOpen()) return false;
  auto* block = reinterpret_cast<EventBlock*>(m_map.Data());
  if (!Held(LockRobust(&block->mutex, 60000))) return false;
  block->signalled = 0;
  pthread_mutex_unlock(&block->mutex);
  return true;
}

bool NamedEvent::Wait(uint32_t timeoutMs) {
  if (!m_map.IsOpen()) return false;
  auto* block = reinterpret_cast<EventBlock*>(m_map.Data());
  const timespec deadline = Deadline(timeoutMs);
  int rc = pthread_mutex_clocklock(&block->mutex, CLOCK_MONOTONIC, &deadline);
  if (rc == EOWNERDEAD) rc = pthread_mutex_consistent(&block->mutex);
  if (rc != 0) return false;
  while (block->signalled == 0) {
    rc = pthread_cond_timedwait(&block->cond, &block->mutex, &deadline);
    if (rc == EOWNERDEAD) {
      pthread_mutex_consistent(&block->mutex);
      continue;
    }
    if (rc != 0) break;
  }
  const bool fired = block->signalled != 0;
  if (fired && !block->manualReset) block->signalled = 0;
  pthread_mutex_unlock(&block->mutex);
  return fired;
}

}  // namespace platform::ipc
