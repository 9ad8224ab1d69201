/*
 * Creates and deletes accounts, and deletes groups, as sets of linked database rows, and turns
 * passwords into their stored form. An ACCOUNTS or GROUPS row points at SETTINGS, RATIOS and
 * QUOTAS rows that several owners may share. Creation therefore makes or borrows those rows first,
 * and deletion notes the links, removes the owner, then drops only the rows nobody points at. The
 * statements run one by one on the caller's connection, and no transaction is begun here.
 */
#include "keelson/accounts/account_rows.h"

#include <openssl/evp.h>

#include <initializer_list>
#include <iterator>
#include <memory>
#include <vector>

#include "keelson/schema/ado_manager.h"
#include "platform/text/text.h"

namespace keelson::accounts {
namespace {

namespace db = platform::db;
namespace com = platform::com;
using com::ComError;
using com::Variant;

// Values are bound by position, keyed 0, 1, 2 in list order, so they must be listed in the order
// of the question marks in the SQL.
db::Command Statement(const db::Connection& c, const wchar_t* sql, std::initializer_list<Variant> values) {
  CADOManager::ParameterMap parameters;
  std::int32_t key = 0;
  for (const Variant& v : values) {
    CADOManager::_tagTypeData& p = parameters[key++];
    p.value = v;
    // The parameter type follows the variant: integers take 4 bytes and dates 8. Everything else,
    // including an empty ID, goes as wide text.
    if (v.Type() == com::VT_I4) p.type = db::adInteger, p.size = 4;
    else if (v.Type() == com::VT_DATE) p.type = db::adDate, p.size = 8;
    else p.type = db::adVarWChar;
  }
  return MakeParameterizedCommand(c, sql, parameters);
}

void Run(const db::Connection& c, const wchar_t* sql, std::initializer_list<Variant> values) {
  long affected = 0;
  db::Recordset rs = Statement(c, sql, values).Execute(&affected, db::adCmdText | db::adExecuteNoRecords);
  // The statement should bring no rows, but a recordset that comes back open is closed all the
  // same.
  if (rs.IsOpen()) rs.Close();
}

// The rows can be read once, front to back, and the caller closes the recordset.
db::Recordset Query(const db::Connection& c, const wchar_t* sql, std::initializer_list<Variant> values) {
  db::Recordset rs;
  rs.Open(Statement(c, sql, values), db::adOpenForwardOnly, db::adLockReadOnly);
  return rs;
}

// Keeps a NULL link empty instead of turning it into 0, and brings other IDs to a 32-bit integer
// so that Statement binds them as numbers.
Variant IdOf(const Variant& v) { return v.IsNullOrEmpty() ? Variant() : Variant::I4(v.ToInt32()); }

// Call it straight after the insert, before another insert on the same connection. A missing
// identity throws, so that no later row is linked to an empty ID.
Variant NewRowID(const db::Connection& c) {
  Variant id = CHelper::GetInsertIdentityValue(&c);
  if (id.IsNullOrEmpty()) throw ComError(com::E_FAIL, L"Keelson", L"The new row's ID could not be read.");
  return IdOf(id);
}

bool HasTable(const db::Connection& c, const wchar_t* table) {
  db::Catalog catalog;
  catalog.SetActiveConnection(c);
  try {
    // Looking up an unknown name throws, and that is the test. Any ComError from the lookup counts
    // as a missing table.
    catalog.Tables().Item(table);
    return true;
  } catch (const ComError&) {
    return false;
  }
}

// The SETTINGS, RATIOS and QUOTAS rows an ACCOUNTS or GROUPS row points at.
struct LinkedRows {
  // An empty value means that the owner has no such row.
  Variant settings, ratio, quota;
};

LinkedRows ReadLinks(const db::Recordset& rs) {
  return {IdOf(rs.GetValue(L"SETTINGS_ID")), IdOf(rs.GetValue(L"RATIO_ID")), IdOf(rs.GetValue(L"QUOTA_ID"))};
}

// Whether any account or group still points at the row through that column.
bool StillUsed(const db::Connection& c, const wchar_t* accountsSql, const wchar_t* groupsSql, const Variant& id) {
  // One row in either table is enough, so the groups are not queried once an account was found.
  for (const wchar_t* sql : {accountsSql, groupsSql}) {
    db::Recordset rs = Query(c, sql, {id});
    const bool used = !rs.IsEOF();
    rs.Close();
    if (used) return true;
  }
  return false;
}

// The rows the owner pointed at and nothing points at any more; called once the owner's own row
// is gone.
void DeleteUnsharedRows(const db::Connection& c, const LinkedRows& links) {
  // The owner's own row must be gone by now, or StillUsed would find it and keep everything. For
  // example, a member that shares ratio 7 with its group leaves row 7 in place, because GROUPS
  // still points at it.
  if (!links.ratio.IsNullOrEmpty() && !StillUsed(c, L"SELECT ID FROM ACCOUNTS WHERE RATIO_ID = ?",
                                                 L"SELECT ID FROM GROUPS WHERE RATIO_ID = ?", links.ratio))
    Run(c, L"DELETE FROM RATIOS WHERE ID = ?", {links.ratio});
  if (!links.quota.IsNullOrEmpty() && !StillUsed(c, L"SELECT ID FROM ACCOUNTS WHERE QUOTA_ID = ?",
                                                 L"SELECT ID FROM GROUPS WHERE QUOTA_ID = ?", links.quota))
    Run(c, L"DELETE FROM QUOTAS WHERE ID = ?", {links.quota});
  if (!links.settings.IsNullOrEmpty() && !StillUsed(c, L"SELECT ID FROM ACCOUNTS WHERE SETTINGS_ID = ?",
                                                    L"SELECT ID FROM GROUPS WHERE SETTINGS_ID = ?", links.settings)) {
    // Rows that carry the SETTINGS_ID go before the SETTINGS row they refer to.
    Run(c, L"DELETE FROM FileTypes WHERE SETTINGS_ID = ?", {links.settings});
    // A table of databases made by an earlier release.
    if (HasTable(c, L"Domains")) Run(c, L"DELETE FROM Domains WHERE SETTINGS_ID = ?", {links.settings});
    Run(c, L"DELETE FROM SETTINGS WHERE ID = ?", {links.settings});
  }
}

// The account and its home folder point at each other, so neither can be complete when first
// inserted. Both start with -1 and are filled in once the IDs are known. With folder 12 and
// account 40, the account ends with ACCOUNT_ID 40 and HOME_FOLDER_ID 12, and the folder with
// ACCOUNT_ID 40 and ROOT_ID 12.
Variant InsertAccount(const db::Connection& c, const LinkedRows& links, std::int32_t accountType,
                      const NewAccount& account) {
  Run(c, L"INSERT INTO FOLDERS (ACCOUNT_ID, ROOT_ID, [NAME], ALIAS) VALUES (-1, -1, ?, ?)",
      {Variant(account.homeFolder), Variant(L"/")});
  const Variant folderID = NewRowID(c);
  Run(c,
      L"INSERT INTO ACCOUNTS (ACCOUNT_ID, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID, [NAME], [PASSWORD], "
      L"PASSWORD_FORMAT, PROFILE_NAME, FOLDER_PROPERTIES, CREATION_DATE, ACCOUNT_TYPE) "
      L"VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {links.settings, folderID, links.ratio, links.quota, Variant(account.name), Variant(account.storedPassword),
       Variant::I4(account.passwordFormat), Variant(account.profileName), Variant::I4(account.folderProperties),
       Variant::Date(account.created), Variant::I4(accountType)});
  const Variant accountID = NewRowID(c);
  // ACCOUNT_ID repeats the row's own ID. DeleteAccount searches by this column, so an account left
  // at -1 would not be found there.
  Run(c, L"UPDATE ACCOUNTS SET ACCOUNT_ID = ? WHERE ID = ?", {accountID, accountID});
  Run(c, L"UPDATE FOLDERS SET ACCOUNT_ID = ?, ROOT_ID = ? WHERE ID = ?", {accountID, folderID, folderID});
  return accountID;
}

// The SQL must insert exactly one row and name its values in the text, since none are bound.
// Columns it does not name are left to the database.
Variant InsertDefaultRow(const db::Connection& c, const wchar_t* sql) {
  Run(c, sql, {});
  return NewRowID(c);
}

}  // namespace

// Hashes the UTF-16LE bytes and writes the digest as Base64 without its padding: MD5's 16 bytes
// give 22 characters and SHA-1's 20 bytes give 27. Other formats return the password as it is. For
// the two hashed formats an empty result means that hashing failed.
std::wstring StoredPasswordForm(const std::wstring& password, std::int32_t format) {
  if (format != kPasswordMD5 && format != kPasswordSHA1) return password;
  const EVP_MD* md = format == kPasswordMD5 ? EVP_md5() : EVP_sha1();
  const std::string bytes = platform::text::ToUtf16Le(password);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, md, nullptr) != 1 || length == 0) return {};
  // Base64 writes 4 characters for every 3 bytes begun, plus a closing null: the 64-byte maximum
  // needs 4 * 22 + 1 = 89.
  unsigned char encoded[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(length));
  if (n <= 0) return {};
  std::wstring text(encoded, encoded + n);
  while (!text.empty() && text.back() == L'=') text.pop_back();
  return text;
}

// The three linked rows come first because the account row stores their IDs. They belong to this
// account alone, and account type 0 marks it as standing outside a group.
Variant CreateStandAloneAccount(const db::Connection& c, const NewAccount& account) {
  LinkedRows links;
  links.quota = InsertDefaultRow(c, L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)");
  links.ratio = InsertDefaultRow(c, L"INSERT INTO RATIOS (ENABLE_RATIO) VALUES (0)");
  links.settings = InsertDefaultRow(c, L"INSERT INTO SETTINGS (ALLOW_ANONYMOUS) VALUES (0)");
  return InsertAccount(c, links, 0, account);
}

Variant CreateMemberAccount(const db::Connection& c, const Variant& groupID, MemberRows rows,
                            const NewAccount& account) {
  db::Recordset group = Query(c, L"SELECT SETTINGS_ID, RATIO_ID, QUOTA_ID FROM GROUPS WHERE ID = ?", {IdOf(groupID)});
  // An unknown group gives an empty result before anything has been written.
  if (group.IsEOF()) {
    group.Close();
    return {};
  }
  LinkedRows links = ReadLinks(group);
  group.Close();
  // Ratio and quota may be the member's own, but the settings row is the group's in either case.
  if (rows == MemberRows::OwnRatioAndQuota) {
    links.ratio = InsertDefaultRow(c, L"INSERT INTO RATIOS (ENABLE_RATIO) VALUES (0)");
    links.quota = InsertDefaultRow(c, L"INSERT INTO QUOTAS (ENABLE_QUOTA) VALUES (0)");
  }
  const Variant accountID = InsertAccount(c, links, 1, account);
  // Type 1 and this row together make the account a member; DeleteGroup finds members through this
  // table.
  Run(c, L"INSERT INTO GROUPACCOUNT (GROUP_ID, ACCOUNT_ID) VALUES (?, ?)", {IdOf(groupID), accountID});
  return accountID;
}

bool DeleteAccount(const db::Connection& c, const Variant& accountID) {
  const Variant id = IdOf(accountID);
  db::Recordset account = Query(c, L"SELECT SETTINGS_ID, RATIO_ID, QUOTA_ID FROM ACCOUNTS WHERE ACCOUNT_ID = ?", {id});
  if (account.IsEOF()) {
    account.Close();
    return false;
  }
  // The links must be read now, as they are lost with the ACCOUNTS row.
  const LinkedRows links = ReadLinks(account);
  account.Close();
  // Every table that keeps rows per account; the last three are missing from some databases.
  static const wchar_t* const kTables[] = {L"ACCOUNTSCRIPTS",   L"BANLIST",          L"AccountIPRules",
                                           L"AccountFoldersMT", L"GROUPACCOUNT",     L"FOLDERS",
                                           L"AccountLimits",    L"AutoOSLoginRules", L"OSUsers"};
  // Position of the first table that may be missing. A table that is always present belongs before
  // it, with this number raised to match.
  static const std::size_t kAlwaysThere = 6;
  for (std::size_t i = 0; i < std::size(kTables); ++i) {
    if (i >= kAlwaysThere && !HasTable(c, kTables[i])) continue;
    // A table name cannot be a bound parameter, so it is joined in from the fixed list above; the
    // ID is still bound.
    const std::wstring sql = std::wstring(L"DELETE FROM ") + kTables[i] + L" WHERE ACCOUNT_ID = ?";
    Run(c, sql.c_str(), {id});
  }
  Run(c, L"DELETE FROM ACCOUNTS WHERE ACCOUNT_ID = ?", {id});
  DeleteUnsharedRows(c, links);
  return true;
}

// Without deleteMembers a group that has members is left untouched. With it the member accounts
// are deleted outright, even those that also belong to another group.
GroupDelete DeleteGroup(const db::Connection& c, const Variant& groupID, bool deleteMembers) {
  const Variant id = IdOf(groupID);
  db::Recordset group = Query(c, L"SELECT SETTINGS_ID, RATIO_ID, QUOTA_ID FROM GROUPS WHERE ID = ?", {id});
  if (group.IsEOF()) {
    group.Close();
    return GroupDelete::NoSuchGroup;
  }
  const LinkedRows links = ReadLinks(group);
  group.Close();

  // Members are collected before any is deleted, because DeleteAccount removes rows from the
  // GROUPACCOUNT table being read here.
  std::vector<Variant> members;
  bool hasMembers = false;
  db::Recordset rows = Query(c,
                             L"SELECT ACCOUNTS.ACCOUNT_ID AS MEMBER_ID FROM GROUPACCOUNT LEFT JOIN ACCOUNTS "
                             L"ON ACCOUNTS.ID = GROUPACCOUNT.ACCOUNT_ID WHERE GROUPACCOUNT.GROUP_ID = ? "
                             L"ORDER BY GROUPACCOUNT.ID",
                             {id});
  for (; !rows.IsEOF(); rows.MoveNext()) {
    // The left join also returns memberships whose account is gone, with a NULL MEMBER_ID. Such a
    // row still counts as a member for the check below but gives nothing to delete.
    hasMembers = true;
    const Variant& member = rows.GetValue(L"MEMBER_ID");
    if (!member.IsNullOrEmpty()) members.push_back(IdOf(member));
  }
  rows.Close();
  if (hasMembers && !deleteMembers) return GroupDelete::HasMembers;
  // The GROUPS row still exists at this point, so rows shared with the group survive each member's
  // deletion and are dealt with once, at the end.
  for (const Variant& member : members) DeleteAccount(c, member);
  // Membership rows whose account was already gone go with the group too.
  Run(c, L"DELETE FROM GROUPACCOUNT WHERE GROUP_ID = ?", {id});
  Run(c, L"DELETE FROM GroupIPRules WHERE GROUP_ID = ?", {id});
  Run(c, L"DELETE FROM GROUPSCRIPTS WHERE GROUP_ID = ?", {id});
  // In this table the ACCOUNT_ID column is matched against the group's ID.
  Run(c, L"DELETE FROM GroupFoldersMT WHERE ACCOUNT_ID = ?", {id});
  Run(c, L"DELETE FROM GROUPFOLDERS WHERE GROUP_ID = ?", {id});
  Run(c, L"DELETE FROM GROUPS WHERE ID = ?", {id});
  DeleteUnsharedRows(c, links);
  return GroupDelete::Deleted;
}

}  // namespace keelson::accounts
