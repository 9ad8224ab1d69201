// The settings and server calls that the command handlers read through the session's services.
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/session_services.h"
#include "halyard/server/dns_cache.h"
#include "halyard/server/ftp_server.h"

namespace halyard::session_services {

bool ModeZSupport() {
  CFTPServer* server = CFTPServer::GetSingleton();
  return server && server->MODE_Z_SUPPORT;
}

bool CacheClientData() {
  CFTPServer* server = CFTPServer::GetSingleton();
  return !server || server->CACHE_CLIENT_DATA;
}

bool LimitUTF8() {
  CFTPServer* server = CFTPServer::GetSingleton();
  return server && server->Config().limitUtf8;
}

std::wstring ResolveHostName(const std::wstring& dottedAddress) {
  CDNSCache* cache = CDNSCache::GetSingleton();
  return cache ? cache->ResolveHostName(dottedAddress) : std::wstring();
}

void AddBannedAddress(CFTPUser*, const CSocketAddress&) {
  // The account bans of the server are not kept by this build yet: the disconnect goes on.
}

}  // namespace halyard::session_services
