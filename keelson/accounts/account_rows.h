#pragma once
// The rows of an account or a group in the shared database, and which of them each one owns.
//
// A stand-alone account owns its SETTINGS, RATIOS and QUOTAS rows. A group member points at its
// group's SETTINGS row; its RATIOS and QUOTAS rows are the group's too (SharedWithGroup) or its
// own (OwnRatioAndQuota). A delete removes only the rows nothing else points at any more, so a
// row shared with the group or another account always survives it.
//
// Every function works on a connection whose transaction the caller holds and throws the
// database error (platform::com::ComError), so that the caller can roll the whole change back.
#include <cstdint>
#include <string>

#include "platform/com/variant.h"
#include "platform/db/db.h"

namespace keelson::accounts {

constexpr std::int32_t kPasswordPlain = 0;
constexpr std::int32_t kPasswordMD5 = 1;
constexpr std::int32_t kPasswordSHA1 = 2;

// The PASSWORD text of a password in a PASSWORD_FORMAT: for 1 and 2 the MD5 or SHA-1 digest of
// its UTF-16LE code units (no terminator, no salt) as standard Base64 without "=" padding or line
// breaks, empty when the digest could not be made; for any other format the password unchanged.
std::wstring StoredPasswordForm(const std::wstring& password, std::int32_t format);

// What a new account's ACCOUNTS and FOLDERS rows hold.
struct NewAccount {
  std::wstring name;
  std::wstring profileName;
  std::wstring homeFolder;
  std::wstring storedPassword;  // already in the stored form of passwordFormat
  std::int32_t passwordFormat = kPasswordPlain;
  std::int32_t folderProperties = 0;
  platform::com::DATE created = 0;
};

enum class MemberRows {
  SharedWithGroup,   // the group's SETTINGS, RATIOS and QUOTAS rows
  OwnRatioAndQuota,  // the group's SETTINGS row, RATIOS and QUOTAS rows of its own
};

// A stand-alone account (ACCOUNT_TYPE 0) with SETTINGS, RATIOS and QUOTAS rows of its own and its
// home folder row. Answers the new account's ID.
platform::com::Variant CreateStandAloneAccount(const platform::db::Connection& c, const NewAccount& account);

// A member (ACCOUNT_TYPE 1) of the group with that ID, its home folder row and its membership
// row. Answers the new account's ID; an empty variant when there is no such group.
platform::com::Variant CreateMemberAccount(const platform::db::Connection& c, const platform::com::Variant& groupID,
                                           MemberRows rows, const NewAccount& account);

// The account with that ACCOUNT_ID: its rows in every table that keeps rows per account, its
// membership rows, and those of its SETTINGS, RATIOS and QUOTAS rows that no other account or
// group points at. False when there is no such account.
bool DeleteAccount(const platform::db::Connection& c, const platform::com::Variant& accountID);

enum class GroupDelete { Deleted, NoSuchGroup, HasMembers };

// The group with that ID and its rows; its members too when deleteMembers is true, else a group
// with members stays as it is.
GroupDelete DeleteGroup(const platform::db::Connection& c, const platform::com::Variant& groupID, bool deleteMembers);

}  // namespace keelson::accounts
