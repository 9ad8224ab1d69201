#include "halyard/host/startup.h"

#include <atomic>
#include <exception>
#include <thread>

#include "halyard/accounts/quota_cache.h"
#include "halyard/host/crash_dump.h"
#include "halyard/common/config_xml_reader.h"
#include "halyard/common/host_log.h"
#include "halyard/host/server_bindings.h"
#include "halyard/engine/service_base.h"
#include "halyard/engine/service_base_manager.h"
#include "halyard/engine/session_timer_wheel.h"
#include "halyard/engine/waitable_timer_engine_manager.h"
#include "halyard/host/service_control.h"
#include "halyard/common/stop_event.h"
#include "halyard/scripting/script_thread_manager.h"
#include "halyard/server/server_object.h"
#include "halyard/tls/security_context.h"
#include "halyard/transfer/data_transfer_pool.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace text = platform::text;
using platform::threading::Event;

// Set when the start-up thread has ended, so that an unload during a start waits for it.
Event g_startupDone{true, true};
std::atomic<uint32_t> g_serverReleaseWaitMs{kServerReleaseWaitMs};

void NotInBuild(const wchar_t* what, const wchar_t* consequence = nullptr) {
  HostTrace(text::Format(L"%s is not part of this build%s%s", what, consequence ? L": " : L"",
                         consequence ? consequence : L""));
}

// Fails the start with `code`: the code is written before the event is set.
void FailStart(uint32_t code) {
  SetStartupFailureCode(code);
  HostEvents().initializationFailed.Set();
}

void RunStartup() {
  const CServerBindings& b = Bindings();
  CHostEvents& ev = HostEvents();
  // A fault anywhere in the start: the code 10030 and the catch line as event 123. A fault after
  // initialisation-complete (in the server's own start) leaves the service as it was reported:
  // running, so that an administrator can still reach it and stop it.
  auto failed = [&](const std::wstring& message) {
    std::wstring line = FormatCatchLine(L"StartServerThreadProc", L"5C5FA02F-0EA9", L"", message);
    ReportServiceEvent(kEventError, kCategoryError, 123, {line});
    FailStart(kStartException);
  };
  try {
    CSeTranslatorInstaller translator;
    HostDebugTrace(L" [ORVIK_FTP_SERVICE] Initialization started \r\n");
    CreateStopEvent();
    InstallCrashHandler();
    if (b.socketInit) b.socketInit();
    if (b.runtimeInitialize) b.runtimeInitialize();
    else NotInBuild(L"The shared runtime start-up");
    InitializeSocketEventPool(3);
    InitializeCleanupPool();
    InitializeDataTransferPool();

    // A diagnostic pause before the server comes up, for exercising the start wait limit.
    if (uint32_t delay = StartupDelayMs(platform::sysinfo::BesideProgram(L"config.xml")))
      if (Event* stop = GetStopEvent()) stop->Wait(delay);
    if (IsStopping()) return;

    CServiceBaseManager::CreateSingleton();
    if (b.createDBConnectionCache) b.createDBConnectionCache();
    else NotInBuild(L"The database connection cache");
    if (b.createDNSCache) b.createDNSCache();
    else NotInBuild(L"The reverse-DNS cache");
    const bool haveDispatcherClass = static_cast<bool>(b.createDispatcher);
    const bool dispatcher = haveDispatcherClass && b.createDispatcher();
    if (!haveDispatcherClass) NotInBuild(L"The administration dispatcher");
    const bool haveServerClass = static_cast<bool>(b.createServer);
    const bool server = haveServerClass && b.createServer();
    if (server) HostTrace(L"FTP Server Singleton Started ");
    if (server) HostTrace(kRecordLayerStartupText);
    if (!haveServerClass) NotInBuild(L"The FTP server core", L"no FTP listener is opened and no session is served");

    if (ev.databaseFailure.IsSet()) {
      HostTrace(L"Server startup failed. Database connection could not be established ");
      return;
    }

    const bool haveIPCClass = static_cast<bool>(b.createIPCServer);
    const bool ipc = haveIPCClass && b.createIPCServer();
    if (ipc) HostTrace(L"IPC Server Singleton Started ");
    if (!haveIPCClass) NotInBuild(L"The administration link", L"no administration listener is opened");

    // A class that is part of the build but whose object could not be made fails the start.
    uint32_t code = 0;
    if (haveDispatcherClass && !dispatcher) code = kStartNoDispatcher;
    if (haveIPCClass && !ipc) code = kStartNoIPCServer;
    if (haveServerClass && !server) code = kStartNoServer;
    if (code) {
      FailStart(code);
      return;
    }

    if (dispatcher && server && b.installServerController) {
      b.installServerController();
      HostTrace(L"Server Controller Installed ");
    }
    if (ipc) {
      std::wstring iface = server && b.ipcInterface ? b.ipcInterface() : std::wstring();
      if (b.ipcSetInterface) b.ipcSetInterface(iface, kAdministrationPort);
      HostTrace(L"IPC Server Interface Installed ");
      if (b.ipcOnline) b.ipcOnline();
      HostTrace(L"IPC Server is online ");
    }

    ev.initializationComplete.Set();
    HostTrace(L"Server Initialization Complete. Event Set ");

    if (server && b.startServer) {
      b.startServer();
      HostTrace(L"Server in Ready State ");
    }
    HostDebugTrace(L" [ORVIK_FTP_SERVICE] Initialization complete \r\n");
    HostTrace(L"Startup Routine Initialization Complete ");
  } catch (const CSeException& e) {
    failed(e.GetErrorText());
  } catch (const CException& e) {
    failed(e.GetErrorMessage());
  } catch (const std::exception& e) {
    failed(WhatText(e));
  }
}

}  // namespace

uint32_t ServerReleaseWaitMs() { return g_serverReleaseWaitMs.load(); }
void SetServerReleaseWaitMs(uint32_t ms) { g_serverReleaseWaitMs.store(ms); }

void StartServerThreadProc() {
  g_startupDone.Reset();
  RunStartup();
  g_startupDone.Set();
}

// The one order in which the process-wide objects and worker pools end. Each step goes only
// after everything that may still use it:
//   1. the server object (its sessions and transfers, its accept and logout pools), then the
//      quota cache its sessions booked into, the shared script thread their scripts ran on and
//      the scripts' Server object;
//   2. the administration link and the dispatcher;
//   3. the reverse-DNS and database connection caches;
//   4. the data-transfer pool;
//   5. the engine timers, then the engine registry, each with the pool it owns;
//   6. the engine clean-up pool, then the engine socket-event pool;
//   7. the shared runtime: its timers, service manager and pools, then the id pool;
//   8. the server log, then the socket layer.
// The registered-lock registry and the two deferred-free registries of socket waits are never
// released: locks of objects destroyed during the process's exit, and late wait callbacks, still
// find them.
void UnloadServer() {
  const CServerBindings& b = Bindings();
  auto step = [](const std::function<void()>& f, const wchar_t* done) {
    if (f) {
      f();
      HostDebugTrace(done);
    }
  };
  try {
    CSeTranslatorInstaller translator;
    // Written to the log and, on a terminal, shown there once.
    HostTrace(L"Server Unload start ");
    // A STOP during the start: the start-up thread stops creating at the stop event; what it
    // has made is released below once it has ended.
    g_startupDone.Wait(kServerReleaseWaitMs);

    if (b.serverExists && b.serverExists() && b.destroyServer) {
      auto released = std::make_shared<Event>(true, false);
      b.destroyServer(released);
      const wchar_t* line = released->Wait(ServerReleaseWaitMs()) ? L"FTP Server successfully released"
                                                                  : L"FTP Server timedout waiting for release";
      HostTrace(line);
    }
    ReleaseQuotaCache();
    CScriptThreadManager::ReleaseSingleton();
    HostDebugTrace(L"Script Thread Manager Released\r\n");
    CFTPServerObject::ReleaseSingleton();
    step(b.releaseIPCServer, L"IPC Server Released\r\n");
    step(b.releaseDispatcher, L"Dispatcher Released\r\n");
    step(b.releaseDNSCache, L"DNS Cache Release\r\n");
    step(b.releaseDBConnectionCache, L"DBConnection Cache Released\r\n");
    ShutdownDataTransferPool();
    CSessionTimerWheel::ReleaseSingleton();
    CWaitableTimerEngineManager::ReleaseSingleton();
    HostDebugTrace(L"Waitable Timers Released\r\n");
    CServiceBaseManager::ReleaseSingleton();
    HostDebugTrace(L"Service Manager Released\r\n");
    ShutdownCleanupPool();
    ShutdownSocketEventPool();
    if (b.runtimeUninitialize) b.runtimeUninitialize();
    HostTrace(L"Server Unload complete ");
    step(b.releaseLogger, L"FTP Logger Released\r\n");
    step(b.socketShutdown, L"Socket SubSystem Shutdown\r\n");
  } catch (...) {
    HostTrace(L"Server Unload - unhandled exception was caught. exiting anyways ");
  }
  HostEvents().unloadComplete.Set();
  HostDebugTrace(L" [ORVIK_FTP_SERVICE] Server Unload complete \r\n");
}

void LaunchStartupThread() {
  g_startupDone.Reset();
  std::thread([] {
    RunStartup();
    g_startupDone.Set();
  }).detach();
}

void LaunchUnloadThread() { std::thread(UnloadServer).detach(); }

CServerBindings& Bindings() {
  static CServerBindings bindings;
  return bindings;
}

}  // namespace halyard
