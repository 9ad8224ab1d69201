/*
 * Keeps a numbered entry for each timer and a timing wheel that says which number is due next. The
 * run thread advances the wheel, marks the expired entries as in flight and queues their numbers
 * to the pool; a worker then calls the owner and decides whether the entry is erased, armed again
 * or left unarmed. One mutex guards the entries, the wheel and the sleep time. Owners' handlers
 * and the registry's timer counts are reached outside that mutex, so a handler can call back into
 * the wheel.
 */
#include "halyard/engine/session_timer_wheel.h"

#include <chrono>
#include <vector>

#include "halyard/engine/service_base_manager.h"
#include "halyard/common/stop_event.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "platform/threading/tick.h"

namespace halyard {
namespace {

// Users hold it for the length of one call; the release waits for them, so that it normally goes
// on the releasing thread.
constinit CSingleton<CSessionTimerWheel> g_slot;

uint64_t Now() { return platform::threading::TickCount64(); }

// Periodic expiries fall on whole seconds, so that those of many owners are handed over together.
uint64_t PeriodicDue(uint64_t dueMs) { return (dueMs + 999) / 1000 * 1000; }

void CountTimer(CEngineBase* owner, bool raise) {
  // Without a registry there is no count to change, and the call does nothing.
  if (CServiceBaseManager::Ref registry = CServiceBaseManager::Current()) {
    if (raise) registry->IncrementTimerCount(owner);
    else registry->DecrementTimerCount(owner);
  }
}

}  // namespace

CSessionTimerWheel::Ref CSessionTimerWheel::GetSingleton() {
  return g_slot.Get([] { return new CSessionTimerWheel(); });
}

CSessionTimerWheel::Ref CSessionTimerWheel::Current() { return g_slot.Current(); }

void CSessionTimerWheel::ReleaseSingleton() {
  // The slot is emptied first; dropping this reference then runs the destructor here unless a user
  // still holds another.
  Ref wheel = g_slot.DetachAndWait(10000);
  wheel.reset();
}

CSessionTimerWheel::CSessionTimerWheel() : m_wheel(Now(), kTickMs) {
  m_pool.Initialize(this, kWorkerThreads);
  // Started last: the thread uses the wheel and the pool at once, so both must be ready.
  m_thread = std::thread([this] { Run(); });
}

CSessionTimerWheel::~CSessionTimerWheel() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Set under the lock, so that the run thread cannot miss it between testing m_stop and
    // starting to wait.
    m_stop = true;
  }
  m_wake.notify_all();
  // Joined before the pool shuts down, so that nothing queues to a pool that is going away.
  if (m_thread.joinable()) m_thread.join();
  m_pool.Shutdown();
  // What the owners did not delete still holds their timer counts.
  for (auto& [number, entry] : m_entries) CountTimer(entry.owner, false);
}

void CSessionTimerWheel::ArmLocked(uint32_t number, Entry& entry, uint64_t dueMs) {
  // An arming that is still in the wheel is moved; if that fails, a new one is added and its id
  // replaces the old.
  if (entry.armed && m_wheel.Rearm(entry.armed, dueMs)) {
    entry.dueMs = dueMs;
  } else {
    entry.armed = m_wheel.Add(dueMs, number);
    entry.dueMs = dueMs;
  }
  // The run thread sleeps until its earliest expiry: an earlier one wakes it.
  if (dueMs < m_sleepUntil) {
    // Lowered at once, so that later calls compare with the new time: asleep until 5000, a timer
    // due at 3000 wakes the thread, and one at 4000 after it does not.
    m_sleepUntil = dueMs;
    m_wake.notify_one();
  }
}

uint32_t CSessionTimerWheel::CreateTimer(CEngineBase* owner, int32_t timerEventId, uint32_t dueMs, uint32_t periodMs) {
  // Raised before the timer exists, so that no expiry or deletion can come ahead of the count.
  CountTimer(owner, true);
  std::lock_guard<std::mutex> lock(m_mutex);
  // After 32 bits the counter wraps, so 0 and numbers still in use are skipped.
  uint32_t number = m_nextNumber++;
  while (number == 0 || m_entries.count(number)) number = m_nextNumber++;
  Entry& entry = m_entries[number];
  entry.owner = owner;
  entry.timerEventId = timerEventId;
  entry.periodMs = periodMs;
  // With Now() at 12340 and dueMs 5000, a period of 60000 gives 17340 rounded up to 18000; a
  // one-shot or a 500 ms period keeps 17340.
  ArmLocked(number, entry, periodMs >= 1000 ? PeriodicDue(Now() + dueMs) : Now() + dueMs);
  return number;
}

bool CSessionTimerWheel::ChangeTimer(uint32_t number, uint32_t dueMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(number);
  if (it == m_entries.end() || it->second.deleted) return false;
  Entry& entry = it->second;
  // The entry is not armed under a running handler; Execute picks this time up afterwards, ahead
  // of the period.
  if (entry.inFlight) entry.nextDueMs = Now() + dueMs;
  else ArmLocked(number, entry, Now() + dueMs);
  return true;
}

bool CSessionTimerWheel::BringForward(uint32_t number, uint32_t dueMs) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = m_entries.find(number);
  if (it == m_entries.end() || it->second.deleted) return false;
  Entry& entry = it->second;
  const uint64_t due = Now() + dueMs;
  if (entry.inFlight) {
    if (entry.nextDueMs && *entry.nextDueMs > due) entry.nextDueMs = due;
  } else if (!entry.armed || entry.dueMs > due) {
    // A one-shot that has fired has no expiry to compare with, so it is armed whatever the time.
    ArmLocked(number, entry, due);
  }
  return true;
}

void CSessionTimerWheel::DeleteTimer(uint32_t number) {
  CEngineBase* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(number);
    if (it == m_entries.end() || it->second.deleted) return;
    Entry& entry = it->second;
    if (entry.inFlight) {
      entry.deleted = true;  // the worker lets it go after the handler
      return;
    }
    if (entry.armed) m_wheel.Cancel(entry.armed);
    // Copied before the erase destroys the entry; the count is lowered once the lock is free.
    owner = entry.owner;
    m_entries.erase(it);
  }
  CountTimer(owner, false);
}

size_t CSessionTimerWheel::TimerCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_entries.size();
}

void CSessionTimerWheel::Run() {
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_stop) {
    const uint64_t now = Now();
    for (const CTimerWheel::Expired& e : m_wheel.Advance(now)) {
      auto it = m_entries.find(static_cast<uint32_t>(e.value));
      // An expiry counts only if its id is the entry's present arming; one left from an earlier
      // arming is skipped.
      if (it == m_entries.end() || it->second.armed != e.id) continue;
      it->second.armed = 0;
      it->second.inFlight = true;
      if (!m_pool.QueueRequest(it->first)) it->second.inFlight = false;  // stopping: dropped
    }
    const std::optional<uint64_t> next = m_wheel.NextDueMs();
    m_sleepUntil = next ? *next : UINT64_MAX;
    if (!next) {
      m_wake.wait(lock);
    } else if (*next > now) {
      // Woken early by an earlier timer or the stop; the loop looks again either way.
      m_wake.wait_for(lock, std::chrono::milliseconds(*next - now));
    }
  }
}

void CSessionTimerWorker::Execute(RequestType number, void* wheel, void*) {
  static_cast<CSessionTimerWheel*>(wheel)->Execute(number);
}

void CSessionTimerWheel::Execute(uint32_t number) {
  CEngineBase* owner = nullptr;
  int32_t timerEventId = 0;
  bool deletedMeanwhile = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_entries.find(number);
    if (it == m_entries.end()) return;
    owner = it->second.owner;
    timerEventId = it->second.timerEventId;
    // Deleted between the queueing and this point: the handler is not called, and the entry goes
    // now.
    if (it->second.deleted) {
      m_entries.erase(it);
      deletedMeanwhile = true;
    }
  }
  if (deletedMeanwhile) {
    CountTimer(owner, false);
    return;
  }
  if (!IsStopping()) {
    RunGuarded(CatchSite{L"CSessionTimerWorker::Execute", L"5C0E93A7", L"5C0E93A8", kCatchStopSilencesEvent}, [&] {
      CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
      // The owner's pointer is only compared with the registry's objects until it is known to be
      // registered; after that it may be used.
      if (!registry || registry->GetEventSource(owner) == nullptr) return;
      CEngineUseGuard guard(owner);
      owner->OnTimerEvent(timerEventId, 0);
    });
  }
  bool release = false;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Looked up again, because the map may have changed while the handler ran without the lock.
    auto it = m_entries.find(number);
    if (it == m_entries.end()) return;
    Entry& entry = it->second;
    entry.inFlight = false;
    if (entry.deleted) {
      m_entries.erase(it);
      release = true;
    } else if (entry.nextDueMs) {
      const uint64_t due = *entry.nextDueMs;
      entry.nextDueMs.reset();
      ArmLocked(number, entry, due);
    } else if (entry.periodMs) {
      // The period keeps its rhythm; after a long stall it starts again from now.
      uint64_t due = entry.dueMs + entry.periodMs;
      // Due at 10000 with a period of 500, a handler done at 10200 leads to 10500; one done at
      // 12000 leads to 12500, without making up the missed expiries.
      if (due < Now()) due = Now() + entry.periodMs;
      ArmLocked(number, entry, entry.periodMs >= 1000 ? PeriodicDue(due) : due);
    }
  }
  if (release) CountTimer(owner, false);
}

}  // namespace halyard
