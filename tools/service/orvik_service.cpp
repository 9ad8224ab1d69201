// orvik-service: the command-line front end of the service control manager, for administrators
// and tests.
//   orvik-service create KEY DISPLAY-NAME PROGRAM
//   orvik-service delete KEY
//   orvik-service start KEY
//   orvik-service stop|pause|continue|interrogate KEY
//   orvik-service query KEY
// The state folder is ORVIK_STATE_DIR when set. Exit status 0 on success, 1 on a failed request
// (its Win32 error code is printed), 2 on bad usage.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

#include "keelson/runtime/core/platform_setup.h"
#include "platform/service/service.h"
#include "platform/text/text.h"

namespace svc = platform::service;

namespace {

// The bare numbers are Win32 system error codes; the service manager's own come from service.h.
// The default text can stay vague because Result prints the number beside it.
const char* ErrorText(uint32_t e) {
  switch (e) {
    case 2: return "the program file was not found";
    case 5: return "access denied";
    case 123: return "the service name is not valid";
    case 193: return "the program cannot be run";
    case svc::kErrorInvalidServiceControl: return "the control is not valid for this service";
    case svc::kErrorServiceRequestTimeout: return "the service did not respond in time";
    case svc::kErrorServiceNoThread: return "no process could be created for the service";
    case svc::kErrorServiceAlreadyRunning: return "an instance of the service is already running";
    case svc::kErrorServiceDoesNotExist: return "the service does not exist";
    case svc::kErrorServiceCannotAcceptCtrl: return "the service cannot accept control messages now";
    case svc::kErrorServiceNotActive: return "the service has not been started";
    case svc::kErrorServiceExists: return "the service already exists";
    default: return "error";
  }
}

// The state appears both as its number and as its name. Every figure is printed with %u, so a
// field added here must be a 32-bit unsigned value.
void Print(const std::string& key, const svc::ServiceStatus& s) {
  std::printf(
      "SERVICE_NAME: %s\nSTATE: %u %s\nCONTROLS_ACCEPTED: %u\nWIN32_EXIT_CODE: %u\n"
      "SERVICE_EXIT_CODE: %u\nCHECKPOINT: %u\nWAIT_HINT: %u\nPID: %u\n",
      key.c_str(), s.currentState, svc::StateName(s.currentState), s.controlsAccepted, s.win32ExitCode,
      s.serviceSpecificExitCode, s.checkPoint, s.waitHint, s.processId);
}

const char* ActionName(uint32_t type) {
  switch (type) {
    case svc::kActionNone: return "NONE";
    case svc::kActionRestart: return "RESTART";
    case svc::kActionReboot: return "REBOOT";
    case svc::kActionRunCommand: return "RUN_COMMAND";
    default: return "UNKNOWN";
  }
}

// What the registration holds besides the status: the program, the description and the
// recovery settings (kept and shown; the registry itself takes none of the actions).
void PrintConfig(const svc::ServiceConfig& c) {
  namespace text = platform::text;
  // The ToUtf8 results are temporaries that live until the whole printf call ends, so their
  // c_str() pointers stay valid while it prints.
  std::printf("DISPLAY_NAME: %s\nBINARY_PATH_NAME: %s\nSTART_TYPE: %u\nDESCRIPTION: %s\n",
              text::ToUtf8(c.displayName).c_str(), text::ToUtf8(c.programPath).c_str(), c.startType,
              text::ToUtf8(c.description).c_str());
  std::printf("RESET_PERIOD: %u\n", c.recovery.resetPeriodSeconds);
  // The reboot message and the command line are left out when empty, while FAILURE_ACTIONS is
  // printed even without actions, as NONE.
  if (!c.recovery.rebootMessage.empty())
    std::printf("REBOOT_MESSAGE: %s\n", text::ToUtf8(c.recovery.rebootMessage).c_str());
  if (!c.recovery.command.empty()) std::printf("COMMAND_LINE: %s\n", text::ToUtf8(c.recovery.command).c_str());
  std::string actions;
  for (const svc::RecoveryAction& a : c.recovery.actions) {
    // The separator goes in front of each action but the first: a restart after 60000 and then no
    // action give "RESTART -- Delay = 60000 milliseconds / NONE -- Delay = 0 milliseconds" when
    // the second delay is 0.
    if (!actions.empty()) actions += " / ";
    actions += std::string(ActionName(a.type)) + " -- Delay = " + std::to_string(a.delayMs) + " milliseconds";
  }
  std::printf("FAILURE_ACTIONS: %s\n", actions.empty() ? "NONE" : actions.c_str());
}

int Usage() {
  std::fprintf(stderr,
               "usage: orvik-service create KEY DISPLAY-NAME PROGRAM\n"
               "       orvik-service delete|start|stop|pause|continue|interrogate|query KEY\n");
  return 2;
}

// Turns a service error code into the exit status. The code itself goes to stderr, since an exit
// status keeps only eight bits: 1060 would arrive as 36.
int Result(uint32_t e) {
  if (e == 0) return 0;
  std::fprintf(stderr, "orvik-service: error %u: %s\n", e, ErrorText(e));
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  ConfigurePlatform();
  // Each command needs a key, and argv[2] may be read only after this check.
  if (argc < 3) return Usage();
  std::string cmd = argv[1], key = argv[2];
  // Handled ahead of the others because it alone takes two more arguments after the key.
  if (cmd == "create") {
    if (argc != 5) return Usage();
    std::string program = argv[4];
    // A relative path is joined to the caller's current folder, so the registration does not
    // depend on where the service is later started: "bin/ftpd" given in /srv becomes
    // "/srv/bin/ftpd". A bare name is treated the same way, without a PATH search.
    if (!program.empty() && program[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) program = std::string(cwd) + "/" + program;
    }
    return Result(svc::CreateService(key, {platform::text::FromUtf8(argv[3]), platform::text::FromUtf8(program)}));
  }
  if (argc != 3) return Usage();
  if (cmd == "delete") return Result(svc::DeleteService(key));
  if (cmd == "start") {
    uint32_t e = svc::StartService(key);
    if (e) return Result(e);
    svc::ServiceStatus s;
    // The start has already succeeded here, so a failed status query only drops the printout and
    // the exit status stays 0.
    if (svc::QueryServiceStatus(key, s) == 0) Print(key, s);
    return 0;
  }
  if (cmd == "query") {
    svc::ServiceStatus s;
    uint32_t e = svc::QueryServiceStatus(key, s);
    if (e == 0) Print(key, s);
    svc::ServiceConfig config;
    // The exit status follows the status query alone; if only the configuration cannot be read,
    // its lines are missing.
    if (e == 0 && svc::QueryServiceConfig(key, config) == 0) PrintConfig(config);
    return Result(e);
  }
  // 0 marks a word that is no command, which ends in the usage text, so no control listed here may
  // have that value.
  uint32_t control = cmd == "stop"          ? svc::kControlStop
                     : cmd == "pause"       ? svc::kControlPause
                     : cmd == "continue"    ? svc::kControlContinue
                     : cmd == "interrogate" ? svc::kControlInterrogate
                                            : 0;
  if (!control) return Usage();
  svc::ServiceStatus s;
  // The status printed is the one this call fills in; the tool does not wait for the service to
  // reach the requested state.
  uint32_t e = svc::ControlService(key, control, s);
  if (e == 0) Print(key, s);
  return Result(e);
}
