#pragma once
// The host of one script file: it chooses the engine by the file's extension (".js" only; ".vbs",
// ".pl" and ".pys" are skipped with a line in the server log, since no such engine exists here),
// announces the objects the script can use by name, runs the script and delivers the events of
// those objects to the script's handlers (global functions Name_OnXxx, see
// script_event_source.h). All engine work happens on the thread of the script pool that serves
// the script; the script's errors, its interruptions after the time-out included, go to the
// server log and to the administration clients as server messages of kind 3:
//   "Scripting error in [<file>]. Description=[<text>] Line=[<n>] Source=<line>"
//
// The names a script sees: "Client" (the session's object, when there is a session), "Server",
// "ScriptTimer", "ScriptSocket", the file-system object under "FSO", "FileSystemObject",
// "FileSystem", "Drive", "Drives", "Folder", "Folders", "File", "Files" and "TextStream" (one
// object), and the dictionary under "Dictionary".
//
// A session on the shared script thread:
//   auto script = CScriptManager::Create(client, server, nullptr, text, fileName);
//   CScriptThreadManager::GetSingleton()->InitScriptManager(script);
//   CScriptThreadManager::GetSingleton()->FireClientEvent(session, client, dispid, args, &result);
//   CScriptThreadManager::GetSingleton()->QuitScriptManager(script);
// A session with a pool of its own passes the pool to Create and calls pool->StartScript,
// pool->FireClientEvent and pool->StopScript instead.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halyard/scripting/script_event_source.h"
#include "halyard/scripting/script_pool.h"
#include "platform/script/script_engine.h"

namespace halyard {

class CScriptSocket;

class CScriptManager : public CScriptEventSink, public std::enable_shared_from_this<CScriptManager> {
 public:
  using Ref = std::shared_ptr<CScriptManager>;

  // `client`: the session's Client object, or null; `server`: the Server object, or null;
  // `ownPool`: the session's own pool, or null when the script runs on the shared script thread
  // (the timer's events then go through the shared pool too).
  static Ref Create(std::shared_ptr<CScriptObject> client, std::shared_ptr<platform::com::Object> server,
                    CScriptPool::Ref ownPool, std::wstring scriptText, std::wstring fileName, int32_t number = 0);
  ~CScriptManager() override;

  // The language an extension runs with ("JScript" for ".js"), or empty. ".vbs", ".pl" and ".pys"
  // name languages that are not available here.
  static std::wstring LanguageOfFile(const std::wstring& fileName);

  // Pool thread only (the worker's start and stop requests).
  bool LoadEngine();
  void RunScript();
  void QuitScript();
  void SetTimeoutMs(uint32_t ms);
  // The bound of the script's heap, taken when its engine is made: config.xml
  // SYSTEM/ScriptHeapLimit (MiB) of the server, 256 MiB without a server, unless set here
  // (bytes; 0 for no bound).
  void SetHeapLimit(std::size_t bytes) { m_nHeapLimit = bytes; }

  // Pool thread only: calls the script's handler of an event of one of its objects.
  bool InvokeEvent(const std::wstring& itemName, const platform::com::MemberInfo& event,
                   const platform::com::VariantArray& args, platform::com::Variant& value) override;

  // Formats a script error and sends it as a server message of kind 3 (which the server log
  // keeps too).
  void OnScriptError(const platform::script::ScriptError& error);
  static std::wstring FormatScriptError(const std::wstring& fileName, const platform::script::ScriptError& error);

  // Where script error texts go: by default the server's messages of kind 3 (nothing without a
  // server). Tests and embedders may replace it; an empty function restores the default.
  using ErrorReporter = std::function<void(const std::wstring& text)>;
  static void SetErrorReporter(ErrorReporter reporter);

  const std::wstring& GetFileName() const { return m_strFileName; }
  int32_t GetNumber() const { return m_nNumber; }
  const std::shared_ptr<CScriptTimer>& GetTimer() const { return m_pTimer; }
  const std::shared_ptr<CScriptSocket>& GetSocket() const { return m_pSocket; }
  bool IsRunning() const { return m_bRunning; }

 private:
  CScriptManager() = default;

  std::unique_ptr<platform::script::ScriptEngine> m_pEngine;
  std::wstring m_strLanguage;
  std::shared_ptr<CScriptObject> m_pClient;
  std::shared_ptr<platform::com::Object> m_pServer;
  std::shared_ptr<CScriptTimer> m_pTimer;
  std::shared_ptr<CScriptSocket> m_pSocket;
  std::wstring m_strScriptText;
  std::wstring m_strFileName;
  std::shared_ptr<platform::com::Object> m_pFileSystem;
  std::shared_ptr<platform::com::Object> m_pDictionary;
  std::map<std::wstring, std::shared_ptr<platform::com::Object>> m_namedObjects;
  int32_t m_nNumber = 0;
  uint32_t m_nTimeoutMs = 0;
  std::optional<std::size_t> m_nHeapLimit;
  bool m_bRunning = false;
  // Cookies of this script's sinks on the Client and the timer.
  std::vector<std::pair<CScriptEventSource*, uint32_t>> m_cookies;
};

}  // namespace halyard
