#include "halyard/scripting/script_thread_manager.h"

#include <mutex>

#include "halyard/scripting/script_manager.h"
#include "keelson/runtime/core/se_exception.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/threading/blocking_region.h"

namespace halyard {
namespace {

std::mutex g_singletonLock;
std::unique_ptr<CScriptThreadManager> g_singleton;

}  // namespace

CScriptThreadManager::CScriptThreadManager() { m_pool.Start(); }

CScriptThreadManager::~CScriptThreadManager() { m_pool.Stop(); }

CScriptThreadManager* CScriptThreadManager::CreateSingleton() {
  std::lock_guard<std::mutex> lock(g_singletonLock);
  if (g_singleton) return nullptr;
  g_singleton.reset(new CScriptThreadManager());
  return g_singleton.get();
}

CScriptThreadManager* CScriptThreadManager::GetSingleton() {
  std::lock_guard<std::mutex> lock(g_singletonLock);
  if (!g_singleton) g_singleton.reset(new CScriptThreadManager());
  return g_singleton.get();
}

void CScriptThreadManager::InitScriptManager(const std::shared_ptr<CScriptManager>& script) {
  static const CatchSite kSite{L"CScriptThreadManager::InitScriptManager", L"5CA3BC7D", nullptr};
  RunGuarded(kSite, [&] {
    // The lock is held through another session's start or stop: as long a wait as the script's.
    platform::threading::BlockingRegion wait;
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
