// The platform tests' own settings, given before any test runs: the variables the tests set.
#include "platform/config/config.h"

namespace {

[[gnu::constructor]] void ConfigureForTests() {
  platform::Settings s;
  s.homeVariable = "ORVIK_HOME";
  s.eventLogVariable = "ORVIK_EVENTLOG";
  s.stateFolderVariable = "ORVIK_STATE_DIR";
  s.serviceKeyVariable = "ORVIK_SERVICE_KEY";
  s.ipcNamespaceVariable = "ORVIK_IPC_NAMESPACE";
  s.defaultStateFolder = "/var/lib/orvik/services";
  s.defaultPamService = "orvik-ftp";
  s.versionMajor = 1;
  s.versionMinor = 0;
  s.versionPatch = 0;
  platform::Configure(s);
}

}  // namespace
