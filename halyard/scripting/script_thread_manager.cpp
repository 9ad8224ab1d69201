/*
 * Keeps one manager in a process-wide slot and forwards script work to the pool it owns, which
 * starts in its constructor and stops in its destructor. Starts and stops hold the lock until the
 * pool has answered or the wait has run out; events bypass it, so one can be queued while a start
 * is still waiting.
 */
#include "halyard/scripting/script_thread_manager.h"

#include "halyard/common/stop_event.h"
#include "halyard/scripting/script_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/core/singleton.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/threading/blocking_region.h"

namespace halyard {
namespace {

// Constant-initialised, so the slot is ready before any dynamic initialiser runs.
constinit CSingleton<CScriptThreadManager> g_slot;

// How long the release lets a running call (at most one script time-out) end before it stops
// the pool.
constexpr uint32_t kReleaseWaitMs = 5000;

}  // namespace

CScriptThreadManager::CScriptThreadManager() { m_pool.Start(); }

CScriptThreadManager::~CScriptThreadManager() { m_pool.Stop(); }

CScriptThreadManager::Ref CScriptThreadManager::CreateSingleton() {
  return g_slot.CreateIfAbsent([] { return new CScriptThreadManager(); });
}

CScriptThreadManager::Ref CScriptThreadManager::GetSingleton() {
  // No factory is passed here, so a late caller cannot bring back a pool that the unload has
  // ended.
  if (IsStopping()) return g_slot.Current();
  return g_slot.Get([] { return new CScriptThreadManager(); });
}

void CScriptThreadManager::ReleaseSingleton() {
  Ref old = g_slot.DetachAndWait(kReleaseWaitMs);
  // The destructor, and with it the stop of the pool, runs here on the calling thread if this was
  // the last reference.
  RunGuarded(CatchSite{L"CScriptThreadManager::ReleaseSingleton", L"5CA3BC7F", nullptr}, [&] { old.reset(); });
}

void CScriptThreadManager::InitScriptManager(const std::shared_ptr<CScriptManager>& script) {
  static const CatchSite kSite{L"CScriptThreadManager::InitScriptManager", L"5CA3BC7D", nullptr};
  RunGuarded(kSite, [&] {
    // The lock is held through another session's start or stop: as long a wait as the script's.
    platform::threading::BlockingRegion wait;
    // Taken after the region opens, so waiting for the lock counts as blocking too.
    CLockResource lock(m_lock);
    m_pool.StartScript(script);
  });
}

void CScriptThreadManager::QuitScriptManager(const std::shared_ptr<CScriptManager>& script) {
  static const CatchSite kSite{L"CScriptThreadManager::QuitScriptManager", L"5CA3BC7E", nullptr};
  RunGuarded(kSite, [&] {
    platform::threading::BlockingRegion wait;
    CLockResource lock(m_lock);
    m_pool.StopScript(script);
  });
}

bool CScriptThreadManager::FireClientEvent(CEngineBase* session, const std::shared_ptr<CScriptObject>& client,
                                           DISPID dispid, platform::com::VariantArray args,
                                           platform::com::Variant* result) {
  return m_pool.FireClientEvent(session, client, dispid, std::move(args), result);
}

bool CScriptThreadManager::FireTimerEvent(const std::shared_ptr<CScriptTimer>& timer, DISPID dispid,
                                          platform::com::VariantArray args, platform::com::Variant* result) {
  return m_pool.FireTimerEvent(timer, dispid, std::move(args), result);
}

}  // namespace halyard
