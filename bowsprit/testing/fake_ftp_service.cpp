// A stand-in for the FTP service in the tests of the automation server's service control: it
// starts the way its plan says, then runs until it is stopped.
//
// The plan is the file that ORVIK_TEST_SERVICE_PLAN names, read once at start, one step a line:
//   hint MS       the wait hint of the START_PENDING reports that follow
//   pending MS    reports START_PENDING with the next check point, then waits MS
//   same MS       reports START_PENDING with the check point unchanged, then waits MS
//   stall         reports START_PENDING with the check point unchanged and waits until the file
//                 "<plan>.release" exists
//   fail          reports STOPPED with 1066 and ends
//   running       reports RUNNING and serves until a stop
//   hold-stop     a stop reports STOP_PENDING and its handler returns only once the file
//                 "<plan>.release" exists (as the FTP service's handler runs its whole stop)
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <filesystem>
#include <thread>

#include "keelson/runtime/core/platform_setup.h"
#include "platform/service/service.h"

namespace svc = platform::service;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_stop = false;
std::atomic<bool> g_holdStop{false};
std::string g_plan;
svc::StatusHandle g_handle = nullptr;

void Report(uint32_t state, uint32_t checkPoint = 0, uint32_t waitHint = 0, uint32_t exitCode = 0) {
  svc::ServiceStatus s;
  s.serviceType = svc::kOwnProcess;
  s.currentState = state;
  s.controlsAccepted = state == svc::kRunning ? svc::kAcceptStop : 0;
  s.checkPoint = checkPoint;
  s.waitHint = waitHint;
  s.win32ExitCode = exitCode;
  s.serviceSpecificExitCode = exitCode ? 1 : 0;
  svc::SetServiceStatus(g_handle, s);
}

void Sleep(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

int main() {
  ConfigurePlatform();
  const char* planFile = std::getenv("ORVIK_TEST_SERVICE_PLAN");
  g_plan = planFile ? planFile : "";
  const std::string& plan = g_plan;
  return static_cast<int>(svc::StartServiceCtrlDispatcher(L"VIVIZ-RELEASE", [&plan](const std::vector<std::wstring>&) {
    g_handle = svc::RegisterServiceCtrlHandler(L"VIVIZ-RELEASE", [](uint32_t control) {
      if (control != svc::kControlStop) return;
      Report(svc::kStopPending, 1, 30000);
      while (g_holdStop && !std::filesystem::exists(g_plan + ".release")) Sleep(20);
      std::lock_guard<std::mutex> lock(g_mutex);
      g_stop = true;
      g_changed.notify_all();
    });
    std::ifstream in(plan);
    std::string line;
    uint32_t hint = 0, checkPoint = 0;
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::string step;
      long ms = 0;
      words >> step >> ms;
      if (step == "hint") {
        hint = static_cast<uint32_t>(ms);
      } else if (step == "pending" || step == "same") {
        if (step == "pending") ++checkPoint;
        Report(svc::kStartPending, checkPoint, hint);
        Sleep(ms);
      } else if (step == "stall") {
        Report(svc::kStartPending, checkPoint, hint);
        while (!std::filesystem::exists(plan + ".release")) Sleep(20);
      } else if (step == "fail") {
        Report(svc::kStopped, 0, 0, svc::kErrorServiceSpecificError);
        return;
      } else if (step == "hold-stop") {
        g_holdStop = true;
      } else if (step == "running") {
        break;
      }
    }
    Report(svc::kRunning);
    {
      std::unique_lock<std::mutex> lock(g_mutex);
      g_changed.wait(lock, [] { return g_stop; });
    }
    Report(svc::kStopped);
  }));
}
