#pragma once
// The class registry of local servers, kept in the classes root of the registry:
//   <ProgID>\CLSID                       (default) the CLSID, for the versioned and the
//                                        version-independent ProgID; the latter has CurVer too
//   CLSID\<CLSID>                        "AppID" the server's AppID
//   CLSID\<CLSID>\ProgID, \VersionIndependentProgID   (default) the ProgIDs
//   CLSID\<CLSID>\LocalServer32          (default) the server program
//   AppID\<AppID>                        "LocalService" the service that serves it, when it runs
//                                        as a service
// A server listens on <state folder>/com/<AppID>.sock.
#include <string>

#include "platform/com/type_table.h"
#include "platform/registry/registry.h"

namespace platform::com {

struct ServerLocation {
  std::wstring clsid;
  std::wstring appId;
  std::wstring localServer;   // program path, may be empty
  std::wstring localService;  // service name, may be empty
};

// The socket of a server.
std::string SocketPath(const std::wstring& appId);
// The folder that holds the sockets (its group is the group admitted to the servers).
std::string SocketFolder();

// A CLSID ("{...}") is taken as it is; anything else is looked up as a ProgID (CO_E_CLASSSTRING
// when none is registered).
HRESULT ResolveClass(const std::wstring& clsidOrProgId, std::wstring& clsid);
// REGDB_E_CLASSNOTREG when the CLSID or its AppID is not registered.
HRESULT FindServer(const std::wstring& clsid, ServerLocation& out);

// Writes (or removes) the keys above for one class under hive's classes (LocalMachine or
// CurrentUser; the keys go under Software\Classes).
long RegisterClassKeys(registry::Hive hive, const ClassInfo& info, const std::wstring& appId,
                       const std::wstring& program);
long UnregisterClassKeys(registry::Hive hive, const ClassInfo& info);
// Sets the AppID's LocalService to `service`, or removes the value when `service` is empty.
long RegisterAppId(registry::Hive hive, const std::wstring& appId, const std::wstring& service);
long UnregisterAppId(registry::Hive hive, const std::wstring& appId);

}  // namespace platform::com
