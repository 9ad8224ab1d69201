#pragma once
// What each program of the system and each of its test binaries tells the platform layer first:
// the environment variables of the installation, its default folders and services, and the
// version.
#include "platform/config/config.h"

inline platform::Settings SystemPlatformSettings() {
  platform::Settings s;
  s.homeVariable = "ORVIK_HOME";
  s.eventLogVariable = "ORVIK_EVENTLOG";
  s.stateFolderVariable = "ORVIK_STATE_DIR";
  s.serviceKeyVariable = "ORVIK_SERVICE_KEY";
  s.ipcNamespaceVariable = "ORVIK_IPC_NAMESPACE";
  s.defaultStateFolder = "/var/lib/orvik/services";
  s.defaultPamService = "orvik-ftp";
  s.versionMajor = ORVIK_VERSION_MAJOR;
  s.versionMinor = ORVIK_VERSION_MINOR;
  s.versionPatch = ORVIK_VERSION_PATCH;
  return s;
}

inline void ConfigurePlatform() { platform::Configure(SystemPlatformSettings()); }
