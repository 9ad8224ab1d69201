/*
 * Checks what DeleteDatabaseAccount and DeleteDatabaseGroup take away and what they leave, by
 * comparing row counts of a fixed list of tables before and after each call. The fixture makes
 * accounts and groups through CDatabaseUser and CDatabaseGroup, then adds rows to their side
 * tables with plain SQL. The counts are taken once the records exist, so a leftover row and a row
 * too many both show as a difference. Two triggers' worth of trouble is covered by one test that
 * refuses a deletion part-way and expects unchanged counts.
 */
#include <gtest/gtest.h>

#include "bowsprit/data/database_delete.h"
#include "bowsprit/data/database_group.h"
#include "bowsprit/data/database_user.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

using platform::com::Variant;

// The order matters: the Accounts test picks entries by index, 0 for ACCOUNTS up to 11 for
// GROUPACCOUNT, so a table added in the middle would shift them.
const wchar_t* const kTables[] = {
    L"ACCOUNTS", L"SETTINGS",       L"RATIOS",           L"QUOTAS",       L"FOLDERS",       L"ACCOUNTSCRIPTS",
    L"BANLIST",  L"ACCOUNTIPRULES", L"ACCOUNTFOLDERSMT", L"FILETYPES",    L"DOMAINS",       L"GROUPACCOUNT",
    L"GROUPS",   L"GROUPFOLDERS",   L"GROUPIPRULES",     L"GROUPSCRIPTS", L"GROUPFOLDERSMT"};

class DatabaseDeleteTest : public testing::RecordTest {
 protected:
  // The per-settings domain table of a database made by an earlier release.
  void SetUp() override {
    RecordTest::SetUp();
    Raw("CREATE TABLE Domains (ID INTEGER PRIMARY KEY AUTOINCREMENT, SETTINGS_ID INTEGER NOT NULL, "
        "HOST_IP_MASK TEXT NOT NULL, RESTRICTION_TYPE INTEGER NOT NULL DEFAULT 0)");
  }
  std::vector<long> AllRows() const {
    std::vector<long> n;
    // A table name cannot be bound as a parameter, so it is joined into the text; the names come
    // from the fixed list above.
    for (const wchar_t* t : kTables) n.push_back(Count((std::wstring(L"SELECT COUNT(*) FROM ") + t).c_str()));
    return n;
  }
  Variant AccountColumn(const std::wstring& profile, const wchar_t* column) const {
    // The column name is joined in but the profile is bound, which lets names such as o'hara pass
    // without quoting.
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM ACCOUNTS WHERE PROFILE_NAME = ?").c_str(),
                  {Variant(profile)});
  }
  Variant GroupColumn(const std::wstring& name, const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM GROUPS WHERE NAME = ?").c_str(), {Variant(name)});
  }
  // A stand-alone account with a row in each of its side tables.
  void MakeAccount(const std::wstring& profile) {
    CDatabaseUser user;
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(user.CreateAccount(L"", profile, L"pw", 0, WPath("home")).ToBool());
    FillAccount(profile);
    const Variant settings = AccountColumn(profile, L"SETTINGS_ID");
    Exec(L"INSERT INTO FILETYPES (SETTINGS_ID, FILEMASK) VALUES (?, '*.x')", {settings});
    // FILETYPES and DOMAINS hang on the SETTINGS row rather than on the account. FillAccount
    // therefore leaves them out, as group members share their group's SETTINGS row.
    Exec(L"INSERT INTO DOMAINS (SETTINGS_ID, HOST_IP_MASK) VALUES (?, '10.*')", {settings});
  }
  void FillAccount(const std::wstring& profile) {
    const Variant id = AccountColumn(profile, L"ID");
    Exec(L"INSERT INTO ACCOUNTSCRIPTS (SCRIPT_ID, ACCOUNT_ID) VALUES (1, ?)", {id});
    Exec(L"INSERT INTO BANLIST (ACCOUNT_ID, BANNED_IP) VALUES (?, '1.2.3.4')", {id});
    Exec(L"INSERT INTO ACCOUNTIPRULES (ACCOUNT_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) VALUES (?, '1.*', 0, 1)",
         {id});
    Exec(L"INSERT INTO ACCOUNTFOLDERSMT (ACCOUNT_ID, FOLDER_ID, NAME) VALUES (?, 1, '/m')", {id});
  }
  // A group with a row in each of its side tables and the members named.
  void MakeGroup(const std::wstring& name, std::initializer_list<std::wstring> members) {
    {
      // The record that creates the group is gone before a second one loads the finished rows.
      CDatabaseGroup group;
      ASSERT_TRUE(group.CreateGroup(L"", name, WPath("g")).ToBool());
    }
    CDatabaseGroup group;
    ASSERT_FALSE(group.LoadDatabase(L"", name).IsNullOrEmpty());
    for (const std::wstring& m : members) {
      ASSERT_TRUE(group.AddUserAccount(L"", m, L"pw", 0).ToBool());
      // The member must exist first, because FillAccount looks up its ID by profile name.
      FillAccount(m);
    }
    const Variant id = GroupColumn(name, L"ID");
    const Variant settings = GroupColumn(name, L"SETTINGS_ID");
    Exec(L"INSERT INTO FILETYPES (SETTINGS_ID, FILEMASK) VALUES (?, '*.g')", {settings});
    Exec(L"INSERT INTO DOMAINS (SETTINGS_ID, HOST_IP_MASK) VALUES (?, '10.*')", {settings});
    Exec(L"INSERT INTO GROUPIPRULES (GROUP_ID, HOST_IP_MASK, RESTRICTION_TYPE, ENABLE) VALUES (?, '1.*', 0, 1)", {id});
    Exec(L"INSERT INTO GROUPSCRIPTS (SCRIPT_ID, GROUP_ID) VALUES (1, ?)", {id});
    // The ACCOUNT_ID column of GROUPFOLDERSMT takes the group's ID.
    Exec(L"INSERT INTO GROUPFOLDERSMT (ACCOUNT_ID, FOLDER_ID, NAME) VALUES (?, 1, '/m')", {id});
  }
};

TEST_F(DatabaseDeleteTest, Accounts) {
  MakeAccount(L"keep");
  // These are the counts with "keep" in place, so a deletion that also hits the other account's
  // rows is noticed.
  const std::vector<long> empty = AllRows();
  EXPECT_FALSE(DeleteDatabaseAccount(L"nobody"));
  EXPECT_EQ(AllRows(), empty);

  // A stand-alone account takes its SETTINGS row and its file types and domains with it.
  MakeAccount(L"o'hara");
  EXPECT_TRUE(DeleteDatabaseAccount(L"o'hara"));
  EXPECT_EQ(AllRows(), empty);

  // A member leaves its group's SETTINGS row and loses its membership.
  MakeGroup(L"staff", {L"m'1"});
  const Variant settings = GroupColumn(L"staff", L"SETTINGS_ID");
  const std::vector<long> withGroup = AllRows();
  EXPECT_TRUE(DeleteDatabaseAccount(L"m'1"));
  std::vector<long> expected = withGroup;
  // ACCOUNTS, RATIOS, QUOTAS, FOLDERS, the four side tables, GROUPACCOUNT: one row less each.
  for (std::size_t i : {0u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 11u}) --expected[i];
  // SETTINGS (1), FILETYPES (9) and DOMAINS (10) keep their counts, since the group still uses
  // those rows.
  EXPECT_EQ(AllRows(), expected);
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM SETTINGS WHERE ID = ?", {settings}), 1);
  // Equal counts would not show that the wrong account went, so "keep" is looked up by name.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTS WHERE PROFILE_NAME = 'keep'"), 1);
}

TEST_F(DatabaseDeleteTest, Groups) {
  MakeAccount(L"keep");
  const std::vector<long> base = AllRows();
  EXPECT_FALSE(DeleteDatabaseGroup(L"nobody", true));

  MakeGroup(L"o'neil's", {L"a", L"b"});
  // A member whose NAME is not its PROFILE_NAME is found by the membership all the same.
  Exec(L"UPDATE ACCOUNTS SET NAME = 'other' WHERE PROFILE_NAME = 'b'");
  const std::vector<long> full = AllRows();
  // With false, a group that still has members is refused and stays whole; with true, the members
  // go with it.
  EXPECT_FALSE(DeleteDatabaseGroup(L"o'neil's", false));
  EXPECT_EQ(AllRows(), full);
  EXPECT_TRUE(DeleteDatabaseGroup(L"o'neil's", true));
  EXPECT_EQ(AllRows(), base);

  // Without members the flag makes no difference. The second pass can reuse the name because the
  // first one deleted the group.
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    MakeGroup(L"empty", {});
    EXPECT_TRUE(DeleteDatabaseGroup(L"empty", flag));
    EXPECT_EQ(AllRows(), base);
  }
}

TEST_F(DatabaseDeleteTest, FailedMemberDeletionKeepsTheWholeGroup) {
  MakeGroup(L"staff", {L"a", L"b"});
  // Only member b is refused. If a is deleted before it, that work has to be undone too.
  Raw("CREATE TRIGGER refuse BEFORE DELETE ON ACCOUNTS WHEN OLD.PROFILE_NAME = 'b' BEGIN SELECT RAISE(ABORT, "
      "'refused'); END;");
  const std::vector<long> full = AllRows();
  EXPECT_FALSE(DeleteDatabaseGroup(L"staff", true));
  EXPECT_EQ(AllRows(), full);
  // An account deletion that fails part-way leaves the account whole.
  EXPECT_FALSE(DeleteDatabaseAccount(L"b"));
  EXPECT_EQ(AllRows(), full);
}

TEST_F(DatabaseDeleteTest, CurrentDatabaseWithoutTheDomainsTable) {
  // Removes the table that SetUp added. AllRows cannot be used in this test, as it counts DOMAINS.
  Raw("DROP TABLE Domains");
  CDatabaseUser user;
  ASSERT_TRUE(user.CreateAccount(L"", L"alice", L"pw", 0, WPath("home")).ToBool());
  {
    CDatabaseGroup group;
    ASSERT_TRUE(group.CreateGroup(L"", L"staff", WPath("g")).ToBool());
  }
  EXPECT_TRUE(DeleteDatabaseAccount(L"alice"));
  EXPECT_TRUE(DeleteDatabaseGroup(L"staff", false));
  // No SETTINGS row is left at all: the account's and the group's were the only ones.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM SETTINGS"), 0);
}

}  // namespace
}  // namespace bowsprit
