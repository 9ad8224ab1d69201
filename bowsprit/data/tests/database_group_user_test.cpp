/*
 * Saves accounts through CDatabaseGroupUser and compares what was set with what a second object
 * loads and with what plain SQL reads from the row. Each test first adds its account through
 * MakeMember, since accounts are created by way of a group. Two tables of member pointers tie a
 * column to its getter and setter, so one loop can drive them. The remaining tests cover odd row
 * contents, connection strings that must not load, folders saved along with the account, and a
 * save that fails halfway.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "bowsprit/data/database_group.h"
#include "bowsprit/data/database_group_user.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;
using U = CDatabaseGroupUser;

struct TextColumn {
  const wchar_t* column;
  std::wstring (U::*get)();
  void (U::*set)(const std::wstring&);
};
struct BoolColumn {
  const wchar_t* column;
  bool (U::*get)();
  void (U::*set)(bool);
};
// PROFILE_NAME has to stay first: ColumnRoundTrip changes the profile name with the rest and then
// reloads the account by the text made from kText[0].
const TextColumn kText[] = {
    {L"PROFILE_NAME", &U::GetProfileName, &U::SetProfileName},
    {L"NAME", &U::GetName, &U::SetName},
    {L"PASSWORD", &U::GetPassword, &U::SetPassword},
    {L"EMAIL", &U::GetEmail, &U::SetEmail},
    {L"COMMENTS", &U::GetComments, &U::SetComments},
    {L"AUTHENTICATION_SERVER", &U::GetAuthenticationServer, &U::SetAuthenticationServer},
};
const BoolColumn kBool[] = {
    {L"ACCOUNT_ENABLED", &U::GetAccountEnabled, &U::SetAccountEnabled},
    {L"IMPERSONATE_CLIENT", &U::GetImpersonateClient, &U::SetImpersonateClient},
    {L"OS_AUTHENTICATION", &U::GetOSAuthentication, &U::SetOSAuthentication},
    {L"USE_EXPIRE_DATE", &U::GetUseExpireDate, &U::SetUseExpireDate},
};

class DatabaseGroupUserTest : public testing::RecordTest {
 protected:
  // Can be called again with another profile, because the group is created just when loading it
  // finds nothing. The account is added through a second, freshly loaded group object. A failed
  // ASSERT here leaves this helper alone, not the calling test.
  void MakeMember(const std::wstring& profile) {
    CDatabaseGroup group;
    if (group.LoadDatabase(L"", L"staff").IsNullOrEmpty()) {
      ASSERT_TRUE(group.CreateGroup(L"", L"staff", WPath("staff")).ToBool());
    }
    CDatabaseGroup loaded;
    ASSERT_FALSE(loaded.LoadDatabase(L"", L"staff").IsNullOrEmpty());
    ASSERT_TRUE(loaded.AddUserAccount(L"", profile, L"pw", 1).ToBool());
  }
  // The column name is pasted into the statement, as a parameter can stand for a value but not for
  // a name, so pass constants such as those in the tables above. The ID is bound.
  Variant Column(std::int32_t id, const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM ACCOUNTS WHERE ID = ?").c_str(), {Variant::I4(id)});
  }

  void ColumnRoundTrip() {
    MakeMember(L"o'neil");
    // Count serves here to fetch a number, the row's ID. The ID stays the same while the profile
    // name changes, so later checks find the row by it.
    const std::int32_t id = Count(L"SELECT ID FROM ACCOUNTS WHERE PROFILE_NAME = ?", {Variant(L"o'neil")});
    const std::wstring format = Column(id, L"PASSWORD_FORMAT").ToString();
    // The order matters, as the second pass looks the account up by the name the first one saved.
    // Pass one loads o'neil and renames it v'PROFILE_NAME1; pass two loads that and renames it
    // v'PROFILE_NAME0. Running both values also means a flag that is never written fails in one of
    // the passes.
    for (bool value : {true, false}) {
      SCOPED_TRACE(value);
      const std::wstring before = value ? L"o'neil" : L"v'PROFILE_NAME1";
      // Includes the column name, so two columns swapped in a statement show up, and an
      // apostrophe, which would end an SQL literal if it were pasted in unescaped.
      auto text = [&](const TextColumn& c) { return std::wstring(L"v'") + c.column + (value ? L"1" : L"0"); };
      {
        CDatabaseGroupUser user;
        ASSERT_EQ(user.LoadDatabase(m_connectionString, before).ToInt32(), id);
        for (const TextColumn& c : kText) (user.*c.set)(text(c));
        for (const BoolColumn& c : kBool) (user.*c.set)(value);
        // Both numbers have fractions that binary floating point holds exactly, so the comparison
        // before the save can be strict.
        user.SetExpireDate(value ? 45000.5 : 40000.25);
        EXPECT_EQ(user.GetExpireDate(), value ? 45000.5 : 40000.25);
        EXPECT_TRUE(user.UpdateDatabase());
      }
      CDatabaseGroupUser again;
      ASSERT_EQ(again.LoadDatabase(m_connectionString, text(kText[0])).ToInt32(), id);
      for (const TextColumn& c : kText) {
        EXPECT_EQ(Column(id, c.column).ToString(), text(c)) << c.column;
        EXPECT_EQ((again.*c.get)(), text(c)) << c.column;
      }
      for (const BoolColumn& c : kBool) {
        EXPECT_EQ(Column(id, c.column).ToBool(), value) << c.column;
        EXPECT_EQ((again.*c.get)(), value) << c.column;
      }
      EXPECT_DOUBLE_EQ(again.GetExpireDate(), value ? 45000.5 : 40000.25);
    }
    // The password is stored as given; its format stays.
    EXPECT_EQ(Column(id, L"PASSWORD_FORMAT").ToString(), format);
  }
};

TEST_F(DatabaseGroupUserTest, ColumnsRoundTrip) { ColumnRoundTrip(); }

TEST_F(DatabaseGroupUserTest, ColumnsRoundTripInTheSqlServerDialect) {
  // Switched before the group and the account are made, so those steps run under this dialect too.
  UseSqlServerDialect();
  ColumnRoundTrip();
}

TEST_F(DatabaseGroupUserTest, ValuesAsTheRowHoldsThem) {
  MakeMember(L"alice");
  Raw("UPDATE ACCOUNTS SET COMMENTS = NULL, EMAIL = '" + std::string(4000, 'e') +
      "', EXPIRE_DATE = '12/31/2030' WHERE PROFILE_NAME = 'alice'");
  CDatabaseGroupUser user;
  ASSERT_FALSE(user.LoadDatabase(m_connectionString, L"alice").IsNullOrEmpty());
  EXPECT_EQ(user.GetComments(), L"");
  EXPECT_EQ(user.GetEmail(), std::wstring(4000, L'e'));
  EXPECT_EQ(user.GetExpireDate(), 0.0);  // a date held as text is no date
  // An object that was never loaded answers with empty values, and its save reports failure.
  CDatabaseGroupUser empty;
  EXPECT_EQ(empty.GetName(), L"");
  EXPECT_FALSE(empty.GetAccountEnabled());
  EXPECT_FALSE(empty.UpdateDatabase());
}

TEST_F(DatabaseGroupUserTest, LoadCases) {
  MakeMember(L"alice");
  // A second database is set up so that the foreign string names one of its own. The account is
  // added to the configured database alone.
  const std::wstring other = JetString("other.mdb");
  MakeDatabase(other);
  struct Case {
    const char* name;
    std::wstring profile, connection;
    bool found;
  };
  const Case cases[] = {
      {"unknown profile", L"bob", m_connectionString, false},
      {"empty connection string", L"alice", L"", false},
      {"foreign connection string", L"alice", other, false},
      {"the configured string", L"alice", m_connectionString, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CDatabaseGroupUser user;
    EXPECT_EQ(!user.LoadDatabase(c.connection, c.profile).IsNullOrEmpty(), c.found);
  }
}

TEST_F(DatabaseGroupUserTest, FoldersAndSave) {
  MakeMember(L"alice");
  const std::int32_t id = Count(L"SELECT ID FROM ACCOUNTS WHERE PROFILE_NAME = 'alice'");
  const std::int32_t home = Count(L"SELECT HOME_FOLDER_ID FROM ACCOUNTS WHERE PROFILE_NAME = 'alice'");
  CDatabaseGroupUser user;
  ASSERT_EQ(user.LoadDatabase(m_connectionString, L"alice").ToInt32(), id);
  ASSERT_NE(user.GetRootFolder(), nullptr);
  // The loaded root folder must be the one the account row names in HOME_FOLDER_ID.
  EXPECT_EQ(user.GetRootFolder()->GetFolderID(), home);
  CDatabaseFolder* virt = user.CreateVirtualFolder(L"/pub", L"/srv/pub");
  ASSERT_NE(virt, nullptr);
  const std::int32_t v = virt->GetFolderID();
  // A virtual folder is its own root. The special folder below is created under it by passing v as
  // the root ID.
  EXPECT_EQ(virt->GetRootID(), v);
  EXPECT_EQ(virt->GetAlias(), L"/pub");
  EXPECT_EQ(virt->GetName(), L"/srv/pub");
  CDatabaseFolder* special = user.CreateSpecialFolder(L"/srv/s", v);
  ASSERT_NE(special, nullptr);
  const std::int32_t s = special->GetFolderID();
  EXPECT_EQ(special->GetType(), 2);
  std::vector<std::int32_t> ids;
  user.GetSubFolders(ids, v);
  // Sorted because the test does not depend on the order of the IDs. The list for a root includes
  // the root itself, here v as well as s.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{v, s}));
  // Emptied first, so the check holds whether the call appends or replaces. The special folder
  // belongs to root v and is no root itself, so asking for s yields nothing.
  ids.clear();
  user.GetSubFolders(ids, s);
  EXPECT_TRUE(ids.empty());
  EXPECT_EQ(user.GetFolder(s), special);
  EXPECT_EQ(user.GetFolder(999999), nullptr);

  // Three changes on different objects, a merge folder, a permission on the root folder and the
  // comment, are all written by the single UpdateDatabase call on the account.
  special->AddMergeFolder(L"/m");
  user.GetRootFolder()->SetFilePermissionWrite(true);
  user.SetComments(L"saved");
  EXPECT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(Column(id, L"COMMENTS").ToString(), L"saved");
  EXPECT_TRUE(Scalar(L"SELECT FILE_PERMISSION_WRITE FROM FOLDERS WHERE ID = ?", {Variant::I4(home)}).ToBool());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTFOLDERSMT WHERE ACCOUNT_ID = ? AND FOLDER_ID = ?",
                  {Variant::I4(id), Variant::I4(s)}),
            1);
}

TEST_F(DatabaseGroupUserTest, FailedSaveWritesNothingAndSaysSo) {
  MakeMember(L"alice");
  // Set up after MakeMember, so it cannot disturb the preparation. The merge folder added below
  // needs an insert into this table, which makes the save fail partway.
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON AccountFoldersMT BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  CDatabaseGroupUser user;
  ASSERT_FALSE(user.LoadDatabase(m_connectionString, L"alice").IsNullOrEmpty());
  user.SetComments(L"lost");
  user.GetRootFolder()->AddMergeFolder(L"/m");
  EXPECT_FALSE(user.UpdateDatabase());
  // MakeMember gives no comment, so an empty column shows that the account's own change was not
  // kept either, in whatever order the save writes.
  EXPECT_TRUE(Scalar(L"SELECT COMMENTS FROM ACCOUNTS WHERE PROFILE_NAME = 'alice'").IsNullOrEmpty());
}

}  // namespace
}  // namespace bowsprit
