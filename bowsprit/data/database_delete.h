#pragma once
// Removing an account or a group with every row that belongs to it, on a connection of their own
// to the configured database. The server automation object calls them; they touch no record and
// stop no session of the running FTP service.
#include <string>

namespace bowsprit {

// Deletes the account of that profile name in one transaction: its scripts links, bans, IP rules,
// merge folders, ratio, quota, folders and ACCOUNTS row; a group member's membership rows, or a
// stand-alone account's SETTINGS row with its file types and domains (a member's SETTINGS row is
// its group's and stays). False, with nothing deleted, when there is no such account or a
// statement failed.
bool DeleteDatabaseAccount(const std::wstring& profileName);

// Deletes the group of that name in one transaction, with its members when deleteAccounts is true;
// a group that has members is refused otherwise. False, with nothing deleted, when there is no
// such group, it was refused, or a statement (a member's deletion included) failed.
bool DeleteDatabaseGroup(const std::wstring& groupName, bool deleteAccounts);

}  // namespace bowsprit
