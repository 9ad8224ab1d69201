/*
 * Tests the life of a user account: creating it with its companion rows and home folder, loading
 * it, changing it through the user object and saving. Setters and list edits stay in memory until
 * UpdateDatabase, which must write all of them or none, whereas creating a virtual folder reaches
 * the table at once. Most tests create an account through the fixture, load it into a separate
 * object, save, and then read the tables with plain SQL. Triggers force failures or record what
 * passes through a table.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "bowsprit/data/database_user.h"
#include "bowsprit/data/password_digest.h"
#include "bowsprit/data/tests/record_fixture.h"

namespace bowsprit {
namespace {

namespace db = platform::db;
namespace text = platform::text;
using platform::com::Variant;

class DatabaseUserTest : public testing::RecordTest {
 protected:
  // Takes a Variant rather than text so that a test can store NULL as well as an empty folder.
  void SetDefaultFolder(const Variant& folder) {
    Exec(L"UPDATE SERVERSETTINGS SET DEFAULT_FOLDER = ? WHERE SERVER_IDENTIFIER = ?", {folder, Variant(L"UNIVERSAL")});
  }
  // The argument order differs from CreateAccount, which takes the connection first; here the
  // arguments tests change most often come first. A refusal is a boolean false, not an empty
  // Variant as with LoadDatabase.
  bool Create(const std::wstring& profile, const std::wstring& password = L"secret", int format = 0,
              const std::wstring& home = L"", const std::wstring& connection = L"") {
    CDatabaseUser user;
    Variant r = user.CreateAccount(connection, profile, password, format, home);
    EXPECT_EQ(r.Type(), platform::com::VT_BOOL);
    return r.ToBool();
  }
  // Counts the whole table, so tests compare counts before and after instead of relying on
  // absolute numbers.
  long Rows(const wchar_t* table) const { return Count((std::wstring(L"SELECT COUNT(*) FROM ") + table).c_str()); }
  // The rows an account creation inserts, table by table.
  std::vector<long> CreationRows() const {
    return {Rows(L"ACCOUNTS"), Rows(L"QUOTAS"), Rows(L"RATIOS"), Rows(L"SETTINGS"), Rows(L"FOLDERS")};
  }
  Variant AccountColumn(const std::wstring& profile, const wchar_t* column) const {
    return Scalar((std::wstring(L"SELECT ") + column + L" FROM ACCOUNTS WHERE PROFILE_NAME = ?").c_str(),
                  {Variant(profile)});
  }
};

TEST_F(DatabaseUserTest, CreateLoadChangeTheGridSaveAndReload) {
  // The parent exists, so only the last level, alice, is missing and creation makes that
  // directory.
  std::filesystem::create_directory(Path("ftp"));
  SetDefaultFolder(Variant(WPath("ftp")));
  ASSERT_TRUE(Create(L"alice"));

  const long id = AccountColumn(L"alice", L"ID").ToInt32();
  // The account row repeats its own ID in ACCOUNT_ID, so that value has to be filled in from the
  // ID the row was given.
  EXPECT_EQ(AccountColumn(L"alice", L"ACCOUNT_ID").ToInt32(), id);
  EXPECT_EQ(AccountColumn(L"alice", L"NAME").ToString(), L"alice");
  EXPECT_EQ(AccountColumn(L"alice", L"ACCOUNT_TYPE").ToInt32(), 0);
  EXPECT_EQ(AccountColumn(L"alice", L"FOLDER_PROPERTIES").ToInt32(), 0);
  EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD").ToString(), L"secret");
  EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD_FORMAT").ToInt32(), 0);
  EXPECT_GT(AccountColumn(L"alice", L"CREATION_DATE").ToDate(), 0.0);
  const Variant home = AccountColumn(L"alice", L"HOME_FOLDER_ID");
  EXPECT_EQ(Scalar(L"SELECT NAME FROM FOLDERS WHERE ID = ?", {home}).ToString(), WPath("ftp") + L"/alice");
  EXPECT_EQ(Scalar(L"SELECT ALIAS FROM FOLDERS WHERE ID = ?", {home}).ToString(), L"/");
  // A home folder is its own root: ROOT_ID equals the ID of the same row.
  EXPECT_EQ(Scalar(L"SELECT ROOT_ID FROM FOLDERS WHERE ID = ?", {home}).ToInt32(), home.ToInt32());
  EXPECT_EQ(Scalar(L"SELECT ACCOUNT_ID FROM FOLDERS WHERE ID = ?", {home}).ToInt32(), id);
  EXPECT_FALSE(
      Scalar(L"SELECT ENABLE_QUOTA FROM QUOTAS WHERE ID = ?", {AccountColumn(L"alice", L"QUOTA_ID")}).ToBool());
  EXPECT_FALSE(
      Scalar(L"SELECT ENABLE_RATIO FROM RATIOS WHERE ID = ?", {AccountColumn(L"alice", L"RATIO_ID")}).ToBool());
  EXPECT_FALSE(
      Scalar(L"SELECT ALLOW_ANONYMOUS FROM SETTINGS WHERE ID = ?", {AccountColumn(L"alice", L"SETTINGS_ID")}).ToBool());
  EXPECT_TRUE(std::filesystem::is_directory(Path("ftp/alice")));

  {
    CDatabaseUser user;
    // A successful load returns the account ID; an unsuccessful one returns a null or empty
    // Variant.
    EXPECT_EQ(user.LoadDatabase(L"", L"alice").ToInt32(), id);
    EXPECT_FALSE(user.IsInGroup());
    ASSERT_NE(user.GetRootFolder(), nullptr);
    EXPECT_EQ(user.GetRootFolder()->GetName(), WPath("ftp") + L"/alice");
    // The cell is day * 24 + hour, so this is cell 5 and the next call, 6 * 24 + 23, is cell 167,
    // the last one.
    user.AllowLoginTime(0, 5);
    user.AllowLoginTime(6, 23);
    user.AllowLoginTime(7, 0);  // out of range: nothing
    // Each part is checked on its own: 0 * 24 + 24 would be a valid cell, the first hour of day 1,
    // but hour 24 is still refused. The full comparison below would show a stray 1 there.
    user.AllowLoginTime(0, 24);
    user.AllowLoginTime(-1, 3);
    EXPECT_TRUE(user.UpdateDatabase());
  }
  const std::wstring grid =
      Scalar(L"SELECT LOGIN_RESTRICTIONS FROM SETTINGS WHERE ID = ?", {AccountColumn(L"alice", L"SETTINGS_ID")})
          .ToString();
  // Only the two valid calls may leave a mark; the three refused ones would otherwise show up in
  // this comparison.
  std::wstring expected(168, L'0');
  expected[5] = L'1';
  expected[167] = L'1';
  EXPECT_EQ(grid, expected);

  CDatabaseUser again;
  EXPECT_EQ(again.LoadDatabase(L"", L"alice").ToInt32(), id);
  EXPECT_EQ(again.GetLoginTime(0, 5), 1);
  EXPECT_EQ(again.GetLoginTime(6, 23), 1);
  EXPECT_EQ(again.GetLoginTime(0, 4), 0);
  again.DenyLoginTime(0, 5);
  EXPECT_TRUE(again.UpdateDatabase());
  // Cell 5 is back to 0 in the table, so a denial is saved just as a permission is.
  EXPECT_EQ(Scalar(L"SELECT LOGIN_RESTRICTIONS FROM SETTINGS WHERE ID = ?", {AccountColumn(L"alice", L"SETTINGS_ID")})
                .ToString()[5],
            L'0');
}

TEST_F(DatabaseUserTest, CreationCases) {
  std::filesystem::create_directory(Path("ftp"));
  SetDefaultFolder(Variant(WPath("ftp")));
  // A real second database, so the refusal of its connection string is not merely a failure to
  // open it, and its tables can be inspected afterwards.
  const std::wstring other = JetString("other.mdb");
  MakeDatabase(other);
  struct Case {
    const char* name;
    std::wstring profile, password;
    int format;
    std::wstring home, connection;
    bool created;
  };
  // The length is given because the constructor would otherwise stop at the NUL and the case would
  // test the plain name "a".
  const std::wstring nul(L"a\0b", 3);
  // Order matters, since all cases share one database. The foreign connections try carol while the
  // name is still free, so they cannot fail as duplicates; the two duplicate cases need the carol
  // created just before them.
  const Case cases[] = {
      {"empty profile name", L"", L"pw", 0, L"", L"", false},
      {"dot", L".", L"pw", 0, L"", L"", false},
      {"dot dot", L"..", L"pw", 0, L"", L"", false},
      {"slash", L"../x", L"pw", 0, L"", L"", false},
      {"backslash", L"a\\b", L"pw", 0, L"", L"", false},
      {"NUL", nul, L"pw", 0, L"", L"", false},
      {"foreign connection string", L"carol", L"pw", 0, L"", other, false},
      {"Jet default of another folder", L"carol", L"pw", 0, L"", L"Default", false},
      {"the configured string", L"carol", L"pw", 0, L"", m_connectionString, true},
      {"a caller's folder is used as given", L"x/y", L"pw", 0, WPath("given"), L"", true},
      {"duplicate profile name", L"carol", L"pw", 0, L"", L"", false},
      {"duplicate in another case", L"CAROL", L"pw", 0, L"", L"", false},
      {"format 2", L"dave", L"pw", 2, L"", L"", true},
      {"format 5 stores plain text", L"erin", L"pw", 5, L"", L"", true},
      {"empty password", L"frank", L"", 0, L"", L"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<long> before = CreationRows();
    EXPECT_EQ(Create(c.profile, c.password, c.format, c.home, c.connection), c.created);
    const std::vector<long> after = CreationRows();
    // A creation adds exactly one row to each of the five tables, and a refusal adds none to any,
    // so no partial account is left.
    for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i] + (c.created ? 1 : 0)) << i;
  }
  // Nothing went to the other database, and no folder was made from an unfit name.
  {
    db::Connection c = OpenDatabaseConnection(other);
    db::Recordset rs = c.Execute(L"SELECT COUNT(*) AS N FROM ACCOUNTS");
    EXPECT_EQ(rs.GetValue(L"N").ToInt32(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(Path("x")));
  // The four directories are carol, dave, erin and frank. The profile x/y used the caller's folder
  // instead, which is also why its slash was accepted: the name never became part of a path.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(Path("ftp")), std::filesystem::directory_iterator()), 4);
  EXPECT_TRUE(std::filesystem::is_directory(Path("given")));
  EXPECT_EQ(AccountColumn(L"x/y", L"PASSWORD").ToString(), L"pw");
  // The stored text is 27 characters where the password has two, so format 2 did not store it as
  // given.
  EXPECT_EQ(AccountColumn(L"dave", L"PASSWORD").ToString().size(), 27u);
  EXPECT_EQ(AccountColumn(L"dave", L"PASSWORD_FORMAT").ToInt32(), 2);
  EXPECT_EQ(AccountColumn(L"erin", L"PASSWORD").ToString(), L"pw");
  // Creation keeps the format number it was given even when it stores plain text. ChangePassword
  // behaves differently and records 0 for a format it does not know.
  EXPECT_EQ(AccountColumn(L"erin", L"PASSWORD_FORMAT").ToInt32(), 5);
  // An empty password is not stored as such: the account gets one of eight characters.
  EXPECT_EQ(AccountColumn(L"frank", L"PASSWORD").ToString().size(), 8u);
}

// NULL and empty text both count as no default folder, and the home path then falls back to the
// documents folder. The account is created even though the directory is not.
TEST_F(DatabaseUserTest, HomeFolderWithoutDefaultFolder) {
  for (const Variant& folder : {Variant::Null(), Variant(L"")}) {
    SetDefaultFolder(folder);
    // Both rounds share one database and profile names must be unique, so each needs its own name.
    const std::wstring name = folder.IsNull() ? L"null" : L"empty";
    ASSERT_TRUE(Create(name));
    EXPECT_EQ(Scalar(L"SELECT NAME FROM FOLDERS WHERE ID = ?", {AccountColumn(name, L"HOME_FOLDER_ID")}).ToString(),
              WPath("docs") + L"/" + name);
  }
  // The documents folder does not exist: its one missing level is not enough, nothing is made.
  EXPECT_FALSE(std::filesystem::exists(Path("docs")));
}

TEST_F(DatabaseUserTest, LoadCases) {
  ASSERT_TRUE(Create(L"alice"));
  // Kept because two later steps need this row: one shortens its grid, the other ties a group to
  // it.
  const Variant settings = AccountColumn(L"alice", L"SETTINGS_ID");
  struct Case {
    const char* name;
    std::wstring profile, connection;
    bool found;
  };
  const Case cases[] = {
      {"unknown profile", L"bob", L"", false},
      {"foreign connection string", L"alice", JetString("orvik.mdb") + L";", false},
      {"names compare as the database does", L"ALICE", L"", true},
      {"the configured string", L"alice", m_connectionString, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so a failed load cannot look successful thanks to data from an
    // earlier one.
    CDatabaseUser user;
    const Variant id = user.LoadDatabase(c.connection, c.profile);
    EXPECT_EQ(!id.IsNullOrEmpty(), c.found);
  }

  // A short grid fills the first cells of Sunday; the rest stay 0.
  Exec(L"UPDATE SETTINGS SET LOGIN_RESTRICTIONS = ? WHERE ID = ?", {Variant(L"1111111111"), settings});
  // What puts alice in the group is the shared SETTINGS_ID: no account column is changed, and the
  // other references are 0.
  Exec(L"INSERT INTO GROUPS (NAME, SETTINGS_ID, HOME_FOLDER_ID, RATIO_ID, QUOTA_ID) VALUES (?, ?, 0, 0, 0)",
       {Variant(L"staff"), settings});
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  // Ten characters cover hours 0 to 9 of day 0. Hour 10 and later, as well as cell 24, which is
  // day 1 hour 0, read as 0.
  for (int h = 0; h < 24; ++h) EXPECT_EQ(user.GetLoginTime(0, h), h < 10 ? 1 : 0) << h;
  EXPECT_EQ(user.GetLoginTime(1, 0), 0);
  EXPECT_TRUE(user.IsInGroup());
  EXPECT_EQ(user.GetGroupName(), L"staff");
}

// Whatever creation inserts into the other four tables around the refused account row must be
// rolled back with it.
TEST_F(DatabaseUserTest, FailedCreationLeavesNoRows) {
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON ACCOUNTS BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  const std::vector<long> before = CreationRows();
  EXPECT_FALSE(Create(L"alice"));
  EXPECT_EQ(CreationRows(), before);
}

// Looking only at the final cell would miss a password that was inserted plain and digested by a
// later update. The triggers copy the value after every insert and update, so a passing state is
// caught too.
TEST_F(DatabaseUserTest, PlainPasswordNeverReachesTheTable) {
  Raw("CREATE TABLE SEEN (P TEXT);"
      "CREATE TRIGGER seen_insert AFTER INSERT ON ACCOUNTS BEGIN INSERT INTO SEEN VALUES (NEW.PASSWORD); END;"
      "CREATE TRIGGER seen_update AFTER UPDATE ON ACCOUNTS BEGIN INSERT INTO SEEN VALUES (NEW.PASSWORD); END;");
  for (int format : {1, 2}) {
    SCOPED_TRACE(format);
    const std::wstring profile = L"user" + std::to_wstring(format);
    ASSERT_TRUE(Create(profile, L"hunter2", format));
    // The digest depends only on the password and the format, so it can be computed again here and
    // compared as text.
    EXPECT_EQ(AccountColumn(profile, L"PASSWORD").ToString(), MakePasswordDigest(L"hunter2", format));
    EXPECT_EQ(AccountColumn(profile, L"PASSWORD_FORMAT").ToInt32(), format);
  }
  // Shows that the triggers really fired; without this the zero below would prove nothing.
  EXPECT_GT(Count(L"SELECT COUNT(*) FROM SEEN"), 0);
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM SEEN WHERE P = ?", {Variant(L"hunter2")}), 0);
}

// The e-mail is stored in ACCOUNTS and the grid in SETTINGS. Saving the first must not replace a
// NULL grid with a row of zeros.
TEST_F(DatabaseUserTest, NullGridStaysNullWhenAnotherColumnIsSaved) {
  ASSERT_TRUE(Create(L"alice"));
  const Variant settings = AccountColumn(L"alice", L"SETTINGS_ID");
  Exec(L"UPDATE SETTINGS SET LOGIN_RESTRICTIONS = NULL WHERE ID = ?", {settings});
  {
    CDatabaseUser user;
    ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
    user.SetEmail(L"alice@example.org");
    EXPECT_TRUE(user.UpdateDatabase());
  }
  EXPECT_EQ(AccountColumn(L"alice", L"EMAIL").ToString(), L"alice@example.org");
  EXPECT_TRUE(Scalar(L"SELECT LOGIN_RESTRICTIONS FROM SETTINGS WHERE ID = ?", {settings}).IsNull());
}

// The format comes from the UNIVERSAL server row, not from the account. If that format is NULL or
// the row is absent, the change is refused and the old password stays.
TEST_F(DatabaseUserTest, ChangePasswordFollowsTheServerFormat) {
  ASSERT_TRUE(Create(L"alice"));
  struct Case {
    const char* name;
    // An empty Variant is only a marker for the loop, whereas Null is a value to be stored, so the
    // two must not be mixed up.
    Variant serverFormat;  // empty: no "UNIVERSAL" row
    bool changed;
    std::wstring password;
    int format;
  };
  // The case without the row has to come last: it renames UNIVERSAL and nothing renames it back,
  // so later format updates would match no row.
  const Case cases[] = {
      {"MD5", Variant::I4(1), true, MakePasswordDigest(L"a", 1), 1},
      {"SHA-1", Variant::I4(2), true, MakePasswordDigest(L"a", 2), 2},
      {"plain", Variant::I4(0), true, L"a", 0},
      {"an unknown format stores plain text", Variant::I4(3), true, L"a", 0},
      {"NULL format", Variant::Null(), false, L"", 0},
      {"no UNIVERSAL row", Variant(), false, L"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round starts from "old" and 7, a pair no case expects as its result, so a change can
    // be told from none whatever the round before left behind.
    Exec(L"UPDATE ACCOUNTS SET PASSWORD = ?, PASSWORD_FORMAT = ? WHERE PROFILE_NAME = ?",
         {Variant(L"old"), Variant::I4(7), Variant(L"alice")});
    if (c.serverFormat.IsEmpty())
      Exec(L"UPDATE SERVERSETTINGS SET SERVER_IDENTIFIER = ? WHERE SERVER_IDENTIFIER = ?",
           {Variant(L"OTHER"), Variant(L"UNIVERSAL")});
    else
      Exec(L"UPDATE SERVERSETTINGS SET PASSWORD_FORMAT = ? WHERE SERVER_IDENTIFIER = ?",
           {c.serverFormat, Variant(L"UNIVERSAL")});
    CDatabaseUser user;
    ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
    // An empty password is refused in every round, also where the server format would allow a
    // change.
    EXPECT_FALSE(user.ChangePassword(L""));
    EXPECT_EQ(user.ChangePassword(L"a"), c.changed);
    // A refused change does not make the record unsavable: the save succeeds and writes the old
    // values.
    EXPECT_TRUE(user.UpdateDatabase());
    EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD").ToString(), c.changed ? c.password : L"old");
    // With server format 3 the account ends up with "a" and format 0, so the stored number
    // describes how the text was really kept.
    EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD_FORMAT").ToInt32(), c.changed ? c.format : 7);
  }
}

// SetPassword applies no digest and SetPasswordFormat converts nothing, so a caller has to keep
// the pair consistent. ChangePassword is the call that sets both together.
TEST_F(DatabaseUserTest, SettersStoreWhatTheyAreGiven) {
  ASSERT_TRUE(Create(L"alice", L"pw", 2));
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  user.SetPassword(L"plain words");
  user.SetPasswordFormat(7);
  EXPECT_EQ(user.GetPassword(), L"plain words");
  EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD_FORMAT").ToInt32(), 2);  // not before the save
  EXPECT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD").ToString(), L"plain words");
  EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD_FORMAT").ToInt32(), 7);
}

TEST_F(DatabaseUserTest, ScriptLinksAfterASave) {
  ASSERT_TRUE(Create(L"alice"));
  const Variant account = AccountColumn(L"alice", L"ID");
  // The parameters are ID, GUID, START_TYPE, NAME, FILENAME and ENABLE, in that order; TYPE is
  // fixed at 0.
  const wchar_t* insert =
      L"INSERT INTO SCRIPTS (ID, GUID, TYPE, START_TYPE, NAME, FILENAME, ENABLE) VALUES (?, ?, 0, ?, ?, ?, ?)";
  Exec(insert,
       {Variant::I4(1), Variant(L"G-LINKED"), Variant::I4(1), Variant(L"linked"), Variant(L"a.js"), Variant(true)});
  // START_TYPE is 0 here and 1 for the other two scripts, which decides whether a linked script is
  // listed.
  Exec(insert, {Variant::I4(2), Variant(L"G-AUTO"), Variant::I4(0), Variant(L"auto"), Variant(L"b.js"), Variant(true)});
  Exec(insert,
       {Variant::I4(3), Variant(L"G-OTHER"), Variant::I4(1), Variant(L"other"), Variant(L"c.js"), Variant(true)});
  for (int script : {1, 2})
    Exec(L"INSERT INTO ACCOUNTSCRIPTS (SCRIPT_ID, ACCOUNT_ID) VALUES (?, ?)", {Variant::I4(script), account});
  // A link of another account stays.
  Exec(L"INSERT INTO ACCOUNTSCRIPTS (SCRIPT_ID, ACCOUNT_ID) VALUES (?, ?)",
       {Variant::I4(3), Variant::I4(account.ToInt32() + 100)});

  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  std::vector<std::wstring> ids;
  user.GetScriptIDs(ids);
  // Script 2 is linked to alice as well, but its start type keeps it out of the list.
  EXPECT_EQ(ids, std::vector<std::wstring>{L"G-LINKED"});
  // A save that changed no link leaves the links alone, the one it did not read too.
  EXPECT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS WHERE ACCOUNT_ID = ?", {account}), 2);
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS"), 3);
  // A removed link goes, an added one comes; the others stay.
  user.ScriptIDs().clear();
  // ScriptIDs gives access to the record's own list, so it is edited in place and the next save
  // works out the difference.
  user.ScriptIDs().push_back(L"G-OTHER");
  EXPECT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS WHERE ACCOUNT_ID = ? AND SCRIPT_ID = 1", {account}), 0);
  // Script 2 was never in the list, so its absence after clear does not count as a removal; only
  // script 1 was read and then taken out.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS WHERE ACCOUNT_ID = ? AND SCRIPT_ID IN (2, 3)", {account}), 2);
  // Alice's links to 2 and 3, and the other account's link to 3, which must not be taken for hers.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS"), 3);
  // Saved once, it is not added again.
  EXPECT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTSCRIPTS WHERE ACCOUNT_ID = ?", {account}), 2);
}

TEST_F(DatabaseUserTest, FolderOperations) {
  ASSERT_TRUE(Create(L"alice"));
  const std::int32_t account = AccountColumn(L"alice", L"ID").ToInt32();
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  CDatabaseFolder* root = user.GetRootFolder();
  ASSERT_NE(root, nullptr);
  std::vector<std::int32_t> ids;
  user.GetVirtualFolders(ids);
  EXPECT_TRUE(ids.empty());  // the home folder has no TYPE

  // The row is written straight away, as the count below finds it before any UpdateDatabase. Like
  // the home folder, it is its own root.
  CDatabaseFolder* virt = user.CreateVirtualFolder(L"/pub", L"/srv/pub");
  ASSERT_NE(virt, nullptr);
  const std::int32_t v = virt->GetFolderID();
  EXPECT_EQ(virt->GetRootID(), v);
  EXPECT_EQ(virt->GetType(), 1);
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM FOLDERS WHERE ID = ? AND ACCOUNT_ID = ? AND ALIAS = '/pub'",
                  {Variant::I4(v), Variant::I4(account)}),
            1);
  CDatabaseFolder* a = user.CreateSpecialFolder(v, L"/srv/a");
  CDatabaseFolder* b = user.CreateSpecialFolder(v, L"/srv/b");
  // No folder 9999 was made, yet the call succeeds: the parent is not required to exist. This
  // folder also serves as the one that deleting v must spare.
  CDatabaseFolder* orphan = user.CreateSpecialFolder(9999, L"/srv/o");
  ASSERT_TRUE(a && b && orphan);
  EXPECT_EQ(a->GetAlias(), L"/");
  EXPECT_EQ(orphan->GetType(), 2);
  // The numbers are copied now because the records behind a, b and virt go away with DeleteFolder,
  // after which those pointers must not be used.
  const std::int32_t ia = a->GetFolderID(), ib = b->GetFolderID();
  ids.clear();
  user.GetVirtualFolders(ids);
  EXPECT_EQ(ids, std::vector<std::int32_t>{v});
  ids.clear();
  // Returns only the special folders under v, so the orphan is missing from the result though it
  // has the same type.
  user.GetSpecialFolders(ids, v);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{ia, ib}));
  // The pointer that creation returned is the user's own record, not a copy, so edits made through
  // it are saved with the user.
  EXPECT_EQ(user.GetFolder(orphan->GetFolderID()), orphan);
  EXPECT_EQ(user.GetFolder(123456), nullptr);

  a->AddMergeFolder(L"/m/a");
  b->AddMergeFolder(L"/m/b");
  virt->AddMergeFolder(L"/m/v");
  ASSERT_TRUE(user.UpdateDatabase());
  // One merge row for each of the three folders; they are written by the save, not by
  // AddMergeFolder's caller.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTFOLDERSMT WHERE ACCOUNT_ID = ?", {Variant::I4(account)}), 3);

  // The records of every deleted row go with them, so the next save brings back none of their
  // merge rows.
  EXPECT_TRUE(user.DeleteFolder(v));
  // Deleting v takes along the two special folders whose root it is, so one call removes three
  // records.
  EXPECT_EQ(user.GetFolder(v), nullptr);
  EXPECT_EQ(user.GetFolder(ia), nullptr);
  EXPECT_EQ(user.GetFolder(ib), nullptr);
  EXPECT_FALSE(user.DeleteFolder(v));
  ASSERT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTFOLDERSMT WHERE ACCOUNT_ID = ?", {Variant::I4(account)}), 0);
  // Five folders existed: home, v, its two children and the orphan. Removing three leaves these
  // two.
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM FOLDERS WHERE ACCOUNT_ID = ?", {Variant::I4(account)}), 2);  // home, orphan
  EXPECT_NE(user.GetRootFolder(), nullptr);
}

// The refused rule has to take the e-mail and the grid down with it, though they are stored in two
// other tables. SQLite ignores case in table names, so the trigger does fire.
TEST_F(DatabaseUserTest, FailedSaveWritesNothingAndSaysSo) {
  ASSERT_TRUE(Create(L"alice"));
  Raw("CREATE TRIGGER refuse BEFORE INSERT ON AccountIPRules BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  user.SetEmail(L"new@example.org");
  user.AllowLoginTime(1, 1);
  user.GetIPRules()->AddIPRule(L"10.*", 0, true);
  EXPECT_FALSE(user.UpdateDatabase());
  EXPECT_TRUE(AccountColumn(L"alice", L"EMAIL").IsNullOrEmpty());
  EXPECT_TRUE(Scalar(L"SELECT LOGIN_RESTRICTIONS FROM SETTINGS WHERE ID = ?", {AccountColumn(L"alice", L"SETTINGS_ID")})
                  .IsNullOrEmpty());
}

// GetRootFolder can be null for an account that loaded successfully, so callers must test it. The
// missing row must not block saving the other data.
TEST_F(DatabaseUserTest, MissingHomeFolderRowDoesNotStopTheLoadOrTheSave) {
  ASSERT_TRUE(Create(L"alice"));
  Exec(L"DELETE FROM FOLDERS WHERE ID = ?", {AccountColumn(L"alice", L"HOME_FOLDER_ID")});
  CDatabaseUser user;
  ASSERT_FALSE(user.LoadDatabase(L"", L"alice").IsNullOrEmpty());
  EXPECT_EQ(user.GetRootFolder(), nullptr);
  user.SetEmail(L"a@example.org");
  EXPECT_TRUE(user.UpdateDatabase());
  EXPECT_EQ(AccountColumn(L"alice", L"EMAIL").ToString(), L"a@example.org");
}

// One pass through creation, digest, grid, IP rule and quota, so that the inserts that need a new
// ID and the updates all run in the other dialect.
TEST_F(DatabaseUserTest, RoundTripInTheSqlServerDialect) {
  UseSqlServerDialect();
  std::filesystem::create_directory(Path("ftp"));
  SetDefaultFolder(Variant(WPath("ftp")));
  ASSERT_TRUE(Create(L"alice", L"pw", 1));
  EXPECT_EQ(AccountColumn(L"alice", L"PASSWORD").ToString(), MakePasswordDigest(L"pw", 1));
  const long id = AccountColumn(L"alice", L"ID").ToInt32();
  EXPECT_EQ(AccountColumn(L"alice", L"ACCOUNT_ID").ToInt32(), id);
  EXPECT_EQ(Scalar(L"SELECT NAME FROM FOLDERS WHERE ID = ?", {AccountColumn(L"alice", L"HOME_FOLDER_ID")}).ToString(),
            WPath("ftp") + L"/alice");
  {
    CDatabaseUser user;
    EXPECT_EQ(user.LoadDatabase(L"", L"alice").ToInt32(), id);
    user.AllowLoginTime(2, 9);
    user.SetEmail(L"a@example.org");
    ASSERT_NE(user.GetIPRules(), nullptr);
    user.GetIPRules()->AddIPRule(L"10.0.0.*", 1, false);
    ASSERT_NE(user.GetQuota(), nullptr);
    // The quota is changed through its own object but saved by the user's UpdateDatabase, together
    // with the rule and the grid.
    user.GetQuota()->SetMaxQuota(77);
    EXPECT_TRUE(user.UpdateDatabase());
  }
  EXPECT_EQ(AccountColumn(L"alice", L"EMAIL").ToString(), L"a@example.org");
  EXPECT_EQ(Scalar(L"SELECT MAX_QUOTA FROM QUOTAS WHERE ID = ?", {AccountColumn(L"alice", L"QUOTA_ID")}).ToInt32(), 77);
  // The rule was added disabled. The count that follows shows it is the account's only rule, so
  // this cell cannot have come from another one.
  EXPECT_FALSE(Scalar(L"SELECT ENABLE FROM ACCOUNTIPRULES WHERE ACCOUNT_ID = ?", {Variant::I4(id)}).ToBool());
  EXPECT_EQ(Count(L"SELECT COUNT(*) FROM ACCOUNTIPRULES WHERE ACCOUNT_ID = ?", {Variant::I4(id)}), 1);
  CDatabaseUser again;
  EXPECT_EQ(again.LoadDatabase(L"", L"alice").ToInt32(), id);
  // Day 2, hour 9 is cell 57. The hour before it is checked too, which would reveal a grid shifted
  // by one.
  EXPECT_EQ(again.GetLoginTime(2, 9), 1);
  EXPECT_EQ(again.GetLoginTime(2, 8), 0);
  EXPECT_EQ(again.GetEmail(), L"a@example.org");
}

}  // namespace
}  // namespace bowsprit
