/*
 * Runs one script file and connects it to the objects it may use. Create gathers those objects and
 * picks the language, LoadEngine builds the engine, and RunScript names the objects to it, runs
 * the global code and then attaches this host as a sink. From then on an event comes in through
 * InvokeEvent, which turns it into a call of a global script function. QuitScript undoes this in
 * reverse: sinks first, engine last. Errors from the global code and from handlers share one path
 * to a process-wide reporter or, without one, to the server.
 */
#include "halyard/scripting/script_manager.h"

#include <mutex>

#include "halyard/common/host_log.h"
#include "halyard/scripting/dictionary.h"
#include "halyard/scripting/file_system_object.h"
#include "halyard/scripting/script_socket.h"
#include "halyard/scripting/script_timer.h"
#include "halyard/server/ftp_server.h"
#include "platform/text/case.h"
#include "platform/text/format.h"

namespace halyard {

namespace text = platform::text;
using platform::com::Variant;

namespace {

std::mutex g_reporterLock;
CScriptManager::ErrorReporter g_reporter;

// The names under which the script sees its file-system object.
constexpr const wchar_t* kFileSystemNames[] = {L"FSO",    L"FileSystemObject", L"FileSystem", L"Drive", L"Drives",
                                               L"Folder", L"Folders",          L"File",       L"Files", L"TextStream"};

std::wstring ExtensionOf(const std::wstring& fileName) {
  // A dot before the last slash belongs to a directory: "/app.d/run" has its last slash at 6 and
  // its dot at 4, so there is no extension, while "/app.d/run.js" gives ".js".
  std::size_t slash = fileName.find_last_of(L"/\\");
  std::size_t dot = fileName.rfind(L'.');
  if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return {};
  return fileName.substr(dot);
}

}  // namespace

std::wstring CScriptManager::LanguageOfFile(const std::wstring& fileName) {
  return text::EqualsNoCase(ExtensionOf(fileName), L".js") ? L"JScript" : L"";
}

CScriptManager::Ref CScriptManager::Create(std::shared_ptr<CScriptObject> client,
                                           std::shared_ptr<platform::com::Object> server, CScriptPool::Ref ownPool,
                                           std::wstring scriptText, std::wstring fileName, int32_t number) {
  // The constructor is private, so make_shared cannot reach it. RunScript relies on the shared
  // ownership set up here, because it calls shared_from_this.
  Ref m(new CScriptManager());
  m->m_pClient = std::move(client);
  m->m_pServer = std::move(server);
  m->m_strScriptText = std::move(scriptText);
  m->m_strFileName = std::move(fileName);
  m->m_nNumber = number;
  // Timer events go to the session's own pool, or through the shared one.
  m->m_pTimer = std::make_shared<CScriptTimer>(std::move(ownPool));
  m->m_pSocket = std::make_shared<CScriptSocket>();
  m->m_pFileSystem = std::make_shared<CFileSystemObject>();
  m->m_pDictionary = std::make_shared<CDictionary>();
  for (const wchar_t* name : kFileSystemNames) m->m_namedObjects[name] = m->m_pFileSystem;
  m->m_namedObjects[L"Dictionary"] = m->m_pDictionary;

  // For a skipped kind the language stays empty: the caller still gets an object, but LoadEngine
  // answers false and RunScript without an engine does nothing.
  m->m_strLanguage = LanguageOfFile(m->m_strFileName);
  const std::wstring ext = ExtensionOf(m->m_strFileName);
  for (const wchar_t* other : {L".vbs", L".pl", L".pys"})
    if (text::EqualsNoCase(ext, other))
      WriteServerLog(GetLogTimeStamp() +
                     text::Format(L"The script %s is skipped: scripts of the kind %s do not run on this system.\r\n",
                                  m->m_strFileName.c_str(), other));
  return m;
}

CScriptManager::~CScriptManager() {
  // Covers a script that was never quit; after QuitScript the list is empty. The raw source
  // pointers are still valid here, since the members that own the client and the timer are
  // destroyed only after this body.
  for (auto& [source, cookie] : m_cookies) source->Unadvise(cookie);
  if (m_pTimer) m_pTimer->StopAll();
}

bool CScriptManager::LoadEngine() {
  if (m_strLanguage.empty()) return false;
  // An engine that exists is kept, so a heap limit set after this point has no effect on it.
  if (m_pEngine) return true;
  std::size_t heapLimit = std::size_t(256) << 20;
  if (m_nHeapLimit) {
    heapLimit = *m_nHeapLimit;
  } else if (CFTPServer::Ref server = CFTPServer::GetSingleton()) {
    const int mib = server->Config().scriptHeapLimitMiB;
    // The setting is in MiB, so 64 becomes 64 << 20 = 67108864 bytes. Zero or a negative value
    // means no bound; the cast comes after that test, so a negative number never turns into a huge
    // size.
    heapLimit = mib > 0 ? static_cast<std::size_t>(mib) << 20 : 0;
  }
  std::wstring error;
  m_pEngine = platform::script::ScriptEngine::Create(m_strLanguage, error, heapLimit);
  if (!m_pEngine) return false;
  m_pEngine->SetTimeout(m_nTimeoutMs);
  return true;
}

void CScriptManager::SetTimeoutMs(uint32_t ms) {
  // Stored as well as applied, because the time-out may be set before the engine exists;
  // LoadEngine then hands it on.
  m_nTimeoutMs = ms;
  if (m_pEngine) m_pEngine->SetTimeout(ms);
}

void CScriptManager::RunScript() {
  // A second run while running would attach the sinks twice, and each event would call its handler
  // twice.
  if (!m_pEngine || m_bRunning) return;
  if (m_pClient) m_pEngine->AddNamedObject(L"Client", m_pClient);
  if (m_pServer) m_pEngine->AddNamedObject(L"Server", m_pServer);
  m_pEngine->AddNamedObject(L"ScriptTimer", m_pTimer);
  m_pEngine->AddNamedObject(L"ScriptSocket", m_pSocket);
  for (const auto& [name, object] : m_namedObjects) m_pEngine->AddNamedObject(name, object);

  platform::script::ScriptError error;
  // A failure here is reported but does not stop the set-up: the sinks are still attached, and
  // handlers that exist in spite of the error can be called.
  if (!m_pEngine->Run(m_strScriptText, m_strFileName, error)) OnScriptError(error);
  // Connected: the handlers the global code defined receive the events from now on.
  std::weak_ptr<CScriptEventSink> self = shared_from_this();
  if (m_pClient) m_cookies.emplace_back(&m_pClient->Events(), m_pClient->Events().Advise(self, L"Client"));
  m_cookies.emplace_back(&m_pTimer->Events(), m_pTimer->Events().Advise(self, L"ScriptTimer"));
  m_bRunning = true;
}

void CScriptManager::QuitScript() {
  // Detaching comes first, so that no new event is sent to this script while its timer, socket and
  // engine are taken down.
  for (auto& [source, cookie] : m_cookies) source->Unadvise(cookie);
  m_cookies.clear();
  m_bRunning = false;
  m_pTimer->StopAll();
  m_pSocket->Close();
  // The heap goes on the pool thread, the only one that ever touched it.
  m_pEngine.reset();
}

bool CScriptManager::InvokeEvent(const std::wstring& itemName, const platform::com::MemberInfo& event,
                                 const platform::com::VariantArray& args, Variant& value) {
  if (!m_pEngine || !m_bRunning) return false;
  platform::script::ScriptError error;
  // Item "Client" and event "OnLogin" call the global function Client_OnLogin. A missing function
  // is normal and goes unreported; only a failed call reaches OnScriptError.
  switch (m_pEngine->Call(itemName + L"_" + event.name, args, value, error)) {
    case platform::script::CallStatus::Done: return true;
    case platform::script::CallStatus::NoSuchFunction: return false;
    case platform::script::CallStatus::Failed: OnScriptError(error); return false;
  }
  return false;
}

std::wstring CScriptManager::FormatScriptError(const std::wstring& fileName,
                                               const platform::script::ScriptError& error) {
  std::wstring description = error.description;
  if (error.timedOut) description = L"The script ran past its time-out and was interrupted (" + description + L")";
  std::wstring out = text::Format(L"Scripting error in [%s]. Description=[%s] ", fileName.c_str(), description.c_str());
  if (error.line > 0) out += text::Format(L"Line=[%d] ", error.line);
  if (!error.sourceLine.empty()) out += text::Format(L"Source=%s", error.sourceLine.c_str());
  return out;
}

void CScriptManager::OnScriptError(const platform::script::ScriptError& error) {
  std::wstring message = FormatScriptError(m_strFileName, error);
  ErrorReporter reporter;
  {
    std::lock_guard<std::mutex> lock(g_reporterLock);
    // The reporter is copied and called after the lock is released, so it may itself call
    // SetErrorReporter without a deadlock.
    reporter = g_reporter;
  }
  if (reporter) {
    reporter(message);
    return;
  }
  if (CFTPServer::Ref server = CFTPServer::GetSingleton()) server->SendServerMessage(3, L"", 0, message);
}

void CScriptManager::SetErrorReporter(ErrorReporter reporter) {
  std::lock_guard<std::mutex> lock(g_reporterLock);
  g_reporter = std::move(reporter);
}

}  // namespace halyard
