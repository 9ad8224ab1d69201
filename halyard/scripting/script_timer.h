#pragma once
// "ScriptTimer": periodic timers whose expiries arrive as the script event
// ScriptTimer_OnTimer(id). Members:
//   StartTimer(seconds) -> id   (DISPID 3600) a periodic timer, first expiry after one period
//   StopTimer(id)               (DISPID 3601) an unknown id changes nothing
//   Sleep(milliseconds)         (DISPID 3602) waits, at most 60 s
//   event OnTimer(id)           (DISPID 3700)
// An expiry never runs script code itself: it queues an event request to the script's pool (its
// session's own pool, or the shared one) and waits for it, one expiry at a time process-wide.
// A timer's record is shared with its running expiry, so stopping a timer (or deleting the
// object) never waits for an expiry and never frees what one still uses.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "halyard/scripting/script_event_source.h"
#include "halyard/scripting/script_pool.h"

namespace halyard {

const platform::com::ClassInfo& ScriptTimerClass();

class CScriptTimer : public CScriptObject, public std::enable_shared_from_this<CScriptTimer> {
 public:
  static constexpr DISPID kStartTimer = 3600;
  static constexpr DISPID kStopTimer = 3601;
  static constexpr DISPID kSleep = 3602;
  static constexpr DISPID kOnTimer = 3700;
  static constexpr uint32_t kMaxSleepMs = 60000;

  // `pool`: the session's own pool, or null for the shared pool.
  explicit CScriptTimer(CScriptPool::Ref pool);
  ~CScriptTimer() override;

  platform::com::HRESULT Invoke(const platform::com::CallContext& ctx, const platform::com::MemberInfo& member,
                                platform::com::VariantArray& args,
                                std::optional<platform::com::Variant>& result) override;

  int32_t StartTimer(int32_t seconds);
  void StopTimer(int32_t id);
  void StopAll();
  std::size_t TimerCount() const;

  // Delivers an expiry to the sinks (pool thread).
  void FireEvent(DISPID dispid, const platform::com::VariantArray& args, platform::com::Variant* result);

  struct CExpiryRecord;

 private:
  static void TimerProc(const std::shared_ptr<CExpiryRecord>& record);

  // The session's own pool, or empty for the shared one. Not owned: a pool must never be
  // destroyed by a request it is running (an expiry whose session has gone does nothing).
  std::weak_ptr<CScriptPool> m_pPool;
  bool m_bOwnPool = false;
  mutable std::mutex m_lock;  // guards the timers
  std::map<int32_t, std::pair<uint64_t, std::shared_ptr<CExpiryRecord>>> m_timers;
};

}  // namespace halyard
