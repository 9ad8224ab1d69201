// The session user's folder operations over a small tree of real directories:
//
//   /            -> <tmp>/home          files READ|WRITE|DELETE|RENAME, folders LIST|CREATE|REMOVE
//   /pub         -> <tmp>/home/pub      (a.txt, incoming/)
//   /locked      -> <tmp>/home/locked   special folder, DENY
//   /v           -> <tmp>/extra/v       virtual folder (deep/inner/)
//   /v/w         -> <tmp>/other/w       virtual folder nested in /v, elsewhere on disk
//   <tmp>/extra                         not mapped: never reachable, also not as a parent of /v
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "halyard/accounts/ftp_user.h"
#include "halyard/accounts/mlst_facts.h"
#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/tests/vfs_fixture.h"

namespace halyard {
namespace {

using vfs_testing::Folder;

// These words go on the root and both virtual folders, so a test that needs a missing right has to
// install a root of its own, as CreatedFolderIsOpenWhenOwnerCreateIsOn does.
constexpr uint32_t kFileAll =
    FILE_PERMISSION_READ | FILE_PERMISSION_WRITE | FILE_PERMISSION_DELETE | FILE_PERMISSION_RENAME;
// Leaves out FOLDER_PERMISSION_DENY, which is a bit of the same word and is queried through the
// same calls as the rights.
constexpr uint32_t kFolderAll = FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE | FOLDER_PERMISSION_REMOVE;

// Exposes what the tests look at and fill.
class CTestUser : public CFTPUser {
 public:
  size_t CacheSize() const { return m_folderCache.size(); }
  // Compares addresses only and does not dereference f, so a test may ask about a pointer whose
  // record has already been dropped from the cache.
  bool IsCached(CFolderData* f) const {
    for (const auto& [k, v] : m_folderCache)
      if (v.get() == f) return true;
    return false;
  }
  // Masks add up and stay for the rest of the test, so block one only after the steps that still
  // need such names.
  void BlockMask(const std::wstring& mask) { m_blockedFileMasks.push_back(mask); }
};

// gtest builds a new fixture for each TEST_F, so the cache, current folder, blocked masks and
// flags of m_user do not carry over from one test to the next.
class UserFolders : public vfs_testing::TempTree {
 protected:
  void SetUp() override {
    // gtest calls only this override, so the base has to be set up by hand, and before the first
    // Dir or File.
    TempTree::SetUp();
    Dir("home/pub/incoming");
    // The five bytes matter elsewhere: FileFamily expects size 5 and the digests of "hello", and
    // MLSTAnswers expects size=5.
    File("home/pub/a.txt", "hello");
    Dir("home/locked");
    Dir("extra/v/deep/inner");
    Dir("other/w");
    // Sits beside extra/v, not in it, so no alias leads to it. UploadPathNeverLeadsOutThroughALink
    // points a link at it.
    File("extra/secret.txt", "no");

    CFolderData root(P("home"), L"/", FOLDER_TYPE_DEFAULT, kFileAll, kFolderAll, 1);
    ASSERT_TRUE(
        root.AddSpecialFolder(Folder(P("home/locked"), L"", 0, FOLDER_PERMISSION_DENY, 1, FOLDER_TYPE_SPECIAL)));
    ASSERT_TRUE(root.AddVirtualFolder(Folder(P("extra/v"), L"v", kFileAll, kFolderAll)));
    // The alias v/w continues the alias added just before, while the disk path lies under other/.
    // The parent by alias (/v) and the parent on disk (other) therefore differ, and the parent
    // tests depend on that.
    ASSERT_TRUE(root.InsertVirtualFolder(Folder(P("other/w"), L"v/w", kFileAll, kFolderAll), 0));
    // Assign, seal, reset: tests that install another root repeat these three steps in this order.
    // The reset comes last so that the current folder belongs to the tree just installed.
    m_user.GetRootFolderData() = root;
    m_user.GetRootFolderData().SealMappedFolders();
    m_user.ResetCurrentFolder();
  }

  CTestUser m_user;
};

// ResolvePath makes the path absolute from the current folder, returns the object of the folder
// part and hands back that folder's alias and the last name separately.
TEST_F(UserFolders, ResolvesRelativeAndDoubledPaths) {
  struct Case {
    const char* cwd;
    std::wstring path, parent, name;
  };
  // With /pub current, incoming/a.txt becomes /pub/incoming/a.txt and is cut at the last slash
  // into /pub/incoming and a.txt. That file does not exist, and need not: only the folder part has
  // to be found. For an entry directly in the root the parent comes back as an empty string, not
  // as "/".
  const Case cases[] = {
      {"/pub", L"incoming/a.txt", L"/pub/incoming", L"a.txt"},
      {"/", L"//pub//x", L"/pub", L"x"},
      {"/pub", L"../pub/./a.txt", L"/pub", L"a.txt"},
      {"/pub", L"\\pub\\a.txt", L"/pub", L"a.txt"},
      {"/", L"/a.txt", L"", L"a.txt"},
      {"/v/deep", L"inner/f", L"/v/deep/inner", L"f"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(m_user.ChangeFolder(platform::text::FromUtf8(c.cwd))) << c.cwd;
    std::wstring parent, name;
    CFolderData* folder = m_user.ResolvePath(c.path, parent, name);
    ASSERT_NE(folder, nullptr) << c.path.size();
    EXPECT_EQ(parent, c.parent);
    EXPECT_EQ(name, c.name);
  }
  std::wstring parent, name;
  // Here the folder part itself is unknown, and that is what yields null.
  EXPECT_EQ(m_user.ResolvePath(L"/nothere/x", parent, name), nullptr);
}

TEST_F(UserFolders, ChangeFolderStaysInsideTheTree) {
  // A bare ".." at the root is refused, while the longer spellings in the loop below are clamped
  // to the root and succeed.
  EXPECT_FALSE(m_user.ChangeFolder(L".."));  // at the root
  EXPECT_TRUE(m_user.ChangeFolder(L"."));
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/");

  // Above the root stays at the root, however it is spelt.
  for (const wchar_t* path : {L"/..", L"../../..", L"/pub/../../..", L"..\\..", L"/../pub/../.."}) {
    // Going back to /pub each round gives the relative spellings a known start and makes arriving
    // at "/" a real move. For example /../pub/../.. goes /, /pub, /, / and ends at the root.
    ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
    EXPECT_TRUE(m_user.ChangeFolder(path)) << path;
    EXPECT_EQ(m_user.GetCurrentFolder(), L"/") << path;
    // The alias alone could read "/" while the disk folder had slipped above home, so both are
    // checked.
    EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("home")) << path;
  }

  EXPECT_TRUE(m_user.ChangeFolder(L"pub/incoming"));
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/pub/incoming");
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("home/pub/incoming"));
  EXPECT_FALSE(m_user.ChangeFolder(L"/pub/a.txt"));  // a file is no folder
  EXPECT_FALSE(m_user.ChangeFolder(L"/nothere"));
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/pub/incoming");  // a failed change keeps the folder
}

TEST_F(UserFolders, ParentOfANestedVirtualFolderIsItsVirtualParent) {
  ASSERT_TRUE(m_user.ChangeFolder(L"/v/deep/inner"));
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("extra/v/deep/inner"));

  // Climbing from /v/deep/inner goes one alias level at a time. The last step is the one that
  // matters: from extra/v the physical folder jumps to home, because the parent of /v is the root
  // and not extra. A fourth climb then fails, as the root has no parent.
  const struct {
    const wchar_t* alias;
    std::string physical;
  } steps[] = {{L"/v/deep", "extra/v/deep"}, {L"/v", "extra/v"}, {L"/", "home"}};
  for (const auto& step : steps) {
    ASSERT_TRUE(m_user.ChangeToParentFolder());
    EXPECT_EQ(m_user.GetCurrentFolder(), step.alias);
    EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P(step.physical));
  }
  EXPECT_FALSE(m_user.ChangeToParentFolder());

  // Out of a virtual folder nested in another: its virtual parent, not the physical one.
  ASSERT_TRUE(m_user.ChangeFolder(L"/v/w"));
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("other/w"));
  ASSERT_TRUE(m_user.ChangeToParentFolder());
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/v");
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("extra/v"));

  // ".." of the virtual folder also lands on the root, never on the unmapped physical parent.
  ASSERT_TRUE(m_user.ChangeFolder(L"/v"));
  ASSERT_TRUE(m_user.ChangeFolder(L".."));
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("home"));
  // Rights of the parent come from the tree: the root's words, not fixed read/list rights.
  ASSERT_TRUE(m_user.ChangeFolder(L"/v/deep"));
  // With /v/deep current, the parent asked about is /v, which was mapped with kFolderAll: CREATE
  // is in that word and DENY is not.
  EXPECT_TRUE(m_user.HasParentFolderPermission(FOLDER_PERMISSION_CREATE));
  EXPECT_FALSE(m_user.HasParentFolderPermission(FOLDER_PERMISSION_DENY));
}

TEST_F(UserFolders, ParentRightsFollowTheTree) {
  // A special folder below a denied one: its parent is the denied folder, as the tree says.
  Dir("home/locked/in");
  // The change succeeds although /locked carries DENY, so a successful ChangeFolder says nothing
  // about rights. A caller has to ask for those separately.
  ASSERT_TRUE(m_user.ChangeFolder(L"/locked/in"));
  EXPECT_TRUE(m_user.HasParentFolderPermission(FOLDER_PERMISSION_DENY));
  // The same question by path: ".." from /locked/in is /locked, so both calls must agree.
  EXPECT_TRUE(m_user.HasFolderPermission(FOLDER_PERMISSION_DENY, L".."));
  ASSERT_TRUE(m_user.ChangeFolder(L"/"));
  EXPECT_FALSE(m_user.HasParentFolderPermission(FOLDER_PERMISSION_LIST));  // the root has no parent
}

TEST_F(UserFolders, CreateFolder) {
  std::wstring created, error;
  // The path is relative to the current folder, here the root, and the folder made is reported by
  // its absolute alias.
  ASSERT_TRUE(m_user.CreateFolder(L"pub/new", created, error)) << error.size();
  EXPECT_EQ(created, L"/pub/new");
  EXPECT_TRUE(Exists("home/pub/new"));
  EXPECT_TRUE(m_user.ChangeFolder(L"/pub/new"));

  // Refusals: the text, and nothing made.
  struct Case {
    std::wstring path, error;
  };
  // An empty or dotted last name is refused, not normalised: /pub/incoming/../ would otherwise
  // come to mean /pub. The message quotes the path just as the caller gave it.
  const Case cases[] = {
      {L"/pub/new", L""},  // exists: the system's text
      {L"nothere/x", L"Error parsing or locating parent folder object of nothere/x"},
      {L"/pub/.", L"Error parsing or locating parent folder object of /pub/."},
      {L"/pub/..", L"Error parsing or locating parent folder object of /pub/.."},
      {L"/pub/incoming/../", L"Error parsing or locating parent folder object of /pub/incoming/../"},
      {L"/", L"Error parsing or locating parent folder object of /"},
  };
  for (const Case& c : cases) {
    std::wstring out, text;
    EXPECT_FALSE(m_user.CreateFolder(c.path, out, text));
    // An empty expectation stands for "some text, whatever the system says", so the test does not
    // depend on that wording.
    if (c.error.empty()) EXPECT_FALSE(text.empty());
    else EXPECT_EQ(text, c.error);
  }
  // A device name of another system is an ordinary name here.
  std::wstring out, text;
  EXPECT_TRUE(m_user.CreateFolder(L"/pub/CON", out, text));
  EXPECT_EQ(out, L"/pub/CON");
  EXPECT_TRUE(Exists("home/pub/CON"));
}

TEST_F(UserFolders, CreatedFolderIsOpenWhenOwnerCreateIsOn) {
  // The tree grants no file delete right below /pub; the creator's folder is open.
  CFolderData root(P("home"), L"/", FOLDER_TYPE_DEFAULT, FILE_PERMISSION_READ,
                   FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE, 1);
  // This root maps home alone, with READ for files and LIST and CREATE for folders. File DELETE or
  // folder REMOVE seen later therefore cannot come from the tree, only from the session having
  // created the folder.
  m_user.GetRootFolderData() = root;
  m_user.GetRootFolderData().SealMappedFolders();
  m_user.ResetCurrentFolder();

  std::wstring created, error;
  ASSERT_TRUE(m_user.CreateFolder(L"/pub/plain", created, error));
  // No file f exists. The answer is that of the folder holding the name, and /pub/plain has just
  // the READ that the root passes down.
  EXPECT_FALSE(m_user.HasFilePermission(FILE_PERMISSION_DELETE, L"/pub/plain/f"));

  // Switched on only now, so that plain and mine are created under the same root and differ in
  // this flag alone.
  m_user.ENABLE_OWNER_CREATE = 1;
  ASSERT_TRUE(m_user.CreateFolder(L"/pub/mine", created, error));
  EXPECT_TRUE(m_user.HasFilePermission(FILE_PERMISSION_DELETE, L"/pub/mine/f"));
  // sub is not on disk either, so its answer comes from the open folder above it. Compare
  // /nothere/x in FolderPermissions, where the folder above is unknown too and DENY is reported.
  EXPECT_TRUE(m_user.HasFolderPermission(FOLDER_PERMISSION_REMOVE, L"/pub/mine/sub"));
  EXPECT_FALSE(m_user.HasFolderPermission(FOLDER_PERMISSION_DENY, L"/pub/mine/sub"));
}

// The rights of a folder the session created follow the folder when it is renamed, and never
// pass to another folder that takes its old name.
TEST_F(UserFolders, RenamedOpenFolderKeepsItsRightsAndGivesNoneAway) {
  CFolderData root(P("home"), L"/", FOLDER_TYPE_DEFAULT, FILE_PERMISSION_READ | FILE_PERMISSION_RENAME,
                   FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_CREATE, 1);
  // The root grants RENAME but no DELETE, which makes DELETE the marker for the creator's rights
  // throughout this test.
  m_user.GetRootFolderData() = root;
  m_user.GetRootFolderData().SealMappedFolders();
  m_user.ResetCurrentFolder();
  File("home/pub/theirs/f.txt", "not mine");
  m_user.ENABLE_OWNER_CREATE = 1;

  // The second round renames the folder while it is the session's current one, so the rights must
  // also follow when the current folder's own name changes.
  for (bool inside : {false, true}) {
    std::wstring created, error;
    ASSERT_TRUE(m_user.CreateFolder(L"/pub/mine", created, error));
    // Checked before the rename, since the EXPECT_FALSE further down would prove nothing if the
    // right had never been there.
    ASSERT_TRUE(m_user.HasFilePermission(FILE_PERMISSION_DELETE, L"/pub/mine/f.txt"));
    if (inside) {
      ASSERT_TRUE(m_user.ChangeFolder(L"/pub/mine"));
    }
    ASSERT_TRUE(m_user.RenameFile(L"/pub/mine", L"/pub/kept", error));
    // The other folder now takes the name under which the rights were given. Rights remembered by
    // name alone would pass to it here.
    ASSERT_TRUE(m_user.RenameFile(L"/pub/theirs", L"/pub/mine", error));
    EXPECT_FALSE(m_user.HasFilePermission(FILE_PERMISSION_DELETE, L"/pub/mine/f.txt")) << inside;
    EXPECT_TRUE(m_user.HasFilePermission(FILE_PERMISSION_DELETE, L"/pub/kept/f.txt")) << inside;
    // Back as they were for the next round.
    ASSERT_TRUE(m_user.ChangeFolder(L"/"));
    // Frees /pub/mine, which the next round creates again. The first rename also has to be undone
    // by removing /pub/kept; that folder is empty, because its f.txt was only asked about and
    // never written.
    ASSERT_TRUE(m_user.RenameFile(L"/pub/mine", L"/pub/theirs", error));
    ASSERT_TRUE(m_user.RemoveFolder(L"/pub/kept", error)) << error.size();
  }
}

TEST_F(UserFolders, RemoveFolder) {
  Dir("home/pub/empty");
  struct Case {
    std::wstring path, error;
  };
  // Dotted names are refused even where they lead to a real folder: /pub/incoming/.. would mean
  // /pub. The check has to see the name after characters are dropped, since .\x01. without its
  // control character is also "..". A missing folder and a plain file give the same text.
  const Case refusals[] = {
      {L"/", L"You cannot delete the root folder"},
      {L"/pub/..", L"Error verifying proper foldername"},
      {L"/pub/incoming/..", L"Error verifying proper foldername"},
      {L"/pub/incoming/.&lt;.", L"Error verifying proper foldername"},  // what the path rules drop
      {L"/pub/incoming/.\x01./", L"Error verifying proper foldername"},
      {L"/pub/incoming\\..\\", L"Error verifying proper foldername"},
      {L"/pub/empty/.", L"Error verifying proper foldername"},
      {L"/pub/nothere", L"Folder does not exist."},
      {L"/pub/a.txt", L"Folder does not exist."},
  };
  for (const Case& c : refusals) {
    std::wstring error;
    EXPECT_FALSE(m_user.RemoveFolder(c.path, error));
    EXPECT_EQ(error, c.error);
  }
  // These are the folders the dotted spellings could have hit, and each must have survived.
  EXPECT_TRUE(Exists("home/pub"));
  EXPECT_TRUE(Exists("home/pub/incoming"));
  EXPECT_TRUE(Exists("home/pub/empty"));

  // Removing the current folder makes the root current, even when the removal then fails.
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
  std::wstring error;
  EXPECT_FALSE(m_user.RemoveFolder(L"/pub", error));  // not empty
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/");

  // The visit puts the folder's record in the cache, and moving on to /pub keeps the removal below
  // from being one of the current folder. The last check then fails if a stale record still
  // answers for the deleted folder.
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub/empty"));
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
  EXPECT_TRUE(m_user.RemoveFolder(L"empty", error));
  EXPECT_FALSE(Exists("home/pub/empty"));
  EXPECT_FALSE(m_user.ChangeFolder(L"/pub/empty"));  // the cached record went with it
}

TEST_F(UserFolders, DeleteFileRemovesFilesOnly) {
  std::wstring error;
  // incoming is empty, so a call that also takes empty directories, such as
  // std::filesystem::remove, would delete it. The refusal has to come from checking the kind of
  // entry.
  EXPECT_FALSE(m_user.DeleteFile(L"/pub/incoming", error));
  EXPECT_TRUE(Exists("home/pub/incoming"));
  for (const wchar_t* path : {L"/pub/incoming/.", L"/pub/incoming/..", L"/pub/.."}) {
    EXPECT_FALSE(m_user.DeleteFile(path, error)) << path;
    EXPECT_EQ(error, std::wstring(L"Error parsing or locating parent folder object of ") + path);
  }
  EXPECT_TRUE(Exists("home/pub"));
  EXPECT_FALSE(m_user.DeleteFile(L"/nothere/a.txt", error));
  EXPECT_EQ(error, L"Error parsing or locating parent folder object of /nothere/a.txt");
  // When the folder is known and only the file is missing, the message names the last part alone.
  // When the folder is unknown it quotes the whole path.
  EXPECT_FALSE(m_user.DeleteFile(L"/pub/b.txt", error));
  EXPECT_EQ(error, L"File \"b.txt\" not found");

  ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
  EXPECT_TRUE(m_user.DeleteFile(L"a.txt", error));
  EXPECT_FALSE(Exists("home/pub/a.txt"));
}

// Folders whose names differ only in case are distinct on disk: a folder the session visited
// must not stand in for its namesake of another case.
TEST_F(UserFolders, FoldersDifferingInCaseStayDistinct) {
  // Needs a temporary directory on a case-sensitive file system; otherwise docs and Docs are one
  // directory and the second file replaces the first.
  File("home/pub/docs/f.txt", "lower");
  File("home/pub/Docs/f.txt", "upper");
  std::wstring error;
  // Both folders are visited in turn so that both have been looked up. A cache key that ignored
  // case would answer the second change with the record of docs.
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub/docs"));
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub/Docs"));
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("home/pub/Docs"));
  // Docs is current at this point, yet the delete must reach the lower-case folder that the path
  // spells.
  ASSERT_TRUE(m_user.DeleteFile(L"/pub/docs/f.txt", error));
  EXPECT_FALSE(Exists("home/pub/docs/f.txt"));
  EXPECT_TRUE(Exists("home/pub/Docs/f.txt"));
  std::wstring physical;
  ASSERT_TRUE(m_user.GetFolderPhysicalPath(L"/pub/docs", physical));
  EXPECT_EQ(physical, P("home/pub/docs"));
  // A spelling that names nothing on disk finds nothing, even after its namesake was visited.
  EXPECT_FALSE(m_user.ChangeFolder(L"/PUB/DOCS"));
}

TEST_F(UserFolders, RenameWithinAndAcrossFolders) {
  File("home/pub/b.txt", "bee");
  File("extra/v/taken.txt", "t");
  std::wstring error;

  // Onto an existing name, in the same folder and across folders: refused, both files kept.
  EXPECT_FALSE(m_user.RenameFile(L"/pub/a.txt", L"/pub/b.txt", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(m_user.RenameFile(L"/pub/a.txt", L"/v/taken.txt", error));
  EXPECT_FALSE(error.empty());
  // The presence of a.txt is the telling check. A plain POSIX rename replaces an existing target
  // silently, which would leave b.txt or taken.txt standing but holding the contents of a.txt.
  EXPECT_TRUE(Exists("home/pub/a.txt"));
  EXPECT_TRUE(Exists("home/pub/b.txt"));
  EXPECT_TRUE(Exists("extra/v/taken.txt"));

  struct Case {
    std::wstring from, to, error;
  };
  // Three stages show here: a folder that cannot be located or a dotted name, then an empty last
  // name, which is what "/" leaves, and last the system's own refusal. /v passes the first two,
  // but home holds no entry called v, so the system's text comes back.
  const Case refusals[] = {
      {L"/nothere/a.txt", L"/pub/c.txt", L"Error parsing or locating rename folder objects"},
      {L"/pub/a.txt", L"/nothere/c.txt", L"Error parsing or locating rename folder objects"},
      {L"/pub/a.txt", L"/pub/.", L"Error parsing or locating rename folder objects"},
      {L"/pub/a.txt", L"/pub/incoming/..", L"Error parsing or locating rename folder objects"},
      {L"/", L"/pub/c.txt", L"Rename From and Rename To filenames cannot be empty"},
      {L"/pub/a.txt", L"/", L"Rename From and Rename To filenames cannot be empty"},
      {L"/v", L"/pub/c.txt", L"No such file or directory"},  // a virtual folder has no entry to move
  };
  for (const Case& c : refusals) {
    std::wstring text;
    EXPECT_FALSE(m_user.RenameFile(c.from, c.to, text));
    EXPECT_EQ(text, c.error);
  }
  EXPECT_TRUE(Exists("home/pub/a.txt"));
  EXPECT_TRUE(Exists("extra/v"));

  // The mask is matched against the new name, and the message gives only its last part. The
  // renames after this use names that *.exe does not match.
  m_user.BlockMask(L"*.exe");
  EXPECT_FALSE(m_user.RenameFile(L"/pub/a.txt", L"/pub/b.exe", error));
  EXPECT_EQ(error, L"File type b.exe not allowed on this server");

  EXPECT_TRUE(m_user.RenameFile(L"/pub/a.txt", L"/pub/c.txt", error));
  EXPECT_TRUE(Exists("home/pub/c.txt"));
  // The aliases lie in different mapped folders, so this moves the file from home/pub to
  // extra/v/deep on disk.
  EXPECT_TRUE(m_user.RenameFile(L"/pub/c.txt", L"/v/deep/c.txt", error));  // across folders
  EXPECT_TRUE(Exists("extra/v/deep/c.txt"));
  EXPECT_FALSE(Exists("home/pub/c.txt"));
  EXPECT_TRUE(m_user.RenameFile(L"/pub/incoming", L"/pub/arrivals", error));  // a folder
  EXPECT_TRUE(Exists("home/pub/arrivals"));
}

TEST_F(UserFolders, FolderPermissions) {
  struct Case {
    uint32_t bit;
    std::wstring path;
    bool granted;
  };
  // An unknown folder answers true for DENY and false for LIST, so a caller is turned away
  // whichever way round it asks.
  const Case cases[] = {
      {FOLDER_PERMISSION_DENY, L"/nothere/x", true},   // unknown: denied
      {FOLDER_PERMISSION_LIST, L"/nothere/x", false},  // and without rights
      {FOLDER_PERMISSION_LIST, L"/pub", true},        {FOLDER_PERMISSION_DENY, L"/pub", false},
      {FOLDER_PERMISSION_DENY, L"/locked", true},     {FOLDER_PERMISSION_LIST, L"/v/deep", true},
  };
  for (const Case& c : cases) EXPECT_EQ(m_user.HasFolderPermission(c.bit, c.path), c.granted) << c.bit;
  EXPECT_TRUE(m_user.HasFilePermission(FILE_PERMISSION_READ, L"/pub/a.txt"));
  // The root does grant READ; the answer is false because the last part of "/" is empty.
  EXPECT_FALSE(m_user.HasFilePermission(FILE_PERMISSION_READ, L"/"));  // names no file
  EXPECT_FALSE(m_user.HasFilePermission(FILE_PERMISSION_READ, L"/nothere/a.txt"));
}

TEST_F(UserFolders, FileFamily) {
  int64_t size = 0;
  EXPECT_TRUE(m_user.GetFileSize(L"/pub/a.txt", size));
  EXPECT_EQ(size, 5);
  EXPECT_TRUE(m_user.FileExists(L"/pub/a.txt"));
  EXPECT_FALSE(m_user.FileExists(L"/pub/zz"));
  EXPECT_FALSE(m_user.FileExists(L"/nothere/a.txt"));

  std::wstring physical, error;
  EXPECT_TRUE(m_user.LocateFile(L"/pub/a.txt", physical, size, error));
  EXPECT_EQ(physical, P("home/pub/a.txt"));
  // incoming exists, so this fails on its kind and not on its absence.
  EXPECT_FALSE(m_user.LocateFile(L"/pub/incoming", physical, size, error));  // only files count

  std::wstring digest;
  // With 0, 0 the digest is that of the whole file, as the expected value shows.
  EXPECT_TRUE(m_user.GetFileCRC(L"/pub/a.txt", digest, 0, 0));
  EXPECT_EQ(digest, L"3610A686");  // CRC-32 of "hello"
  EXPECT_TRUE(m_user.GetFileMD5(L"/pub/a.txt", digest, 0, 0));
  EXPECT_EQ(digest, L"5D41402ABC4B2A76B9719D911017C592");
  // Only the length is checked for this partial range: a SHA-1 of 20 bytes is written as 40 hex
  // digits.
  EXPECT_TRUE(m_user.GetFileSHA1(L"/pub/a.txt", digest, 1, 3));
  EXPECT_EQ(digest.size(), 40u);

  // MDTM: set, then read back.
  EXPECT_TRUE(m_user.SetFileTime(L"/pub/a.txt", L"20200102030405"));
  std::wstring when;
  EXPECT_TRUE(m_user.GetFileTime(when, L"/pub/a.txt", true));
  // The text is year to second without separators, here 2 January 2020, 03:04:05. A time zone
  // shift applied only on setting or only on reading would show up here.
  EXPECT_EQ(when, L"20200102030405");
  // One character that is not a digit is enough to refuse the whole time.
  EXPECT_FALSE(m_user.SetFileTime(L"/pub/a.txt", L"2020010203040x"));
  EXPECT_FALSE(m_user.GetFileTime(when, L"/pub/", true));

  // x.bin does not exist: a file's physical path is built from its folder without looking for the
  // file. A folder's path does require the folder, as /v/none shows below.
  EXPECT_TRUE(m_user.GetFilePhysicalPath(L"/v/deep/x.bin", physical));
  EXPECT_EQ(physical, P("extra/v/deep/x.bin"));
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
  EXPECT_TRUE(m_user.GetFilePhysicalPath(L"x.bin", physical));
  EXPECT_EQ(physical, P("home/pub/x.bin"));
  EXPECT_TRUE(m_user.GetFolderPhysicalPath(L"/v/deep", physical));
  EXPECT_EQ(physical, P("extra/v/deep"));
  EXPECT_FALSE(m_user.GetFolderPhysicalPath(L"/v/none", physical));

  // The target need not exist yet. Its folder must be found and its name must pass the blocked
  // masks, each with a message of its own.
  EXPECT_TRUE(m_user.GetUploadPath(L"/pub/up.dat", physical, error));
  EXPECT_EQ(physical, P("home/pub/up.dat"));
  m_user.BlockMask(L"*.exe");
  EXPECT_FALSE(m_user.GetUploadPath(L"/pub/tool.exe", physical, error));
  EXPECT_EQ(error, L"File type tool.exe not allowed on this server");
  EXPECT_FALSE(m_user.GetUploadPath(L"/nothere/x", physical, error));
  EXPECT_EQ(error, L"Error parsing or locating parent folder object of /nothere/x");
}

// An upload would write through a link standing at its name: one that leads out of its folder
// (out of the account's folders, or into another folder of the tree), to an existing file or to
// a missing one, is refused; one to a file of its own folder is not.
TEST_F(UserFolders, UploadPathNeverLeadsOutThroughALink) {
  // create_symlink takes the target first and the link second, so esc, gone, virtual and inside
  // are the links, all in /pub.
  std::filesystem::create_symlink(N("extra/secret.txt"), N("home/pub/esc"));
  // The target is missing, so a check that follows the link sees nothing there, yet opening the
  // name for writing would create extra/new.txt.
  std::filesystem::create_symlink(N("extra/new.txt"), N("home/pub/gone"));
  // This target lies inside the mapped /v and is still refused, because it is not in the link's
  // own folder /pub.
  std::filesystem::create_symlink(N("extra/v/new.txt"), N("home/pub/virtual"));
  std::filesystem::create_symlink(N("home/pub/a.txt"), N("home/pub/inside"));
  std::wstring physical, error;
  EXPECT_FALSE(m_user.GetUploadPath(L"/pub/esc", physical, error));
  EXPECT_EQ(error, L"Error parsing or locating parent folder object of /pub/esc");
  EXPECT_FALSE(m_user.GetUploadPath(L"/pub/gone", physical, error));
  EXPECT_FALSE(m_user.GetUploadPath(L"/pub/virtual", physical, error));
  // What comes back is the path of the link itself, not of a.txt behind it.
  EXPECT_TRUE(m_user.GetUploadPath(L"/pub/inside", physical, error));
  EXPECT_EQ(physical, P("home/pub/inside"));
}

TEST_F(UserFolders, CacheIsPrunedButKeepsRootCurrentAndOpenFolders) {
  // Makes open1 and open2 folders with creator's rights. A pruned record of that kind could not be
  // rebuilt from the tree with those rights.
  m_user.ENABLE_OWNER_CREATE = 1;
  std::wstring created, error;
  ASSERT_TRUE(m_user.CreateFolder(L"/pub/open1", created, error));
  ASSERT_TRUE(m_user.CreateFolder(L"/pub/open2", created, error));
  CFolderData* open1 = m_user.GetFolder(L"/pub/open1");
  CFolderData* open2 = m_user.GetFolder(L"/pub/open2");
  ASSERT_TRUE(open1 && open2);
  // Sixty folders are enough to push the cache past the 50 records asserted below.
  for (int i = 0; i < 60; ++i) Dir("home/pub/d" + std::to_string(i));
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub/d59"));
  CFolderData* current = m_user.GetCurrentFolderObject();
  // Looking folders up with GetFolder lets the cache grow; the ResolvePath call further down is
  // where it shrinks.
  for (int i = 0; i < 60; ++i) ASSERT_NE(m_user.GetFolder(L"/pub/d" + std::to_wstring(i)), nullptr);
  const size_t before = m_user.CacheSize();
  ASSERT_GT(before, 50u);

  std::wstring parent, name;
  // One call drops exactly 20 records. A plain folder's pointer from GetFolder may therefore be
  // gone after a ResolvePath and should not be kept across it.
  m_user.ResolvePath(L"x", parent, name);
  EXPECT_EQ(m_user.CacheSize(), before - 20);
  EXPECT_TRUE(m_user.IsCached(open1));
  EXPECT_TRUE(m_user.IsCached(open2));
  EXPECT_TRUE(m_user.IsCached(current));
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/pub/d59");

  // The parent left the cache with the others; it is found again through the tree.
  ASSERT_TRUE(m_user.ChangeToParentFolder());
  EXPECT_EQ(m_user.GetCurrentFolder(), L"/pub");
  EXPECT_EQ(m_user.GetCurrentPhysicalFolder(), P("home/pub"));
}

TEST_F(UserFolders, MLSTAnswers) {
  m_user.SetMLSTFacts({{MLST_FACT_TYPE, true}, {MLST_FACT_SIZE, true}, {MLST_FACT_PERM, true}});
  std::wstring path = L"/pub/a.txt", facts, error;
  ASSERT_TRUE(m_user.GetMLSTInfo(path, facts, error));
  // Each letter of perm reflects a granted right: rename, delete, read and write are all in
  // kFileAll, hence fdrw. The entry ends with the bare file name, whereas a folder is given by its
  // full alias.
  EXPECT_EQ(facts, L"type=file;size=5;perm=fdrw; a.txt\r\n");
  // path is both input and output: it comes back as the folder holding a file, or as the folder
  // itself when a folder was asked for.
  EXPECT_EQ(path, L"/pub");

  path = L"/pub/incoming";
  ASSERT_TRUE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(facts, L"type=dir;perm=fcple; /pub/incoming\r\n");
  EXPECT_EQ(path, L"/pub/incoming");

  path = L"/v";  // a virtual folder has no entry in the root's directory
  ASSERT_TRUE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(facts, L"type=dir;perm=fcple; /v\r\n");

  ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
  // Here path is output only; the "/v" left from the call before is overwritten.
  ASSERT_TRUE(m_user.GetCurrentMLSTInfo(path, facts, error));
  EXPECT_EQ(path, L"/pub");
  EXPECT_EQ(facts, L"type=dir;perm=fcple; /pub\r\n");

  path = L"/";
  ASSERT_TRUE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(facts, L"type=dir;perm=fcple; /\r\n");
  EXPECT_EQ(path, L"/");

  path = L"/locked";
  // The errors are complete reply lines, with code and CRLF, and a denied folder is answered
  // differently from a missing one.
  EXPECT_FALSE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(error, L"501 Permission Denied\r\n");
  path = L"/pub/none.txt";
  EXPECT_FALSE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(error, L"501 Requested object not found\r\n");
  path = L"/nothere/x";
  EXPECT_FALSE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(error, L"501 Requested object not found\r\n");

  // The selection is copied index by index; an absent index is not selected.
  m_user.SetMLSTFacts({{MLST_FACT_TYPE, true}});
  // The stored selection has one slot per fact whatever was passed in. Setting it replaces the
  // earlier choice, so size and perm vanish from the answer below.
  EXPECT_EQ(m_user.GetMLSTFacts().size(), static_cast<size_t>(MLST_FACT_COUNT));
  path = L"/pub/a.txt";
  ASSERT_TRUE(m_user.GetMLSTInfo(path, facts, error));
  EXPECT_EQ(facts, L"type=file; a.txt\r\n");
}

TEST_F(UserFolders, ListingsNameAFolderOrAMaskInIt) {
  File("home/pub/b.log", "b");
  // GetDirectoryListing writes the listing to a file and returns its path. An empty path is turned
  // into "(none)" so that a failed listing cannot be mistaken for an empty one.
  auto names = [&](const std::wstring& path) {
    const std::wstring file = m_user.GetDirectoryListing(path, true, false, false, false);
    if (file.empty()) return std::string("(none)");
    // Binary mode keeps the CRLF line ends that the expected strings spell out.
    std::ifstream in(platform::text::ToUtf8(file), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  EXPECT_EQ(names(L"/pub/"), "a.txt\r\nb.log\r\nincoming\r\n");
  EXPECT_EQ(names(L"/pub/*.txt"), "a.txt\r\n");
  EXPECT_EQ(names(L"/v/"), "deep\r\nw\r\n");  // its own directory and the folder nested in it
  ASSERT_TRUE(m_user.ChangeFolder(L"/pub"));
  EXPECT_EQ(names(L""), "a.txt\r\nb.log\r\nincoming\r\n");
  EXPECT_EQ(names(L"/nothere/"), "(none)");
}

// Whatever a client sends, the current folder stays one the tree maps.
TEST_F(UserFolders, NoPathLeavesTheMappedFolders) {
  const std::wstring pieces[] = {L"/",    L"\\",   L"..",   L".", L"pub", L"v", L"w",  L"deep", L"inner",  L"extra",
                                 L"&lt;", L"&gt;", L"\x01", L"<", L":",   L"|", L"\"", L"//",   L"locked", L"%2e%2e"};
  // extra is left out on purpose: it is the disk parent of /v, and ending up there is the failure
  // this test looks for.
  const std::wstring allowed[] = {P("home"), P("extra/v"), P("other/w")};
  // The fixed seed and a plain modulo give the same paths on every run, since the standard fixes
  // the output of mt19937 but not that of its distributions.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::wstring path;
    const int n = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < n; ++i) path += pieces[random() % std::size(pieces)];
    // The result is ignored because either outcome is fine. The current folder carries over
    // between rounds, so later relative paths start from many places, and a failure may depend on
    // earlier rounds as well as on the path printed.
    m_user.ChangeFolder(path);
    if (round % 7 == 0) m_user.ChangeToParentFolder();
    const std::wstring physical = m_user.GetCurrentPhysicalFolder();
    bool inside = false;
    // The slash added to the prefix keeps a sibling such as extra/vx from counting as inside
    // extra/v.
    for (const std::wstring& root : allowed) inside = inside || physical == root || physical.rfind(root + L"/", 0) == 0;
    ASSERT_TRUE(inside) << platform::text::ToUtf8(physical) << " after " << platform::text::ToUtf8(path);
    std::wstring parent, name;
    // The name may be empty, as for "/", but must not hold a slash or be a dotted step, since
    // callers join it to the folder's disk path.
    if (m_user.ResolvePath(path, parent, name)) {
      EXPECT_EQ(name.find(L'/'), std::wstring::npos);
      EXPECT_NE(name, L"..");
      EXPECT_NE(name, L".");
    }
  }
}

TEST_F(UserFolders, OwnersOfNewFoldersWhenTheServerShowsThem) {
  if (!platform::fs::SupportsNamedStreams(N("home"))) GTEST_SKIP() << "no user extended attributes here";
  m_user.NAME = L"alice";
  m_user.m_groupName = L"staff";
  m_user.SetMLSTFacts({{MLST_FACT_TYPE, true}, {MLST_FACT_UNIX_OWNER, true}, {MLST_FACT_UNIX_GROUP, true}});
  std::wstring created, error, path, facts;

  ASSERT_TRUE(m_user.CreateFolder(L"/pub/quiet", created, error));  // ownership not shown: no record
  std::string bytes;
  EXPECT_FALSE(platform::fs::ReadNamedStream(N("home/pub/quiet"), "VIVIZ_OWNER", bytes));

  // The settings source is set by a free function and not on m_user, so it outlives the fixture
  // unless it is put back to null.
  SetFolderSettingsSource([] {
    CFolderSettings s;
    s.showFileOwnership = true;
    return s;
  });
  ASSERT_TRUE(m_user.CreateFolder(L"/pub/owned", created, error));
  path = L"/pub/owned";
  // The outcome is stored and asserted only after the source is put back, because a failing ASSERT
  // leaves the function at once.
  const bool found = m_user.GetMLSTInfo(path, facts, error);
  std::wstring quietFacts;
  path = L"/pub/quiet";
  m_user.GetMLSTInfo(path, quietFacts, error);
  SetFolderSettingsSource(nullptr);

  ASSERT_TRUE(found);
  EXPECT_EQ(facts, L"type=dir;unix.group=staff;unix.owner=alice; /pub/owned\r\n");
  EXPECT_EQ(quietFacts, L"type=dir;unix.group=group;unix.owner=user; /pub/quiet\r\n");
}

TEST_F(UserFolders, OperationsRunUnderTheSessionIdentity) {
  // Only a privileged process can take on another user's identity.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  platform::security::LogonToken nobody;
  nobody.valid = true;
  nobody.userName = "nobody";
  nobody.uid = 65534;
  nobody.gid = 65534;
  nobody.groups = {65534};
  m_user.SetLogonToken(nobody);

  std::wstring created, error;
  EXPECT_FALSE(m_user.CreateFolder(L"/pub/refused", created, error));  // home/pub is root's, 0755
  EXPECT_FALSE(Exists("home/pub/refused"));
  EXPECT_EQ(error, L"Permission denied");

  // The test thread makes this folder as root. The mode is set by chmod because the umask would
  // trim one given at creation.
  Dir("home/open");
  ::chmod(N("home/open").c_str(), 0777);
  ASSERT_TRUE(m_user.CreateFolder(L"/open/mine", created, error)) << error.size();
  struct stat st {};
  ASSERT_EQ(::stat(N("home/open/mine").c_str(), &st), 0);
  // The owner on disk shows that the directory was made under the token's uid and not under that
  // of the test process.
  EXPECT_EQ(st.st_uid, 65534u);
  // The thread is itself again afterwards.
  EXPECT_EQ(platform::security::ThreadUserName(), L"root");
}

}  // namespace
}  // namespace halyard
