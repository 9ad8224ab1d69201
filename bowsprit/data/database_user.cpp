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

ComError Failed(const wchar_t* what) { return ComError(com::E_FAIL, L"Bowsprit", what); }

void CloseRowset(db::Recordset& rs) {
  CloseQuietly(rs);
  rs = db::Recordset();
}

}  // namespace

std::wstring CommonDocumentsFolder() {
  const char* configured = std::getenv("ORVIK_DOCUMENTS");
  if (configured != nullptr && *configured != '\0') return text::FromUtf8(configured);
  return platform::sysinfo::BesideProgram(L"Documents");
}

bool IsPathPart(const std::wstring& name) {
  if (name.empty() || name == L"." || name == L"..") return false;
  return name.find_first_of(std::wstring(L"/\\\0", 3)) == std::wstring::npos;
}

CDatabaseUser::CDatabaseUser() = default;

CDatabaseUser::~CDatabaseUser() {
  CloseRowset(m_ratios);
  CloseRowset(m_quotas);
  CloseRowset(m_settings);
  CloseRowset(m_homeFolder);
  CloseRowset(m_accounts);
  m_ratio.reset();
  m_quota.reset();
  m_ipRules.reset();
  if (m_hasConnection) {
    try {
      if (m_connection.IsOpen()) m_connection.Close();
    } catch (const ComError& e) {
      ReportComError(e);
    }
  }
  m_folders.Clear();
}

Variant CDatabaseUser::CreateAccount(const std::wstring& connectionString, const std::wstring& profileName,
                                     const std::wstring& password, std::int32_t passwordFormat,
                                     const std::wstring& homeFolder) {
  Variant result(false);
  if (profileName.empty()) return result;
  try {
    const std::wstring plain = password.empty() ? MakeRandomText(8) : password;
    db::Connection c;
    if (!OpenConfiguredConnection(connectionString, c)) return result;

    std::wstring home = homeFolder;
    if (home.empty()) {
      // The profile name becomes a folder name: it must stay one part of the path.
      if (!IsPathPart(profileName)) return result;
      db::Recordset rs = Query(c, L"SELECT DEFAULT_FOLDER FROM SERVERSETTINGS WHERE SERVER_IDENTIFIER = ?",
                               {Variant(GetServerIdentifier())});
      if (!rs.IsEOF()) {
        const Variant& folder = rs.GetValue(L"DEFAULT_FOLDER");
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
      if (stored.empty()) return result;
    }

    {
      CTransactionScope transaction(c);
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
    if (!OpenConfiguredConnection(connectionString, m_connection)) return result;
    m_hasConnection = true;
    const db::Connection& c = m_connection;

    m_accounts = OpenRowset(c, L"SELECT * FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(profileName)});
    if (m_accounts.IsEOF()) {
      CloseRowset(m_accounts);
      return result;
    }
    const Variant settingsID = Variant::I4(LongOf(m_accounts.GetValue(L"SETTINGS_ID")));
    m_settings = OpenRowset(c, L"SELECT * FROM SETTINGS WHERE ID = ?", {settingsID});
    m_grid.Read(m_settings.GetValue(L"LOGIN_RESTRICTIONS"));
    const Variant homeID = m_accounts.GetValue(L"HOME_FOLDER_ID");
    m_homeFolder = OpenRowset(c, L"SELECT * FROM FOLDERS WHERE ID = ?", {Variant::I4(LongOf(homeID))});

    m_ratios =
        OpenRowset(c, L"SELECT * FROM RATIOS WHERE ID = ?", {Variant::I4(LongOf(m_accounts.GetValue(L"RATIO_ID")))});
    m_ratio = std::make_unique<CDatabaseRatio>();
    m_ratio->SetConnection(c);
    m_ratio->LoadDatabase(LongOf(m_ratios.GetValue(L"ID")));

    m_quotas =
        OpenRowset(c, L"SELECT * FROM QUOTAS WHERE ID = ?", {Variant::I4(LongOf(m_accounts.GetValue(L"QUOTA_ID")))});
    m_quota = std::make_unique<CDatabaseQuota>();
    m_quota->SetConnection(c);
    m_quota->LoadDatabase(LongOf(m_quotas.GetValue(L"ID")));

    result = m_accounts.GetValue(L"ID");
    m_accountID = result;
    m_homeFolderID = homeID;
    const Variant accountID = Variant::I4(LongOf(m_accountID));

    m_ipRules = std::make_unique<CDatabaseIPRules>(CDatabaseIPRules::Kind::Account);
    m_ipRules->SetConnection(c);
    m_ipRules->LoadAccountRules(m_accountID);

    db::Recordset scripts = Query(c,
                                  L"SELECT SCRIPTS.GUID AS GUID FROM SCRIPTS, ACCOUNTSCRIPTS "
                                  L"WHERE SCRIPTS.ID = ACCOUNTSCRIPTS.SCRIPT_ID AND SCRIPTS.START_TYPE = 1 "
                                  L"AND ACCOUNTSCRIPTS.ACCOUNT_ID = ? ORDER BY ACCOUNTSCRIPTS.ID",
                                  {accountID});
    for (; !scripts.IsEOF(); scripts.MoveNext()) m_scriptIDs.push_back(TextOf(scripts.GetValue(L"GUID")));
    m_storedScriptIDs = m_scriptIDs;
    CloseQuietly(scripts);

    db::Recordset folders = Query(c, L"SELECT ID FROM FOLDERS WHERE ACCOUNT_ID = ?", {accountID});
    std::vector<std::int32_t> ids;
    for (; !folders.IsEOF(); folders.MoveNext()) ids.push_back(LongOf(folders.GetValue(L"ID")));
    CloseQuietly(folders);
    for (std::int32_t id : ids) m_folders.Load(m_connection, m_accountID, id);

    db::Recordset groups = Query(c, L"SELECT ID, NAME FROM GROUPS WHERE SETTINGS_ID = ?", {settingsID});
    m_inGroup = !groups.IsEOF();
    if (m_inGroup) m_groupName = TextOf(groups.GetValue(L"NAME"));
    CloseQuietly(groups);
  } catch (const ComError& e) {
    ReportComError(e);
  }
  return result;
}

bool CDatabaseUser::UpdateDatabase() {
  if (!m_hasConnection || !m_accounts.IsOpen()) return false;
  try {
    CTransactionScope transaction(m_connection);
    // An account deleted since the load is not written back in part (its settings, folders and
    // rules would be left without an account).
    if (!RowExists(m_connection, L"ACCOUNTS", m_accountID)) throw Failed(L"The account no longer exists.");
    if (!m_folders.SaveAll()) throw Failed(L"A folder could not be saved.");
    // The grid is written only when a cell was set, and then only those cells: a group's grid
    // (which members share), a NULL one that the FTP service reads as allowed, or cells another
    // writer set are not overwritten by an old copy.
    PutLoginGrid(m_connection, m_grid, m_settings, L"SETTINGS", L"LOGIN_RESTRICTIONS");
    for (db::Recordset* rs : {&m_ratios, &m_quotas, &m_settings, &m_homeFolder, &m_accounts})
      if (rs->IsOpen()) rs->Update();
    if (m_ratio && !m_ratio->UpdateDatabase()) throw Failed(L"The ratio could not be saved.");
    if (m_quota && !m_quota->UpdateDatabase()) throw Failed(L"The quota could not be saved.");
    if (m_ipRules && !m_ipRules->SaveAccountRules()) throw Failed(L"The IP rules could not be saved.");

    SaveScriptLinks(m_connection, L"ACCOUNTSCRIPTS", L"ACCOUNT_ID", m_accountID, m_storedScriptIDs, m_scriptIDs);
    transaction.Commit();
    m_grid.Saved();
    m_folders.Saved();
    if (m_ipRules) m_ipRules->Saved();
    m_storedScriptIDs = m_scriptIDs;
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

bool CDatabaseUser::ChangePassword(const std::wstring& password) {
  if (password.empty() || !m_accounts.IsOpen()) return false;
  try {
    const std::int32_t format = GetServerPasswordFormat();
    // An unknown server format leaves the password as it was rather than guessing plain text.
    if (format == -1) return false;
    if (format == kPasswordMD5 || format == kPasswordSHA1) {
      const std::wstring digest = MakePasswordDigest(password, format);
      if (digest.empty()) return false;
      SetPassword(digest);
      SetPasswordFormat(format);
    } else {
      SetPassword(password);
      SetPasswordFormat(kPasswordPlain);
    }
    return true;
  } catch (const ComError& e) {
    ReportComError(e);
    return false;
  }
}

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

void CDatabaseUser::SetPassword(const std::wstring& password) { SetTextColumn(&m_accounts, L"PASSWORD", password); }
void CDatabaseUser::SetPasswordFormat(std::int32_t format) { SetLongColumn(&m_accounts, L"PASSWORD_FORMAT", format); }
std::wstring CDatabaseUser::GetPassword() { return GetTextColumn(&m_accounts, L"PASSWORD"); }
std::int32_t CDatabaseUser::GetPasswordFormat() { return GetLongColumn(&m_accounts, L"PASSWORD_FORMAT"); }

#define BOWSPRIT_DEFINE_TEXT(row, column, stem)                                   \
  std::wstring CDatabaseUser::Get##stem() { return GetTextColumn(&row, column); } \
  void CDatabaseUser::Set##stem(const std::wstring& value) { SetTextColumn(&row, column, value); }
#define BOWSPRIT_DEFINE_LONG(row, column, stem)                                   \
  std::int32_t CDatabaseUser::Get##stem() { return GetLongColumn(&row, column); } \
  void CDatabaseUser::Set##stem(std::int32_t value) { SetLongColumn(&row, column, value); }
#define BOWSPRIT_DEFINE_BOOL(row, column, stem)                           \
  bool CDatabaseUser::Get##stem() { return GetBoolColumn(&row, column); } \
  void CDatabaseUser::Set##stem(bool value) { SetBoolColumn(&row, column, value); }
#define BOWSPRIT_ACCOUNTS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT(m_accounts, column, stem)
#define BOWSPRIT_ACCOUNTS_LONG(column, stem) BOWSPRIT_DEFINE_LONG(m_accounts, column, stem)
#define BOWSPRIT_ACCOUNTS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL(m_accounts, column, stem)
#define BOWSPRIT_SETTINGS_TEXT(column, stem) BOWSPRIT_DEFINE_TEXT(m_settings, column, stem)
#define BOWSPRIT_SETTINGS_LONG(column, stem) BOWSPRIT_DEFINE_LONG(m_settings, column, stem)
#define BOWSPRIT_SETTINGS_BOOL(column, stem) BOWSPRIT_DEFINE_BOOL(m_settings, column, stem)
BOWSPRIT_USER_TEXT_COLUMNS(BOWSPRIT_ACCOUNTS_TEXT)
BOWSPRIT_USER_LONG_COLUMNS(BOWSPRIT_ACCOUNTS_LONG)
BOWSPRIT_USER_BOOL_COLUMNS(BOWSPRIT_ACCOUNTS_BOOL)
BOWSPRIT_SETTINGS_TEXT_COLUMNS(BOWSPRIT_SETTINGS_TEXT)
BOWSPRIT_SETTINGS_LONG_COLUMNS(BOWSPRIT_SETTINGS_LONG)
BOWSPRIT_SETTINGS_BOOL_COLUMNS(BOWSPRIT_SETTINGS_BOOL)
BOWSPRIT_USER_SETTINGS_BOOL_COLUMNS(BOWSPRIT_SETTINGS_BOOL)
#undef BOWSPRIT_ACCOUNTS_TEXT
#undef BOWSPRIT_ACCOUNTS_LONG
#undef BOWSPRIT_ACCOUNTS_BOOL
#undef BOWSPRIT_SETTINGS_TEXT
#undef BOWSPRIT_SETTINGS_LONG
#undef BOWSPRIT_SETTINGS_BOOL
#undef BOWSPRIT_DEFINE_TEXT
#undef BOWSPRIT_DEFINE_LONG
#undef BOWSPRIT_DEFINE_BOOL

std::int32_t CDatabaseUser::GetAccountID() { return GetLongColumn(&m_accounts, L"ACCOUNT_ID"); }
com::DATE CDatabaseUser::GetExpireDate() { return GetDateColumn(&m_accounts, L"EXPIRE_DATE"); }
void CDatabaseUser::SetExpireDate(com::DATE value) { SetDateColumn(&m_accounts, L"EXPIRE_DATE", value); }

void CDatabaseUser::AllowLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Allow(day, hour); }

void CDatabaseUser::DenyLoginTime(std::int32_t day, std::int32_t hour) { m_grid.Deny(day, hour); }

std::int32_t CDatabaseUser::GetLoginTime(std::int32_t day, std::int32_t hour) const { return m_grid.Get(day, hour); }

CDatabaseFolder* CDatabaseUser::GetRootFolder() { return m_folders.Root(m_homeFolderID); }

CDatabaseFolder* CDatabaseUser::GetFolder(std::int32_t folderID) { return m_folders.Find(folderID); }

void CDatabaseUser::GetVirtualFolders(std::vector<std::int32_t>& out) { m_folders.VirtualFolders(out); }

void CDatabaseUser::GetSpecialFolders(std::vector<std::int32_t>& out, std::int32_t parentID) {
  m_folders.SpecialFolders(out, parentID);
}

CDatabaseFolder* CDatabaseUser::CreateVirtualFolder(const std::wstring& alias, const std::wstring& name) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_accountID, alias, name, 1, -1);
}

CDatabaseFolder* CDatabaseUser::CreateSpecialFolder(std::int32_t parentID, const std::wstring& path) {
  return m_folders.Insert(m_hasConnection ? &m_connection : nullptr, m_accountID, L"/", path, 2, parentID);
}

bool CDatabaseUser::DeleteFolder(std::int32_t folderID) { return m_folders.Delete(folderID); }

}  // namespace bowsprit
