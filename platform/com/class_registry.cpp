/*
 * Maps class names to servers through the registry, and writes and removes the keys that make this
 * possible. A lookup runs in two steps: ResolveClass turns a ProgID into a CLSID, then FindServer
 * follows the CLSID to its AppID and from there to the program or service. The AppID also names
 * the socket, so client and server meet through it alone. Registration is split the same way, with
 * class keys and the AppID key written and removed separately.
 */
#include "platform/com/class_registry.h"

#include "platform/service/service.h"
#include "platform/text/encoding.h"

namespace platform::com {

namespace reg = platform::registry;

namespace {

// Writers address a concrete hive and need this prefix; the lookups read through ClassesRoot,
// where paths start below it.
std::wstring ClassesPath(const std::wstring& path) { return L"Software\\Classes\\" + path; }

}  // namespace

std::string SocketFolder() { return service::StateFolder() + "/com"; }

std::string SocketPath(const std::wstring& appId) { return SocketFolder() + "/" + text::ToUtf8(appId) + ".sock"; }

HRESULT ResolveClass(const std::wstring& clsidOrProgId, std::wstring& clsid) {
  // A leading brace is the whole test for a CLSID; a malformed one passes here and fails later in
  // FindServer as not registered.
  if (!clsidOrProgId.empty() && clsidOrProgId.front() == L'{') {
    clsid = clsidOrProgId;
    return S_OK;
  }
  if (clsidOrProgId.empty()) return CO_E_CLASSSTRING;
  if (reg::GetString(reg::Hive::ClassesRoot, clsidOrProgId + L"\\CLSID", L"", clsid) != reg::kErrorSuccess ||
      clsid.empty())
    return CO_E_CLASSSTRING;
  return S_OK;
}

HRESULT FindServer(const std::wstring& clsid, ServerLocation& out) {
  out = ServerLocation{};
  out.clsid = clsid;
  std::wstring key = L"CLSID\\" + clsid;
  // The AppID is required because the socket path is built from it.
  if (reg::GetString(reg::Hive::ClassesRoot, key, L"AppID", out.appId) != reg::kErrorSuccess || out.appId.empty())
    return REGDB_E_CLASSNOTREG;
  // Results are ignored here because both values are optional: a class may have a program, a
  // service, or both.
  reg::GetString(reg::Hive::ClassesRoot, key + L"\\LocalServer32", L"", out.localServer);
  reg::GetString(reg::Hive::ClassesRoot, L"AppID\\" + out.appId, L"LocalService", out.localService);
  return S_OK;
}

long RegisterClassKeys(reg::Hive hive, const ClassInfo& info, const std::wstring& appId, const std::wstring& program) {
  const std::wstring clsidKey = ClassesPath(L"CLSID\\" + info.clsid);
  long rc = reg::kErrorSuccess;
  // The first error is kept and turns the later writes into no-ops, so the caller gets the
  // original cause. Keys written before it stay in place.
  auto set = [&](const std::wstring& path, const std::wstring& name, const std::wstring& value) {
    if (rc == reg::kErrorSuccess) rc = reg::SetString(hive, path, name, value);
  };
  if (!info.progId.empty()) set(ClassesPath(info.progId + L"\\CLSID"), L"", info.clsid);
  if (!info.versionIndependentProgId.empty()) {
    set(ClassesPath(info.versionIndependentProgId + L"\\CLSID"), L"", info.clsid);
    if (!info.progId.empty()) set(ClassesPath(info.versionIndependentProgId + L"\\CurVer"), L"", info.progId);
  }
  set(clsidKey, L"AppID", appId);
  if (!info.progId.empty()) set(clsidKey + L"\\ProgID", L"", info.progId);
  if (!info.versionIndependentProgId.empty())
    set(clsidKey + L"\\VersionIndependentProgID", L"", info.versionIndependentProgId);
  set(clsidKey + L"\\LocalServer32", L"", program);
  return rc;
}

long UnregisterClassKeys(reg::Hive hive, const ClassInfo& info) {
  for (const auto& name : {info.progId, info.versionIndependentProgId})
    if (!name.empty()) reg::DeleteTree(hive, ClassesPath(name));
  // Only the CLSID key decides the result, and a missing one counts as success, so removing a
  // class twice does no harm.
  long rc = reg::DeleteTree(hive, ClassesPath(L"CLSID\\" + info.clsid));
  return rc == reg::kErrorFileNotFound ? reg::kErrorSuccess : rc;
}

long RegisterAppId(reg::Hive hive, const std::wstring& appId, const std::wstring& service) {
  const std::wstring key = ClassesPath(L"AppID\\" + appId);
  // The key is created first so that the AppID exists even when no service name is stored under
  // it.
  long rc = reg::CreateKey(hive, key);
  if (rc != reg::kErrorSuccess) return rc;
  if (!service.empty()) return reg::SetString(hive, key, L"LocalService", service);
  // A LocalService left from an earlier registration would make clients start that service instead
  // of the program, so it is removed; its absence is no error.
  rc = reg::DeleteValue(hive, key, L"LocalService");
  return rc == reg::kErrorFileNotFound ? reg::kErrorSuccess : rc;
}

long UnregisterAppId(reg::Hive hive, const std::wstring& appId) {
  long rc = reg::DeleteTree(hive, ClassesPath(L"AppID\\" + appId));
  return rc == reg::kErrorFileNotFound ? reg::kErrorSuccess : rc;
}

}  // namespace platform::com
