// The process entry of the FTP service program.
#include <cstdio>
#include <unistd.h>

#include "halyard/host/admin_wiring.h"
#include "halyard/host/server_bindings.h"
#include "halyard/host/service_control.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/dns_cache.h"
#include "halyard/server/ftp_server.h"
#include "keelson/admin/dispatcher.h"
#include "keelson/admin/ipc_server.h"
#include "keelson/runtime/async/dll_init.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "keelson/runtime/core/id_manager.h"
#include "keelson/runtime/core/platform_setup.h"
#include "keelson/runtime/net/socket_utility.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/memory/heap.h"

namespace {

// The parts of the program that exist in this build.
void BindProgram() {
  using halyard::CDBConnectionCache;
  using halyard::CDNSCache;
  using halyard::CFTPServer;
  halyard::CServerBindings& b = halyard::Bindings();
  b.socketInit = [] { CSocketUtility::SocketInit(); };
  // The stop event reaches the runtime when the start-up thread creates it.
  b.runtimeInitialize = [] { CDllInit::Initialize(); };
  // The id pool goes last, once every pool that hands out or returns ids has stopped.
  b.runtimeUninitialize = [] {
    CDllInit::Uninitialize();
    CIDManager::ReleaseSingleton();
  };
  b.releaseLogger = [] { CFTPLogger::ReleaseSingleton(); };
  b.socketShutdown = [] { CSocketUtility::SocketShutDown(); };

  b.createDBConnectionCache = [] { CDBConnectionCache::GetSingleton(); };
  b.releaseDBConnectionCache = [] { CDBConnectionCache::ReleaseSingleton(); };
  b.createDNSCache = [] { CDNSCache::CreateSingleton(); };
  b.releaseDNSCache = [] { CDNSCache::ReleaseSingleton(); };

  b.createServer = [] { return CFTPServer::CreateSingleton() != nullptr; };
  b.serverExists = [] { return CFTPServer::GetSingleton() != nullptr; };
  b.startServer = [] {
    if (CFTPServer::Ref s = CFTPServer::GetSingleton()) s->StartServer();
  };
  b.saveSession = [] {
    if (CFTPServer::Ref s = CFTPServer::GetSingleton()) s->SaveSession();
  };
  b.serverOffline = [] {
    if (CFTPServer::Ref s = CFTPServer::GetSingleton()) s->DAOOffline();
  };
  b.serverOnline = [] {
    if (CFTPServer::Ref s = CFTPServer::GetSingleton()) s->DAOOnline();
  };
  b.ipcInterface = [] {
    CFTPServer::Ref s = CFTPServer::GetSingleton();
    return s ? s->ADMIN_INTERFACE : std::wstring();
  };
  b.destroyServer = [](std::shared_ptr<platform::threading::Event> released) {
    // The administrator's commands no longer reach the server once it starts to go.
    halyard::RemoveServerController();
    if (CFTPServer::Ref s = CFTPServer::GetSingleton()) {
      s->SetReleaseEvent(std::move(released));
      CFTPServer::DestroySingleton();
    }
  };

  b.createDispatcher = [] { return CDispatcher::CreateSingleton() != nullptr; };
  b.releaseDispatcher = [] { CDispatcher::ReleaseSingleton(); };
  b.installServerController = [] {
    if (CFTPServer::Ref s = CFTPServer::GetSingleton()) halyard::InstallServerController(*s);
  };
  b.createIPCServer = [] { return CIPCServer::GetSingleton() != nullptr; };
  b.ipcSetInterface = [](const std::wstring& interfaceName, uint16_t port) {
    // config.xml may move the listener off its standard port and shorten the login time.
    const halyard::CAdminLinkSettings settings =
        halyard::ReadAdminLinkSettings(platform::sysinfo::BesideProgram(L"config.xml"));
    CIPCServer::Ref ipc = CIPCServer::GetSingleton();
    ipc->SetInterface(interfaceName, settings.port != CIPCServer::kDefaultPort ? settings.port : port);
    ipc->SetLoginTimeout(settings.loginTimeoutMs);
  };
  b.ipcOnline = [] { CIPCServer::GetSingleton()->Online(); };
  b.releaseIPCServer = [] { CIPCServer::ReleaseSingleton(); };
}

// The service runs many threads (I/O, pools, transfers); with an arena each, memory freed after a
// load of transfers stays spread over them. A few shared arenas are enough for its allocations.
constexpr int kHeapArenas = 8;
// Fixed where the C library would move them itself: transfer blocks (256 KiB to 4 MiB) stay in the
// arenas, as they would after the first one freed, while an arena's free top above 1 MiB goes back
// when a large free reaches it instead of above twice the largest block ever freed.
constexpr unsigned long kHeapMmapThreshold = 8u << 20;
constexpr unsigned long kHeapTrimThreshold = 1u << 20;

}  // namespace

int main(int argc, char** argv) {
  platform::memory::LimitHeapArenas(kHeapArenas);
  platform::memory::FixHeapThresholds(kHeapMmapThreshold, kHeapTrimThreshold);
  ConfigurePlatform();
  BindProgram();
  int code = halyard::HalyardMain(argc, argv);
  // After a failed start nothing is released, and after a stop everything is: either way the
  // process ends here without running static destructors under threads that may still run.
  std::fflush(nullptr);
  _exit(code);
}
