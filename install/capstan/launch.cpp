/*
 * Reads the launcher's settings from the environment and carries out its steps outside the window:
 * stopping services, probing a version and running the installer. Failures are reported on stderr
 * and through the return value, so the caller decides whether to go on. The functions share no
 * state beyond the Settings that ReadSettings fills and that ProbeVersion and OpenPackage take.
 */
#include "install/capstan/launch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/db/db.h"
#include "platform/process/process.h"
#include "platform/service/service.h"
#include "platform/text/encoding.h"
#include "platform/text/format.h"

namespace capstan {

namespace svc = platform::service;

namespace {

// An empty variable counts as unset, so the defaults in ReadSettings apply to it too.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

Settings ReadSettings(const std::wstring& ownFolder) {
  Settings s;
  s.folder = ownFolder;
  const char* link = Env("ORVIK_SETUP_LINK");
  s.linkTarget = link ? platform::text::FromUtf8(link) : ownFolder + L"/README.md";
  if (const char* b = Env("ORVIK_BROWSER")) s.browser = b;
  const char* install = Env("ORVIK_INSTALL_DIR");
  s.installFolder = install ? install : "/opt/orvik";
  // Read with getenv rather than Env, so that an empty value still counts as given and stands for
  // an empty version text.
  if (const char* v = std::getenv("ORVIK_TEST_MDAC_VERSION")) {
    s.versionGiven = true;
    s.version = platform::text::FromUtf8(v);
  }
  return s;
}

// Single precision matters when comparing with kRequiredVersion: as a double, 2.7 is slightly
// below 2.7f and would count as too old.
float VersionValue(const std::wstring& text) {
  return static_cast<float>(std::atof(platform::text::ToUtf8(text).c_str()));
}

std::wstring VersionText(float value) { return platform::text::Format(kVersionText, static_cast<double>(value)); }

bool StopServiceAndWait(const std::wstring& name, unsigned waitMs) {
  const std::string key = platform::text::ToUtf8(name);
  svc::ServiceStatus status;
  if (svc::QueryServiceStatus(key, status) != 0) return true;  // not registered
  if (status.currentState == svc::kStopped) return true;
  svc::ControlService(key, svc::kControlStop, status, waitMs);
  // The package may replace the service's files only once its process is gone.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // The state is checked before the deadline, so even a wait of 0 gets one look after the stop
    // request.
    if (svc::QueryServiceStatus(key, status) != 0 || status.currentState == svc::kStopped) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::fprintf(stderr, "capstan: the service %s did not stop within %u s\n", key.c_str(), waitMs / 1000);
  return false;
}

bool ProbeVersion(const Settings& settings, std::wstring& version) {
  const std::wstring path = settings.folder + L"/" + kProbeDatabase;
  try {
    platform::db::Connection connection;
    connection.SetOpenExistingOnly(true);
    connection.Open(platform::text::Format(kProbeConnectionString, path.c_str()), L"", L"", 0);
    // A given version replaces only the text; the database must still open, or the probe fails.
    version = settings.versionGiven ? settings.version : connection.Version();
    return true;
  } catch (const platform::com::ComError& e) {
    std::fprintf(stderr, "capstan: no version probe: %s\n", platform::text::ToUtf8(e.Description()).c_str());
    return false;
  }
}

int OpenPackage(const Settings& settings) {
  const std::string folder = platform::text::ToUtf8(settings.folder);
  const platform::process::Outcome o =
      platform::process::Run({folder + "/" + kInstallerProgram, "install",
                              folder + "/" + platform::text::ToUtf8(kInstallerPackage), settings.installFolder});
  if (o.startError)
    std::fprintf(stderr, "capstan: %s/%s cannot be started (error %d)\n", folder.c_str(), kInstallerProgram,
                 o.startError);
  // Only a failed start is answered; an installer that ran and ended with an error still gives 0.
  return o.startError;
}

}  // namespace capstan
