/*
 * Writes and removes the registry entries that let clients find the classes, and installs and
 * removes the service. The class entries come from ClassTable and RegistrationOf, so a new row
 * there is registered and unregistered without a change here. The registry functions try every
 * step and answer the first error; the service functions give up at the first failure and answer
 * its text, where an empty string means success.
 */
#include "bowsprit/module/registration.h"

#include <chrono>
#include <thread>

#include "bowsprit/module/class_table.h"
#include "platform/service/service.h"
#include "platform/text/encoding.h"

namespace bowsprit {

namespace reg = platform::registry;
namespace svc = platform::service;

namespace {

const std::wstring kClasses = L"Software\\Classes\\";

std::string ServiceKey() { return platform::text::ToUtf8(kServiceName); }

// Collects the first failure of a sequence of registry writes.
struct Writer {
  reg::Hive hive;
  long error = reg::kErrorSuccess;

  void Key(const std::wstring& path) { Keep(reg::CreateKey(hive, kClasses + path)); }
  void String(const std::wstring& path, const std::wstring& name, const std::wstring& value) {
    Keep(reg::SetString(hive, kClasses + path, name, value));
  }
  // Later errors are dropped and the writes go on: results of success, 5, 2 leave 5. A failed
  // registration can thus be partly written.
  void Keep(long e) {
    if (error == reg::kErrorSuccess) error = e;
  }
};

long RemoveTree(reg::Hive hive, const std::wstring& path) {
  long e = reg::DeleteTree(hive, kClasses + path);
  // A tree that is already gone counts as removed, so unregistering twice, or after a partial
  // registration, succeeds.
  return e == reg::kErrorFileNotFound ? reg::kErrorSuccess : e;
}

}  // namespace

long RegisterServer(reg::Hive hive, const std::wstring& program, bool asService) {
  Writer w{hive};
  const std::wstring appId = kAppId;
  w.String(L"TypeLib\\" + appId + L"\\1.0", L"", kTypeLibHelp);
  for (const auto& info : ClassTable().Classes()) {
    const ClassRegistration& r = RegistrationOf(info->clsid);
    w.String(info->progId, L"", r.friendlyName);
    w.String(info->progId + L"\\CLSID", L"", info->clsid);
    w.String(info->versionIndependentProgId, L"", r.friendlyName);
    w.String(info->versionIndependentProgId + L"\\CLSID", L"", info->clsid);
    w.String(info->versionIndependentProgId + L"\\CurVer", L"", info->progId);
    const std::wstring key = L"CLSID\\" + info->clsid;
    w.String(key, L"", r.friendlyName);
    w.String(key, L"AppID", appId);
    w.String(key + L"\\ProgID", L"", info->progId);
    w.String(key + L"\\VersionIndependentProgID", L"", info->versionIndependentProgId);
    w.Key(key + L"\\Programmable");
    w.String(key + L"\\LocalServer32", L"", program);
    w.String(key + L"\\LocalServer32", L"ThreadingModel", r.threadingModel);
    w.String(key + L"\\TypeLib", L"", appId);
  }
  w.String(L"AppID\\" + appId, L"", kServiceName);
  w.String(L"AppID\\Bowsprit.EXE", L"AppID", appId);
  if (asService) {
    w.String(L"AppID\\" + appId, L"LocalService", kServiceName);
  } else {
    // Clears what an earlier registration as a service left behind; in COM this value makes
    // activation start the service instead of the LocalServer32 program. Its absence is the usual
    // case and no error.
    long e = reg::DeleteValue(hive, kClasses + L"AppID\\" + appId, L"LocalService");
    if (e != reg::kErrorFileNotFound) w.Keep(e);
  }
  return w.error;
}

long UnregisterServer(reg::Hive hive) {
  long error = reg::kErrorSuccess;
  auto keep = [&](long e) {
    if (error == reg::kErrorSuccess) error = e;
  };
  const std::wstring appId = kAppId;
  for (const auto& info : ClassTable().Classes()) {
    keep(RemoveTree(hive, info->progId));
    keep(RemoveTree(hive, info->versionIndependentProgId));
    keep(RemoveTree(hive, L"CLSID\\" + info->clsid));
  }
  keep(RemoveTree(hive, L"AppID\\" + appId));
  keep(RemoveTree(hive, L"AppID\\Bowsprit.EXE"));
  // Registration writes only the 1.0 key below this one, but the whole type library key is
  // removed.
  keep(RemoveTree(hive, L"TypeLib\\" + appId));
  return error;
}

std::wstring InstallService(const std::wstring& program) {
  svc::ServiceConfig existing;
  // A service that already exists is success and keeps its configuration, program path included.
  if (svc::QueryServiceConfig(ServiceKey(), existing) == 0) return {};
  svc::ServiceConfig config;
  config.displayName = kServiceName;
  // The registry starts the program without a shell, so the path is kept as it is rather than
  // quoted.
  config.programPath = program;
  config.serviceType = svc::kOwnProcess;
  config.startType = svc::kDemandStart;
  config.errorControl = svc::kErrorNormal;
  config.dependencies = {L"RPCSS"};
  uint32_t e = svc::CreateService(ServiceKey(), config);
  // Another process may have created the service since the query, which counts as success too.
  if (e == svc::kErrorServiceExists) return {};
  if (e != 0) return L"Could not start service";
  return {};
}

std::wstring UninstallService() {
  svc::ServiceConfig existing;
  uint32_t e = svc::QueryServiceConfig(ServiceKey(), existing);
  if (e == svc::kErrorServiceDoesNotExist) return {};
  if (e != 0) return L"Could not open service";
  svc::ServiceStatus status;
  // If the status cannot be read, stopping is skipped and the deletion is tried directly.
  if (svc::QueryServiceStatus(ServiceKey(), status) == 0 && status.currentState != svc::kStopped) {
    if (svc::ControlService(ServiceKey(), svc::kControlStop, status) != 0 && status.currentState != svc::kStopped)
      return L"Could not stop service";
    // The stop may still be finishing: wait, bounded, for the service to report it.
    for (int i = 0; i < 300 && status.currentState != svc::kStopped; ++i) {
      // At most 300 rounds of 100 ms, so about 30 seconds of waiting.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // A failed query ends the wait, and the status held at that point decides whether the
      // service counts as stopped.
      if (svc::QueryServiceStatus(ServiceKey(), status) != 0) break;
    }
    if (status.currentState != svc::kStopped) return L"Could not stop service";
  }
  if (svc::DeleteService(ServiceKey()) != 0) return L"Could not delete service";
  return {};
}

}  // namespace bowsprit
