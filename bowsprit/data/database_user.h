#pragma once
// The record of one FTP account: its ACCOUNTS row and what it owns as a settings owner (its
// SETTINGS row being its group's for a group member), and in memory whether it belongs to a group.
// The User object makes one per account it opens or creates.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bowsprit/data/settings_owner.h"
#include "platform/db/db.h"

namespace bowsprit {

// Columns of the ACCOUNTS row: column, getter/setter stem. PASSWORD and PASSWORD_FORMAT have
// accessors of their own (below); ACCOUNT_ID has a getter only.
#define BOWSPRIT_USER_TEXT_COLUMNS(X)   \
  X(L"PROFILE_NAME", ProfileName)       \
  X(L"NAME", Name)                      \
  X(L"EMAIL", Email)                    \
  X(L"COMMENTS", Comments)              \
  X(L"DISABLED_REASON", DisabledReason) \
  X(L"AUTHENTICATION_SERVER", AuthenticationServer)
#define BOWSPRIT_USER_LONG_COLUMNS(X)         \
  X(L"RATIO_PROPERTIES", RatioProperties)     \
  X(L"QUOTA_PROPERTIES", QuotaProperties)     \
  X(L"IPRULES_PROPERTIES", IPRulesProperties) \
  X(L"FOLDER_PROPERTIES", FolderProperties)   \
  X(L"SCRIPT_PROPERTIES", ScriptProperties)
#define BOWSPRIT_USER_BOOL_COLUMNS(X)                \
  X(L"LOG_FILE_TRANSFERS", LogFileTransfers)         \
  X(L"ENABLE_IP_RULES", EnableIPRules)               \
  X(L"BLOCK_UNLISTED_IPMASKS", BlockUnlistedIPMasks) \
  X(L"ACCOUNT_ENABLED", AccountEnabled)              \
  X(L"IMPERSONATE_CLIENT", ImpersonateClient)        \
  X(L"OS_AUTHENTICATION", OSAuthentication)          \
  X(L"USE_EXPIRE_DATE", UseExpireDate)

// Columns of the SETTINGS row the account names (its group's, for a group member): those of
// settings_columns.h and this one.
#define BOWSPRIT_USER_SETTINGS_BOOL_COLUMNS(X) X(L"ALLOW_ANONYMOUS", AllowAnonymous)

class CDatabaseUser : public CSettingsOwner {
 public:
  CDatabaseUser();
  ~CDatabaseUser();

  // Inserts a new account's rows in one transaction, the password in its final form; then makes
  // its home directory (one level) when it is missing. VT_BOOL true when the account was made.
  // Only the configured connection string (or an empty one, meaning it) is accepted; a profile
  // name that is already in use is refused, and so is one that cannot be one part of a path when
  // the home folder is built from it. The record stays empty.
  platform::com::Variant CreateAccount(const std::wstring& connectionString, const std::wstring& profileName,
                                       const std::wstring& password, std::int32_t passwordFormat,
                                       const std::wstring& homeFolder);
  // Opens the account of that profile name; its ACCOUNTS.ID, or empty when it was not found or
  // its main rows could not be read.
  platform::com::Variant LoadDatabase(const std::wstring& connectionString, const std::wstring& profileName);
  // Writes the record back in one transaction; false (and nothing written) when a step failed.
  bool UpdateDatabase();

  // Passwords.
  bool ChangePassword(const std::wstring& password);
  std::int32_t GetServerPasswordFormat();
  void SetPassword(const std::wstring& password);
  void SetPasswordFormat(std::int32_t format);
  std::wstring GetPassword();
  std::int32_t GetPasswordFormat();

  // The column accessors of the open rows: "", 0, false or date 0 for an empty or NULL value, a
  // missing row or a caught error; a setter changes the row in memory until UpdateDatabase.
  BOWSPRIT_USER_TEXT_COLUMNS(BOWSPRIT_DECLARE_TEXT_COLUMN)
  BOWSPRIT_USER_LONG_COLUMNS(BOWSPRIT_DECLARE_LONG_COLUMN)
  BOWSPRIT_USER_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL_COLUMN)
  BOWSPRIT_USER_SETTINGS_BOOL_COLUMNS(BOWSPRIT_DECLARE_BOOL_COLUMN)
  std::int32_t GetAccountID();
  // Only a value the row gives as a date counts: anything else, NULL included, reads as date 0.
  platform::com::DATE GetExpireDate();
  void SetExpireDate(platform::com::DATE value);

  bool IsInGroup() const { return m_inGroup; }
  const std::wstring& GetGroupName() const { return m_groupName; }
  const platform::com::Variant& GetAccountIDValue() const { return m_ownerID; }

 private:
  bool m_inGroup = false;
  std::wstring m_groupName;
  platform::db::Recordset m_accounts;
};

// The folder that stands in for the machine's common documents folder (the schema manager's).
std::wstring CommonDocumentsFolder();

// True when the text can be one part of a path: not empty, not "." or "..", and without "/", "\"
// or NUL.
bool IsPathPart(const std::wstring& name);

}  // namespace bowsprit
