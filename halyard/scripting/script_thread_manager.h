#pragma once
// The process-wide entry through which sessions on the shared script thread run their script
// work: it owns the server's shared script pool and waits for each call at most the server's
// SCRIPT_TIMEOUT. Starts and stops are serialised by its lock; events take no lock.
#include <memory>

#include "halyard/scripting/script_pool.h"
#include "keelson/runtime/sync/managed_critical_section.h"

namespace halyard {

class CScriptThreadManager {
 public:
  using Ref = std::shared_ptr<CScriptThreadManager>;

  // The new manager with its pool started; null when it exists already.
  static Ref CreateSingleton();
  // The manager, created when absent; while the service stops it is never created, so after
  // the release this answers null.
  static Ref GetSingleton();
  // Stops the shared pool and destroys the manager on the calling thread, once the calls in
  // flight have ended; the unload does it after the server's sessions are gone.
  static void ReleaseSingleton();
  virtual ~CScriptThreadManager();

  void InitScriptManager(const std::shared_ptr<CScriptManager>& script);
  void QuitScriptManager(const std::shared_ptr<CScriptManager>& script);
  bool FireClientEvent(CEngineBase* session, const std::shared_ptr<CScriptObject>& client, DISPID dispid,
                       platform::com::VariantArray args, platform::com::Variant* result);
  bool FireTimerEvent(const std::shared_ptr<CScriptTimer>& timer, DISPID dispid, platform::com::VariantArray args,
                      platform::com::Variant* result);

  // The shared pool (its thread is "the shared script thread").
  CScriptPool& GetPool() { return m_pool; }

 private:
  CScriptThreadManager();
  CManagedCriticalSection m_lock{L"CScriptThreadManager::38C221C9-59D4"};
  CScriptPool m_pool;
};

}  // namespace halyard
