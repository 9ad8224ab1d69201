// A service that takes its time to stop, for the tests of the setup launcher. It serves the key
// it is started for, notes each stop it receives as an empty file "stop-<pid>" in the folder that
// ORVIK_TEST_SERVICE_NOTES names, reports STOP_PENDING, and reports STOPPED only after the
// milliseconds that ORVIK_TEST_STOP_DELAY_MS gives (none by default), as a service finishing its
// work does.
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

const wchar_t kName[] = L"test service";
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_stop = false;
svc::StatusHandle g_handle = nullptr;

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
  return static_cast<int>(svc::StartServiceCtrlDispatcher(kName, [](const std::vector<std::wstring>&) {
    g_handle = svc::RegisterServiceCtrlHandler(kName, [](uint32_t control) {
      if (control != svc::kControlStop) {
        Report(svc::kRunning);
        return;
      }
      if (const char* folder = std::getenv("ORVIK_TEST_SERVICE_NOTES"))
        std::ofstream(std::string(folder) + "/stop-" + std::to_string(getpid()));
      Report(svc::kStopPending);
      std::lock_guard<std::mutex> lock(g_mutex);
      g_stop = true;
      g_changed.notify_all();
    });
    Report(svc::kRunning);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_changed.wait(lock, [] { return g_stop; });
    const char* delay = std::getenv("ORVIK_TEST_STOP_DELAY_MS");
    lock.unlock();
    if (delay) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    Report(svc::kStopped);
  }));
}
