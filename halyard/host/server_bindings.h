#pragma once
// How the start-up thread, the unload thread and the control handler reach the parts of the
// program that the service host drives but does not own: Keelson's runtime start-up, the
// database connection cache, the reverse-DNS cache, the dispatcher and IPC server of the
// administration link, and the server object. The program's entry fills these from the real
// classes; a member left unset is a part this build does not contain yet: the start-up then says
// so in the server log and goes on without it, and nothing acts as if it were there.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/threading/event.h"

namespace halyard {

struct CServerBindings {
  // Winsock and Keelson's runtime (CSocketUtility::SocketInit / CDllInit::Initialize, and the
  // matching ends).
  std::function<void()> socketInit, runtimeInitialize, runtimeUninitialize, socketShutdown;
  // The server log's release at the end of the unload (CFTPLogger::ReleaseSingleton).
  std::function<void()> releaseLogger;

  // CDBConnectionCache::GetSingleton / ReleaseDBConnectionCache, CDNSCache::GetSingleton /
  // ReleaseDNSCache.
  std::function<void()> createDBConnectionCache, releaseDBConnectionCache;
  std::function<void()> createDNSCache, releaseDNSCache;

  // CDispatcher::CreateSingleton (true when it answered an object) / ReleaseSingleton.
  std::function<bool()> createDispatcher;
  std::function<void()> releaseDispatcher;

  // CFTPServer::CreateSingleton (true when it answered an object), CFTPServer::GetSingleton
  // (true while the server exists), CFTPServer::StartServer, CFTPServer::SaveSession,
  // CServerController::DAOOffline / DAOOnline, CFTPServer::GetIPCInterface.
  std::function<bool()> createServer;
  std::function<bool()> serverExists;
  std::function<void()> startServer, saveSession, serverOffline, serverOnline;
  std::function<std::wstring()> ipcInterface;
  // Hands the release event to the server object and calls CFTPServer::DestroySingleton; the
  // object's destructor sets the event, possibly after the unload stopped waiting for it, so the
  // event is shared by both.
  std::function<void(std::shared_ptr<platform::threading::Event> releaseEvent)> destroyServer;

  // CIPCServer::CreateSingleton (true when it answered an object), SetInterface, Online,
  // ReleaseSingleton; CDispatcher::SetServerController with the server's controller.
  std::function<bool()> createIPCServer;
  std::function<void(const std::wstring& interfaceName, uint16_t port)> ipcSetInterface;
  std::function<void()> ipcOnline, releaseIPCServer;
  std::function<void()> installServerController;
};

// The bindings of this process.
CServerBindings& Bindings();

}  // namespace halyard
