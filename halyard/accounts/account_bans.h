#pragma once
// Account bans: rows of BANLIST that keep one address, or a family of addresses written as a
// mask, away from one account; permanent (BAN_TYPE 0, and any type but 1) or temporary (1). A
// permanent ban of an account whose settings have ENABLE_GLOBAL_PERM_BAN set keeps the address
// away from every account and from the server itself.
//
// These functions run their statements on the connection given and raise platform::db::Error on
// a database failure; the server's operations (CFTPServer::DAOAddBannedIP and the others) catch
// and record it.
#include <cstdint>
#include <string>

#include "halyard/engine/engine_base.h"
#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace halyard {

class CFTPUserData;

struct CBanRecord {
  std::wstring address;              // dotted address (add) or the client's dotted address (query)
  platform::com::Variant accountID;  // ACCOUNTS ID
  int32_t banType = 0;               // BAN_TYPE to store
  int32_t requestKind = 0;           // 1 add, 2 query
  COleDateTimeValue banDate;         // local time of the add
  bool banned = false;               // result of a query
  int64_t temporarySeconds = 300;    // how long a temporary ban of the account holds (query)
  const CFTPUserData* account = nullptr;
};

// Adds the ban, or rewrites type and date of the account's row for the same address.
void AddAccountBan(platform::db::Connection& connection, const CBanRecord& record);
// Sets and answers record.banned: the first of the account's rows whose mask matches the address
// decides. A temporary ban older than record.temporarySeconds (at `now`, a local OLE date) has
// lapsed: its row is deleted and the address is not banned.
bool QueryAccountBan(platform::db::Connection& connection, CBanRecord& record, double now);
// Whether a global permanent ban matches the address.
bool QueryGlobalPermanentBan(platform::db::Connection& connection, const std::wstring& address, bool sqlServer);

}  // namespace halyard
