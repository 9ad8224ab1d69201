#include "halyard/scripting/script_pool.h"

#include <algorithm>

#include "halyard/common/stop_event.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/scripting/script_manager.h"
#include "halyard/scripting/script_timer.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "keelson/runtime/core/se_exception.h"
#include "platform/threading/blocking_region.h"

namespace halyard {
namespace {

// The Client object's events, the only ones a session's event request delivers.
constexpr DISPID kSessionEvents[] = {1895, 1900, 1905, 1910, 1915, 1920, 1921, 1925, 1930,
                                     1935, 1940, 1941, 1942, 1943, 1944, 1946, 1947};
constexpr int32_t kDefaultScriptTimeoutSeconds = 60;

bool IsSessionEvent(DISPID dispid) {
  return std::find(std::begin(kSessionEvents), std::end(kSessionEvents), dispid) != std::end(kSessionEvents);
}

void DeliverEvent(CScriptRequest& request) {
  platform::com::Variant* result = request.m_bWantsResult ? &request.m_result : nullptr;
  if (request.m_pTimer) {
    if (request.m_dispid == CScriptTimer::kOnTimer)
      request.m_pTimer->FireEvent(request.m_dispid, request.m_arguments, result);
    return;
  }
  if (!request.m_pClient || !IsSessionEvent(request.m_dispid)) return;
  if (!request.m_pSession) {
    request.m_pClient->Events().FireEvent(request.m_dispid, request.m_arguments, result);
    return;
  }
  // A session that has gone since the request was queued gets nothing.
  CServiceBaseManager::Ref registry = CServiceBaseManager::Current();
  if (!registry || !registry->GetEventSource(request.m_pSession)) return;
  CEngineUseGuard use(request.m_pSession);
  request.m_pClient->Events().FireEvent(request.m_dispid, request.m_arguments, result);
}

}  // namespace

bool CScriptThreadManagerWorker::Initialize(void* param) {
  static_cast<CScriptPool*>(param)->m_threadId = std::this_thread::get_id();
  return true;
}

void CScriptThreadManagerWorker::Terminate(void*) {}

void CScriptThreadManagerWorker::Execute(RequestType raw, void*, void*) {
  // The pool's hold on the request ends with this call, whatever the caller did meanwhile.
  CScriptRequest::Ref request = std::move(raw->m_keepAlive);
  // While the service stops no script starts and no event is delivered, but a stop still quits
  // its script (its heap goes on this thread, as it came) and every caller is answered at once:
  // left unsignalled, each request of a stopping service waited out the whole script time-out.
  const bool skip = IsStopping() && request->m_nType != CScriptRequest::kStopScript &&
                    request->m_nType != CScriptRequest::kCloseDBConnection;
  static const CatchSite kSite{L"CScriptThreadManagerWorker::Execute", L"2D3DEDA5", L"9358617C"};
  if (!skip)
    RunGuarded(kSite, [&] {
      switch (request->m_nType) {
        case CScriptRequest::kStartScript:
          if (request->m_pScriptManager) {
            request->m_pScriptManager->SetTimeoutMs(request->m_nTimeoutMs);
            if (request->m_pScriptManager->LoadEngine()) request->m_pScriptManager->RunScript();
          }
          break;
        case CScriptRequest::kStopScript:
          if (request->m_pScriptManager) request->m_pScriptManager->QuitScript();
          break;
        case CScriptRequest::kCloseDBConnection:
          if (CDBConnectionCache::Ref cache = CDBConnectionCache::Current()) cache->CloseConnectionPtr();
          break;
        case CScriptRequest::kFireEvent: DeliverEvent(*request); break;
        default: break;
      }
    });
  request->m_hCompletion.Set();
}

CScriptPool::~CScriptPool() { Stop(); }

bool CScriptPool::Start() { return m_pool.Initialize(this, 1); }

void CScriptPool::Stop(uint32_t waitMs) { m_pool.Shutdown(waitMs); }

uint32_t CScriptPool::GetTimeoutMs() const {
  if (m_nTimeoutMs) return m_nTimeoutMs;
  int32_t seconds = kDefaultScriptTimeoutSeconds;
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) seconds = server->SCRIPT_TIMEOUT;
  // A setting of 0 or less would let no call ever wait for its script.
  if (seconds <= 0) seconds = kDefaultScriptTimeoutSeconds;
  return static_cast<uint32_t>(seconds) * 1000u;
}

bool CScriptPool::Queue(const CScriptRequest::Ref& request) {
  request->m_nTimeoutMs = GetTimeoutMs();
  request->m_keepAlive = request;
  if (m_pool.QueueRequest(request.get())) return true;
  request->m_keepAlive.reset();
  return false;
}

bool CScriptPool::Execute(const CScriptRequest::Ref& request) {
  if (!Queue(request)) return false;
  // The script's answer can take up to the time-out: an I/O thread lets a spare serve meanwhile.
  platform::threading::BlockingRegion wait;
  return request->Wait(request->m_nTimeoutMs);
}

bool CScriptPool::StartScript(const std::shared_ptr<CScriptManager>& script) {
  auto request = CScriptRequest::Make(CScriptRequest::kStartScript);
  request->m_pScriptManager = script;
  return Execute(request);
}

bool CScriptPool::StopScript(const std::shared_ptr<CScriptManager>& script) {
  auto request = CScriptRequest::Make(CScriptRequest::kStopScript);
  request->m_pScriptManager = script;
  return Execute(request);
}

bool CScriptPool::FireClientEvent(CEngineBase* session, const std::shared_ptr<CScriptObject>& client, DISPID dispid,
                                  platform::com::VariantArray args, platform::com::Variant* result) {
  CServiceBaseManager::Ref registry;
  if (session) {
    registry = CServiceBaseManager::Current();
    if (!registry || !registry->GetEventSource(session)) return false;
    // Keeps the session from being deleted while its event is queued or running.
    registry->IncrementPendingIO(session);
  }
  auto request = CScriptRequest::Make(CScriptRequest::kFireEvent, dispid, std::move(args), result != nullptr);
  request->m_pSession = session;
  request->m_pClient = client;
  bool done = Execute(request);
  if (registry) registry->DecrementPendingIO(session);
  if (done && result) *result = request->m_result;
  return done;
}

bool CScriptPool::FireTimerEvent(const std::shared_ptr<CScriptTimer>& timer, DISPID dispid,
                                 platform::com::VariantArray args, platform::com::Variant* result) {
  auto request = CScriptRequest::Make(CScriptRequest::kFireEvent, dispid, std::move(args), result != nullptr);
  request->m_pTimer = timer;
  bool done = Execute(request);
  if (done && result) *result = request->m_result;
  return done;
}

bool CScriptPool::CloseDBConnection() { return Execute(CScriptRequest::Make(CScriptRequest::kCloseDBConnection)); }

bool CScriptPool::IsPoolThread() const { return m_threadId.load() == std::this_thread::get_id(); }

}  // namespace halyard
