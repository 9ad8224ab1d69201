#pragma once
// One call into the scripts of a script pool: start a script, stop it, deliver an event, or
// close the pool thread's cached database connection. The record is shared by the caller and the
// pool: a caller that stops waiting after the script time-out just lets go, and the worker
// finishes with the request still alive.
#include <cstdint>
#include <memory>

#include "platform/com/type_table.h"
#include "platform/threading/event.h"

namespace halyard {

using platform::com::DISPID;

class CEngineBase;
class CScriptManager;
class CScriptObject;
class CScriptTimer;

class CScriptRequest {
 public:
  using Ref = std::shared_ptr<CScriptRequest>;
  enum Type : int32_t { kFireEvent = 0, kStartScript = 1, kStopScript = 2, kCloseDBConnection = 3 };

  CScriptRequest(int32_t type, DISPID dispid, platform::com::VariantArray arguments, bool wantsResult);
  static Ref Make(int32_t type, DISPID dispid = 0, platform::com::VariantArray arguments = {},
                  bool wantsResult = false) {
    return std::make_shared<CScriptRequest>(type, dispid, std::move(arguments), wantsResult);
  }

  // True when the worker finished the request within `timeoutMs`.
  bool Wait(uint32_t timeoutMs) { return m_hCompletion.Wait(timeoutMs); }

  int32_t m_nType;
  DISPID m_dispid;
  bool m_bWantsResult;
  // Set by the worker once the request is done (never for a request dropped at shutdown).
  platform::threading::Event m_hCompletion{true, false};
  // The combined answer of the handlers (events only); read it only after a successful Wait.
  platform::com::Variant m_result;
  // An event of a session's Client object: the session (tested against the engine registry before
  // delivery, never dereferenced here) and the object whose sinks receive it.
  CEngineBase* m_pSession = nullptr;
  std::shared_ptr<CScriptObject> m_pClient;
  // An expiry of a script timer.
  std::shared_ptr<CScriptTimer> m_pTimer;
  // The script to start or stop.
  std::shared_ptr<CScriptManager> m_pScriptManager;
  platform::com::VariantArray m_arguments;
  // How long the engine may run for this request before it is interrupted (ms; 0 never), set by
  // the pool that takes it.
  uint32_t m_nTimeoutMs = 0;

 private:
  friend class CScriptPool;
  friend class CScriptThreadManagerWorker;
  // Held from queueing until the worker has finished with it.
  Ref m_keepAlive;
};

}  // namespace halyard
