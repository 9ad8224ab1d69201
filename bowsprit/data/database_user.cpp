/*
 * Creates FTP accounts and edits existing ones. CreateAccount works on a local connection and does
 * not open the record, so a new account has to be loaded before it can be edited. LoadDatabase
 * opens the account row and the rows that the settings-owner base keeps, the accessors change them
 * in memory, and UpdateDatabase saves them through the base. ChangePassword asks the server row
 * for its format, then sets password and format together.
 */
#include "bowsprit/data/database_user.h"

#include <cstdlib>

#include "bowsprit/data/column_access.h"
#include "bowsprit/data/database_core.h"
#include "bowsprit/data/format_com_error.h"
#include "bowsprit/data/password_digest.h"
#include "bowsprit/data/record_support.h"
#include "bowsprit/data/statements.h"
#include "keelson/accounts/account_rows.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/text/text.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace com = platform::com;
namespace text = platform::text;
using com::ComError;
using com::Variant;

}  // namespace

// A non-empty ORVIK_DOCUMENTS, read as UTF-8, wins; unset or empty, the folder is "Documents"
// beside the program.
std::wstring CommonDocumentsFolder() {
  const char* configured = std::getenv("ORVIK_DOCUMENTS");
  if (configured != nullptr && *configured != '\0') return text::FromUtf8(configured);
  return platform::sysinfo::BesideProgram(L"Documents");
}

bool IsPathPart(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  // The length 3 is needed because the literal contains a NUL: without it the string would end
  // after the two slashes and a NUL in the name would pass. So "a/b" is refused, while "a..b" is
  // accepted.
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

CDatabaseUser::CDatabaseUser() : CSettingsOwner(kAccountTables) {}

// Has to happen in this destructor: m_accounts is a member of this class and is already destroyed
// when the base destructor runs.
CDatabaseUser::~CDatabaseUser() { CloseOwnedRows(m_accounts); }

Variant CDatabaseUser::CreateAccount(const std::wstring& connectionString, const std::wstring& profileName,
                                     const std::wstring& password, std::int32_t passwordFormat,
                                     const std::wstring& homeFolder) {
  Variant result(false);
  if (profileName.empty()) return result;
  try {
    // An empty password is replaced by random text before any format is applied, so the steps
    // below treat both cases alike.
    const std::wstring plain = password.empty() ? MakeRandomText(8) : password;
    db::Connection c;
    if (!OpenConfiguredConnection(connectionString, c)) return result;

    std::wstring home = homeFolder;
    if (home.empty()) {
      // The profile name becomes a folder name: it must stay one part of the path.
      if (!IsPathPart(profileName)) return result;
      // The home folder comes from DEFAULT_FOLDER if that holds text: "/srv/ftp" and profile
      // "guest" give "/srv/ftp/guest". A missing row, a NULL or an empty value leaves home empty,
      // and the common documents folder is used instead.
      db::Recordset rs = Query(c, L"SELECT DEFAULT_FOLDER FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?",
                               {Variant(GetServerIdentifier())});
      if (!rs.IsEOF()) {
        const Variant& folder = rs.GetValue(L"DEFAULT_FOLDER");
        // The type is tested first, so a NULL never reaches RawString. The value is copied into
        // home before the recordset it refers to is closed.
        if (folder.Type() == com::VT_BSTR && !folder.RawString().empty())
          home = folder.RawString() + L"/" + profileName;
      }
      CloseQuietly(rs);
      if (home.empty()) home = CommonDocumentsFolder() + L"/" + profileName;
    }

    // The password is stored in its final form by the INSERT itself: the plain text of a digest
    // format never reaches the table.
    std::wstring stored = plain;
    if (passwordFormat == kPasswordMD5 || passwordFormat == kPasswordSHA1) {
      stored = MakePasswordDigest(plain, passwordFormat);
      // An empty digest means failure; returning here, before the transaction starts, leaves the
      // database untouched.
      if (stored.empty()) return result;
    }

    {
      CTransactionScope transaction(c);
      // The name check runs in the same transaction as the insert. Its answer is taken before the
      // recordset closes, and a return for a taken name leaves the scope without Commit.
      db::Recordset same = Query(c, L"SELECT ID FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(profileName)});
      const bool taken = !same.IsEOF();
      CloseQuietly(same);
      if (taken) return result;

      keelson::accounts::NewAccount account;
      account.name = account.profileName = profileName;
      account.homeFolder = home;
      account.storedPassword = stored;
      account.passwordFormat = passwordFormat;
      account.created = com::NowLocal();
      keelson::accounts::CreateStandAloneAccount(c, account);
      transaction.Commit();
    }
    c.Close();
    // Set before the folder is made: the account is committed by now, so a ComError from that step
    // is reported but the answer stays true.
    result = Variant(true);

    MakeFolderIfMissing(home);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

Variant CDatabaseUser::LoadDatabase(const std::wstring& connectionString, const std::wstring& profileName) {
  Variant result;
  try {
    if (!LoadOwner(connectionString, L"SELECT * FROM ACCOUNTS WHERE PROFILE_NAME = ?", Variant(profileName), m_accounts,
                   result))
      return result;
    // Group membership is worked out from shared settings: a GROUPS row with the account's
    // SETTINGS_ID means the account uses that group's settings. This needs the row and connection
    // that LoadOwner opened. An error here is reported, yet the result LoadOwner set is still
    // returned.
    const Variant settingsID = Variant::I4(LongOf(m_accounts.GetValue(L"SETTINGS_ID")));
    const db::Connection& c = m_connection;
    db::Recordset groups = Query(c, L"SELECT ID, NAME FROM GROUPS WHERE SETTINGS_ID = ?", {settingsID});
    m_inGroup = !groups.IsEOF();
    // The name is set only for a member, so GetGroupName has meaning only while IsInGroup is true.
    if (m_inGroup) m_groupName = TextOf(groups.GetValue(L"NAME"));
    CloseQuietly(groups);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

bool CDatabaseUser::UpdateDatabase() { return SaveOwner(m_accounts, L"ACCOUNTS", L"The account no longer exists."); }

// Changes only the open row; UpdateDatabase must follow to store it.
bool CDatabaseUser::ChangePassword(const std::wstring& password) {
  if (password.empty() || !m_accounts.IsOpen()) return false;
  try {
    const std::int32_t format = GetServerPasswordFormat();
    // An unknown server format leaves the password as it was rather than guessing plain text.
    if (format == -1) return false;
    if (format == kPasswordMD5 || format == kPasswordSHA1) {
      // The digest is made before either setter runs, so a failure leaves the old password and its
      // format as a matching pair.
      const std::wstring digest = MakePasswordDigest(password, format);
      if (digest.empty()) return false;
      SetPassword(digest);
      SetPasswordFormat(format);
    } else {
      // Any other known format ends up here and is recorded as kPasswordPlain, so the format in
      // the row describes what was stored.
      SetPassword(password);
      SetPasswordFormat(kPasswordPlain);
    }
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

// Reads the "UNIVERSAL" server's row. The answer is -1 without a connection, without that row, for
// a NULL or after a ComError; the throws below are caught in this method, so that those cases are
// also reported.
std::int32_t CDatabaseUser::GetServerPasswordFormat() {
  std::int32_t result = -1;
  try {
    if (!m_hasConnection) throw ComError(com::E_POINTER);
    db::Recordset rs = Query(m_connection, L"SELECT PASSWORD_FORMAT FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?",
                             {Variant(L"UNIVERSAL")});
    if (!rs.IsEOF()) {
      const Variant& v = rs.GetValue(L"PASSWORD_FORMAT");
      if (v.IsNull()) throw ComError(com::DISP_E_TYPEMISMATCH, L"Bowsprit", L"PASSWORD_FORMAT is NULL.");
      result = LongOf(v);
    }
    CloseQuietly(rs);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

// Stores the text exactly as given. Making a digest and keeping PASSWORD_FORMAT in step are the
// work of ChangePassword.
void CDatabaseUser::SetPassword(const std::wstring& password) { SetTextColumn(&m_accounts, L"PASSWORD", password); }
void CDatabaseUser::SetPasswordFormat(std::int32_t format) { SetLongColumn(&m_accounts, L"PASSWORD_FORMAT", format); }
std::wstring CDatabaseUser::GetPassword() { return GetTextColumn(&m_accounts, L"PASSWORD"); }
std::int32_t CDatabaseUser::GetPasswordFormat() { return GetLongColumn(&m_accounts, L"PASSWORD_FORMAT"); }

#define BOWSPRIT_ACCOUNTS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT_COLUMN(CDatabaseUser, m_accounts, column, stem)
#define BOWSPRIT_ACCOUNTS_LONG(column, stem) BOWSPRIT_DEFINE_LONG_COLUMN(CDatabaseUser, m_accounts, column, stem)
#define BOWSPRIT_ACCOUNTS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL_COLUMN(CDatabaseUser, m_accounts, column, stem)
// This one goes to m_settings, not m_accounts. For a group member that is the group's row, so the
// setter changes the group's setting.
#define BOWSPRIT_SETTINGS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL_COLUMN(CDatabaseUser, m_settings, column, stem)
BOWSPRIT_USER_TEXT_COLUMNS(BOWSPRIT_ACCOUNTS_TEXT)
BOWSPRIT_USER_LONG_COLUMNS(BOWSPRIT_ACCOUNTS_LONG)
BOWSPRIT_USER_BOOL_COLUMNS(BOWSPRIT_ACCOUNTS_BOOL)
BOWSPRIT_USER_SETTINGS_BOOL_COLUMNS(BOWSPRIT_SETTINGS_BOOL)
#undef BOWSPRIT_ACCOUNTS_TEXT
#undef BOWSPRIT_ACCOUNTS_LONG
#undef BOWSPRIT_ACCOUNTS_BOOL
#undef BOWSPRIT_SETTINGS_BOOL

std::int32_t CDatabaseUser::GetAccountID() { return GetLongColumn(&m_accounts, L"ACCOUNT_ID"); }
com::DATE CDatabaseUser::GetExpireDate() { return GetDateColumn(&m_accounts, L"EXPIRE_DATE"); }
void CDatabaseUser::SetExpireDate(com::DATE value) { SetDateColumn(&m_accounts, L"EXPIRE_DATE", value); }

}  // namespace bowsprit
