// A folder tree loaded from a database built by the schema manager and seeded with folder rows.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/tests/vfs_fixture.h"
#include "keelson/schema/ado_manager.h"
#include "platform/db/db.h"

namespace halyard {
namespace {

namespace db = platform::db;
using platform::com::Variant;

// Checks that folder rows in a database become the expected tree of virtual, special and merge
// folders, for an account alone and with a group merged in. The schema is upgraded once into a
// temporary file; SetUp then copies it, opens a connection and makes directories on disk to match
// the rows. A test seeds rows through Insert and Folder before it loads the tree, and merges a
// group only into a tree already loaded. The checks read the tree's maps, list the root against
// the disk and resolve virtual paths to physical ones.
class FolderLoader : public vfs_testing::TempTree {
 protected:
  // The schema is built once; each test works on its own copy of the file.
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-vfs-schema-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so the pattern has to be
    // a writable string and is read back only afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    s_schemaDir = pattern;
    setenv("ORVIK_EVENTLOG", (s_schemaDir + "/events.log").c_str(), 1);
    // The manager is a temporary, destroyed at the end of this statement, so it is gone before a
    // test copies the file it built.
    CADOManager(L"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + platform::text::FromUtf8(s_schemaDir) +
                L"/orvik.mdb")
        .UpgradeDatabase();
    unsetenv("ORVIK_EVENTLOG");
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of the
    // suite's teardown.
    std::filesystem::remove_all(s_schemaDir, ec);
  }
  void SetUp() override {
    TempTree::SetUp();
    setenv("ORVIK_EVENTLOG", N("events.log").c_str(), 1);
    // The copy has to exist before Open below, and a failed copy throws, so no test goes on
    // without a database of its own.
    std::filesystem::copy_file(s_schemaDir + "/orvik.mdb", N("orvik.mdb"));
    m_cs = L"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=" + P("orvik.mdb");
    m_c.Open(m_cs);
    for (const char* d : {"acct/upload", "incoming", "pub/sp", "amerge", "group", "gdocs", "g2/docs", "g2/tools",
                          "g2/reports.2010", "gmerge", "gsub", "acctdocs"})
      Dir(d);
    File("acct/a.txt");
    File("g2/gfile.txt");
    File("amerge/m.txt");
  }
  void TearDown() override {
    // Undoes SetUp in reverse: the connection to orvik.mdb is closed before the base class tears
    // down the tree that holds the file.
    m_c.Close();
    unsetenv("ORVIK_EVENTLOG");
    TempTree::TearDown();
  }

  // Builds one INSERT from column and value pairs. The pairs ID and NAME give "(ID, NAME) VALUES
  // (?, ?)" with parameters p0 and p1. The marks are matched by position, so columns, marks and
  // parameters must grow in the same pass. Table and column names go into the text as they are;
  // only values are bound.
  void Insert(const std::wstring& table, std::initializer_list<std::pair<const wchar_t*, Variant>> values) {
    std::wstring cols, marks;
    db::Command cmd;
    cmd.SetActiveConnection(m_c);
    int i = 0;
    for (const auto& [c, v] : values) {
      cols += (i ? L", " : L"") + std::wstring(c);
      marks += i ? L", ?" : L"?";
      // The type is chosen from the value: a string is bound as adVarWChar, anything else as
      // adInteger. Values other than strings and integers would need a case of their own here.
      cmd.AppendParameter(db::Command::CreateParameter(
          L"p" + std::to_wstring(i), v.Type() == platform::com::VT_BSTR ? db::adVarWChar : db::adInteger,
          db::adParamInput, 255, v));
      ++i;
    }
    cmd.SetCommandText(L"INSERT INTO " + table + L" (" + cols + L") VALUES (" + marks + L")");
    cmd.Execute();
  }
  // A folder row; `read` and `list` set those flags, `write` and `create` the others.
  void Folder(const std::wstring& table, const wchar_t* owner, int id, int ownerId, int rootId, int type,
              const std::wstring& name, const std::wstring& alias, int read = 1, int write = 0, int list = 1,
              int create = 0, int del = 0) {
    // The owner column's name is a parameter, so the same helper fills FOLDERS by ACCOUNT_ID and
    // GROUPFOLDERS by GROUP_ID. APPEND is fixed at 0 for every row.
    Insert(table, {{L"ID", id},
                   {owner, ownerId},
                   {L"ROOT_ID", rootId},
                   {L"TYPE", type},
                   {L"NAME", name},
                   {L"ALIAS", alias},
                   {L"FILE_PERMISSION_READ", read},
                   {L"FILE_PERMISSION_WRITE", write},
                   {L"FILE_PERMISSION_APPEND", Variant::I4(0)},
                   {L"FILE_PERMISSION_DELETE", del},
                   {L"FOLDER_PERMISSION_LIST", list},
                   {L"FOLDER_PERMISSION_CREATE", create}});
  }
  // Seeds account 7 with root row 1. The root has type 0; rows of type 1 are placed by their
  // alias, rows of type 2 by their physical path.
  void SeedAccount() {
    const wchar_t* A = L"ACCOUNT_ID";
    Folder(L"FOLDERS", A, 1, 7, 0, 0, P("acct"), L"/");
    // Children before their parent; an orphan and a single name with a leading "/" are dropped.
    Folder(L"FOLDERS", A, 2, 7, 1, 1, P("incoming"), L"pub/incoming", 1, 1);
    Folder(L"FOLDERS", A, 3, 7, 1, 1, P("pub"), L"pub", /*read*/ 0);
    Folder(L"FOLDERS", A, 4, 7, 1, 1, P("gsub"), L"orphan/x");
    Folder(L"FOLDERS", A, 6, 7, 1, 1, P("gsub"), L"/single");
    Folder(L"FOLDERS", A, 9, 7, 1, 1, P("acctdocs"), L"docs");
    // Has no alias of its own: the tree files it under "/upload", which is what remains of
    // acct/upload once the root's path acct is taken off.
    Folder(L"FOLDERS", A, 10, 7, 1, 2, P("acct/upload"), L"", 1, 1, 1, 1);
    Folder(L"FOLDERS", A, 11, 7, 1, 2, P("elsewhere"), L"");  // not below the root: left out
    // ROOT_ID is 3 here, not 1, so this special folder belongs to pub and is found in pub's map as
    // "/sp".
    Folder(L"FOLDERS", A, 12, 7, 3, 2, P("pub/sp"), L"", 1, 1);
    Folder(L"FOLDERS", A, 13, 8, 1, 1, P("gdocs"), L"other");  // another account's row
    // FOLDER_ID 1 ties amerge to the account's root, which is how m.txt comes to stand in the
    // root's listing.
    Insert(L"AccountFoldersMT", {{L"ID", 1}, {L"ACCOUNT_ID", 7}, {L"FOLDER_ID", 1}, {L"NAME", P("amerge")}});
  }
  CFolderData LoadAccount() {
    CFolderData root(L"", L"", FOLDER_TYPE_SPECIAL, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1);
    root.LoadDatabaseRootFolder(m_c, Variant(7), Variant(1), L"FOLDERS", L"ACCOUNT_ID", L"AccountFoldersMT");
    return root;
  }
  // Lists the root as names only, one per CRLF-ended line. The order ignores case: Shared-Group
  // comes between pub and upload.
  std::wstring Names(CFolderData& f) {
    CListingContext ctx;
    return f.BuildListingText(L"*.*", false, true, ctx, false, CListingOrder{});
  }

  // Static because the suite's setup runs without a fixture object, while each test gets a new
  // one.
  static inline std::string s_schemaDir;
  std::wstring m_cs;
  db::Connection m_c;
};

TEST_F(FolderLoader, AccountTreeWithChildFirstRows) {
  SeedAccount();
  CFolderData root = LoadAccount();
  EXPECT_EQ(root.GetName(), P("acct"));
  EXPECT_EQ(root.GetAlias(), L"/");
  ASSERT_EQ(root.VirtualFolders().size(), 2u);  // /docs and /pub; orphan, /single and the other account's row are not
  const CFolderData& pub = *root.VirtualFolders().at(L"/pub");
  EXPECT_EQ(pub.GetFilePermissions(), 0u);  // a false column clears the default READ
  // The alias "pub/incoming" is split on the way in: "/pub" names the parent and "/incoming" is
  // the key in the parent's own map.
  ASSERT_TRUE(pub.VirtualFolders().count(L"/incoming"));
  EXPECT_EQ(pub.VirtualFolders().at(L"/incoming")->GetFilePermissions(), FILE_PERMISSION_READ | FILE_PERMISSION_WRITE);
  EXPECT_TRUE(pub.SpecialFolders().count(L"/sp"));
  ASSERT_EQ(root.SpecialFolders().size(), 1u);
  const CFolderData& up = *root.SpecialFolders().at(L"/upload");
  EXPECT_EQ(up.GetFolderPermissions(), FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE);
  ASSERT_EQ(root.MergeFolders().size(), 1u);
  EXPECT_TRUE(root.MergeFolders().count(P("amerge")));

  // a.txt comes from acct on disk, m.txt from amerge, docs and pub from rows. upload is both a
  // directory and a special folder, yet is listed once.
  EXPECT_EQ(Names(root), L"a.txt\r\ndocs\r\nm.txt\r\npub\r\nupload\r\n");
  auto in = root.FindFolder(L"/pub/incoming");
  ASSERT_NE(in, nullptr);
  // The path leads to the directory in the row, beside acct on disk, not to one below pub.
  EXPECT_EQ(in->GetName(), P("incoming"));
}

// Here pub (ID 3) precedes pub/incoming (ID 4), where SeedAccount has the child at ID 2 and its
// parent at ID 3. Together the two tests keep the loader from depending on row order.
TEST_F(FolderLoader, ParentFirstRowsGiveTheSameTree) {
  const wchar_t* A = L"ACCOUNT_ID";
  Folder(L"FOLDERS", A, 1, 7, 0, 0, P("acct"), L"/");
  Folder(L"FOLDERS", A, 3, 7, 1, 1, P("pub"), L"pub");
  Folder(L"FOLDERS", A, 4, 7, 1, 1, P("incoming"), L"pub/incoming");
  Folder(L"FOLDERS", A, 5, 7, 1, 1, P("gsub"), L"/pub/incoming/deeper");  // a nested alias may start with "/"
  CFolderData root = LoadAccount();
  const CFolderData& in = *root.VirtualFolders().at(L"/pub")->VirtualFolders().at(L"/incoming");
  EXPECT_TRUE(in.VirtualFolders().count(L"/deeper"));
}

TEST_F(FolderLoader, GroupWithSeparateSharedFolder) {
  SeedAccount();
  Insert(L"GROUPS", {{L"ID", 3},
                     {L"SETTINGS_ID", Variant::I4(0)},
                     {L"QUOTA_ID", Variant::I4(0)},
                     {L"RATIO_ID", Variant::I4(0)},
                     {L"NAME", L"staff"},
                     {L"SEPARATE_SHARED_FOLDER", 1},
                     {L"SHARED_FOLDER_NAME", L""}});
  Folder(L"GROUPFOLDERS", L"GROUP_ID", 20, 3, 0, 0, P("group"), L"/");
  Folder(L"GROUPFOLDERS", L"GROUP_ID", 21, 3, 20, 1, P("gdocs"), L"docs");
  CFolderData root = LoadAccount();
  // Takes the group's ID and its root row's ID, 3 and 20. With the separate switch at 1 the
  // group's tree hangs whole below one new key, so its docs cannot collide with the account's.
  root.MergeRootFolder(m_c, Variant(3), Variant(20), L"GROUPFOLDERS", L"GROUP_ID", L"GroupFoldersMT");
  ASSERT_TRUE(root.VirtualFolders().count(L"/Shared-Group"));
  const CFolderData& shared = *root.VirtualFolders().at(L"/Shared-Group");
  EXPECT_EQ(shared.GetName(), P("group"));
  EXPECT_TRUE(shared.VirtualFolders().count(L"/docs"));
  EXPECT_EQ(root.VirtualFolders().at(L"/docs")->GetName(), P("acctdocs"));  // the account's own stays
  EXPECT_EQ(Names(root), L"a.txt\r\ndocs\r\nm.txt\r\npub\r\nShared-Group\r\nupload\r\n");
  auto gd = root.FindFolder(L"/Shared-Group/docs");
  ASSERT_NE(gd, nullptr);
  EXPECT_EQ(gd->GetName(), P("gdocs"));
}

TEST_F(FolderLoader, MergedGroupRoot) {
  SeedAccount();
  Insert(L"GROUPS", {{L"ID", 4},
                     {L"SETTINGS_ID", Variant::I4(0)},
                     {L"QUOTA_ID", Variant::I4(0)},
                     {L"RATIO_ID", Variant::I4(0)},
                     {L"NAME", L"merged"},
                     {L"SEPARATE_SHARED_FOLDER", Variant::I4(0)}});
  Folder(L"GROUPFOLDERS", L"GROUP_ID", 30, 4, 0, 0, P("g2"), L"/", 1, 0, 1, 0, /*delete*/ 1);
  // This directory is keyed "/reports", its last name without the part after the dot. The listing
  // at the end also holds the full name, reports.2010.
  Folder(L"GROUPFOLDERS", L"GROUP_ID", 31, 4, 30, 2, P("g2/reports.2010"), L"");
  // The parent pub exists only in the account's tree, so this alias finds its place only because
  // LoadAccount runs before the merge.
  Folder(L"GROUPFOLDERS", L"GROUP_ID", 32, 4, 30, 1, P("gsub"), L"pub/gsub");
  // FOLDER_ID 30 is what links this row to the group's root. ACCOUNT_ID is 0 although the group is
  // 4, and gmerge is still picked up.
  Insert(L"GroupFoldersMT", {{L"ID", 1}, {L"ACCOUNT_ID", Variant::I4(0)}, {L"FOLDER_ID", 30}, {L"NAME", P("gmerge")}});
  CFolderData root = LoadAccount();
  root.MergeRootFolder(m_c, Variant(4), Variant(30), L"GROUPFOLDERS", L"GROUP_ID", L"GroupFoldersMT");

  const auto& v = root.VirtualFolders();
  // The group root's subdirectory docs replaces the account's docs, with the group root's words.
  ASSERT_TRUE(v.count(L"/docs"));
  EXPECT_EQ(v.at(L"/docs")->GetName(), P("g2/docs"));
  EXPECT_EQ(v.at(L"/docs")->GetFilePermissions(), FILE_PERMISSION_READ | FILE_PERMISSION_DELETE);
  EXPECT_TRUE(v.count(L"/tools"));
  ASSERT_TRUE(v.count(L"/reports"));  // a group special folder becomes a top-level folder
  EXPECT_EQ(v.at(L"/reports")->GetType(), FOLDER_TYPE_VIRTUAL);
  EXPECT_TRUE(v.at(L"/pub")->VirtualFolders().count(L"/gsub"));  // nested under the account's pub
  const auto& m = root.MergeFolders();
  // The three are amerge from the account, the group root g2 itself, and gmerge from the group's
  // own merge row.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_FALSE(m.at(P("g2"))->m_bListSubdirectories);
  EXPECT_TRUE(m.at(P("gmerge"))->m_bListSubdirectories);

  // The group root's files are seen, its subdirectories only as the named folders.
  EXPECT_EQ(Names(root),
            L"a.txt\r\ndocs\r\ngfile.txt\r\nm.txt\r\npub\r\nreports\r\nreports.2010\r\ntools\r\nupload\r\n");
}

TEST_F(FolderLoader, ForeignTableNamesLoadNothing) {
  SeedAccount();
  // One record serves all three loads, so its name must survive each of them for the next check to
  // mean anything.
  CFolderData root(L"/keep", L"/", 0, 0, 0, 1);
  root.LoadDatabaseRootFolder(m_c, Variant(7), Variant(1), L"FOLDERS; DROP TABLE FOLDERS", L"ACCOUNT_ID",
                              L"AccountFoldersMT");
  EXPECT_EQ(root.GetName(), L"/keep");
  root.LoadDatabaseRootFolder(m_c, Variant(7), Variant(1), L"ACCOUNTS", L"ID", L"AccountFoldersMT");
  EXPECT_EQ(root.GetName(), L"/keep");
  // A missing root row leaves the record as it was.
  root.LoadDatabaseRootFolder(m_c, Variant(7), Variant(999), L"FOLDERS", L"ACCOUNT_ID", L"AccountFoldersMT");
  EXPECT_EQ(root.GetName(), L"/keep");
}

TEST_F(FolderLoader, IdsAreBoundNeverPastedIntoTheStatement) {
  SeedAccount();
  CFolderData root(L"", L"", FOLDER_TYPE_SPECIAL, FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST, 1);
  // Pasted into the text this owner would select every account's virtual folders.
  root.LoadDatabaseRootFolder(m_c, Variant(std::wstring(L"7 OR 1=1")), Variant(1), L"FOLDERS", L"ACCOUNT_ID",
                              L"AccountFoldersMT");
  EXPECT_EQ(root.GetName(), P("acct"));  // the root row is selected by its own id
  // Child rows are selected by owner. Bound as a single value, the text equals no ACCOUNT_ID, so
  // both maps stay empty although account 7 has rows for each.
  EXPECT_TRUE(root.VirtualFolders().empty());
  EXPECT_TRUE(root.SpecialFolders().empty());
}

TEST_F(FolderLoader, UnreadableSharedFolderSwitchMergesNothing) {
  SeedAccount();
  Insert(L"GROUPS", {{L"ID", 5},
                     {L"SETTINGS_ID", Variant::I4(0)},
                     {L"QUOTA_ID", Variant::I4(0)},
                     {L"RATIO_ID", Variant::I4(0)},
                     {L"NAME", L"odd"}});
  // The row is inserted without the switch and then given a text that is neither on nor off.
  m_c.Execute(L"UPDATE GROUPS SET SEPARATE_SHARED_FOLDER = 'maybe' WHERE ID = 5");
  Folder(L"GROUPFOLDERS", L"GROUP_ID", 40, 5, 0, 0, P("group"), L"/");
  CFolderData root = LoadAccount();
  const size_t before = root.VirtualFolders().size();
  root.MergeRootFolder(m_c, Variant(5), Variant(40), L"GROUPFOLDERS", L"GROUP_ID", L"GroupFoldersMT");
  EXPECT_EQ(root.VirtualFolders().size(), before);
  // The one merge folder is amerge. Both readings of the switch would leave a trace: a separate
  // folder adds a virtual folder, as for group 3, and a merged root adds its own directory here,
  // as for group 4.
  EXPECT_EQ(root.MergeFolders().size(), 1u);
}

}  // namespace
}  // namespace halyard
