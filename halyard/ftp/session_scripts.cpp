// The scripts of a session: which ones it loads at "PASS", how they start, how its events reach
// them, and how they stop with the session. A session runs its scripts either on the shared
// script thread (USE_GLOBALSCRIPTING_THREAD) or on a script pool of its own, one request at a
// time; every call waits at most the server's script time-out.
#include <memory>
#include <vector>

#include "halyard/accounts/ftp_user.h"
#include "halyard/common/stop_event.h"
#include "halyard/ftp/client_object.h"
#include "halyard/ftp/ftp_protocol.h"
#include "halyard/scripting/script_manager.h"
#include "halyard/scripting/script_thread_manager.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/ftp_server.h"
#include "halyard/server/server_object.h"
#include "halyard/server/session_script_files.h"
#include "keelson/runtime/sync/lock_resource.h"
#include "platform/text/text.h"

namespace halyard {

namespace com = platform::com;

namespace {

constexpr const wchar_t* kInitTimeout =
    L"Timeout triggered waiting for script execution (INIT). Script output will be ignored";
constexpr const wchar_t* kQuitTimeout =
    L"Timeout triggered waiting for script execution (QUIT). Script output will be ignored";
constexpr const wchar_t* kEventTimeout =
    L"Timeout triggered waiting for script execution (EVENT). Script output will be ignored";

bool ScriptingEnabled() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  return server && server->ENABLE_SCRIPTING_ENGINE != 0;
}

std::wstring ScriptsFolder() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  return server ? server->GetScriptsFolder() : std::wstring();
}

}  // namespace

void CFTPProtocol::PrepareScripts() {
  CFTPServer::Ref server = CFTPServer::GetSingleton();
  m_bSharedScriptThread = server && server->USE_GLOBALSCRIPTING_THREAD;
  // An account that logs in through the operating system loads its scripts after the decision.
  // A "PASS" after a refused one keeps the scripts it loaded.
  if (m_lstScriptManagers.empty() && (!m_pUser || m_pUser->ACCOUNT_TYPE != 2) && ScriptingEnabled())
    LoadScripts(m_strUserName);
  m_bHasScripts = !m_lstScriptManagers.empty();
  if (m_bHasScripts) FireScriptEvent(kClientEventPassword);
}

void CFTPProtocol::LoadScripts(const std::wstring& accountName) {
  for (CSessionScriptFile& file : SelectSessionScripts(accountName, ScriptsFolder())) StartScript(std::move(file));
}

void CFTPProtocol::LoadAutoOSScripts(const com::Variant& accountID) {
  for (CSessionScriptFile& file : SelectAutoOSScripts(accountID, ScriptsFolder())) StartScript(std::move(file));
}

void CFTPProtocol::StartScript(CSessionScriptFile file) {
  SendProtocolMessage(platform::text::Format(L"Loaded script: %s", file.fileName.c_str()), kTraceNote);
  if (!m_pClientObject) m_pClientObject = std::make_shared<CFTPClientObject>(*this);
  // A session's own pool is made for its first script: sessions without scripts keep no thread.
  if (!m_bSharedScriptThread && !m_ScriptPool) {
    m_ScriptPool = std::make_shared<CScriptPool>();
    m_ScriptPool->Start();
  }
  CScriptManager::Ref script =
      CScriptManager::Create(m_pClientObject, CFTPServerObject::GetSingleton(),
                             m_bSharedScriptThread ? nullptr : m_ScriptPool, std::move(file.text), file.fileName);
  if (m_bSharedScriptThread) {
    // A stopping service has no shared thread any more: the script is not started.
    if (CScriptThreadManager::Ref manager = CScriptThreadManager::GetSingleton()) manager->InitScriptManager(script);
  } else {
    CLockResource lock(m_lockScripts);
    if (!m_ScriptPool->StartScript(script)) SendProtocolMessage(kInitTimeout, kTraceNote);
  }
  m_lstScriptManagers.push_back(std::move(script));
}

std::optional<bool> CFTPProtocol::FireScriptEvent(int32_t dispid, com::VariantArray args) {
  // A stopping service runs no more script work: the script threads drop what reaches them.
  if (!m_bHasScripts || !m_pClientObject || IsStopping()) return std::nullopt;
  com::Variant answer;
  bool delivered = false;
  if (m_bSharedScriptThread) {
    if (CScriptThreadManager::Ref manager = CScriptThreadManager::GetSingleton())
      delivered = manager->FireClientEvent(this, m_pClientObject, dispid, std::move(args), &answer);
  } else if (m_ScriptPool)
    delivered = m_ScriptPool->FireClientEvent(this, m_pClientObject, dispid, std::move(args), &answer);
  if (!delivered) {
    SendProtocolMessage(kEventTimeout, kTraceNote);
    return std::nullopt;
  }
  if (answer.Type() != com::VT_BOOL) return std::nullopt;
  if (answer.RawInt() == com::VARIANT_TRUE) return true;
  if (answer.RawInt() == com::VARIANT_FALSE) return false;
  return std::nullopt;
}

bool CFTPProtocol::IsVetoedByScript(int32_t dispid, com::VariantArray args, const wchar_t* reply) {
  if (!m_bHasScripts) return false;
  if (FireScriptEvent(dispid, std::move(args)) != false) return false;
  SendString(reply);
  return true;
}

namespace {

// The arguments of the login events: the name, the typed password (already cleared by the
// decision, so scripts never see it) and the time.
com::VariantArray LoginEventArguments(const CFTPProtocol& session) {
  return {com::Variant(session.m_strUserName), com::Variant(session.m_strPassword),
          com::Variant::Date(com::NowLocal())};
}

}  // namespace

bool CFTPProtocol::IsLoginRetriedByScripts() {
  if (!m_bHasScripts || FireScriptEvent(kClientEventLoginFailed, LoginEventArguments(*this)) != true) return false;
  // The decision is made again on a new connection, which sees what the scripts changed.
  if (CDBConnectionCache::Ref cache = CDBConnectionCache::Current()) cache->CloseConnectionPtr();
  return true;
}

bool CFTPProtocol::IsLoginAbortedByScripts() {
  if (m_pUser && m_pUser->ACCOUNT_TYPE == 2 && ScriptingEnabled()) LoadAutoOSScripts(m_pUser->GetAccountID());
  m_bHasScripts = !m_lstScriptManagers.empty();
  return IsVetoedByScript(kClientEventLogin, LoginEventArguments(*this),
                          L"530 Not logged in. Login attempt aborted by internal script\r\n");
}

bool CFTPProtocol::IsQuotaWaivedByScripts() {
  if (!m_bHasScripts || !m_pUser) return false;
  const com::VariantArray args = {com::Variant::I4(m_pUser->QUOTA_TYPE),
                                  com::Variant::I4(static_cast<int32_t>(GetCurrentQuota())),
                                  com::Variant::I4(m_pUser->MAX_QUOTA)};
  if (FireScriptEvent(kClientEventQuotaExceeded, args) != false) return false;
  m_bQuotaWaivedByScript = true;
  return true;
}

bool CFTPProtocol::IsLimitWaivedByScripts(const CTransferLimit& limit) {
  if (!m_bHasScripts || !m_pUser) return false;
  const com::VariantArray args = {
      com::Variant::I4(limit.TYPE), com::Variant::I4(limit.DIRECTION), com::Variant::I4(limit.UNITS),
      com::Variant::I4(static_cast<int32_t>(GetCurrentQuota())), com::Variant::I4(m_pUser->MAX_QUOTA)};
  if (FireScriptEvent(kClientEventLimitExceeded, args) != false) return false;
  m_bQuotaWaivedByScript = true;
  return true;
}

void CFTPProtocol::StopScripts() {
  std::list<CScriptManager::Ref> scripts;
  scripts.swap(m_lstScriptManagers);
  m_bHasScripts = false;
  // Also while the service stops: the pools then only quit their scripts and answer at once.
  for (const CScriptManager::Ref& script : scripts) {
    if (m_bSharedScriptThread) {
      // Once the manager is released its pool has stopped, and with it every script it ran.
      if (CScriptThreadManager::Ref manager = CScriptThreadManager::GetSingleton()) manager->QuitScriptManager(script);
      continue;
    }
    if (!m_ScriptPool) continue;
    CLockResource lock(m_lockScripts);
    // The pool thread keeps no database connection once the session's scripts are gone.
    if (!m_ScriptPool->CloseDBConnection()) SendProtocolMessage(kQuitTimeout, kTraceNote);
    m_ScriptPool->StopScript(script);
  }
  if (m_ScriptPool) m_ScriptPool->Stop();
  if (m_pClientObject) m_pClientObject->Detach();
}

}  // namespace halyard
