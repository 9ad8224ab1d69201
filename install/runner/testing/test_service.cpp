// A service that does nothing but run and stop, for the tests of the installation package. It
// notes each control it receives as an empty file "<control>-<pid>" in the folder that
// ORVIK_TEST_SERVICE_NOTES names, before it reports the new state. With ORVIK_TEST_SERVICE_STUCK
// set it takes a stop as pending and never stops; ORVIK_TEST_STOP_DELAY_MS makes it take that
// many milliseconds to stop, as a service finishing its work does. It serves whichever key it is
// started for.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>

#include "keelson/runtime/core/platform_setup.h"
#include "platform/service/service.h"

namespace svc = platform::service;

namespace {

std::mutex g_mutex;
std::condition_variable g_changed;
bool g_stop = false;
svc::StatusHandle g_handle = nullptr;

void Note(const char* what) {
  const char* folder = std::getenv("ORVIK_TEST_SERVICE_NOTES");
  if (!folder) return;
  std::ofstream(std::string(folder) + "/" + what + "-" + std::to_string(getpid()));
}

void Report(uint32_t state) {
  svc::ServiceStatus s;
  s.serviceType = svc::kOwnProcess;
  s.currentState = state;
  s.controlsAccepted = state == svc::kRunning ? svc::kAcceptStop : 0;
  svc::SetServiceStatus(g_handle, s);
}

}  // namespace

int main() {
  ConfigurePlatform();
  return static_cast<int>(svc::StartServiceCtrlDispatcher(L"VIVIZ-RELEASE", [](const std::vector<std::wstring>&) {
    g_handle = svc::RegisterServiceCtrlHandler(L"VIVIZ-RELEASE", [](uint32_t control) {
      if (control == svc::kControlStop) {
        Note("stop");
        Report(svc::kStopPending);
        if (std::getenv("ORVIK_TEST_SERVICE_STUCK")) return;
        std::lock_guard<std::mutex> lock(g_mutex);
        g_stop = true;
        g_changed.notify_all();
      } else if (control == svc::kControlInterrogate) {
        Report(svc::kRunning);
      }
    });
    Report(svc::kRunning);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_stop; });
    if (const char* delay = std::getenv("ORVIK_TEST_STOP_DELAY_MS"))
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    Report(svc::kStopped);
  }));
}
