// The server's address checks: the restricted and excluded addresses of its own lists.
#include "halyard/server/ftp_server.h"

#include "halyard/accounts/address_rules.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "halyard/server/dns_cache.h"

namespace halyard {

CServerAddressLists CFTPServer::GetAddressLists() const {
  CServerAddressLists lists;
  lists.enableRestricted = ENABLE_RESTRICTED != 0;
  lists.restrictNonListed = RESTRICT_NON_LISTED != 0;
  lists.enableExclusions = ENABLE_IP_EXCLUSIONS;
  lists.serverIdentifier = GetServerIdentifier();
  return lists;
}

bool CFTPServer::IsRestrictedIP(const CSocketAddress& address) {
  const CServerAddressLists lists = GetAddressLists();
  // The switch is tested first, so a disabled list costs neither a host name lookup nor a database
  // connection.
  if (!lists.enableRestricted) return false;
  const std::wstring dotted = address.DottedDecimal();
  // The query gets both the dotted address and its host name. The name is resolved before the
  // connection is fetched, so the lookup comes first even when there turns out to be no
  // connection.
  const std::wstring host = CDNSCache::GetSingleton()->ResolveHostName(dotted);
  auto connection = ThreadConnection();
  if (!connection) return false;
  return QueryRestrictedIP(*connection, lists, dotted, host);
}

bool CFTPServer::IsExcludedIP(const CSocketAddress& address, int32_t type) {
  const CServerAddressLists lists = GetAddressLists();
  if (!lists.enableExclusions) return false;
  const std::wstring dotted = address.DottedDecimal();
  const std::wstring host = CDNSCache::GetSingleton()->ResolveHostName(dotted);
  auto connection = ThreadConnection();
  // No connection counts as not excluded, the same answer as a disabled list; IsRestrictedIP
  // treats its own list likewise.
  if (!connection) return false;
  return QueryExcludedIP(*connection, lists, dotted, host, type);
}

}  // namespace halyard
