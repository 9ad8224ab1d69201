#pragma once
// CBowspritModule: the program's shell. It is at once a service of the service registry and a
// plain local server, registers and removes itself by its switches, owns the eight InternalID
// registry locks and answers the service controls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/variant.h"
#include "platform/eventlog/eventlog.h"
#include "platform/com/server.h"
#include "platform/service/service.h"

namespace bowsprit {

// What the command line asks for.
enum class ModuleAction { Run, RegServer, RegServerPerUser, Service, UnregServer, UnregServerPerUser };

// The first switch (a word after "-" or "/", in any case) that the module knows; Run when none.
ModuleAction ParseModuleCommandLine(const std::vector<std::wstring>& args);

class CBowspritModule {
 public:
  CBowspritModule();

  // The program's entry: registers, unregisters or runs, as the command line says. Answers the
  // process's exit status.
  int WinMain(const std::vector<std::wstring>& args);

  // Called once while the module starts serving, before any class is registered: the access
  // rule of the socket is the server's own, so what is left is making the registry locks.
  platform::com::HRESULT InitializeSecurity();
  // The service control handler.
  void Handler(uint32_t control);

 private:
  int Register(ModuleAction action);
  int RunAsService();
  int RunAsLocalServer();
  void ServiceMain();
  // Serves calls on the calling thread (the apartment) until a stop is asked for or, as a plain
  // local server, until no client and no object has been there for a few seconds.
  void RunMessageLoop(bool endWhenIdle);
  void RequestStop();
  void SetStatus(uint32_t state, uint32_t accepted);
  void Republish();
  void LogInformation(const std::wstring& text);

  std::wstring m_serviceName;
  platform::eventlog::Source m_eventSource;
  platform::service::StatusHandle m_status = nullptr;
  std::mutex m_statusMutex;
  platform::service::ServiceStatus m_current;
  std::mutex m_mutex;  // guards the two below
  bool m_stopRequested = false;
  platform::com::Server* m_server = nullptr;  // while the loop runs
};

// Shows a failure the way an interactive program tells its administrator: on standard error,
// after the caption.
void MessageBox(const std::wstring& text, const std::wstring& caption);

}  // namespace bowsprit
