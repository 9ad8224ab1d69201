/*
 * Turns the command line into a registration job, a run as a service or a run as a plain local
 * server. Both serving runs make the registry locks, go through RunMessageLoop and delete the
 * locks afterwards. In a service run the controls reach Handler on another thread, which touches
 * the running server only through m_server and m_stopRequested, under m_mutex. The status last
 * reported is kept in m_current under a mutex of its own, so that it can be sent again unchanged.
 */
#include "bowsprit/module/bowsprit_module.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <span>

#include "bowsprit/data/internal_id_registry.h"
#include "bowsprit/module/class_objects.h"
#include "bowsprit/module/class_table.h"
#include "bowsprit/module/registration.h"
#include "platform/com/class_registry.h"
#include "platform/com/server.h"
#include "platform/config/config.h"
#include "platform/text/case.h"
#include "platform/text/encoding.h"

namespace bowsprit {

namespace svc = platform::service;
namespace com = platform::com;
namespace reg = platform::registry;

namespace {

// How long a plain local server stays up after its last client and object are gone.
constexpr int kIdleShutdownMs = 5000;

// Reads the link to the running executable, so registration writes the program's real path however
// it was called. An unreadable link gives an empty string.
std::wstring ProgramPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::wstring() : platform::text::FromUtf8(p.string());
}

}  // namespace

ModuleAction ParseModuleCommandLine(const std::vector<std::wstring>& args) {
  struct Switch {
    const wchar_t* name;
    ModuleAction action;
  };
  static const Switch kSwitches[] = {
      {L"RegServer", ModuleAction::RegServer},
      {L"RegServerPerUser", ModuleAction::RegServerPerUser},
      {L"Service", ModuleAction::Service},
      {L"UnregServer", ModuleAction::UnregServer},
      {L"UnregServerPerUser", ModuleAction::UnregServerPerUser},
  };
  for (const auto& arg : args) {
    if (arg.size() < 2 || (arg[0] != L'-' && arg[0] != L'/')) continue;
    std::wstring_view word(arg);
    word.remove_prefix(1);
    // The whole word must match, so RegServerPerUser is not taken for RegServer. "/regserver"
    // leaves "regserver" and answers RegServer; "--Service" leaves "-Service", which matches
    // nothing, and the next argument is tried.
    for (const auto& s : kSwitches)
      if (platform::text::EqualsNoCase(word, s.name)) return s.action;
  }
  return ModuleAction::Run;
}

void MessageBox(const std::wstring& text, const std::wstring& caption) {
  std::fprintf(stderr, "%s: %s\n", platform::text::ToUtf8(caption).c_str(), platform::text::ToUtf8(text).c_str());
}

CBowspritModule::CBowspritModule() : m_serviceName(kServiceName), m_eventSource(kServiceName) {
  // Set once here: SetStatus changes just the state and the accepted controls, so the type goes
  // out with each report.
  m_current.serviceType = svc::kOwnProcess;
}

int CBowspritModule::WinMain(const std::vector<std::wstring>& args) {
  ModuleAction action = ParseModuleCommandLine(args);
  if (action != ModuleAction::Run) return Register(action);
  // Started by the service registry, the program finds its key in the environment.
  const char* key = platform::Variable(platform::Configuration().serviceKeyVariable);
  if (key && *key) return RunAsService();
  return RunAsLocalServer();
}

int CBowspritModule::Register(ModuleAction action) {
  const std::wstring program = ProgramPath();
  std::wstring failure;
  long e = reg::kErrorSuccess;
  switch (action) {
    case ModuleAction::RegServer: e = RegisterServer(reg::Hive::LocalMachine, program, false); break;
    case ModuleAction::RegServerPerUser: e = RegisterServer(reg::Hive::CurrentUser, program, false); break;
    case ModuleAction::Service:
      e = RegisterServer(reg::Hive::LocalMachine, program, true);
      // The service is installed only once the registry writes have succeeded.
      if (e == reg::kErrorSuccess) failure = InstallService(program);
      break;
    case ModuleAction::UnregServer:
    case ModuleAction::UnregServerPerUser:
      // A service that cannot be removed does not hold back the registry removal. Both are tried,
      // and if both fail the service's message is the one shown.
      failure = UninstallService();
      e = UnregisterServer(action == ModuleAction::UnregServer ? reg::Hive::LocalMachine : reg::Hive::CurrentUser);
      break;
    case ModuleAction::Run: break;
  }
  if (!failure.empty()) {
    MessageBox(failure, m_serviceName);
    return 1;
  }
  if (e != reg::kErrorSuccess) {
    std::fprintf(stderr, "%s: registry error %ld\n", platform::text::ToUtf8(m_serviceName).c_str(), e);
    return 1;
  }
  return 0;
}

com::HRESULT CBowspritModule::InitializeSecurity() {
  CreateRegistryLocks();
  return com::S_OK;
}

void CBowspritModule::Handler(uint32_t control) {
  switch (control) {
    case svc::kControlStop:
      // Reported before the stop is asked for: after that the service thread may already report
      // Stopped, and a late StopPending would overwrite it.
      SetStatus(svc::kStopPending, 0);
      RequestStop();
      break;
    case svc::kControlPause:
    case svc::kControlContinue:
    case svc::kControlInterrogate:
    case svc::kControlShutdown:
      // The controller's reply carries the last status; nothing changes.
      Republish();
      break;
    default:
      LogInformation(L"Bad service request");
      Republish();
      break;
  }
}

int CBowspritModule::RunAsService() {
  svc::DispatcherOptions options;
  uint32_t e = svc::StartServiceCtrlDispatcher(
      m_serviceName, [this](const std::vector<std::wstring>&) { ServiceMain(); }, options);
  return e == 0 ? 0 : 1;
}

void CBowspritModule::ServiceMain() {
  m_status = svc::RegisterServiceCtrlHandler(m_serviceName, [this](uint32_t control) { Handler(control); });
  // Without a handle no state can be reported, so serving does not begin and no locks are made.
  if (!m_status) {
    LogInformation(L"Handler not installed");
    return;
  }
  SetStatus(svc::kStartPending, 0);
  InitializeSecurity();
  SetStatus(svc::kRunning, svc::kAcceptStop);
  RunMessageLoop(false);
  // Serving has ended: nothing can look into a registry any more.
  DeleteRegistryLocks();
  SetStatus(svc::kStopped, 0);
  LogInformation(L"Service stopped");
}

int CBowspritModule::RunAsLocalServer() {
  InitializeSecurity();
  RunMessageLoop(true);
  DeleteRegistryLocks();
  return 0;
}

void CBowspritModule::RunMessageLoop(bool endWhenIdle) {
  com::ServerOptions options;
  options.appId = kAppId;
  if (endWhenIdle) options.idleExitMs = kIdleShutdownMs;
  com::Server server(ClassTable(), options);
  // The classes are registered before Listen, so the first client to connect finds them.
  RegisterClassObjects(server);
  if (com::Failed(server.Listen())) {
    std::fprintf(stderr, "%s: cannot serve on %s\n", platform::text::ToUtf8(m_serviceName).c_str(),
                 com::SocketPath(kAppId).c_str());
    return;
  }
  {
    // A stop may come before the loop does, and the flag remembers it. Testing the flag and
    // publishing the pointer under one lock leaves no gap in which a stop could be lost. The block
    // ends before Run because RequestStop needs this mutex while the server runs.
    std::lock_guard lk(m_mutex);
    if (m_stopRequested) return;
    m_server = &server;
  }
  server.Run();
  // The pointer is cleared before the local server object is destroyed, so a later RequestStop
  // finds null and only sets the flag.
  std::lock_guard lk(m_mutex);
  m_server = nullptr;
}

void CBowspritModule::RequestStop() {
  std::lock_guard lk(m_mutex);
  m_stopRequested = true;
  // Stop is called with the mutex held, which keeps RunMessageLoop from clearing the pointer and
  // destroying the server during the call.
  if (m_server) m_server->Stop();
}

void CBowspritModule::SetStatus(uint32_t state, uint32_t accepted) {
  // The handler runs on the dispatcher's thread, the service main on its own.
  std::lock_guard lk(m_statusMutex);
  m_current.currentState = state;
  m_current.controlsAccepted = accepted;
  if (m_status) svc::SetServiceStatus(m_status, m_current);
}

void CBowspritModule::Republish() {
  std::lock_guard lk(m_statusMutex);
  if (m_status) svc::SetServiceStatus(m_status, m_current);
}

void CBowspritModule::LogInformation(const std::wstring& text) {
  const std::wstring strings[] = {text};
  m_eventSource.Report(platform::eventlog::kInformation, 0, 0, std::span<const std::wstring>(strings));
}

}  // namespace bowsprit
