// The settings and server calls that the command handlers read through the session's services.
#include "halyard/accounts/ftp_user.h"
#include "halyard/ftp/session_services.h"
#include "halyard/server/dns_cache.h"
#include "halyard/server/ftp_server.h"

namespace halyard::session_services {

bool ModeZSupport() {
  CServerUse server;
  return server && server->MODE_Z_SUPPORT;
}

bool CacheClientData() {
  CServerUse server;
  return !server || server->CACHE_CLIENT_DATA;
}

bool LimitUTF8() {
  CServerUse server;
  return server && server->Config().limitUtf8;
}

std::wstring ResolveHostName(const std::wstring& dottedAddress) {
  CDNSCache::Ref cache = CDNSCache::GetSingleton();
  return cache ? cache->ResolveHostName(dottedAddress) : std::wstring();
}

void AddBannedAddress(CFTPUser* user, const CSocketAddress& remote) {
  // A session that has not logged in has no account to ban the address for.
  CServerUse server;
  if (server && user && user->HasAccountID()) server->AddBannedAddress(user->GetAccountID(), remote);
}

}  // namespace halyard::session_services
