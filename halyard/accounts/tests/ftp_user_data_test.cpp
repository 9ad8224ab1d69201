/*
 * Writes account, settings, ratio, quota, group and rule rows into a shared test database, loads
 * them with LoadDatabaseUser and compares the resulting CFTPUser with what was stored. The tests
 * cover the plain columns, missing and NULL values, and the property columns that choose between
 * an account's own rows and those of its group. The last test checks that copying a loaded user
 * leaves nothing shared with the source. Because the database lives as long as the suite, tests
 * add fresh accounts and address them by the ids they get back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/tests/account_db.h"
#include "halyard/vfs/folder_data.h"

using namespace halyard;
using halyard::testing_support::AccountDb;
using halyard::testing_support::Columns;
using platform::com::Variant;

namespace {

class AccountLoad : public ::testing::Test {
 protected:
  // Google Test calls this once before the first test of the suite and its counterpart after the
  // last, so the database is gone before static objects are destroyed.
  static void SetUpTestSuite() { s_db = new AccountDb(); }
  static void TearDownTestSuite() {
    delete s_db;
    s_db = nullptr;
  }
  // Valid only between the suite's setup and teardown, as the pointer is null outside them.
  static AccountDb& Db() { return *s_db; }

  // A unique account name per call, so that the tests share one database.
  static std::wstring Name(const wchar_t* base) { return base + std::to_wstring(++s_counter); }

  // Passes the account id as a Variant and returns the loader's own result, which does not prove
  // that the record was filled. MissingRowsAndNullColumns shows a load that returns true without
  // an account id.
  static bool Load(CFTPUser& user, int id) { return user.LoadDatabaseUser(Db().Connection(), Variant(id), nullptr); }

  static AccountDb* s_db;
  static int s_counter;
};
AccountDb* AccountLoad::s_db = nullptr;
int AccountLoad::s_counter = 0;

// Lets a test use one DATE value both for the row and for the expected text, so no date format has
// to be written out.
platform::com::DATE MakeDate(int y, int mo, int d, int h, int mi, int s) {
  platform::com::DateParts p;
  p.year = y, p.month = mo, p.day = d, p.hour = h, p.minute = mi, p.second = s;
  platform::com::DATE out = 0;
  platform::com::PartsToDate(p, out);
  return out;
}

// These overloads turn a field into text so that one table can hold all types. Small integer
// fields widen to int64_t, which prints a flag as "1" and not as a character.
std::wstring Str(int64_t v) { return std::to_wstring(v); }
std::wstring Str(const std::wstring& v) { return v; }
// An invalid date yields a word that can't equal the text of a real date, so a date that failed to
// load shows up in the comparison.
std::wstring Str(const COleDateTimeValue& v) { return v.valid ? Variant::Date(v.date).ToString() : L"invalid"; }

// Ties a stored column value to the field it must reach. The table name selects the row that gets
// the column, and the function reads the field back as text.
struct ColumnCase {
  const wchar_t* table;
  const wchar_t* column;
  Variant value;
  std::function<std::wstring(const CFTPUser&)> field;
  std::wstring expected;
};
// The argument is pasted after "u.", so it may be a longer expression such as
// m_loginTimeGrid[0][5].
#define FIELD(f) [](const CFTPUser& u) { return Str(u.f); }

TEST_F(AccountLoad, EveryColumnReachesItsField) {
  const auto when = MakeDate(2024, 3, 5, 6, 7, 8);
  const auto expiry = MakeDate(2031, 1, 2, 3, 4, 5);
  // Covers only the first 24 of the week's 168 hours. Sunday must close, and the days after it
  // must keep their default, which a check on Monday confirms further down.
  const std::wstring grid(24, L'0');  // Sunday closed
  // KB values lose their fraction towards zero: 1234.9 gives 1234, and -0.5 gives 0 where rounding
  // down would give -1. Site command columns have no field of their own but set a bit, so CHPASS
  // alone makes ADMIN_FLAGS 4 and WKDN alone makes SERVER_FLAGS 128.
  const std::vector<ColumnCase> cases = {
      {L"ACCOUNTS", L"PROFILE_NAME", L"Shown Name", FIELD(PROFILE_NAME), L"Shown Name"},
      {L"ACCOUNTS", L"PASSWORD", L"stored-pw", FIELD(PASSWORD), L"stored-pw"},
      {L"ACCOUNTS", L"AUTHENTICATION_SERVER", L"authsrv", FIELD(AUTHENTICATION_SERVER), L"authsrv"},
      {L"ACCOUNTS", L"USER_INFO_SERVER", L"infosrv", FIELD(USER_INFO_SERVER), L"infosrv"},
      {L"ACCOUNTS", L"IMPERSONATE_CLIENT", true, FIELD(IMPERSONATE_CLIENT), L"1"},
      {L"ACCOUNTS", L"ACCOUNT_TYPE", 1, FIELD(ACCOUNT_TYPE), L"1"},
      {L"ACCOUNTS", L"HOME_FOLDER_TYPE", 2, FIELD(HOME_FOLDER_TYPE), L"2"},
      {L"ACCOUNTS", L"LAST_LOGIN_DATE", Variant::Date(when), FIELD(LAST_LOGIN_DATE), Variant::Date(when).ToString()},
      {L"ACCOUNTS", L"FIRST_LOGIN", true, FIELD(FIRST_LOGIN), L"1"},
      {L"ACCOUNTS", L"FILES_UPLOADED", 12, FIELD(FILES_UPLOADED), L"12"},
      {L"ACCOUNTS", L"KB_UPLOADED", 1234.9, FIELD(KB_UPLOADED), L"1234"},  // truncated, not rounded
      {L"ACCOUNTS", L"HIGHEST_UPLOAD_RATE", 77, FIELD(HIGHEST_UPLOAD_RATE), L"77"},
      {L"ACCOUNTS", L"FILES_DOWNLOADED", 13, FIELD(FILES_DOWNLOADED), L"13"},
      {L"ACCOUNTS", L"KB_DOWNLOADED", -0.5, FIELD(KB_DOWNLOADED), L"0"},
      {L"ACCOUNTS", L"HIGHEST_DOWNLOAD_RATE", 88, FIELD(HIGHEST_DOWNLOAD_RATE), L"88"},
      {L"ACCOUNTS", L"ACCOUNT_ENABLED", true, FIELD(ACCOUNT_ENABLED), L"1"},
      {L"ACCOUNTS", L"ENABLE_IP_RULES", true, FIELD(ENABLE_IP_RULES), L"1"},
      {L"ACCOUNTS", L"BLOCK_UNLISTED_IPMASKS", true, FIELD(BLOCK_UNLISTED_IPMASKS), L"1"},
      {L"ACCOUNTS", L"ENABLE_LOGIN_RULES", true, FIELD(ENABLE_LOGIN_RULES), L"1"},
      {L"ACCOUNTS", L"BLOCK_UNLISTED_LOGINNAMES", true, FIELD(BLOCK_UNLISTED_LOGINNAMES), L"1"},
      {L"ACCOUNTS", L"LAST_LOGIN_IP", L"10.1.2.3", FIELD(LAST_LOGIN_IP), L"10.1.2.3"},
      {L"ACCOUNTS", L"DISABLED_REASON", L"on holiday", FIELD(DISABLED_REASON), L"on holiday"},
      {L"ACCOUNTS", L"USE_EXPIRE_DATE", true, FIELD(USE_EXPIRE_DATE), L"1"},
      {L"ACCOUNTS", L"EXPIRE_DATE", Variant::Date(expiry), FIELD(EXPIRE_DATE), Variant::Date(expiry).ToString()},
      {L"ACCOUNTS", L"OS_AUTHENTICATION", true, FIELD(OS_AUTHENTICATION), L"1"},
      {L"ACCOUNTS", L"PASSWORD_FORMAT", 2, FIELD(PASSWORD_FORMAT), L"2"},
      {L"ACCOUNTS", L"LOG_FILE_TRANSFERS", true, FIELD(LOG_FILE_TRANSFERS), L"1"},
      {L"SETTINGS", L"IDLE_TIMEOUT", 901, FIELD(IDLE_TIMEOUT), L"901"},
      {L"SETTINGS", L"MAX_LOGINS", 17, FIELD(MAX_LOGINS), L"17"},
      {L"SETTINGS", L"MAX_MULTI_LOGIN", 4, FIELD(MAX_MULTI_LOGIN), L"4"},
      {L"SETTINGS", L"HIDE_HIDDEN_FILES", true, FIELD(HIDE_HIDDEN_FILES), L"1"},
      {L"SETTINGS", L"ENABLE_MULTI_LOGIN", false, FIELD(ENABLE_MULTI_LOGIN), L"0"},
      {L"SETTINGS", L"ALLOW_ANONYMOUS", true, FIELD(ALLOW_ANONYMOUS), L"1"},
      {L"SETTINGS", L"BAN_INTERVAL", 61, FIELD(BAN_INTERVAL), L"61"},
      {L"SETTINGS", L"BAN_TYPE", 1, FIELD(BAN_TYPE), L"1"},
      {L"SETTINGS", L"LISTEN_PORT", 2121, FIELD(LISTEN_PORT), L"2121"},
      {L"SETTINGS", L"RETRY_INTERVAL", 33, FIELD(RETRY_INTERVAL), L"33"},
      {L"SETTINGS", L"IDLE_TYPE", 2, FIELD(IDLE_TYPE), L"2"},
      {L"SETTINGS", L"ENABLE_ALLOW_IDLING", false, FIELD(ENABLE_ALLOW_IDLING), L"0"},
      {L"SETTINGS", L"ENABLE_BLOCK_FXP", false, FIELD(ENABLE_BLOCK_FXP), L"0"},
      {L"SETTINGS", L"ENABLE_BYPASS_SERVER_MAX", true, FIELD(ENABLE_BYPASS_SERVER_MAX), L"1"},
      {L"SETTINGS", L"ENABLE_CUSTOM_LISTEN", true, FIELD(ENABLE_CUSTOM_LISTEN), L"1"},
      {L"SETTINGS", L"ENABLE_GLOBAL_PERM_BAN", true, FIELD(ENABLE_GLOBAL_PERM_BAN), L"1"},
      {L"SETTINGS", L"ENABLE_RETRY_BAN", false, FIELD(ENABLE_RETRY_BAN), L"0"},
      {L"SETTINGS", L"ENABLE_OWNER_CREATE", true, FIELD(ENABLE_OWNER_CREATE), L"1"},
      {L"SETTINGS", L"ENABLE_LOGIN_MESSAGE", true, FIELD(ENABLE_LOGIN_MESSAGE), L"1"},
      {L"SETTINGS", L"LOGIN_FILE", L"/etc/motd", FIELD(LOGIN_FILE), L"/etc/motd"},
      {L"SETTINGS", L"LISTEN_ADDRESS", L"127.0.0.2", FIELD(LISTEN_ADDRESS), L"127.0.0.2"},
      {L"SETTINGS", L"USE_BANDWIDTH_CAP", true, FIELD(USE_BANDWIDTH_CAP), L"1"},
      {L"SETTINGS", L"USE_BANDWIDTH_PER_USER", true, FIELD(USE_BANDWIDTH_PER_USER), L"1"},
      {L"SETTINGS", L"DOWNLOAD_BANDWIDTH_CAP", 64, FIELD(DOWNLOAD_BANDWIDTH_CAP), L"64"},
      {L"SETTINGS", L"UPLOAD_BANDWIDTH_CAP", 32, FIELD(UPLOAD_BANDWIDTH_CAP), L"32"},
      {L"SETTINGS", L"ENABLE_RESTRICTED", true, FIELD(ENABLE_RESTRICTED), L"1"},
      {L"SETTINGS", L"RESTRICT_NON_LISTED", false, FIELD(RESTRICT_NON_LISTED), L"0"},
      {L"SETTINGS", L"MAX_LOGIN_ATTEMPTS", 3, FIELD(MAX_LOGIN_ATTEMPTS), L"3"},
      {L"SETTINGS", L"USE_LOGIN_RESTRICTIONS", true, FIELD(USE_LOGIN_RESTRICTIONS), L"1"},
      {L"SETTINGS", L"LOGIN_RESTRICTIONS", grid, FIELD(m_loginTimeGrid[0][5]), L"0"},
      {L"SETTINGS", L"FORCE_SSL_LOGIN", true, FIELD(FORCE_SSL_LOGIN), L"1"},
      {L"SETTINGS", L"ENABLE_SITECMD_CHPASS", true, FIELD(ADMIN_FLAGS), L"4"},
      {L"SETTINGS", L"ENABLE_SITECMD_WKDN", true, FIELD(SERVER_FLAGS), L"128"},
      {L"RATIOS", L"ENABLE_RATIO", true, FIELD(ENABLE_RATIO), L"1"},
      {L"RATIOS", L"RATIO_CREDIT", 500, FIELD(RATIO_CREDIT), L"500"},
      {L"RATIOS", L"RATIO_CREDIT_TYPE", 1, FIELD(RATIO_CREDIT_TYPE), L"1"},
      {L"RATIOS", L"DOWNLOAD_RATIO", 3, FIELD(DOWNLOAD_RATIO), L"3"},
      {L"RATIOS", L"UPLOAD_RATIO", 0, FIELD(UPLOAD_RATIO), L"0"},  // kept as stored; the accessor reads 1
      {L"QUOTAS", L"ENABLE_QUOTA", true, FIELD(ENABLE_QUOTA), L"1"},
      {L"QUOTAS", L"MAX_QUOTA", 4096, FIELD(MAX_QUOTA), L"4096"},
      {L"QUOTAS", L"QUOTA_TYPE", 2, FIELD(QUOTA_TYPE), L"2"},
      {L"QUOTAS", L"SHOW_QUOTA_UPDATES", false, FIELD(SHOW_QUOTA_UPDATES), L"0"},
  };
  Columns account, settings, ratio, quota;
  for (const auto& c : cases) {
    // Compares text by way of wstring, since comparing the pointers would not. A name other than
    // the first three falls through to the quota row, so a new table needs its own branch.
    Columns& target = std::wstring(c.table) == L"ACCOUNTS"   ? account
                      : std::wstring(c.table) == L"SETTINGS" ? settings
                      : std::wstring(c.table) == L"RATIOS"   ? ratio
                                                             : quota;
    target.push_back({c.column, c.value});
  }
  const std::wstring name = Name(L"every");
  // One account carries all the cases together. The returned record holds the ids and the home
  // path that the checks after the loop need.
  const auto a = Db().AddAccount(name, account, settings, ratio, quota);
  CFTPUser user;
  ASSERT_TRUE(Load(user, a.id));
  // Runs over the same table again, so a new case is both stored and checked by adding one line to
  // it.
  for (const auto& c : cases) EXPECT_EQ(c.field(user), c.expected) << c.table << "." << c.column;
  EXPECT_EQ(user.GetAccountID().ToInt32(), a.id);
  EXPECT_EQ(user.NAME, name);
  EXPECT_EQ(user.GetHomeFolderPath(), platform::text::FromUtf8(a.home));
  EXPECT_EQ(user.GetHomeFolderID().ToInt32(), a.folder);
  EXPECT_EQ(user.GetUploadRatio(), 1);
  EXPECT_EQ(user.m_loginTimeGrid[1][5], 1);  // Monday untouched by a 24-character grid
  EXPECT_EQ(user.GetRootFolder()->GetName(), platform::text::FromUtf8(a.home));
  EXPECT_EQ(user.GetCurrentFolder(), L"/");
}

TEST_F(AccountLoad, FreshRecordHasDefaultsAndNoAccountID) {
  CFTPUser user;
  EXPECT_FALSE(user.HasAccountID());
  EXPECT_TRUE(user.GetAccountID().IsNullOrEmpty());
  EXPECT_TRUE(user.GetHomeFolderID().IsNullOrEmpty());
  // -1 stands for no group, whereas the account and folder ids of a new record are empty.
  EXPECT_EQ(user.GetGroupID().ToInt32(), -1);
  EXPECT_EQ(user.MAX_LOGINS, 200);
  EXPECT_EQ(user.IDLE_TIMEOUT, 300);
  EXPECT_EQ(user.BAN_INTERVAL, 300);
  EXPECT_EQ(user.BAN_TYPE, 2);
  EXPECT_EQ(user.RETRY_INTERVAL, 15);
  EXPECT_EQ(user.GetDownloadRatio(), 1);
  EXPECT_EQ(user.GetUploadRatio(), 1);
  EXPECT_TRUE(user.EXPIRE_DATE.valid);
  // A new record's expiry date is valid but zero, so validity alone does not tell whether a date
  // was loaded.
  EXPECT_EQ(user.EXPIRE_DATE.date, 0);
  EXPECT_TRUE(user.LAST_LOGIN_DATE.valid);
  // All 168 hours are open by default, so an account without a stored grid is not locked out once
  // login restrictions are switched on.
  for (const auto& day : user.m_loginTimeGrid)
    for (uint8_t cell : day) EXPECT_EQ(cell, 1);
}

TEST_F(AccountLoad, MissingRowsAndNullColumns) {
  CFTPUser none;
  EXPECT_FALSE(Load(none, 999999));  // no ACCOUNTS row
  EXPECT_FALSE(none.HasAccountID());

  // A SETTINGS_ID that names no row: the load succeeds but no loader runs.
  const auto a = Db().AddAccount(Name(L"nosettings"));
  // Breaks the link from the account to its settings after both rows exist, which AddAccount alone
  // would not produce.
  Db().Update(L"ACCOUNTS", a.id, {{L"SETTINGS_ID", 987654}});
  CFTPUser orphan;
  // A true result is not enough to rely on the record here. The account stays disabled and without
  // an id, and HasAccountID is what tells this case apart.
  EXPECT_TRUE(Load(orphan, a.id));
  EXPECT_EQ(orphan.ACCOUNT_ENABLED, 0);
  EXPECT_FALSE(orphan.HasAccountID());

  // NULL columns keep their defaults; a NULL profile name shows the account name.
  const std::wstring name = Name(L"nulls");
  // Stores explicit NULLs, so the loader does meet these columns and has to leave the defaults
  // alone. MAX_LOGINS must therefore still be 200.
  const auto b = Db().AddAccount(name, {{L"PROFILE_NAME", Variant::Null()}, {L"LAST_LOGIN_DATE", Variant::Null()}},
                                 {{L"MAX_LOGINS", Variant::Null()}});
  CFTPUser user;
  ASSERT_TRUE(Load(user, b.id));
  EXPECT_EQ(user.PROFILE_NAME, name);
  EXPECT_EQ(user.MAX_LOGINS, 200);
  EXPECT_TRUE(user.LAST_LOGIN_DATE.valid);
  EXPECT_EQ(user.EXPIRE_DATE.date, 0);

  // An empty profile name stays empty.
  const auto c = Db().AddAccount(Name(L"emptyprofile"), {{L"PROFILE_NAME", L""}});
  CFTPUser empty;
  ASSERT_TRUE(Load(empty, c.id));
  EXPECT_EQ(empty.PROFILE_NAME, L"");

  // A NULL ratio property is a conversion error that ends the load.
  const auto d = Db().AddAccount(Name(L"nullratio"), {{L"RATIO_PROPERTIES", Variant::Null()}});
  CFTPUser broken;
  EXPECT_FALSE(Load(broken, d.id));
}

TEST_F(AccountLoad, LoginGridAndSiteCommandBits) {
  std::wstring wednesday(168, L'0');
  // The grid is one string of 7 times 24 characters, indexed by day times 24 plus hour with Sunday
  // as day 0. Wednesday at 10 is therefore position 82 and must arrive in m_loginTimeGrid[3][10].
  wednesday[24 * 3 + 10] = L'1';
  Columns settings = {{L"LOGIN_RESTRICTIONS", wednesday}};
  // The first six commands belong to the administrator flags and the other eleven to the server
  // flags. With every bit set this gives 63, which is 2 to the 6th less 1, and 2047, which is 2 to
  // the 11th less 1.
  for (const wchar_t* column :
       {L"ENABLE_SITECMD_ADDUSER", L"ENABLE_SITECMD_DELUSER", L"ENABLE_SITECMD_CHPASS", L"ENABLE_SITECMD_CHDISABLE",
        L"ENABLE_SITECMD_CHENABLE", L"ENABLE_SITECMD_CHUNFO", L"ENABLE_SITECMD_CLOSE", L"ENABLE_SITECMD_OPEN",
        L"ENABLE_SITECMD_TIME", L"ENABLE_SITECMD_WHO", L"ENABLE_SITECMD_UTOP", L"ENABLE_SITECMD_DTOP",
        L"ENABLE_SITECMD_WKUP", L"ENABLE_SITECMD_WKDN", L"ENABLE_SITECMD_MNUP", L"ENABLE_SITECMD_MNDN",
        L"ENABLE_SITECMD_KICK"})
    settings.push_back({column, true});
  const auto a = Db().AddAccount(Name(L"grid"), {}, settings);
  CFTPUser user;
  ASSERT_TRUE(Load(user, a.id));
  // Adding up the cells gives the number of open hours, so a total of 1 proves that the other 167
  // are closed.
  int allowed = 0;
  for (int d = 0; d < 7; ++d)
    for (int h = 0; h < 24; ++h) allowed += user.m_loginTimeGrid[d][h];
  EXPECT_EQ(allowed, 1);
  EXPECT_EQ(user.m_loginTimeGrid[3][10], 1);
  EXPECT_EQ(user.ADMIN_FLAGS, 63);
  EXPECT_EQ(user.SERVER_FLAGS, 2047);
  EXPECT_TRUE(user.IsAdminSiteCommandEnabled(SITECMD_CHUNFO));
  EXPECT_TRUE(user.IsServerSiteCommandEnabled(SITECMD_KICK));
}

TEST_F(AccountLoad, RatioAndQuotaPropertiesChooseAccountOrGroupRows) {
  // The account's own rows hold ratio 3 and quota 100, the group's 7 and 200, so each number tells
  // where it came from. Only the value 1 together with membership selects the group. The two
  // columns act separately: 1 and 0 give 7 and 100.
  const struct {
    bool inGroup;
    int ratioProperties, quotaProperties;
    int downloadRatio, maxQuota;
  } cases[] = {
      {false, 0, 0, 3, 100}, {false, 1, 1, 3, 100},  // outside a group the property does not matter
      {true, 0, 0, 3, 100},  {true, 1, 0, 7, 100},  {true, 0, 1, 3, 200},
      {true, 1, 1, 7, 200},  {true, 2, 5, 3, 100},  // other values: the account's own
  };
  for (const auto& c : cases) {
    // Made anew in every pass, so no membership or property carries over from the case before.
    const auto g = Db().AddGroup(Name(L"rqgroup"), {{L"DOWNLOAD_RATIO", 7}}, {{L"MAX_QUOTA", 200}});
    const auto a = Db().AddAccount(Name(L"rq"),
                                   {{L"RATIO_PROPERTIES", c.ratioProperties}, {L"QUOTA_PROPERTIES", c.quotaProperties}},
                                   {}, {{L"DOWNLOAD_RATIO", 3}}, {{L"MAX_QUOTA", 100}});
    // Without this call the group exists but the account is not in it, which tests that the
    // property alone has no effect.
    if (c.inGroup) Db().Join(a.id, g.id);
    CFTPUser user;
    ASSERT_TRUE(Load(user, a.id));
    EXPECT_EQ(user.DOWNLOAD_RATIO, c.downloadRatio) << c.inGroup << c.ratioProperties;
    EXPECT_EQ(user.MAX_QUOTA, c.maxQuota) << c.inGroup << c.quotaProperties;
    EXPECT_EQ(user.IsInGroup(), c.inGroup);
    // Checked only for members, because the id of the group is known to the test but not expected
    // on an account outside it.
    if (c.inGroup) {
      EXPECT_EQ(user.GetGroupID().ToInt32(), g.id);
    }
  }
}

TEST_F(AccountLoad, FolderPropertiesChooseTheTree) {
  enum Root { kAccount, kGroup, kDefaults };
  // For a member, 0 loads the account's tree with the group's folders added, 1 the account's tree
  // alone and 2 the group's tree alone. NULL acts like 1. With 3 the account's tree still loads,
  // but AccountFolderExists returns false. Outside a group the account's own tree is used even for
  // 2.
  const struct {
    bool inGroup;
    Variant folderProperties;
    Root root;
    bool groupMerged;
    bool homeExists;
  } cases[] = {
      {true, 0, kAccount, true, true},   {true, 1, kAccount, false, true},
      {true, 2, kGroup, false, true},    {true, Variant::Null(), kAccount, false, true},
      {true, 3, kAccount, false, false}, {false, 2, kAccount, false, true},
      {false, 0, kAccount, false, true},
  };
  for (const auto& c : cases) {
    const auto g = Db().AddGroup(Name(L"fgroup"), {{L"DOWNLOAD_RATIO", 1}}, {{L"MAX_QUOTA", 0}});
    const auto a = Db().AddAccount(Name(L"fp"), {{L"FOLDER_PROPERTIES", c.folderProperties}});
    if (c.inGroup) Db().Join(a.id, g.id);
    CFTPUser user;
    ASSERT_TRUE(Load(user, a.id));
    const std::wstring expected = platform::text::FromUtf8(c.root == kGroup ? g.home : a.home);
    // A name for failure messages only. NULL is written out by hand so that it can be told from an
    // empty value.
    const std::wstring label = c.folderProperties.IsNull() ? L"NULL" : c.folderProperties.ToString();
    EXPECT_EQ(user.GetRootFolder()->GetName(), expected) << label;
    // The group's home must turn up among the virtual folders under the account's root, since in
    // the merged case the root itself stays the account's.
    bool merged = false;
    for (const auto& [alias, folder] : user.GetRootFolder()->VirtualFolders())
      merged = merged || folder->GetName() == platform::text::FromUtf8(g.home);
    EXPECT_EQ(merged, c.groupMerged) << label;
    // Asks the database afresh by account id, so its answer can differ from the loaded tree, as it
    // does for the value 3.
    EXPECT_EQ(user.AccountFolderExists(Db().Connection(), Variant(a.id)), c.homeExists) << label;
  }
}

TEST_F(AccountLoad, GroupWithoutRootFolderLoadsNoTree) {
  const auto g = Db().AddGroup(Name(L"noroot"), {{L"DOWNLOAD_RATIO", 1}}, {{L"MAX_QUOTA", 0}});
  // Gives the group's root row another alias. The row is still there, but it no longer counts as
  // the root of a tree.
  Db().Update(L"GROUPFOLDERS", g.root, {{L"ALIAS", L"/elsewhere"}});
  const auto a = Db().AddAccount(Name(L"noroot"), {{L"FOLDER_PROPERTIES", 2}});
  Db().Join(a.id, g.id);
  CFTPUser user;
  // The load still succeeds. It does not fall back to the account's home either, and the existence
  // test afterwards is what reports the problem.
  ASSERT_TRUE(Load(user, a.id));
  EXPECT_NE(user.GetRootFolder()->GetName(), platform::text::FromUtf8(a.home));
  EXPECT_NE(user.GetRootFolder()->GetName(), platform::text::FromUtf8(g.home));
  EXPECT_FALSE(user.AccountFolderExists(Db().Connection(), Variant(a.id)));
}

TEST_F(AccountLoad, HomeFolderTestFollowsTheDiskAndImpersonation) {
  const auto a = Db().AddAccount(Name(L"gone"));
  // Never loaded in this test, which shows that AccountFolderExists works from the database and
  // the disk and not from the record.
  CFTPUser user;
  EXPECT_TRUE(user.AccountFolderExists(Db().Connection(), Variant(a.id)));
  // Removes the folder on disk and leaves the rows alone, so the change from true to false comes
  // from the disk check.
  std::filesystem::remove_all(a.home);
  EXPECT_FALSE(user.AccountFolderExists(Db().Connection(), Variant(a.id)));
  // An operating-system account that runs as its user needs no folder row at all.
  Db().Update(L"ACCOUNTS", a.id,
              {{L"OS_AUTHENTICATION", true}, {L"IMPERSONATE_CLIENT", true}, {L"HOME_FOLDER_ID", 424242}});
  // HOME_FOLDER_ID now names a folder row this test never adds, and the directory is gone as well,
  // yet the answer is true for such an account.
  EXPECT_TRUE(user.AccountFolderExists(Db().Connection(), Variant(a.id)));
  // The account row itself is still required, since an unknown id gives false.
  EXPECT_FALSE(user.AccountFolderExists(Db().Connection(), Variant(999999)));
}

TEST_F(AccountLoad, FileMasksAddressRulesAndLoginRules) {
  // For a member, 0 takes the account's rules, 1 the group's rules and switches, 2 both sets and 3
  // no rules at all. The account enables its rules and the group does not, so enableIpRules shows
  // whose switches were taken.
  const struct {
    bool inGroup;
    int ipProperties;
    std::map<std::wstring, int32_t> rules;
    uint8_t enableIpRules;
  } cases[] = {
      {false, 1, {{L"10.*", 1}, {L"192.168.*", 1}}, 1},  // outside a group: own rules, own switches
      {true, 0, {{L"10.*", 1}, {L"192.168.*", 1}}, 1},
      {true, 1, {{L"172.16.*", 0}, {L"192.168.*", 0}}, 0},                // the group's rules and switches
      {true, 2, {{L"10.*", 1}, {L"172.16.*", 0}, {L"192.168.*", 1}}, 1},  // the account's row decides a shared mask
      {true, 3, {}, 1},
  };
  for (const auto& c : cases) {
    const auto g = Db().AddGroup(Name(L"ipgroup"), {{L"DOWNLOAD_RATIO", 1}}, {{L"MAX_QUOTA", 0}},
                                 {{L"ENABLE_IP_RULES", false}, {L"BLOCK_UNLISTED_IPMASKS", true}});
    const auto a = Db().AddAccount(Name(L"ip"), {{L"IPRULES_PROPERTIES", c.ipProperties}, {L"ENABLE_IP_RULES", true}});
    if (c.inGroup) Db().Join(a.id, g.id);
    // The mask 10.* is stored with both types and must end up once, with type 1. The last row is
    // disabled and must not appear in any result.
    for (const auto& [mask, type, enable] : std::vector<std::tuple<std::wstring, int, bool>>{
             {L"10.*", 0, true}, {L"10.*", 1, true}, {L"192.168.*", 1, true}, {L"203.0.113.*", 1, false}})
      Db().Insert(L"ACCOUNTIPRULES",
                  {{L"ACCOUNT_ID", a.id}, {L"HOST_IP_MASK", mask}, {L"RESTRICTION_TYPE", type}, {L"ENABLE", enable}});
    // 192.168.* exists on both sides with different types. Under property 2 the account's type 1
    // must replace the group's 0, while 172.16.* comes in from the group unopposed.
    for (const auto& [mask, type] : std::vector<std::pair<std::wstring, int>>{{L"172.16.*", 0}, {L"192.168.*", 0}})
      Db().Insert(L"GROUPIPRULES",
                  {{L"GROUP_ID", g.id}, {L"HOST_IP_MASK", mask}, {L"RESTRICTION_TYPE", type}, {L"ENABLE", true}});
    CFTPUser user;
    ASSERT_TRUE(Load(user, a.id));
    EXPECT_EQ(user.GetAddressRules(), c.rules) << c.inGroup << c.ipProperties;
    EXPECT_EQ(user.ENABLE_IP_RULES, c.enableIpRules) << c.inGroup << c.ipProperties;
  }

  // File masks in row order; login-name rules only for an operating-system template account.
  for (int type : {0, 2}) {
    const auto a = Db().AddAccount(Name(L"masks"), {{L"ACCOUNT_TYPE", type}});
    // The blocking masks stand around a free one, which shows that each list picks its own rows
    // and keeps their order.
    for (const auto& [mask, block, free] : std::vector<std::tuple<std::wstring, bool, bool>>{
             {L"*.exe", true, false}, {L"*.txt", false, true}, {L"*.bat", true, false}})
      Db().Insert(L"FILETYPES",
                  {{L"SETTINGS_ID", a.settings}, {L"FILEMASK", mask}, {L"BLOCKFILE", block}, {L"FREEFILE", free}});
    // Stored for type 0 as well, where the loader must ignore it. Only type 2 is expected to have
    // one rule.
    Db().Insert(L"AUTOOSLOGINRULES", {{L"ACCOUNT_ID", a.id}, {L"LOGIN_NAME", L"bob"}, {L"ACCESS_TYPE", 1}});
    CFTPUser user;
    ASSERT_TRUE(Load(user, a.id));
    EXPECT_EQ(user.GetBlockedFileMasks(), (std::vector<std::wstring>{L"*.exe", L"*.bat"}));
    EXPECT_EQ(user.GetFreeFileMasks(), (std::vector<std::wstring>{L"*.txt"}));
    EXPECT_EQ(user.GetLoginNameRules().size(), type == 2 ? 1u : 0u);
  }
}

TEST_F(AccountLoad, LimitsComeFromTheAccountOrItsGroup) {
  // For a member, 0 takes the account's limits, 1 the group's and 2 none. NULL behaves like 0
  // here, and an account outside a group keeps its own limits even with 1. Each limit value is
  // distinct, so the numbers alone identify the rows.
  const struct {
    bool inGroup;
    Variant properties;
    std::vector<int64_t> limits;
    bool diskQuota;
  } cases[] = {
      {false, 1, {100, 5}, true},
      {true, 0, {100, 5}, true},
      {true, 1, {777}, false},
      {true, 2, {}, false},
      {false, Variant::Null(), {100, 5}, true},
  };
  for (const auto& c : cases) {
    const auto g = Db().AddGroup(Name(L"limgroup"), {{L"DOWNLOAD_RATIO", 1}}, {{L"MAX_QUOTA", 0}});
    const auto a = Db().AddAccount(Name(L"lim"), {{L"LIMITS_PROPERTIES", c.properties}});
    if (c.inGroup) Db().Join(a.id, g.id);
    Db().Insert(
        L"ACCOUNTLIMITS",
        {{L"ACCOUNT_ID", a.id}, {L"TYPE", 0}, {L"DIRECTION", 1}, {L"UNITS", 1}, {L"LIMIT", 100}, {L"ENABLED", true}});
    Db().Insert(
        L"ACCOUNTLIMITS",
        {{L"ACCOUNT_ID", a.id}, {L"TYPE", 3}, {L"DIRECTION", 0}, {L"UNITS", 0}, {L"LIMIT", 5}, {L"ENABLED", true}});
    // Disabled, so its value 9 must be missing from every expected list.
    Db().Insert(
        L"ACCOUNTLIMITS",
        {{L"ACCOUNT_ID", a.id}, {L"TYPE", 2}, {L"DIRECTION", 0}, {L"UNITS", 0}, {L"LIMIT", 9}, {L"ENABLED", false}});
    Db().Insert(
        L"GROUPLIMITS",
        {{L"GROUP_ID", g.id}, {L"TYPE", 1}, {L"DIRECTION", 1}, {L"UNITS", 1}, {L"LIMIT", 777}, {L"ENABLED", true}});
    CFTPUser user;
    ASSERT_TRUE(Load(user, a.id));
    std::vector<int64_t> got;
    // Collects the values in loaded order, because the comparison is between vectors and expects
    // 100 before 5.
    for (const auto& l : user.GetLimits()) got.push_back(l.LIMIT);
    EXPECT_EQ(got, c.limits);
    // True where the account's limits of types 0 and 3 are loaded, and false with the group's
    // single limit of type 1 or with no limit.
    EXPECT_EQ(user.HasDiskQuota(), c.diskQuota);
  }
}

TEST_F(AccountLoad, AssignmentCopiesEverythingDeeply) {
  const auto a = Db().AddAccount(Name(L"copy"), {}, {{L"IDLE_TIMEOUT", 42}});
  Db().Insert(L"FILETYPES",
              {{L"SETTINGS_ID", a.settings}, {L"FILEMASK", L"*.iso"}, {L"BLOCKFILE", true}, {L"FREEFILE", false}});
  Db().Insert(
      L"ACCOUNTLIMITS",
      {{L"ACCOUNT_ID", a.id}, {L"TYPE", 0}, {L"DIRECTION", 1}, {L"UNITS", 1}, {L"LIMIT", 10}, {L"ENABLED", true}});
  // Declared outside the inner block so that it outlives its source. A pointer still leading into
  // the source would be dangling when the checks after the block run.
  CFTPUser copy;
  {
    CFTPUser source;
    ASSERT_TRUE(Load(source, a.id));
    // Gives the source a token without a real logon, so the copy's token can be checked too.
    source.SetLogonToken(platform::security::ProcessToken());
    // Set before the assignment, as the client name must be left alone by it.
    copy.SetClientName(L"keep me");
    copy = source;
    EXPECT_EQ(copy.GetClientName(), L"keep me");  // not copied
  }
  // The source is gone; the copy owns all it has.
  EXPECT_EQ(copy.IDLE_TIMEOUT, 42);
  EXPECT_EQ(copy.GetAccountID().ToInt32(), a.id);
  EXPECT_EQ(copy.GetBlockedFileMasks(), (std::vector<std::wstring>{L"*.iso"}));
  EXPECT_EQ(copy.GetLimits().size(), 1u);
  ASSERT_NE(copy.GetLogonToken(), nullptr);
  EXPECT_TRUE(copy.GetLogonToken()->valid);
  EXPECT_EQ(copy.GetRootFolder()->GetName(), platform::text::FromUtf8(a.home));
  EXPECT_EQ(copy.GetCurrentFolder(), L"/");
  // The root pointer has to lead to the copy's own folder data. Copying the pointer itself would
  // leave it at the destroyed source.
  EXPECT_EQ(copy.GetRootFolder(), &copy.GetRootFolderData());

  // The copy constructor must meet the same rule as assignment: equal contents, but a root folder
  // at another address.
  CFTPUser second(copy);
  EXPECT_EQ(second.GetBlockedFileMasks(), copy.GetBlockedFileMasks());
  EXPECT_NE(second.GetRootFolder(), copy.GetRootFolder());
  // An assignment that cleared its target before reading the source would lose the data here.
  copy = copy;  // self-assignment changes nothing
  EXPECT_EQ(copy.IDLE_TIMEOUT, 42);
}

}  // namespace
