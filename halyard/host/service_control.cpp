#include "halyard/host/service_control.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "halyard/common/config_xml_reader.h"
#include "halyard/common/host_log.h"
#include "halyard/common/listing_cache.h"
#include "halyard/host/server_bindings.h"
#include "halyard/host/startup.h"
#include "halyard/common/stop_event.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/shared/server_data_map.h"
#include "platform/ipc/shared_memory.h"
#include "platform/fs/folder_lock.h"
#include "platform/service/service.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"
#include "platform/threading/tick.h"

namespace halyard {
namespace {

namespace svc = platform::service;
namespace text = platform::text;
using platform::threading::Event;

std::atomic<uint32_t> g_failureCode{0};

// The one status record of the process. Once STOPPED has been reported nothing else is: a late
// report of the start-progress loop must not bring a stopped service back to life.
std::mutex g_statusMutex;
svc::ServiceStatus g_status;
svc::StatusHandle g_statusHandle = nullptr;
bool g_stoppedReported = false;

bool Report(const svc::ServiceStatus& s) {
  std::lock_guard lk(g_statusMutex);
  if (g_stoppedReported) return true;
  g_status = s;
  if (s.currentState == svc::kStopped) g_stoppedReported = true;
  return svc::SetServiceStatus(g_statusHandle, g_status);
}

svc::ServiceStatus Current() {
  std::lock_guard lk(g_statusMutex);
  return g_status;
}

bool StoppedReported() {
  std::lock_guard lk(g_statusMutex);
  return g_stoppedReported;
}

void ReportStopped(uint32_t win32, uint32_t specific) {
  svc::ServiceStatus s = Current();
  s.currentState = svc::kStopped;
  s.checkPoint = 0;
  s.waitHint = 0;
  s.win32ExitCode = win32;
  s.serviceSpecificExitCode = specific;
  Report(s);
}

void ReportState(uint32_t state) {
  svc::ServiceStatus s = Current();
  s.currentState = state;
  s.checkPoint = 0;
  s.waitHint = 0;
  Report(s);
}

bool ServerExists() {
  const CServerBindings& b = Bindings();
  return b.serverExists && b.serverExists();
}

}  // namespace

void SetStartupFailureCode(uint32_t code) { g_failureCode.store(code); }
uint32_t GetStartupFailureCode() { return g_failureCode.load(); }

uint32_t HalyardInitialization(const std::vector<std::wstring>&, uint32_t& specific) {
  const uint32_t limit = CHelper::GetServiceWaitTime();
  svc::ServiceStatus s = Current();
  s.currentState = svc::kStartPending;
  s.checkPoint = 0;
  s.waitHint = limit;
  if (!Report(s)) {
    uint32_t e = svc::LastError();
    HostTrace(text::Format(L"SetServiceStatus error %ld", static_cast<long>(e)));
    specific = 0;
    return e;
  }
  CHostEvents& ev = HostEvents();
  ev.initializationComplete.Reset();
  ev.unloadComplete.Reset();
  LaunchStartupThread();
  const uint32_t start = platform::threading::TickCount();
  for (;;) {
    int r = Event::WaitAny({&ev.initializationComplete, &ev.initializationFailed, &ev.databaseFailure}, 1000);
    if (r == 0) {
      DeleteTempCacheFiles();
      HostTrace(L"HalyardInitialization dwCheckPoints complete");
      return 0;
    }
    if (r == 1) {
      specific = GetStartupFailureCode();
      ReportStopped(svc::kErrorServiceSpecificError, specific);
      return svc::kErrorServiceSpecificError;
    }
    if (r == 2) {
      ReportServiceEvent(kEventError, kCategoryError, 124);
      specific = kStartDatabaseFailure;
      ReportStopped(svc::kErrorServiceSpecificError, specific);
      return svc::kErrorServiceSpecificError;
    }
    // A STOP during the start has stopped the service already: nothing is left to wait for.
    if (StoppedReported()) {
      specific = 0;
      return 0;
    }
    if (static_cast<uint32_t>(platform::threading::TickCount() - start) > limit) {
      specific = kStartTimedOut;
      ReportStopped(svc::kErrorServiceSpecificError, specific);
      return svc::kErrorServiceSpecificError;
    }
    s = Current();
    ++s.checkPoint;
    if (!Report(s)) {
      uint32_t e = svc::LastError();
      HostTrace(text::Format(L"HalyardInitialization SetServiceStatus error: %ld", static_cast<long>(e)));
      specific = 0;
      return e;
    }
    HostTrace(text::Format(L"HalyardInitialization dwCheckPoint: %ld", static_cast<long>(s.checkPoint)));
  }
}

void ServiceMain(const std::vector<std::wstring>& args) {
  {
    std::lock_guard lk(g_statusMutex);
    g_status = {};
    g_status.serviceType = svc::kWin32;
    g_status.currentState = svc::kStartPending;
    g_status.controlsAccepted = svc::kAcceptStop | svc::kAcceptPauseContinue;
    g_stoppedReported = false;
    g_statusHandle = svc::RegisterServiceCtrlHandler(kServiceName, ServiceCtrlHandler);
    if (!g_statusHandle) return;
  }
  uint32_t specific = 0;
  uint32_t win32 = HalyardInitialization(args, specific);
  if (win32 != 0) {
    ReportStopped(win32, specific);
    return;
  }
  // A STOP that came while the start was ending is stopping the service: it is not reported
  // running in between.
  if (StoppedReported() || IsStopping()) return;
  ReportState(svc::kRunning);
  if (Current().currentState == svc::kRunning) ReportServiceEvent(kEventInformation, kCategoryService, 100);
}

void ServiceCtrlHandler(uint32_t control) {
  const CServerBindings& b = Bindings();
  switch (control) {
    case svc::kControlStop: {
      SetStopEvent();
      HostTrace(L"SERVICE ACKNOWLEDGING SERVICE_CONTROL_STOP REQUEST");
      // Before the server object exists there is no session to save and nothing to take
      // off-line.
      if (ServerExists()) {
        if (b.saveSession) b.saveSession();
        if (b.serverOffline) b.serverOffline();
      }
      LaunchUnloadThread();
      HostEvents().unloadComplete.Wait();
      ReportStopped(0, 0);
      ReportServiceEvent(kEventInformation, kCategoryService, 101);
      DeleteTempCacheFiles();
      CloseStopEvent();
      break;
    }
    case svc::kControlPause:
      HostTrace(L"SERVICE ACKNOWLEDGING SERVICE_CONTROL_PAUSE REQUEST");
      if (ServerExists() && b.serverOffline) b.serverOffline();
      ReportState(svc::kPaused);
      break;
    case svc::kControlContinue:
      HostTrace(L"SERVICE ACKNOWLEDGING SERVICE_CONTROL_CONTINUE REQUEST");
      if (ServerExists() && b.serverOnline) b.serverOnline();
      ReportState(svc::kRunning);
      break;
    default: Report(Current()); break;
  }
}

int HalyardMain(int, char**) {
  // One service per data folder: a second one would serve the same database, logs and listeners.
  // The lock lasts as long as the process.
  static platform::fs::FolderLock folderLock;
  const std::string folder = text::ToUtf8(platform::sysinfo::ProgramFolder());
  pid_t holder = 0;
  int error = 0;
  switch (folderLock.Acquire(folder + "/halyard.lock", holder, error)) {
    case platform::fs::FolderLock::Result::Acquired: break;
    case platform::fs::FolderLock::Result::Held:
      std::fprintf(stderr,
                   "Orvik FTP Service: the data folder %s is in use by another running service (process %ld); "
                   "this one does not start.\n",
                   folder.c_str(), static_cast<long>(holder));
      return EXIT_FAILURE;
    case platform::fs::FolderLock::Result::Failed:
      // A folder the service cannot write to fails later with its own reasons.
      std::fprintf(stderr, "Orvik FTP Service: the data folder %s cannot be locked: %s\n", folder.c_str(),
                   std::strerror(error));
      break;
  }
  // The statistics map and the mailbox are shared by name: a service of another folder that holds
  // them under the same names keeps them, and this one does not start.
  std::wstring other;
  if (keelson::serverdata::HeldByRunningService(other)) {
    std::fprintf(stderr,
                 "Orvik FTP Service: the statistics map %s and the command mailbox are held by the running service "
                 "of the folder %s; this one does not start (give each service its own ORVIK_IPC_NAMESPACE).\n",
                 platform::ipc::SharedMemory::PosixName(keelson::serverdata::kName).c_str(),
                 other.empty() ? "(not published)" : text::ToUtf8(other).c_str());
    return EXIT_FAILURE;
  }
  const std::wstring configPath = platform::sysinfo::BesideProgram(L"config.xml");
  // The server log's encoding is known before anything else is written.
  CFTPLogger::CreateSingleton(CHelper::UseUnicodeLog(configPath));
  EnsureListingCacheFolder();
  uint32_t r = svc::StartServiceCtrlDispatcher(kServiceName, ServiceMain);
  if (r != 0) {
    HostTrace(
        text::Format(L"The service control dispatcher could not start: error %lu", static_cast<unsigned long>(r)));
    return EXIT_FAILURE;
  }
  // A service that stopped with an error code failed: a shell or a supervisor sees it in the exit
  // status, not only in the status line.
  const svc::ServiceStatus last = Current();
  if (last.currentState == svc::kStopped && last.win32ExitCode != 0) return EXIT_FAILURE;
  return EXIT_SUCCESS;
}

}  // namespace halyard
