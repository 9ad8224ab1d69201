// The server's account-ban operations: each runs on the thread's database connection and records
// a database failure as the server does.
#include "halyard/server/ftp_server.h"

#include "halyard/accounts/account_bans.h"
#include "halyard/accounts/ftp_user_data.h"
#include "halyard/common/diagnostics.h"
#include "halyard/server/db_access.h"
#include "halyard/server/db_connection_cache.h"
#include "platform/threading/tick.h"

namespace halyard {

// Without a connection the ban is dropped, and a ComError from the insert is recorded rather than
// thrown, so the caller can't tell from the return that nothing was stored.
void CFTPServer::DAOAddBannedIP(const CBanRecord& record) {
  auto connection = ThreadConnection();
  if (!connection) return;
  try {
    AddAccountBan(*connection, record);
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::DAOAddBannedIP", true);
  }
}

void CFTPServer::DAOIsBannedIP(CBanRecord& record) {
  // Cleared before anything can fail: with no connection, or when the query throws before setting
  // it, the record reads as not banned, whatever the caller left in it.
  record.banned = false;
  auto connection = ThreadConnection();
  if (!connection) return;
  try {
    QueryAccountBan(*connection, record, platform::com::NowLocal());
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::DAOIsBannedIP", true);
  }
}

// Unlike the record form, this asks about global permanent bans alone, with no account or ban
// interval. A missing connection or a recorded failure also answers false.
bool CFTPServer::DAOIsBannedIP(const std::wstring& address) {
  auto connection = ThreadConnection();
  if (!connection) return false;
  try {
    return QueryGlobalPermanentBan(*connection, address, IsSQLServer());
  } catch (const platform::com::ComError& e) {
    RecordComException(e, L"CFTPServer::DAOIsBannedIP", true);
  }
  return false;
}

bool CFTPServer::IsBannedForAccount(const CFTPUserData& account, const platform::com::Variant& accountID,
                                    const std::wstring& dottedAddress) {
  CBanRecord record;
  record.address = dottedAddress;
  record.accountID = accountID;
  record.requestKind = 2;
  // A plain pointer to the caller's account; the record is local and is gone before the reference
  // can end.
  record.account = &account;
  record.temporarySeconds = account.BAN_INTERVAL;
  DAOIsBannedIP(record);
  return record.banned;
}

bool CFTPServer::IsBannedAddress(const CSocketAddress& address) {
  // The address is remembered only after the database has confirmed the ban, so a failed query
  // leaves m_RecentPermanentBans as it was.
  if (!DAOIsBannedIP(address.DottedDecimal())) return false;
  // The connections that follow from the address are refused at the accept for a while.
  m_RecentPermanentBans.Remember(address.IPAddr(), platform::threading::TickCount64());
  return true;
}
// Leaves m_RecentPermanentBans untouched, unlike the socket address form.
bool CFTPServer::IsBannedAddress(const std::wstring& dottedAddress) { return DAOIsBannedIP(dottedAddress); }

void CFTPServer::AddBannedIP(const platform::com::Variant& accountID, const std::wstring& address, int32_t banType) {
  CBanRecord record;
  record.address = address;
  record.accountID = accountID;
  record.banType = banType;
  record.requestKind = 1;
  // Local time, the same clock DAOIsBannedIP hands to its query; keep the two alike.
  record.banDate = {platform::com::NowLocal(), true};
  DAOAddBannedIP(record);
}

void CFTPServer::AddBannedAddress(const platform::com::Variant& accountID, const CSocketAddress& address) {
  AddBannedIP(accountID, address.DottedDecimal(), 0);
}

}  // namespace halyard
