/*
 * Checks, on real directories and links, how a sealed set of mapped folders opens, makes and
 * judges paths. The fixture lays out a tree on disk, describes it to a local CFolderData, seals
 * that and keeps just the resulting set. The tests hand full narrow paths to the set and look at
 * the descriptor, at errno or at the disk. The last test makes a set straight from a list of
 * names.
 */
#include <fcntl.h>
#include <unistd.h>

#include "halyard/vfs/mapped_folders.h"
#include "halyard/vfs/tests/vfs_fixture.h"
#include "platform/fs/open_beneath.h"

namespace halyard {
namespace {

namespace fs = platform::fs;
using vfs_testing::Folder;
using vfs_testing::TempTree;

// A root with a DENY special folder inside its directory, a virtual folder elsewhere and a
// merge folder; links in the root lead to each of them, and inside the root itself.
class MappedFoldersTest : public TempTree {
 protected:
  void SetUp() override {
    TempTree::SetUp();
    for (const char* d : {"root/docs", "root/denied", "ro", "merge", "outside"}) Dir(d);
    File("root/docs/a.txt", "a");
    File("root/denied/d.txt", "d");
    File("ro/r.txt", "r");
    File("merge/m.txt", "m");
    File("outside/s.txt", "s");
    Link(N("root/denied"), "root/to-denied");
    // A relative target is read from the link's own directory, so this leads to root/denied/d.txt.
    // The fixture mixes absolute and relative links so that both kinds are followed.
    Link("denied/d.txt", "root/to-denied.txt");
    Link(N("ro"), "root/to-ro");
    Link(N("merge/m.txt"), "root/to-merge.txt");
    Link(N("outside/s.txt"), "root/to-outside.txt");
    Link(N("root/docs"), "root/near");
    Link("docs/a.txt", "root/near.txt");
    Link(N("ro/r.txt"), "ro/self.txt");
    CFolderData root(P("root"), L"/", 0, 31, 15, 1);
    root.AddSpecialFolder(Folder(P("root/denied"), L"", 0, FOLDER_PERMISSION_DENY, 1, FOLDER_TYPE_SPECIAL));
    root.AddVirtualFolder(Folder(P("ro"), L"ro", FILE_PERMISSION_READ, FOLDER_PERMISSION_LIST));
    root.AddMergeFolder(P("merge"), true);
    root.SealMappedFolders();
    // Taken after sealing; the shared pointer keeps the set alive when the local root ends with
    // SetUp.
    m_folders = root.GetMappedFolders();
  }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), N(rel).c_str()), 0) << rel;
  }
  bool Opens(const std::string& rel, int flags = O_RDONLY) const {
    fs::UniqueFd fd(m_folders->Open(N(rel), flags));
    return fd.Valid();
  }
  std::shared_ptr<const CMappedFolders> m_folders;
};

// The set judges where a path lies, not what the folder permits: root/denied/d.txt opens under its
// own name although that folder is DENY. The same file through root/to-denied is refused, because
// the link leaves root's folder for another mapped one. ro/self.txt has an absolute target but
// ends in ro again, so it opens.
TEST_F(MappedFoldersTest, ALinkIsFollowedOnlyInsideItsOwnFolder) {
  struct Case {
    const char* path;
    bool opens;
  } cases[] = {
      {"root/docs/a.txt", true},
      {"root/near.txt", true},
      {"root/near/a.txt", true},
      {"root/denied/d.txt", true},
      {"ro/r.txt", true},
      {"ro/self.txt", true},
      {"merge/m.txt", true},
      {"root/to-denied/d.txt", false},
      {"root/to-denied.txt", false},
      {"root/to-ro/r.txt", false},
      {"root/to-merge.txt", false},
      {"root/to-outside.txt", false},
      {"root/../outside/s.txt", false},
      {"outside/s.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(Opens(c.path), c.opens) << c.path;
  // O_PATH asks for a mere handle without reading, and even that is refused across folders.
  EXPECT_FALSE(Opens("root/to-denied", O_PATH | O_DIRECTORY));
  EXPECT_FALSE(m_folders->ContainsDirectory(N("root/to-ro")));
  EXPECT_TRUE(m_folders->ContainsDirectory(N("root/near")));
  // Nothing may be made or cut before the object is checked.
  errno = 0;
  // The same path opens for reading above, so EINVAL comes from the flags and not from the place.
  // O_TRUNC would cut the file within the open itself.
  EXPECT_FALSE(Opens("root/docs/a.txt", O_WRONLY | O_TRUNC));
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(MappedFoldersTest, ParentsAndNewFilesStayInTheirFolder) {
  std::string name;
  fs::UniqueFd parent(m_folders->OpenParent(N("root/to-ro/new.txt"), name));
  EXPECT_FALSE(parent.Valid());
  // The last component need not exist: the directory behind the link is opened and the name is
  // handed back separately.
  parent.Reset(m_folders->OpenParent(N("root/near/new.txt"), name));
  ASSERT_TRUE(parent.Valid());
  EXPECT_EQ(name, "new.txt");
  EXPECT_TRUE(m_folders->Contains(N("root/docs/new.txt")));
  EXPECT_FALSE(m_folders->Contains(N("root/to-ro/new.txt")));
  // A new file is made in its checked parent, never through a link standing at the name.
  Link(N("outside/made.txt"), "root/docs/plant.txt");
  // The name lies in root/docs, but the link standing there points outside to a file that does not
  // exist yet.
  EXPECT_FALSE(m_folders->Contains(N("root/docs/plant.txt")));
  fs::UniqueFd fd(m_folders->OpenOrCreate(N("root/docs/plant.txt"), O_WRONLY, 0644));
  EXPECT_FALSE(fd.Valid());
  // A plain creating open would follow the dangling link and make this file, so its absence is the
  // real check.
  EXPECT_FALSE(Exists("outside/made.txt"));
  fd.Reset(m_folders->OpenOrCreate(N("root/docs/fresh.txt"), O_WRONLY, 0644));
  EXPECT_TRUE(fd.Valid());
  EXPECT_TRUE(Exists("root/docs/fresh.txt"));
  // An existing file (also through a link of its folder) is opened, not cut.
  fd.Reset(m_folders->OpenOrCreate(N("root/near.txt"), O_WRONLY, 0644));
  ASSERT_TRUE(fd.Valid());
  fs::FileAttributeData data;
  ASSERT_TRUE(fs::QueryAttributesOf(fd.Get(), "a.txt", data));
  // near.txt leads to docs/a.txt, which SetUp filled with the single byte "a"; a cut file would
  // have size 0.
  EXPECT_EQ(data.size, 1u);
}

TEST_F(MappedFoldersTest, FoldersAreResolvedWhenTheSetIsMade) {
  Link(N("root"), "alias");
  // Three names go in and two folders come out: the empty one is dropped. The trailing slash is
  // gone from the first name, and its link is followed just in the resolved form.
  CMappedFolders set({N("alias") + "/", N("missing/deeper"), ""});
  ASSERT_EQ(set.Folders().size(), 2u);
  EXPECT_EQ(set.Folders()[0].name, N("alias"));
  EXPECT_EQ(set.Folders()[0].resolved, std::filesystem::canonical(N("root")).string());
  // For a missing folder the existing part is resolved and the rest appended as it stands. The
  // expected value uses canonical because the temporary folder may itself be reached through a
  // link.
  EXPECT_EQ(set.Folders()[1].resolved, std::filesystem::canonical(m_root).string() + "/missing/deeper");
}

}  // namespace
}  // namespace halyard
