#include "halyard/scripting/script_timer.h"

#include <algorithm>
#include <atomic>

#include "halyard/scripting/script_thread_manager.h"
#include "halyard/scripting/type_info_file_manager.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/script/script_engine.h"
#include "platform/threading/timer_queue.h"

namespace halyard {

namespace com = platform::com;
using com::Variant;

const com::ClassInfo& ScriptTimerClass() {
  static const com::ClassInfo info = [] {
    com::ClassInfo c;
    c.name = L"ScriptTimer";
    c.clsid = kScriptTimerClassId;
    c.iid = L"{D7D21011-38C7-481A-A723-18C85C9A6889}";
    c.sourceIid = L"{BB299CB1-3393-4208-9F20-F08370C9C7E7}";
    c.members = {
        {L"StartTimer", CScriptTimer::kStartTimer, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_I4},
        {L"StopTimer", CScriptTimer::kStopTimer, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_EMPTY},
        {L"Sleep", CScriptTimer::kSleep, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_EMPTY},
    };
    c.events = {{L"OnTimer", CScriptTimer::kOnTimer, com::DISPATCH_METHOD, {com::VT_I4}, com::VT_EMPTY}};
    return c;
  }();
  return info;
}

// Shared by the timer and its queued expiries: an expiry that is running when its timer is
// stopped finishes with the record and then finds it stopped.
struct CScriptTimer::CExpiryRecord {
  std::weak_ptr<CScriptTimer> timer;
  int32_t id = 0;
  std::atomic<bool> stopped{false};
};

namespace {

// All script timers share one queue thread: an expiry waits for its script, and the expiries
// are delivered one at a time process-wide anyway.
platform::threading::TimerQueue& ScriptTimerQueue() {
  static platform::threading::TimerQueue queue;
  return queue;
}

CManagedCriticalSection& ExpiryLock() {
  static CManagedCriticalSection lock{L"CScriptTimer::F153ACA1-0477"};
  return lock;
}

}  // namespace

CScriptTimer::CScriptTimer(CScriptPool::Ref pool)
    : CScriptObject(ScriptTimerClass()), m_pPool(pool), m_bOwnPool(pool != nullptr) {}

CScriptTimer::~CScriptTimer() { StopAll(); }

int32_t CScriptTimer::StartTimer(int32_t seconds) {
  auto id = static_cast<int32_t>(CIDManager::GetSingleton()->GetUniqueNumber());
  auto record = std::make_shared<CExpiryRecord>();
  record->timer = weak_from_this();
  record->id = id;
  // The longest period the timer queue takes; a longer one would wrap round to a short one.
  const uint64_t wanted = static_cast<uint64_t>(std::max(seconds, 0)) * 1000u;
  const auto ms = static_cast<uint32_t>(std::min<uint64_t>(wanted, 0xFFFFFFFEu));
  uint64_t handle = ScriptTimerQueue().Create([record] { TimerProc(record); }, ms, ms);
  std::lock_guard<std::mutex> lock(m_lock);
  m_timers[id] = {handle, std::move(record)};
  return id;
}

void CScriptTimer::StopTimer(int32_t id) {
  std::pair<uint64_t, std::shared_ptr<CExpiryRecord>> entry;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_timers.find(id);
    if (it == m_timers.end()) return;
    entry = std::move(it->second);
    m_timers.erase(it);
  }
  entry.second->stopped = true;
  // Never waits for a running expiry: it may be waiting for the very script that stops it.
  ScriptTimerQueue().Delete(entry.first, false);
  CIDManager::GetSingleton()->RemoveNumber(static_cast<uint32_t>(id));
}

void CScriptTimer::StopAll() {
  std::vector<int32_t> ids;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    for (const auto& [id, entry] : m_timers) ids.push_back(id);
  }
  for (int32_t id : ids) StopTimer(id);
}

std::size_t CScriptTimer::TimerCount() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_timers.size();
}

void CScriptTimer::TimerProc(const std::shared_ptr<CExpiryRecord>& record) {
  static const CatchSite kSite{L"CScriptTimer::TimerProc", L"B1C79821-F15A", nullptr};
  RunGuarded(kSite, [&] {
    CLockResource lock(ExpiryLock());
    if (record->stopped) return;
    std::shared_ptr<CScriptTimer> timer = record->timer.lock();
    if (!timer) return;
    com::VariantArray args{Variant(record->id)};
    if (!timer->m_bOwnPool) {
      if (CScriptThreadManager::Ref manager = CScriptThreadManager::GetSingleton())
        manager->FireTimerEvent(timer, kOnTimer, std::move(args), nullptr);
    } else if (CScriptPool::Ref pool = timer->m_pPool.lock()) {
      pool->FireTimerEvent(timer, kOnTimer, std::move(args), nullptr);
    }
  });
}

void CScriptTimer::FireEvent(DISPID dispid, const com::VariantArray& args, Variant* result) {
  static const CatchSite kSite{L"CScriptTimer::FireEvent", L"10BFFE47-F74E", nullptr};
  RunGuarded(kSite, [&] { Events().FireEvent(dispid, args, result); });
}

com::HRESULT CScriptTimer::Invoke(const com::CallContext&, const com::MemberInfo& member, com::VariantArray& args,
                                  std::optional<Variant>& result) {
  switch (member.dispid) {
    case kStartTimer: result = Variant(StartTimer(args[0].ToInt32())); return com::S_OK;
    case kStopTimer: StopTimer(args[0].ToInt32()); return com::S_OK;
    case kSleep: {
      // Ends early at the script's time-out and when a stopping service interrupts its scripts.
      const int32_t ms = std::clamp(args[0].ToInt32(), 0, static_cast<int32_t>(kMaxSleepMs));
      platform::script::WaitInScript(static_cast<uint32_t>(ms));
      return com::S_OK;
    }
    default: return com::E_FAIL;
  }
}

}  // namespace halyard
