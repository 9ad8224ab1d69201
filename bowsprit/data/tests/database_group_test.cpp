/*
 * Checks CDatabaseGroup against real tables: creating a group, loading it, changing it, saving it,
 * and adding members and folders. Tables of member pointers drive each simple getter and setter
 * through one round trip, while the other tests go after single rules such as refused names, the
 * login grid, passwords and undone failures. Changes usually go through one record, which is saved
 * and destroyed, and are then checked with direct SQL and a fresh record. Where a step fails, the
 * row counts of eight tables are compared to show that nothing stayed behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bowsprit/data/database_group.h"
#include "bowsprit/data/password_digest.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
using platform::com::Variant;

// Ties a text column to its getter and setter through member pointers, so one loop can set a
// value, find it in the named table and read it back.
struct TextColumn {
  const wchar_t* table;
  const wchar_t* column;
  std::wstring (CDatabaseGroup::*get)();
  void (CDatabaseGroup::*set)(const std::wstring&);
};
// The same link for whole-number columns.
struct LongColumn {
  const wchar_t* table;
  const wchar_t* column;
  std::int32_t (CDatabaseGroup::*get)();
  void (CDatabaseGroup::*set)(std::int32_t);
};
// The same link for yes/no columns.
struct BoolColumn {
  const wchar_t* table;
  const wchar_t* column;
  bool (CDatabaseGroup::*get)();
  void (CDatabaseGroup::*set)(bool);
};

using G = CDatabaseGroup;
// NAME is the one entry that cannot take a free value: the group is looked up by it, so the round
// trip gives it a name of its own.
const TextColumn kText[] = {
    {L"GROUPS", L"NAME", &G::GetName, &G::SetName},
    {L"GROUPS", L"SHARED_FOLDER_NAME", &G::GetSharedFolderName, &G::SetSharedFolderName},
    {L"GROUPS", L"DISABLED_REASON", &G::GetDisabledReason, &G::SetDisabledReason},
    {L"SETTINGS", L"LOGIN_FILE", &G::GetLoginFile, &G::SetLoginFile},
    {L"SETTINGS", L"LISTEN_ADDRESS", &G::GetListenAddress, &G::SetListenAddress},
};
// The position of an entry decides its test value, 1000 plus the index: MAX_USERS_TYPE gets 1000,
// IDLE_TIMEOUT 1001 and so on. Different values reveal two columns that were swapped.
const LongColumn kLong[] = {
    {L"GROUPS", L"MAX_USERS_TYPE", &G::GetMaxUsersType, &G::SetMaxUsersType},
    {L"SETTINGS", L"IDLE_TIMEOUT", &G::GetIdleTimeout, &G::SetIdleTimeout},
    {L"SETTINGS", L"MAX_LOGINS", &G::GetMaxLogins, &G::SetMaxLogins},
    {L"SETTINGS", L"DOWNLOAD_BANDWIDTH_CAP", &G::GetDownloadBandwidthCap, &G::SetDownloadBandwidthCap},
    {L"SETTINGS", L"UPLOAD_BANDWIDTH_CAP", &G::GetUploadBandwidthCap, &G::SetUploadBandwidthCap},
    {L"SETTINGS", L"MAX_MULTI_LOGIN", &G::GetMaxMultiLogin, &G::SetMaxMultiLogin},
    {L"SETTINGS", L"LISTEN_PORT", &G::GetListenPort, &G::SetListenPort},
    {L"SETTINGS", L"BAN_TYPE", &G::GetBanType, &G::SetBanType},
    {L"SETTINGS", L"BAN_INTERVAL", &G::GetBanInterval, &G::SetBanInterval},
    {L"SETTINGS", L"IDLE_TYPE", &G::GetIdleType, &G::SetIdleType},
    {L"SETTINGS", L"RETRY_INTERVAL", &G::GetRetryInterval, &G::SetRetryInterval},
    {L"SETTINGS", L"MAX_LOGIN_ATTEMPTS", &G::GetMaxLoginAttempts, &G::SetMaxLoginAttempts},
};
// The entries share one value within a pass; the two passes cover true and false.
const BoolColumn kBool[] = {
    {L"GROUPS", L"DISABLE_GROUP", &G::GetDisableGroup, &G::SetDisableGroup},
    {L"GROUPS", L"ENABLE_IP_RULES", &G::GetEnableIPRules, &G::SetEnableIPRules},
    {L"GROUPS", L"BLOCK_UNLISTED_IPMASKS", &G::GetBlockUnlistedIPMasks, &G::SetBlockUnlistedIPMasks},
    {L"GROUPS", L"AUTO_CREATE_ACCOUNT_FOLDERS", &G::GetAutoCreateAccountFolders, &G::SetAutoCreateAccountFolders},
    {L"GROUPS", L"SEPARATE_SHARED_FOLDER", &G::GetSeparateSharedFolder, &G::SetSeparateSharedFolder},
    {L"SETTINGS", L"USE_BANDWIDTH_CAP", &G::GetUseBandwidthCap, &G::SetUseBandwidthCap},
    {L"SETTINGS", L"ENABLE_MULTI_LOGIN", &G::GetEnableMultiLogin, &G::SetEnableMultiLogin},
    {L"SETTINGS", L"USE_BANDWIDTH_PER_USER", &G::GetUseBandwidthPerUser, &G::SetUseBandwidthPerUser},
    {L"SETTINGS", L"HIDE_HIDDEN_FILES", &G::GetHideHiddenFiles, &G::SetHideHiddenFiles},
    {L"SETTINGS", L"ENABLE_ALLOW_IDLING", &G::GetEnableAllowIdling, &G::SetEnableAllowIdling},
    {L"SETTINGS", L"ENABLE_BLOCK_FXP", &G::GetEnableBlockFXP, &G::SetEnableBlockFXP},
    {L"SETTINGS", L"ENABLE_BYPASS_SERVER_MAX", &G::GetEnableBypassServerMax, &G::SetEnableBypassServerMax},
    {L"SETTINGS", L"ENABLE_RETRY_BAN", &G::GetEnableRetryBan, &G::SetEnableRetryBan},
    {L"SETTINGS", L"ENABLE_OWNER_CREATE", &G::GetEnableOwnerCreate, &G::SetEnableOwnerCreate},
    {L"SETTINGS", L"ENABLE_GLOBAL_PERM_BAN", &G::GetEnableGlobalPermBan, &G::SetEnableGlobalPermBan},
    {L"SETTINGS", L"ENABLE_LOGIN_MESSAGE", &G::GetEnableLoginMessage, &G::SetEnableLoginMessage},
    {L"SETTINGS", L"ENABLE_SITECMD_ADDUSER", &G::GetEnableSiteCmdAddUser, &G::SetEnableSiteCmdAddUser},
    {L"SETTINGS", L"ENABLE_SITECMD_DELUSER", &G::GetEnableSiteCmdDelUser, &G::SetEnableSiteCmdDelUser},
    {L"SETTINGS", L"ENABLE_SITECMD_CHPASS", &G::GetEnableSiteCmdChPass, &G::SetEnableSiteCmdChPass},
    {L"SETTINGS", L"ENABLE_SITECMD_CHUNFO", &G::GetEnableSiteCmdChUnfo, &G::SetEnableSiteCmdChUnfo},
    {L"SETTINGS", L"ENABLE_SITECMD_CLOSE", &G::GetEnableSiteCmdClose, &G::SetEnableSiteCmdClose},
    {L"SETTINGS", L"ENABLE_SITECMD_OPEN", &G::GetEnableSiteCmdOpen, &G::SetEnableSiteCmdOpen},
    {L"SETTINGS", L"ENABLE_SITECMD_TIME", &G::GetEnableSiteCmdTime, &G::SetEnableSiteCmdTime},
    {L"SETTINGS", L"ENABLE_SITECMD_WHO", &G::GetEnableSiteCmdWho, &G::SetEnableSiteCmdWho},
    {L"SETTINGS", L"ENABLE_SITECMD_UTOP", &G::GetEnableSiteCmdUTop, &G::SetEnableSiteCmdUTop},
    {L"SETTINGS", L"ENABLE_SITECMD_DTOP", &G::GetEnableSiteCmdDTop, &G::SetEnableSiteCmdDTop},
    {L"SETTINGS", L"ENABLE_SITECMD_KICK", &G::GetEnableSiteCmdKick, &G::SetEnableSiteCmdKick},
    {L"SETTINGS", L"ENABLE_SITECMD_CHENABLE", &G::GetEnableSiteCmdChEnable, &G::SetEnableSiteCmdChEnable},
    {L"SETTINGS", L"ENABLE_SITECMD_CHDISABLE", &G::GetEnableSiteCmdChDisable, &G::SetEnableSiteCmdChDisable},
    {L"SETTINGS", L"USE_LOGIN_RESTRICTIONS", &G::GetUseLoginRestrictions, &G::SetUseLoginRestrictions},
    {L"SETTINGS", L"ENABLE_CUSTOM_LISTEN", &G::GetEnableCustomListen, &G::SetEnableCustomListen},
};

class DatabaseGroupTest : public testing::RecordTest {
 protected:
  // Passing a null Variant clears the setting. If the row has been deleted, the UPDATE changes
  // nothing.
  void SetDefaultFolder(const Variant& folder) {
    Exec(L"UPDATE SERVERSETTINGS SET DEFAULT_FOLDER = ? WHERE SERVER_IDENTIFIER = ?", {folder, Variant(L"UNIVERSAL")});
  }
  // An empty home leaves the choice of folder to CreateGroup, and an empty connection string
  // stands for the configured database. The result must be a boolean on refusal too, not null or
  // empty.
  bool Create(const std::wstring& name, const std::wstring& home = L"", const std::wstring& connection = L"") {
    CDatabaseGroup group;
    const Variant r = group.CreateGroup(connection, name, home);
    EXPECT_EQ(r.Type(), platform::com::VT_BOOL);
    return r.ToBool();
  }
  bool AddMember(const std::wstring& group, const std::wstring& account, const std::wstring& password = L"pw",
                 int format = 0) {
    // The group is loaded anew for each member, so columns changed by SQL before the call are the
    // ones in force.
    CDatabaseGroup g;
    EXPECT_FALSE(g.LoadDatabase(L"", group).IsNullOrEmpty());
    const Variant r = g.AddUserAccount(L"", account, password, format);
    EXPECT_EQ(r.Type(), platform::com::VT_BOOL);
    return r.ToBool();
  }
  long Rows(const wchar_t* table) const { return Count((std::wstring(L"SELECT COUNT(*) FROM ") + table).c_str()); }
  // The order counts. The first five are the tables in which creating a group adds a row, and the
  // tests address the entries by index.
  std::vector<long> AllRows() const {
    std::vector<long> n;
    for (const wchar_t* t :
         {L"GROUPS", L"GROUPFOLDERS", L"SETTINGS", L"QUOTAS", L"RATIOS", L"ACCOUNTS", L"FOLDERS", L"GROUPACCOUNT"})
      n.push_back(Rows(t));
    return n;
  }
  Variant GroupColumn(const std::wstring& name, const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM GROUPS WHERE NAME = ?").c_str(), {Variant(name)});
  }
  Variant AccountColumn(const std::wstring& profile, const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM ACCOUNTS WHERE PROFILE_NAME = ?").c_str(),
                  {Variant(profile)});
  }
  // A column of the group's GROUPS or SETTINGS row.
  Variant Cell(const std::wstring& group, const wchar_t* table, const wchar_t* column) const {
    // A GROUPS row is found by its own ID, a SETTINGS row by the ID the group holds in
    // SETTINGS_ID.
    const Variant id = GroupColumn(group, std::wstring(table) == L"GROUPS" ? L"ID" : L"SETTINGS_ID");
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM " + table + L" WHERE ID = ?").c_str(), {id});
  }
  std::wstring HomeOf(const std::wstring& group) const {
    // Follows HOME_FOLDER_ID to the folder row, so a wrong link shows up as well as a wrong path.
    return Scalar(L"SELECT NAME FROM GROUPFOLDERS WHERE ID = ?", {GroupColumn(group, L"HOME_FOLDER_ID")}).ToString();
  }
  std::wstring MemberHomeOf(const std::wstring& profile) const {
    // Members keep their home in FOLDERS, not in GROUPFOLDERS.
    return Scalar(L"SELECT NAME FROM FOLDERS WHERE ID = ?", {AccountColumn(profile, L"HOME_FOLDER_ID")}).ToString();
  }

  // Every accessor set to a value unlike its default, saved, read back from the row and through a
  // fresh record.
  void ColumnRoundTrip(const std::wstring& name) {
    // Two passes, each renaming the group: with "staff", the first turns it into "staff'x" and the
    // second back into "staff". The caller can therefore go on using the old name afterwards.
    for (bool value : {true, false}) {
      SCOPED_TRACE(value);
      const std::wstring groupName = value ? name + L"'x" : name;
      {
        CDatabaseGroup group;
        // Loaded under the name the group has before this pass, which is the other one of the
        // pair.
        ASSERT_FALSE(group.LoadDatabase(L"", value ? name : name + L"'x").IsNullOrEmpty());
        for (const TextColumn& c : kText) {
          const std::wstring v =
              std::wstring(c.column) == L"NAME" ? groupName : std::wstring(L"v'") + c.column + (value ? L"1" : L"0");
          (group.*c.set)(v);
        }
        // The first pass gives each column its own number; the second uses -7, which shows that
        // the sign survives.
        for (std::size_t i = 0; i < std::size(kLong); ++i)
          (group.*kLong[i].set)(value ? 1000 + static_cast<int>(i) : -7);
        for (const BoolColumn& c : kBool) (group.*c.set)(value);
        // Read before the save, so these values can only come from memory.
        for (const BoolColumn& c : kBool) EXPECT_EQ((group.*c.get)(), value) << c.column;
        EXPECT_TRUE(group.UpdateDatabase());
      }
      // A second record is used because the first would answer from what was set on it.
      CDatabaseGroup again;
      ASSERT_FALSE(again.LoadDatabase(L"", groupName).IsNullOrEmpty());
      // The rename must change the existing row. A new row under the new name would have another
      // ID.
      EXPECT_EQ(again.GetID(), GroupColumn(groupName, L"ID").ToInt32());
      for (const TextColumn& c : kText) {
        const std::wstring v =
            std::wstring(c.column) == L"NAME" ? groupName : std::wstring(L"v'") + c.column + (value ? L"1" : L"0");
        // Both the cell and the getter are checked. A getter and setter that agreed on the wrong
        // column would pass the second check but not this one.
        EXPECT_EQ(Cell(groupName, c.table, c.column).ToString(), v) << c.column;
        EXPECT_EQ((again.*c.get)(), v) << c.column;
      }
      for (std::size_t i = 0; i < std::size(kLong); ++i) {
        const std::int32_t v = value ? 1000 + static_cast<int>(i) : -7;
        // The value is recomputed from the index exactly as it was set above.
        EXPECT_EQ(Cell(groupName, kLong[i].table, kLong[i].column).ToInt32(), v) << kLong[i].column;
        EXPECT_EQ((again.*kLong[i].get)(), v) << kLong[i].column;
      }
      for (const BoolColumn& c : kBool) {
        EXPECT_EQ(Cell(groupName, c.table, c.column).ToBool(), value) << c.column;
        EXPECT_EQ((again.*c.get)(), value) << c.column;
      }
    }
  }
};

TEST_F(DatabaseGroupTest, TheTablesCoverEveryAccessor) {
  // 5 text, 12 number and 31 yes/no columns make 48, and GetID makes 49. A new accessor needs an
  // entry in one of the tables and a higher total here.
  EXPECT_EQ(std::size(kText) + std::size(kLong) + std::size(kBool) + 1, 49u);  // with GetID
}

TEST_F(DatabaseGroupTest, ColumnsRoundTrip) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  ColumnRoundTrip(L"staff");
}

TEST_F(DatabaseGroupTest, ValuesAsTheRowHoldsThem) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  // The statement below is passed as finished text without parameters, so the ID is put in as
  // digits.
  const std::string settings = std::to_string(GroupColumn(L"staff", L"SETTINGS_ID").ToInt32());
  // Puts in values that do not fit the getters: NULL must read as an empty string, 12 as the text
  // "12", 'abc' as 0 and '42' as 42. SQLite accepts 'abc' even in a column declared as a number.
  Raw("UPDATE SETTINGS SET LOGIN_FILE = NULL, LISTEN_ADDRESS = 12, IDLE_TIMEOUT = 'abc', MAX_LOGINS = '42' "
      "WHERE ID = " +
      settings);
  // A reason of 5000 characters has to come back whole, with nothing cut off.
  Raw("UPDATE GROUPS SET DISABLED_REASON = '" + std::string(5000, 'r') + "' WHERE NAME = 'staff'");
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  EXPECT_EQ(group.GetLoginFile(), L"");
  EXPECT_EQ(group.GetListenAddress(), L"12");
  EXPECT_EQ(group.GetIdleTimeout(), 0);
  EXPECT_EQ(group.GetMaxLogins(), 42);
  EXPECT_EQ(group.GetDisabledReason(), std::wstring(5000, L'r'));
  // A setter's value is read back at once and lost without a save.
  group.SetMaxLoginAttempts(9);
  EXPECT_EQ(group.GetMaxLoginAttempts(), 9);
  // Setting one column leaves its neighbour reading as the row has it.
  EXPECT_EQ(group.GetRetryInterval(), Cell(L"staff", L"SETTINGS", L"RETRY_INTERVAL").ToInt32());
  // The row must still hold its old value, as nothing was saved.
  EXPECT_NE(Cell(L"staff", L"SETTINGS", L"MAX_LOGIN_ATTEMPTS").ToInt32(), 9);

  // Without rows every getter gives its default and every setter does nothing.
  CDatabaseGroup empty;
  EXPECT_EQ(empty.GetName(), L"");
  EXPECT_EQ(empty.GetID(), 0);
  EXPECT_FALSE(empty.GetDisableGroup());
  empty.SetName(L"x");
  // Saving a record without rows reports failure instead of passing as a save with nothing to do.
  EXPECT_FALSE(empty.UpdateDatabase());
}

TEST_F(DatabaseGroupTest, CreateLoadChangeTheGridSaveAndReload) {
  // The default folder is made in advance, and the group's own folder is expected to appear below
  // it.
  std::filesystem::create_directory(Path("ftp"));
  SetDefaultFolder(Variant(WPath("ftp")));
  ASSERT_TRUE(Create(L"staff"));
  const std::int32_t id = GroupColumn(L"staff", L"ID").ToInt32();
  const Variant home = GroupColumn(L"staff", L"HOME_FOLDER_ID");
  EXPECT_EQ(GroupColumn(L"staff", L"SHARED_FOLDER_NAME").ToString(), L"Shared-Group");
  EXPECT_EQ(HomeOf(L"staff"), WPath("ftp") + L"/staff");
  // The home folder row belongs to the group and names itself as ROOT_ID, so the group's and the
  // folder's IDs must both be filled in after the rows exist.
  EXPECT_EQ(Scalar(L"SELECT GROUP_ID FROM GROUPFOLDERS WHERE ID = ?", {home}).ToInt32(), id);
  EXPECT_EQ(Scalar(L"SELECT ROOT_ID FROM GROUPFOLDERS WHERE ID = ?", {home}).ToInt32(), home.ToInt32());
  EXPECT_EQ(Scalar(L"SELECT ALIAS FROM GROUPFOLDERS WHERE ID = ?", {home}).ToString(), L"/");
  // Anonymous access, quota and ratio start switched off in the new rows.
  EXPECT_FALSE(
      Scalar(L"SELECT ALLOW_ANONYMOUS FROM SETTINGS WHERE ID = ?", {GroupColumn(L"staff", L"SETTINGS_ID")}).ToBool());
  EXPECT_FALSE(Scalar(L"SELECT ENABLE_QUOTA FROM QUOTAS WHERE ID = ?", {GroupColumn(L"staff", L"QUOTA_ID")}).ToBool());
  EXPECT_FALSE(Scalar(L"SELECT ENABLE_RATIO FROM RATIOS WHERE ID = ?", {GroupColumn(L"staff", L"RATIO_ID")}).ToBool());
  EXPECT_TRUE(std::filesystem::is_directory(Path("ftp/staff")));

  {
    CDatabaseGroup group;
    // A successful load returns the group's ID; a failed one returns a null or empty value, as the
    // other tests check.
    EXPECT_EQ(group.LoadDatabase(L"", L"staff").ToInt32(), id);
    ASSERT_NE(group.GetRootFolder(), nullptr);
    EXPECT_EQ(group.GetRootFolder()->GetName(), WPath("ftp") + L"/staff");
    EXPECT_TRUE(group.GetRootFolder()->IsGroupFolder());
    ASSERT_TRUE(group.GetRatio() && group.GetQuota() && group.GetIPRules());
    // The quota, the IP rules and the login grid are changed through the loaded group, and the
    // single UpdateDatabase below has to save them together.
    group.GetQuota()->SetMaxQuota(66);
    group.GetIPRules()->AddIPRule(L"10.*", 1, true);
    group.AllowLoginTime(0, 5);
    group.AllowLoginTime(6, 23);
    group.AllowLoginTime(7, 0);  // out of range: nothing
    EXPECT_TRUE(group.UpdateDatabase());
  }
  // The grid has one character per hour of the week, 7 times 24 = 168, at index day * 24 + hour.
  // Cell (0, 5) is index 5 and cell (6, 23) is 6 * 24 + 23 = 167; '1' means allowed.
  std::wstring expected(168, L'0');
  expected[5] = L'1';
  expected[167] = L'1';
  EXPECT_EQ(Cell(L"staff", L"SETTINGS", L"LOGIN_RESTRICTIONS").ToString(), expected);
  EXPECT_EQ(Scalar(L"SELECT MAX_QUOTA FROM QUOTAS WHERE ID = ?", {GroupColumn(L"staff", L"QUOTA_ID")}).ToInt32(), 66);
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM GROUPIPRULES WHERE GROUP_ID = ?", {Variant::I4(id)}), 1);

  CDatabaseGroup again;
  EXPECT_EQ(again.LoadDatabase(L"", L"staff").ToInt32(), id);
  EXPECT_EQ(again.GetLoginTime(0, 5), 1);
  // The hour next to the allowed one stays closed, so an index off by one would be noticed.
  EXPECT_EQ(again.GetLoginTime(0, 4), 0);
  EXPECT_EQ(again.GetQuota()->GetMaxQuota(), 66);
  std::vector<std::wstring> rules;
  again.GetIPRules()->GetIPRulesList(rules);
  EXPECT_EQ(rules.size(), 1u);
}

TEST_F(DatabaseGroupTest, CreationCases) {
  std::filesystem::create_directory(Path("ftp"));
  SetDefaultFolder(Variant(WPath("ftp")));
  // This database really exists and has the tables. The refusal below is then due to its string
  // not being the configured one, not to a failed connection.
  const std::wstring other = JetString("other.mdb");
  MakeDatabase(other);
  // The length is given because a string built from the literal alone would end at the NUL and
  // become plain "a".
  const std::wstring nul(L"a\0b", 3);
  struct Case {
    const char* name;
    std::wstring group, home, connection;
    bool created;
  };
  // The order matters: "the configured string" creates the group ops, and the two duplicate cases
  // after it rely on that. The name x/y is accepted only because the caller supplies the folder,
  // so the name does not become part of a path.
  const Case cases[] = {
      {"empty name", L"", L"", L"", false},
      {"empty name with a folder", L"", WPath("e"), L"", false},
      {"dot", L".", L"", L"", false},
      {"dot dot", L"..", L"", L"", false},
      {"slash", L"../x", L"", L"", false},
      {"backslash", L"a\\b", L"", L"", false},
      {"NUL", nul, L"", L"", false},
      {"foreign connection string", L"ops", L"", other, false},
      {"the configured string", L"ops", L"", m_connectionString, true},
      {"duplicate name", L"ops", L"", L"", false},
      {"duplicate with a folder", L"ops", WPath("o2"), L"", false},
      {"a caller's folder is used as given", L"x/y", WPath("given"), L"", true},
      {"an apostrophe", L"o'brien", L"", L"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<long> before = AllRows();
    EXPECT_EQ(Create(c.group, c.home, c.connection), c.created);
    const std::vector<long> after = AllRows();
    // Only the first five counts are compared: GROUPS, GROUPFOLDERS, SETTINGS, QUOTAS and RATIOS
    // gain one row each on success and none on refusal.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(after[i], before[i] + (c.created ? 1 : 0)) << i;
  }
  {
    // The refused request must not have written its group to the other database either.
    db::Connection c = OpenDatabaseConnection(other);
    db::Recordset rs = c.Execute(L"SELECT COUNT(*) AS N FROM GROUPS");
    EXPECT_EQ(rs.GetValue(L"N").ToInt32(), 0);
  }
  EXPECT_EQ(HomeOf(L"x/y"), WPath("given"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("given")));
  // These two folders were named in refused requests, so neither may have been made on disk.
  EXPECT_FALSE(std::filesystem::exists(Path("e")));
  EXPECT_FALSE(std::filesystem::exists(Path("o2")));
  // The two entries are ops and o'brien. The group x/y went to the folder it was given.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("ftp")), std::filesystem::directory_iterator()), 2);
}

TEST_F(DatabaseGroupTest, HomeFolderWithoutDefaultFolder) {
  SetDefaultFolder(Variant::Null());
  ASSERT_TRUE(Create(L"staff"));
  EXPECT_EQ(HomeOf(L"staff"), WPath("docs") + L"/staff");
  // With the settings row gone altogether, the result must be the same as with a null
  // DEFAULT_FOLDER.
  Exec(L"DELETE FROM SERVERSETTINGS");
  ASSERT_TRUE(Create(L"ops"));
  EXPECT_EQ(HomeOf(L"ops"), WPath("docs") + L"/ops");
}

TEST_F(DatabaseGroupTest, FailedCreationLeavesNoRows) {
  // The GROUPS insert is refused, so rows written to other tables before it have to be undone.
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON GROUPS BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<long> before = AllRows();
  EXPECT_FALSE(Create(L"staff", WPath("staff")));
  EXPECT_EQ(AllRows(), before);
  // The folder on disk is not covered by the row counts and is checked separately.
  EXPECT_FALSE(std::filesystem::exists(Path("staff")));
}

TEST_F(DatabaseGroupTest, LoadCases) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  struct Case {
    const char* name;
    std::wstring group, connection;
    bool found;
  };
  // The group staff exists, so the second case can fail only because of its connection string.
  const Case cases[] = {
      {"unknown group", L"nobody", L"", false},
      {"foreign connection string", L"staff", JetString("orvik.mdb") + L";", false},
      {"the configured string", L"staff", m_connectionString, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDatabaseGroup group;
    EXPECT_EQ(!group.LoadDatabase(c.connection, c.group).IsNullOrEmpty(), c.found);
    if (!c.found) {
      // After a failed load the parts that belong to a group are null, so callers must test the
      // result before using them.
      EXPECT_EQ(group.GetRatio(), nullptr);
      EXPECT_EQ(group.GetRootFolder(), nullptr);
    }
  }
  // A short grid sets the first cells; other characters than "1" read as 0.
  Exec(L"UPDATE SETTINGS SET LOGIN_RESTRICTIONS = ? WHERE ID = ?",
       {Variant(L"11 2111111"), GroupColumn(L"staff", L"SETTINGS_ID")});
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  // The text has 10 characters. Hours 0, 1 and 4 to 9 hold '1'; hour 2 is a blank and hour 3 a
  // '2', which both read as 0, and hours from 10 on lie beyond the end and read as 0 too.
  for (int h = 0; h < 24; ++h) EXPECT_EQ(group.GetLoginTime(0, h), (h < 10 && h != 2 && h != 3) ? 1 : 0) << h;

  // A group without its SETTINGS row cannot be loaded; one without its home folder row can.
  ASSERT_TRUE(Create(L"nohome", WPath("nohome")));
  // Only the folder row goes. HOME_FOLDER_ID still holds its number, so the load meets a link that
  // leads nowhere.
  Exec(L"DELETE FROM GROUPFOLDERS WHERE ID = ?", {GroupColumn(L"nohome", L"HOME_FOLDER_ID")});
  CDatabaseGroup nohome;
  ASSERT_FALSE(nohome.LoadDatabase(L"", L"nohome").IsNullOrEmpty());
  EXPECT_EQ(nohome.GetRootFolder(), nullptr);
  nohome.SetDisabledReason(L"gone");
  // The save has to cope with the missing root folder and still write the other columns.
  EXPECT_TRUE(nohome.UpdateDatabase());
  EXPECT_EQ(GroupColumn(L"nohome", L"DISABLED_REASON").ToString(), L"gone");
  Exec(L"DELETE FROM SETTINGS WHERE ID = ?", {GroupColumn(L"nohome", L"SETTINGS_ID")});
  CDatabaseGroup nosettings;
  EXPECT_TRUE(nosettings.LoadDatabase(L"", L"nohome").IsNullOrEmpty());
}

TEST_F(DatabaseGroupTest, NullGridStaysNullUntilACellIsSet) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  Exec(L"UPDATE SETTINGS SET LOGIN_RESTRICTIONS = NULL WHERE ID = ?", {GroupColumn(L"staff", L"SETTINGS_ID")});
  {
    CDatabaseGroup group;
    ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
    // Changes another column of the same SETTINGS row. The row is written, and yet the grid must
    // stay NULL instead of turning into zeros.
    group.SetLoginFile(L"motd");
    EXPECT_TRUE(group.UpdateDatabase());
  }
  EXPECT_EQ(Cell(L"staff", L"SETTINGS", L"LOGIN_FILE").ToString(), L"motd");
  EXPECT_TRUE(Cell(L"staff", L"SETTINGS", L"LOGIN_RESTRICTIONS").IsNull());
  {
    CDatabaseGroup group;
    ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
    // The cell already counts as closed, but setting it turns the NULL into a full grid of 168
    // zeros.
    group.DenyLoginTime(3, 3);
    EXPECT_TRUE(group.UpdateDatabase());
  }
  EXPECT_EQ(Cell(L"staff", L"SETTINGS", L"LOGIN_RESTRICTIONS").ToString(), std::wstring(168, L'0'));
}

TEST_F(DatabaseGroupTest, FailedSaveWritesNothingAndSaysSo) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  // Refuses the insert of IP rules, which is only one part of the save. Column changes written
  // before it must be rolled back.
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON GroupIPRules BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  group.SetDisabledReason(L"new");
  group.SetLoginFile(L"motd");
  group.AllowLoginTime(1, 1);
  // Adding a rule gives the save something to insert, which is what fires the trigger.
  group.GetIPRules()->AddIPRule(L"10.*", 0, true);
  EXPECT_FALSE(group.UpdateDatabase());
  EXPECT_TRUE(GroupColumn(L"staff", L"DISABLED_REASON").IsNullOrEmpty());
  EXPECT_TRUE(Cell(L"staff", L"SETTINGS", L"LOGIN_FILE").IsNullOrEmpty());
}

TEST_F(DatabaseGroupTest, ScriptLinks) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  const Variant id = GroupColumn(L"staff", L"ID");
  const wchar_t* insert =
      L"INSERT INTO SCRIPTS (GUID, TYPE, START_TYPE, NAME, FILENAME, ENABLE) VALUES (?, 0, ?, ?, ?, ?)";
  // The third parameter sets apart the two scripts: g1 has START_TYPE 1 and g2 has 0. Only g1 is
  // expected in the list.
  Exec(insert, {Variant(L"g1"), Variant::I4(1), Variant(L"one"), Variant(L"a.js"), Variant(true)});
  Exec(insert, {Variant(L"g2"), Variant::I4(0), Variant(L"two"), Variant(L"b.js"), Variant(true)});
  // Links the group to both scripts in one statement.
  Exec(L"INSERT INTO GROUPSCRIPTS (SCRIPT_ID, GROUP_ID) SELECT ID, ? FROM SCRIPTS", {id});
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  std::vector<std::wstring> ids;
  group.GetScriptIDs(ids);
  // Called twice on the same vector to show that it appends: g1 is then listed two times. Callers
  // have to clear the vector themselves.
  group.GetScriptIDs(ids);
  EXPECT_EQ(ids, (std::vector<std::wstring>{L"g1", L"g1"}));
  EXPECT_TRUE(group.UpdateDatabase());
  // The link to a script that does not start with the group is not read; a save that changed no
  // link leaves it (and every other link) alone.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM GROUPSCRIPTS WHERE GROUP_ID = ?", {id}), 2);
}

TEST_F(DatabaseGroupTest, Members) {
  std::filesystem::create_directory(Path("ftp"));
  // This folder is not used while the group has a home folder; it matters only at the end, when
  // that row is removed.
  SetDefaultFolder(Variant(WPath("ftp")));
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  const Variant groupID = GroupColumn(L"staff", L"ID");
  const Variant settings = GroupColumn(L"staff", L"SETTINGS_ID");
  // Switched off so that the loop below can check the stored path without a folder appearing on
  // disk.
  Exec(L"UPDATE GROUPS SET AUTO_CREATE_ACCOUNT_FOLDERS = ? WHERE NAME = 'staff'", {Variant(false)});
  struct Case {
    std::wstring profile, password;
    int format;
    std::wstring stored;
  };
  // Format 0 stores the password as given, 1 and 2 store its digest. The unknown format 7 keeps
  // both the text and the number unchanged.
  const Case cases[] = {
      {L"m0", L"abc", 0, L"abc"},
      {L"m1", L"abc", 1, MakePasswordDigest(L"abc", 1)},
      {L"m2", L"abc", 2, MakePasswordDigest(L"abc", 2)},
      {L"m7", L"abc", 7, L"abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    const std::vector<long> before = AllRows();
    ASSERT_TRUE(AddMember(L"staff", c.profile, c.password, c.format));
    // A member gets its own quota, ratio, account, folder and membership rows, but no SETTINGS
    // row.
    const std::vector<long> after = AllRows();
    // GROUPS GROUPFOLDERS SETTINGS QUOTAS RATIOS ACCOUNTS FOLDERS GROUPACCOUNT
    EXPECT_EQ(after, (std::vector<long>{before[0], before[1], before[2], before[3] + 1, before[4] + 1, before[5] + 1,
                                        before[6] + 1, before[7] + 1}));
    const std::int32_t id = AccountColumn(c.profile, L"ID").ToInt32();
    // ACCOUNT_ID repeats the row's own ID, which is known only once the row has been inserted.
    EXPECT_EQ(AccountColumn(c.profile, L"ACCOUNT_ID").ToInt32(), id);
    EXPECT_EQ(AccountColumn(c.profile, L"NAME").ToString(), c.profile);
    // The member points to the group's SETTINGS row, so a change there applies to the group and
    // its members alike.
    EXPECT_EQ(AccountColumn(c.profile, L"SETTINGS_ID").ToInt32(), settings.ToInt32());
    EXPECT_EQ(AccountColumn(c.profile, L"ACCOUNT_TYPE").ToInt32(), 1);
    EXPECT_EQ(AccountColumn(c.profile, L"FOLDER_PROPERTIES").ToInt32(), 2);
    EXPECT_EQ(AccountColumn(c.profile, L"PASSWORD").ToString(), c.stored);
    EXPECT_EQ(AccountColumn(c.profile, L"PASSWORD_FORMAT").ToInt32(), c.format);
    EXPECT_FALSE(AccountColumn(c.profile, L"CREATION_DATE").IsNullOrEmpty());
    const Variant home = AccountColumn(c.profile, L"HOME_FOLDER_ID");
    // The member's home is the group's home with the profile name added, not a path below
    // DEFAULT_FOLDER.
    EXPECT_EQ(MemberHomeOf(c.profile), WPath("staff") + L"/" + c.profile);
    EXPECT_EQ(Scalar(L"SELECT ROOT_ID FROM FOLDERS WHERE ID = ?", {home}).ToInt32(), home.ToInt32());
    EXPECT_EQ(Scalar(L"SELECT ACCOUNT_ID FROM FOLDERS WHERE ID = ?", {home}).ToInt32(), id);
    EXPECT_EQ(Scalar(L"SELECT ALIAS FROM FOLDERS WHERE ID = ?", {home}).ToString(), L"/");
    // Exactly one membership row must link the pair.
    EXPECT_EQ(
        Count(L"SELECT COUNT(*) FROM GROUPACCOUNT WHERE GROUP_ID = ? AND ACCOUNT_ID = ?", {groupID, Variant::I4(id)}),
        1);
    // AUTO_CREATE_ACCOUNT_FOLDERS is false: no folder is made.
    EXPECT_FALSE(std::filesystem::exists(Path("staff/" + platform::text::ToUtf8(c.profile))));
  }
  // The length of a stored digest depends on the format: 27 characters for format 2, and 22 for
  // format 1 below.
  EXPECT_EQ(AccountColumn(L"m2", L"PASSWORD").ToString().size(), 27u);

  // An empty password becomes 8 random characters, stored hashed.
  ASSERT_TRUE(AddMember(L"staff", L"rnd", L"", 1));
  EXPECT_EQ(AccountColumn(L"rnd", L"PASSWORD").ToString().size(), 22u);
  ASSERT_TRUE(AddMember(L"staff", L"rnd0", L"", 0));
  // Format 0 stores the generated password as it is, so here its length of 8 can be seen directly.
  EXPECT_EQ(AccountColumn(L"rnd0", L"PASSWORD").ToString().size(), 8u);

  // With the flag the folder is made; a group without a home folder puts members below
  // DEFAULT_FOLDER.
  Exec(L"UPDATE GROUPS SET AUTO_CREATE_ACCOUNT_FOLDERS = ? WHERE NAME = 'staff'", {Variant(true)});
  ASSERT_TRUE(AddMember(L"staff", L"auto"));
  EXPECT_TRUE(std::filesystem::is_directory(Path("staff/auto")));
  // The group keeps its HOME_FOLDER_ID, but the row behind it is gone.
  Exec(L"DELETE FROM GROUPFOLDERS WHERE ID = ?", {GroupColumn(L"staff", L"HOME_FOLDER_ID")});
  ASSERT_TRUE(AddMember(L"staff", L"flat"));
  // The group's name is not part of the path: it is ftp/flat, not ftp/staff/flat.
  EXPECT_EQ(MemberHomeOf(L"flat"), WPath("ftp") + L"/flat");
}

TEST_F(DatabaseGroupTest, MemberRefusals) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  ASSERT_TRUE(AddMember(L"staff", L"alice"));
  // An account outside the group whose NAME and PROFILE_NAME differ. Refusing bob below shows that
  // PROFILE_NAME is compared, and across accounts that are not members too.
  Exec(
      L"INSERT INTO ACCOUNTS (ACCOUNT_ID, NAME, PROFILE_NAME, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID) "
      L"VALUES (0, 'b', 'bob', 0, 0, 0, 0)");
  const std::wstring nul(L"a\0b", 3);
  // Besides the two names already taken, the list holds an empty name and names that would change
  // the path when added to the home folder.
  for (const std::wstring& name : {std::wstring(L""), std::wstring(L"."), std::wstring(L".."), std::wstring(L"a/b"),
                                   std::wstring(L"a\\b"), nul, std::wstring(L"alice"), std::wstring(L"bob")}) {
    SCOPED_TRACE(platform::text::ToUtf8(name));
    const std::vector<long> before = AllRows();
    EXPECT_FALSE(AddMember(L"staff", name));
    // A refusal must leave no quota, ratio or folder rows behind.
    EXPECT_EQ(AllRows(), before);
  }
  // A record that was not loaded adds nobody.
  CDatabaseGroup unloaded;
  // Without a loaded group there is no ID to link the member to.
  EXPECT_FALSE(unloaded.AddUserAccount(L"", L"carol", L"pw", 0).ToBool());
}

TEST_F(DatabaseGroupTest, FailedMembershipLeavesNoRows) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  // Switched on so that a folder could be made; otherwise the last check would prove nothing.
  Exec(L"UPDATE GROUPS SET AUTO_CREATE_ACCOUNT_FOLDERS = ? WHERE NAME = 'staff'", {Variant(true)});
  // Refuses the membership row. The account and its quota, ratio and folder rows, where already
  // written, must be undone.
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON GROUPACCOUNT BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<long> before = AllRows();
  EXPECT_FALSE(AddMember(L"staff", L"alice"));
  EXPECT_EQ(AllRows(), before);
  EXPECT_FALSE(std::filesystem::exists(Path("staff/alice")));
}

TEST_F(DatabaseGroupTest, MemberHomeFolder) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  Exec(L"UPDATE GROUPS SET AUTO_CREATE_ACCOUNT_FOLDERS = ? WHERE NAME = 'staff'", {Variant(false)});
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  // With the flag off the path is only worked out, and the folder is not made.
  EXPECT_EQ(group.GetMemberHomeFolder(L"zed"), WPath("staff") + L"/zed");
  EXPECT_FALSE(std::filesystem::exists(Path("staff/zed")));
  // A name that cannot serve as a folder name gives an empty path, which callers have to expect.
  EXPECT_EQ(group.GetMemberHomeFolder(L".."), L"");
  // Changed by SQL after the group was loaded. The same record must act on it in the next call, so
  // the flag has to be read from the database at that point and not from the loaded row.
  Exec(L"UPDATE GROUPS SET AUTO_CREATE_ACCOUNT_FOLDERS = ? WHERE NAME = 'staff'", {Variant(true)});
  EXPECT_EQ(group.GetMemberHomeFolder(L"zed"), WPath("staff") + L"/zed");
  EXPECT_TRUE(std::filesystem::is_directory(Path("staff/zed")));
}

TEST_F(DatabaseGroupTest, FolderOperations) {
  ASSERT_TRUE(Create(L"staff", WPath("staff")));
  ASSERT_TRUE(Create(L"other", WPath("other")));
  const std::int32_t gid = GroupColumn(L"staff", L"ID").ToInt32();
  const std::int32_t otherHome = GroupColumn(L"other", L"HOME_FOLDER_ID").ToInt32();
  CDatabaseGroup group;
  ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  ASSERT_NE(group.GetRootFolder(), nullptr);
  // The ID is a real one but belongs to the other group, and a lookup must not reach beyond the
  // group's own folders.
  EXPECT_EQ(group.GetFolder(otherHome), nullptr);
  std::vector<std::int32_t> ids;
  group.GetVirtualFolders(ids);
  // The home folder is its own root like a virtual folder, yet it is not listed as one.
  EXPECT_TRUE(ids.empty());

  CDatabaseFolder* virt = group.CreateVirtualFolder(L"/pub", L"/srv/pub");
  ASSERT_NE(virt, nullptr);
  // The ID is noted now because the record behind the pointer goes when the folder is deleted.
  const std::int32_t v = virt->GetFolderID();
  // A virtual folder is its own root, and the special folders below it name it as theirs.
  EXPECT_EQ(virt->GetRootID(), v);
  EXPECT_EQ(virt->GetType(), 1);
  EXPECT_EQ(virt->GetAlias(), L"/pub");
  EXPECT_EQ(
      Count(L"SELECT COUNT(*) FROM GROUPFOLDERS WHERE ID = ? AND GROUP_ID = ?", {Variant::I4(v), Variant::I4(gid)}), 1);
  CDatabaseFolder* a = group.CreateSpecialFolder(v, L"/srv/a");
  CDatabaseFolder* b = group.CreateSpecialFolder(v, L"/srv/b");
  // With -1 as root the special folder belongs to no virtual folder. It must therefore outlive the
  // deletion further down.
  CDatabaseFolder* lone = group.CreateSpecialFolder(-1, L"/srv/o");
  ASSERT_TRUE(a && b && lone);
  EXPECT_EQ(a->GetAlias(), L"/");
  EXPECT_EQ(lone->GetRootID(), -1);
  // Taken before the deletion, for the same reason as the ID of the virtual folder.
  const std::int32_t ia = a->GetFolderID(), ib = b->GetFolderID();
  // The list is cleared before each call, so that IDs from an earlier one do not get mixed in.
  ids.clear();
  group.GetVirtualFolders(ids);
  EXPECT_EQ(ids, std::vector<std::int32_t>{v});
  ids.clear();
  group.GetSpecialFolders(ids, v);
  // Sorted because the order of the IDs is not part of the check.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{ia, ib}));
  ids.clear();
  // A special folder has none below it, so its own ID as root gives an empty list.
  group.GetSpecialFolders(ids, ia);
  EXPECT_TRUE(ids.empty());

  a->AddMergeFolder(L"/m/a");
  // The pointer from CreateVirtualFolder is used again here, after three more folders were
  // created. It has to stay valid when folders are added.
  virt->AddMergeFolder(L"/m/v");
  ASSERT_TRUE(group.UpdateDatabase());
  // One row from each of the two folders; ACCOUNT_ID holds the group's ID in this table.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM GROUPFOLDERSMT WHERE ACCOUNT_ID = ?", {Variant::I4(gid)}), 2);

  // The special folders' records go with their rows, so the next save brings back none of them.
  EXPECT_FALSE(group.DeleteFolder(123456));
  EXPECT_TRUE(group.DeleteFolder(v));
  EXPECT_EQ(group.GetFolder(v), nullptr);
  EXPECT_EQ(group.GetFolder(ia), nullptr);
  EXPECT_EQ(group.GetFolder(ib), nullptr);
  ids.clear();
  group.GetSpecialFolders(ids, v);
  EXPECT_TRUE(ids.empty());
  ASSERT_TRUE(group.UpdateDatabase());
  // The save ran after the deletion. A record left in memory would have written its merge rows
  // again.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM GROUPFOLDERSMT WHERE ACCOUNT_ID = ?", {Variant::I4(gid)}), 0);
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM GROUPFOLDERS WHERE GROUP_ID = ?", {Variant::I4(gid)}), 2);  // home, lone

  CDatabaseGroup again;
  ASSERT_FALSE(again.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  // A special folder without a virtual one is still found after a reload.
  EXPECT_NE(again.GetFolder(lone->GetFolderID()), nullptr);
}

TEST_F(DatabaseGroupTest, RoundTripInTheSqlServerDialect) {
  // Switched before the test's first statement, so that creation, saving and loading run in this
  // dialect.
  UseSqlServerDialect();
  std::filesystem::create_directory(Path("ftp"));
  SetDefaultFolder(Variant(WPath("ftp")));
  ASSERT_TRUE(Create(L"staff"));
  EXPECT_EQ(HomeOf(L"staff"), WPath("ftp") + L"/staff");
  EXPECT_EQ(GroupColumn(L"staff", L"SHARED_FOLDER_NAME").ToString(), L"Shared-Group");
  // Ends with the group named "staff" again, which the load below relies on.
  ColumnRoundTrip(L"staff");
  {
    CDatabaseGroup group;
    ASSERT_FALSE(group.LoadDatabase(L"", L"staff").IsNullOrEmpty());
    group.AllowLoginTime(2, 9);
    ASSERT_NE(group.CreateVirtualFolder(L"/pub", L"/srv/pub"), nullptr);
    EXPECT_TRUE(group.UpdateDatabase());
    // The member is added through the record that has just been saved; no reload is needed in
    // between.
    EXPECT_TRUE(group.AddUserAccount(L"", L"m2", L"abc", 2).ToBool());
  }
  EXPECT_EQ(AccountColumn(L"m2", L"PASSWORD").ToString(), MakePasswordDigest(L"abc", 2));
  // The shared SETTINGS row is checked here too, since the new IDs have to be fetched correctly in
  // this dialect.
  EXPECT_EQ(AccountColumn(L"m2", L"SETTINGS_ID").ToInt32(), GroupColumn(L"staff", L"SETTINGS_ID").ToInt32());
  EXPECT_EQ(MemberHomeOf(L"m2"), WPath("ftp") + L"/staff/m2");
  CDatabaseGroup again;
  ASSERT_FALSE(again.LoadDatabase(L"", L"staff").IsNullOrEmpty());
  EXPECT_EQ(again.GetLoginTime(2, 9), 1);
  std::vector<std::int32_t> ids;
  again.GetVirtualFolders(ids);
  // Only the folder made above is listed; the home folder again does not count.
  EXPECT_EQ(ids.size(), 1u);
}

}  // namespace
}  // namespace bowsprit
