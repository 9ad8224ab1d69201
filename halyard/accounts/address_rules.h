#pragma once
// The server-wide address lists of one server identifier: SERVERDOMAINS decides which clients may
// connect at all, SERVERIPEXCLUSIONS which clients are spared by one protective rule. An entry is
// a network ("10.0.0.0/8"), which decides on its own when it contains the address, or a wildcard
// mask matched against the dotted address and, failing that, the confirmed host name. The lists
// are read on every call, so a change takes effect with the next connection.
//
// The host name is looked up by the caller before the call; these functions read the database
// only. A database failure is recorded under `site` and answers what had been decided so far.
#include <cstdint>
#include <string>

#include "platform/db/db.h"

namespace halyard {

struct CServerAddressLists {
  bool enableRestricted = false;   // ENABLE_RESTRICTED
  bool restrictNonListed = false;  // RESTRICT_NON_LISTED
  bool enableExclusions = false;   // ENABLE_IP_EXCLUSIONS
  std::wstring serverIdentifier;   // SERVER_IDENTIFIER
};

// Whether a connection from the address must be refused.
bool QueryRestrictedIP(platform::db::Connection& connection, const CServerAddressLists& lists,
                       const std::wstring& dottedAddress, const std::wstring& hostName);
// Whether the address is exempt from the rule of that EXCLUSION_TYPE (3 failed-login ban,
// 4 connection-flood ban, others for the data channel).
bool QueryExcludedIP(platform::db::Connection& connection, const CServerAddressLists& lists,
                     const std::wstring& dottedAddress, const std::wstring& hostName, int32_t type);

}  // namespace halyard
