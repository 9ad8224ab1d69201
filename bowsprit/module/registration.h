#pragma once
// The registrations the program's switches write and remove: the type library, every class's
// ProgID, version-independent ProgID and CLSID keys, the AppID, and the service.
#include <string>

#include "platform/registry/registry.h"

namespace bowsprit {

// Writes the keys of the type library, the classes and the AppID under `hive`'s classes
// (LocalMachine or CurrentUser). The AppID's "LocalService" is set to the service name when
// `asService`, else removed. Answers the first registry error, or 0.
long RegisterServer(platform::registry::Hive hive, const std::wstring& program, bool asService);
// Removes what RegisterServer wrote; keys that are not there are no failure.
long UnregisterServer(platform::registry::Hive hive);

// Outcome of installing or removing the service: empty on success, else the message to show.
std::wstring InstallService(const std::wstring& program);
std::wstring UninstallService();

}  // namespace bowsprit
