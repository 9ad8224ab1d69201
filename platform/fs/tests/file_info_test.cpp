/*
 * Exercises the path, time, attribute, stream, trash and listing helpers on real files. Each
 * fixture test works in a fresh temporary folder that is removed afterwards, so the state left to
 * share is the process environment, where the trash tests set and unset XDG_DATA_HOME. Results are
 * checked from the outside, with stat, getxattr or std::filesystem, as well as through the
 * helpers' own answers. Where the reason of a failure matters, errno is read straight after the
 * call, before anything else can change it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/xattr.h>
#include <climits>

#include "platform/fs/file_info.h"

namespace platform::fs {
namespace {

class FileInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-fs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string P(const std::string& rel) const { return m_dir + "/" + rel; }
  // The stream is a temporary that closes at the end of the statement, so the content is in the
  // file before the caller's next step.
  void File(const std::string& rel, const std::string& content = "x") const { std::ofstream(P(rel)) << content; }
  std::string m_dir;
};

// A plain prefix test would take "/ftp/users2/x" for a path below "/ftp/users"; a match has to end
// at a separator or at the end of the path. The root "/" already ends in one, and an empty path or
// root matches nothing.
TEST(PathBeneath, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool beneath;
  } cases[] = {
      {"/ftp/users", "/ftp/users", true},
      {"/ftp/users/x", "/ftp/users", true},
      {"/ftp/users2/x", "/ftp/users", false},
      {"/ftp", "/ftp/users", false},
      {"/anything", "/", true},
      {"", "/", false},
      {"/ftp/users", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPathBeneath(c.path, c.root), c.beneath) << c.path << " " << c.root;
}

TEST(FileTimes, UnixRoundTrip) {
  EXPECT_EQ(FileTimeFromUnix(0, 0), kUnixEpochAsFileTime);
  int64_t s = 0, ns = 0;
  // One second before the epoch plus 500 ns is -9999995 ticks of 100 ns. Division that rounds
  // towards zero would give 0 s and -999999500 ns; rounding down gives -1 s and 500 ns.
  FileTimeToUnix(FileTimeFromUnix(-1, 500), s, ns);  // before 1970
  EXPECT_EQ(s, -1);
  EXPECT_EQ(ns, 500);
  // The nanoseconds are a multiple of 100, the step of a file time, so the round trip loses
  // nothing.
  FileTimeToUnix(FileTimeFromUnix(1700000000, 123456700), s, ns);
  EXPECT_EQ(s, 1700000000);
  EXPECT_EQ(ns, 123456700);
}

TEST_F(FileInfo, AttributesAndResolution) {
  File("f");
  File(".dot");
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  File("ro");
  ::chmod(P("ro").c_str(), 0444);
  FileAttributeData a;
  ASSERT_TRUE(QueryAttributes(P("f"), a));
  // FILE_ATTRIBUTE_NORMAL stands alone: the cases below expect their own flag without it.
  EXPECT_EQ(a.attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(a.size, 1u);
  EXPECT_NE(a.creationTime, 0u);
  // The creation time may lie up to 10000000 ticks, one second, after the last write.
  EXPECT_LE(a.creationTime, a.lastWriteTime + 10000000);
  ASSERT_TRUE(QueryAttributes(P(".dot"), a));
  EXPECT_EQ(a.attributes, FILE_ATTRIBUTE_HIDDEN);
  ASSERT_TRUE(QueryAttributes(P("d"), a));
  EXPECT_EQ(a.attributes, FILE_ATTRIBUTE_DIRECTORY);
  ASSERT_TRUE(QueryAttributes(P("ro"), a));
  EXPECT_EQ(a.attributes, FILE_ATTRIBUTE_READONLY);
  EXPECT_FALSE(QueryAttributes(P("missing"), a));

  // The temporary folder may itself be reached through a link, so the expected paths start from
  // its real path and not from m_dir.
  char real[PATH_MAX];
  ASSERT_NE(::realpath(m_dir.c_str(), real), nullptr);
  EXPECT_EQ(ResolvePath(P("d/../f")), std::string(real) + "/f");
  EXPECT_EQ(ResolvePath(P("d/new")), std::string(real) + "/d/new");  // a last element that does not exist yet
  // Just the last element may be missing. Here the folder "no" is absent too, and the answer is an
  // empty string.
  EXPECT_EQ(ResolvePath(P("no/such")), "");
  EXPECT_EQ(ResolvePath(P("d/..")), std::string(real));
}

// A dangling link resolves to where it points, not to its own place: creating through it
// would create its target.
TEST_F(FileInfo, DanglingLinksResolveToTheirTarget) {
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(m_dir.c_str(), real), nullptr);
  // The folder of this target does not exist either, so nothing could be created through the link
  // and there is no path to give.
  ASSERT_EQ(::symlink("/nonexistent-orvik-dir/file", P("d/away").c_str()), 0);
  // A relative target counts from the link's own folder: "../later" in d is "later" beside d. The
  // chain link reaches the same place through a second dangling link.
  ASSERT_EQ(::symlink("../later", P("d/back").c_str()), 0);
  ASSERT_EQ(::symlink("back", P("d/chain").c_str()), 0);
  // This link names itself, so resolving has to give up at some point instead of following it
  // forever.
  ASSERT_EQ(::symlink("loop", P("d/loop").c_str()), 0);
  EXPECT_EQ(ResolvePath(P("d/away")), "");
  EXPECT_EQ(ResolvePath(P("d/back")), std::string(real) + "/later");
  EXPECT_EQ(ResolvePath(P("d/chain")), std::string(real) + "/later");
  EXPECT_EQ(ResolvePath(P("d/loop")), "");
}

TEST_F(FileInfo, OpeningRefusesDirectoriesAndDoesNotBlockOnFifos) {
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(P("fifo").c_str(), 0644), 0);
  File("f", "abc");
  EXPECT_EQ(OpenFileForReading(P("d")), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(OpenFileForReading(P("fifo")), -1);  // would wait for a writer if opened plainly
  // A plain open for writing would wait for a reader, just as one for reading waits for a writer.
  EXPECT_EQ(OpenFileForWriting(P("fifo")), -1);
  uint64_t size = 0;
  EXPECT_TRUE(RegularFileSize(P("f"), size));
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(RegularFileSize(P("d"), size));
}

TEST_F(FileInfo, RenameAndUnlink) {
  File("a", "A");
  File("b", "B");
  // rename(2) alone would silently replace "b". The refused call must also leave "a" in place,
  // since the next rename needs it.
  EXPECT_FALSE(RenameNoReplace(P("a"), P("b")));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(RenameNoReplace(P("a"), P("c")));
  ASSERT_EQ(::mkdir(P("d").c_str(), 0755), 0);
  EXPECT_FALSE(UnlinkFile(P("d")));
  EXPECT_EQ(errno, EISDIR);
  EXPECT_TRUE(UnlinkFile(P("c")));
  EXPECT_FALSE(std::filesystem::exists(P("c")));
}

TEST_F(FileInfo, LastWriteTimeThroughADescriptor) {
  File("f");
  const int fd = OpenFileForWriting(P("f"));
  ASSERT_GE(fd, 0);
  // The time is long past, so the stamp from creating the file a moment ago cannot pass for it. It
  // is read back by path after the close, which must not change it.
  EXPECT_TRUE(SetLastWriteTime(fd, FileTimeFromUnix(946684800, 0)));
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(P("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 946684800);
}

TEST_F(FileInfo, NamedStreams) {
  File("f");
  if (!SupportsNamedStreams(P("f"))) GTEST_SKIP() << "no user attributes on this file system";
  std::string bytes;
  EXPECT_FALSE(ReadNamedStream(P("f"), "VIVIZ_OWNER", bytes));
  EXPECT_EQ(errno, ENODATA);
  ASSERT_TRUE(WriteNamedStream(P("f"), "VIVIZ_OWNER", "<FILE_INFO/>"));
  ASSERT_TRUE(ReadNamedStream(P("f"), "VIVIZ_OWNER", bytes));
  EXPECT_EQ(bytes, "<FILE_INFO/>");
  char value[64];
  // The stream is an extended attribute under the "user." prefix, holding just the 12 characters
  // of the text with no terminator.
  EXPECT_EQ(::getxattr(P("f").c_str(), "user.VIVIZ_OWNER", value, sizeof value), 12);
}

TEST_F(FileInfo, TrashKeepsEveryCopyWithItsInfo) {
  ASSERT_EQ(::mkdir(P("xdg").c_str(), 0700), 0);
  // Points the trash into the test folder, which keeps the user's own trash out of the test.
  setenv("XDG_DATA_HOME", P("xdg").c_str(), 1);
  File("my file", "1");
  ASSERT_TRUE(MoveToTrash(P("my file")));
  // The same name is trashed twice; the second copy must get the name "my file.1" and not replace
  // the first.
  File("my file", "2");
  ASSERT_TRUE(MoveToTrash(P("my file")));
  EXPECT_EQ(TrashFolderFor(P("xdg")), P("xdg") + "/Trash");
  unsetenv("XDG_DATA_HOME");
  EXPECT_FALSE(std::filesystem::exists(P("my file")));
  EXPECT_TRUE(std::filesystem::exists(P("xdg/Trash/files/my file")));
  EXPECT_TRUE(std::filesystem::exists(P("xdg/Trash/files/my file.1")));
  std::ifstream in(P("xdg/Trash/info/my file.trashinfo"));
  std::string header, path, date;
  std::getline(in, header);
  std::getline(in, path);
  std::getline(in, date);
  EXPECT_EQ(header, "[Trash Info]");
  EXPECT_EQ(path.rfind("Path=/", 0), 0u);
  // The path in the info file is percent-encoded, so the space appears as %20.
  EXPECT_NE(path.find("/my%20file"), std::string::npos) << path;
  EXPECT_EQ(date.rfind("DeletionDate=", 0), 0u);
  // The date is the moment of the call, so only its length is compared: date and time to the
  // second, without a zone.
  EXPECT_EQ(date.size(), std::string("DeletionDate=2020-01-01T00:00:00").size());
}

// A trash whose folders someone else made into links (to a system folder, say) is not used: the
// file would be moved, with the service's rights, wherever the link leads.
TEST_F(FileInfo, TrashFoldersThatAreLinksAreRefused) {
  ASSERT_EQ(::mkdir(P("xdg").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(P("xdg/Trash").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(P("elsewhere").c_str(), 0755), 0);
  // First case: the trash folder is real but its "files" folder is a link.
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("xdg/Trash/files").c_str()), 0);
  setenv("XDG_DATA_HOME", P("xdg").c_str(), 1);
  File("victim", "v");
  EXPECT_FALSE(MoveToTrash(P("victim")));
  ASSERT_EQ(::unlink(P("xdg/Trash/files").c_str()), 0);
  // rmdir takes only an existing, empty folder, so this also shows that the refused move left no
  // info record behind.
  ASSERT_EQ(::rmdir(P("xdg/Trash/info").c_str()), 0);
  ASSERT_EQ(::rename(P("xdg/Trash").c_str(), P("xdg/real").c_str()), 0);
  // Second case: the trash folder as a whole is a link.
  ASSERT_EQ(::symlink(P("elsewhere").c_str(), P("xdg/Trash").c_str()), 0);
  EXPECT_FALSE(MoveToTrash(P("victim")));
  unsetenv("XDG_DATA_HOME");
  EXPECT_TRUE(std::filesystem::exists(P("victim")));
  EXPECT_TRUE(std::filesystem::is_empty(P("elsewhere")));
}

TEST_F(FileInfo, ListDirectorySkipsDotsAndMarksLinks) {
  File("a");
  ASSERT_EQ(::symlink(P("a").c_str(), P("l").c_str()), 0);
  ASSERT_EQ(::symlink(P("gone").c_str(), P("dangling").c_str()), 0);
  std::vector<FindData> e;
  ASSERT_TRUE(ListDirectory(m_dir, e));
  // Directory order is not fixed, so entries are looked up by name. The pointers lead into e and
  // hold only while it is unchanged; the last call, which is handed e again, comes after their
  // last use.
  std::map<std::string, const FindData*> by;
  for (const auto& x : e) by[x.name] = &x;
  ASSERT_EQ(by.size(), 3u);
  EXPECT_FALSE(by["a"]->symlink);
  EXPECT_TRUE(by["l"]->symlink);
  EXPECT_EQ(by["l"]->size, 1u);  // the target's data
  EXPECT_TRUE(by["dangling"]->symlink);
  EXPECT_FALSE(ListDirectory(P("missing"), e));
}

}  // namespace
}  // namespace platform::fs
