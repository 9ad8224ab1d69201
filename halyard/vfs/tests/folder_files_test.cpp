/*
 * Runs the file operations of a CFolderData record against real directories in a temporary tree
 * and then checks the disk as well as the returned values. The fixture gives the record the
 * directory "own" and the merge folders "m1" and "m2", in that order, and seals it; a test then
 * places its files and calls the record by bare names. Which copy an operation reaches follows
 * from that order, but the depth of the search differs: locating goes on to m2, while attributes
 * and checksums stop at m1. Error texts are compared too, since some failures carry the system's
 * message and others a fixed one.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/tests/vfs_fixture.h"
#include "platform/fs/file_info.h"
#include "platform/security/security.h"

namespace halyard {
namespace {

namespace fs = platform::fs;

// A folder with its own directory and two merge folders.
class FolderFiles : public vfs_testing::TempTree {
 protected:
  // The directories have to exist before the record is sealed, because the real locations of the
  // folders are settled once. Files and links may still be added later by the tests.
  void SetUp() override {
    TempTree::SetUp();
    // "outside" is never given to the record; it stands beside the folders as the place that links
    // and climbing names try to reach.
    for (const char* d : {"own", "m1", "m2", "outside"}) Dir(d);
    m_f = std::make_unique<CFolderData>(P("own"), L"/", FOLDER_TYPE_SPECIAL, 31, 15, 1);
    m_f->AddMergeFolder(P("m1"), true);
    m_f->AddMergeFolder(P("m2"), true);
    m_f->SealMappedFolders();
  }
  // The settings source is shared by the whole process, so a test that turned the trash on would
  // change the deletes of the tests after it.
  void TearDown() override {
    SetFolderSettingsSource(nullptr);
    TempTree::TearDown();
  }
  // A file that cannot be opened reads as an empty string, so comparing with non-empty content
  // also proves that the file exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(m_root / rel, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  std::unique_ptr<CFolderData> m_f;
};

TEST_F(FolderFiles, LocateFileOwnFirstThenMergeFolders) {
  File("own/both", "own");
  File("m1/both", "m1!");
  File("m1/twice", "first");
  File("m2/twice", "second-copy");
  Dir("own/sub");
  // The path and size are expected on failure too: "none" is tried in own, m1 and m2, and the path
  // of the last attempt is what remains.
  struct Case {
    const wchar_t* name;
    bool foldersAllowed;
    bool ok;
    std::string path;
    int64_t size;
  } cases[] = {
      {L"both", false, true, "own/both", 3}, {L"twice", false, true, "m1/twice", 5},
      {L"sub", true, true, "own/sub", 0},    {L"sub", false, false, "own/sub", 0},  // opening a directory is refused
      {L"none", false, false, "m2/none", 0},                                        // the last candidate tried
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::text::ToUtf8(c.name));
    std::wstring path, error;
    // Starts at -1 so that an expected 0 can come only from LocateFile having written it.
    int64_t size = -1;
    EXPECT_EQ(m_f->LocateFile(c.name, path, size, error, c.foldersAllowed), c.ok);
    EXPECT_EQ(path, P(c.path));
    EXPECT_EQ(size, c.size);
    EXPECT_EQ(error.empty(), c.ok);
  }
  // The table checks just whether a message was given; these two calls check which one, a
  // directory being told apart from a missing name.
  std::wstring path, error;
  int64_t size = 0;
  m_f->LocateFile(L"sub", path, size, error, false);
  EXPECT_EQ(error, fs::ErrorText(EISDIR));
  m_f->LocateFile(L"none", path, size, error, false);
  EXPECT_EQ(error, fs::ErrorText(ENOENT));

  int64_t s = 0;
  // The size comes from m1, the earlier merge folder: "first" has 5 bytes, while the copy in m2
  // has 11.
  EXPECT_TRUE(m_f->GetFileSize(L"twice", s));
  EXPECT_EQ(s, 5);
  EXPECT_FALSE(m_f->GetFileSize(L"sub", s));
  EXPECT_TRUE(m_f->PhysicalPathExists(L"both"));
  EXPECT_FALSE(m_f->PhysicalPathExists(L"twice"));  // own directory only
}

TEST_F(FolderFiles, SparseFileOverFourGiBInAMergeFolder) {
  const int fd = ::open(N("m2/big").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // 5 GiB is 5368709120 bytes. Cut to 32 bits it would read as 1073741824, so the comparison fails
  // if the size passes through a narrower type. Setting the length by ftruncate takes next to no
  // disk space.
  const int64_t big = 5LL << 30;
  ASSERT_EQ(::ftruncate(fd, big), 0);
  ::close(fd);
  std::wstring path, error;
  int64_t size = 0;
  ASSERT_TRUE(m_f->LocateFile(L"big", path, size, error, false));
  EXPECT_EQ(size, big);
}

TEST_F(FolderFiles, DeleteFile) {
  File("own/a");
  File("m1/b");
  File("m2/b");
  Dir("own/dir");
  // The marker text shows that an empty name is refused without a message being written.
  std::wstring error = L"untouched";
  EXPECT_FALSE(m_f->DeleteFile(L"", error));
  EXPECT_EQ(error, L"untouched");
  EXPECT_TRUE(m_f->DeleteFile(L"a", error));
  EXPECT_FALSE(Exists("own/a"));
  EXPECT_TRUE(m_f->DeleteFile(L"b", error));  // the first merge folder's copy
  EXPECT_FALSE(Exists("m1/b"));
  EXPECT_TRUE(Exists("m2/b"));
  // Unlike RenameFile, which reports a missing source with the system's text, deletion names the
  // file in a message of its own.
  EXPECT_FALSE(m_f->DeleteFile(L"missing", error));
  EXPECT_EQ(error, L"File \"missing\" not found");
  // Folders only go through RemoveFolder.
  EXPECT_FALSE(m_f->DeleteFile(L"dir", error));
  EXPECT_EQ(error, fs::ErrorText(EISDIR));
  EXPECT_TRUE(Exists("own/dir"));
  // Taken as a path, ".." would mean the parent of the record's directory, so it must be refused
  // before anything is removed.
  EXPECT_FALSE(m_f->DeleteFile(L"..", error));
  EXPECT_TRUE(Exists("own"));
}

TEST_F(FolderFiles, DeleteToTheTrashKeepsTheFileWithItsInfo) {
  Dir("xdg");
  // Moves the trash into the temporary tree, where its content can be read and is cleaned up with
  // the rest.
  setenv("XDG_DATA_HOME", N("xdg").c_str(), 1);
  SetFolderSettingsSource([] {
    CFolderSettings s;
    s.deleteToRecycleBin = true;
    return s;
  });
  // Two files of one name in different folders make the second delete meet a name already taken in
  // the trash. The contents differ so that it can be seen which one was given the suffix.
  File("m1/gone.txt", "keep me");
  File("own/gone.txt", "own copy");
  std::wstring error;
  ASSERT_TRUE(m_f->DeleteFile(L"gone.txt", error)) << platform::text::ToUtf8(error);
  ASSERT_TRUE(m_f->DeleteFile(L"gone.txt", error)) << platform::text::ToUtf8(error);  // now the merge copy
  unsetenv("XDG_DATA_HOME");
  EXPECT_FALSE(Exists("own/gone.txt"));
  EXPECT_FALSE(Exists("m1/gone.txt"));
  EXPECT_EQ(Read("xdg/Trash/files/gone.txt"), "own copy");
  EXPECT_EQ(Read("xdg/Trash/files/gone.txt.1"), "keep me");
  // The record of the second file bears the same suffix as the file itself, yet its Path line
  // holds the original name and the merge folder it came from.
  const std::string info = Read("xdg/Trash/info/gone.txt.1.trashinfo");
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("/m1/gone.txt\n"), std::string::npos) << info;
  EXPECT_NE(info.find("\nDeletionDate="), std::string::npos) << info;
}

TEST_F(FolderFiles, RemoveFolder) {
  Dir("own/full/x");
  Dir("m1/shared");
  Dir("m2/shared");
  Dir("own/empty");
  std::wstring error;
  EXPECT_TRUE(m_f->RemoveFolder(L"empty", error));
  EXPECT_FALSE(Exists("own/empty"));
  EXPECT_FALSE(m_f->RemoveFolder(L"full", error));
  EXPECT_EQ(error, fs::ErrorText(ENOTEMPTY));
  // Success is told by the return value and not by the text: the own directory has no "shared", so
  // the error is filled although both merge copies are removed.
  EXPECT_TRUE(m_f->RemoveFolder(L"shared", error));  // from every merge folder
  EXPECT_FALSE(Exists("m1/shared"));
  EXPECT_FALSE(Exists("m2/shared"));
  EXPECT_EQ(error, L"Folder does not exist.");
  EXPECT_FALSE(m_f->RemoveFolder(L"nowhere", error));
  EXPECT_EQ(error, L"Folder does not exist.");
  // "full/x" exists and is empty, so it could be removed if paths were allowed. Its refusal shows
  // that the name is checked as a single element first.
  for (const wchar_t* bad : {L"full/x", L".", L".."}) {
    EXPECT_FALSE(m_f->RemoveFolder(bad, error));
    EXPECT_EQ(error, L"Error verifying proper foldername");
  }
  EXPECT_TRUE(Exists("own/full/x"));
}

TEST_F(FolderFiles, RenameNeverReplaces) {
  File("own/a", "A");
  File("own/b", "B");
  File("m2/c", "C");
  std::wstring error;
  // Plain rename(2) would silently replace "b"; here both files must keep their content.
  EXPECT_FALSE(m_f->RenameFile(L"a", L"b", error));
  EXPECT_EQ(error, fs::ErrorText(EEXIST));
  EXPECT_EQ(Read("own/a"), "A");
  EXPECT_EQ(Read("own/b"), "B");
  EXPECT_TRUE(m_f->RenameFile(L"a", L"a2", error));
  EXPECT_EQ(Read("own/a2"), "A");
  // The new name is made beside the old one. Had it been made in the own directory, m2/c2 would be
  // missing.
  EXPECT_TRUE(m_f->RenameFile(L"c", L"c2", error));  // stays in its merge folder
  EXPECT_EQ(Read("m2/c2"), "C");
  EXPECT_FALSE(m_f->RenameFile(L"missing", L"x", error));
  EXPECT_EQ(error, fs::ErrorText(ENOENT));
  // These are new names for a valid source, so the refusal must come before the source is touched.
  for (const wchar_t* bad : {L"..", L".", L"../outside/a", L""}) {
    EXPECT_FALSE(m_f->RenameFile(L"b", bad, error));
    EXPECT_TRUE(Exists("own/b"));
  }
}

TEST_F(FolderFiles, CreateFolder) {
  std::wstring virt, error, phys;
  EXPECT_TRUE(m_f->CreateFolder(L"new", virt, error, phys));
  EXPECT_EQ(virt, L"/new");
  EXPECT_EQ(phys, P("own/new"));
  EXPECT_TRUE(CheckPathAttributes(phys, FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_FALSE(m_f->CreateFolder(L"new", virt, error, phys));
  EXPECT_EQ(error, fs::ErrorText(EEXIST));
  for (const wchar_t* bad : {L".", L"..", L""}) EXPECT_FALSE(m_f->CreateFolder(bad, virt, error, phys));
  // The first record sits at "/", where the new name is appended without a second slash. This one
  // sits at "/new", where a separator has to be put in: "/new" and "deeper" give "/new/deeper".
  CFolderData sub(P("own/new"), L"/new", FOLDER_TYPE_SPECIAL, 31, 15, 1);
  EXPECT_TRUE(sub.CreateFolder(L"deeper", virt, error, phys));
  EXPECT_EQ(virt, L"/new/deeper");
}

TEST_F(FolderFiles, FileTimes) {
  File("own/t");
  // The text is exactly 14 digits, year to second. The refused ones include 13 and 15 digits, 14
  // characters with dashes among them, month 13 and hour 24. The last two cases lie on either side
  // of the start of 1601, where Windows file times begin.
  struct Case {
    const wchar_t* text;
    bool ok;
  } cases[] = {
      {L"20200229123456", true},  {L"20210230000000", false},  // 30 February... and 29 February 2021
      {L"2021022900000", false},  {L"202102280000001", false}, {L"2021-2-2812000", false}, {L"20211301000000", false},
      {L"20210101240000", false}, {L"16001231235959", false},  {L"16010101000000", true},
  };
  for (const auto& c : cases) EXPECT_EQ(m_f->SetFileTime(L"t", c.text), c.ok) << platform::text::ToUtf8(c.text);
  // The last accepted case of the table left the year 1601 on the file, so a known time is set
  // again before it is read back.
  ASSERT_TRUE(m_f->SetFileTime(L"t", L"20200229123456"));
  std::wstring t;
  // The first argument chooses the time to read: 1 gives back what SetFileTime stored, 0 and 2 are
  // accepted as well, and 3 is refused.
  ASSERT_TRUE(m_f->GetFileTime(1, L"t", t));
  EXPECT_EQ(t, L"20200229123456");
  EXPECT_TRUE(m_f->GetFileTime(0, L"t", t));
  EXPECT_TRUE(m_f->GetFileTime(2, L"t", t));
  EXPECT_FALSE(m_f->GetFileTime(3, L"t", t));
  EXPECT_FALSE(m_f->GetFileTime(1, L"missing", t));
  Dir("own/d");
  EXPECT_FALSE(m_f->SetFileTime(L"d", L"20200101000000"));  // a directory is not opened
}

TEST_F(FolderFiles, ReadOnlyFileRefusesATimeChange) {
  File("own/ro");
  ASSERT_EQ(::chmod(N("own/ro").c_str(), 0444), 0);
  ::chmod(N("own").c_str(), 0755);
  // Declared outside the branch so that the assumed identity still holds when the time change is
  // tried below.
  platform::security::ThreadImpersonation as;
  // Permission bits do not stop root, so the test takes on an ordinary identity when it is run as
  // root; otherwise its own identity will do.
  if (::geteuid() == 0) {
    platform::security::LogonToken nobody;
    nobody.valid = true;
    nobody.uid = 65534;
    nobody.gid = 65534;
    ASSERT_TRUE(as.Begin(nobody));
  }
  EXPECT_FALSE(m_f->SetFileTime(L"ro", L"20200101000000"));
}

// Under the service's own identity too (accounts without a system logon run so, and the service
// may be root, which can open any file for writing), a read-only file keeps its time.
TEST_F(FolderFiles, ReadOnlyFileRefusesATimeChangeUnderTheServiceIdentity) {
  File("own/ro");
  ASSERT_EQ(::chmod(N("own/ro").c_str(), 0444), 0);
  std::wstring before, after;
  ASSERT_TRUE(m_f->GetFileTime(1, L"ro", before));
  EXPECT_FALSE(m_f->SetFileTime(L"ro", L"20000101000000"));
  ASSERT_TRUE(m_f->GetFileTime(1, L"ro", after));
  EXPECT_EQ(after, before);
  // Making the file writable and succeeding with the same call shows that the mode was the sole
  // reason for the refusal.
  ASSERT_EQ(::chmod(N("own/ro").c_str(), 0644), 0);
  EXPECT_TRUE(m_f->SetFileTime(L"ro", L"20000101000000"));
}

TEST_F(FolderFiles, SymbolicLinksLeavingTheFoldersAreAbsent) {
  File("outside/secret", "s");
  File("m1/target", "m");
  File("own/real", "i");
  std::filesystem::create_symlink(N("outside/secret"), N("own/secret"));
  std::filesystem::create_symlink(N("own/real"), N("own/inside"));
  // A merge folder is a folder of its own: a link in the own directory does not reach it.
  std::filesystem::create_symlink(N("m1/target"), N("own/merged"));
  std::wstring path, error;
  int64_t size = 0;
  // Each operation in turn must treat the link as absent, as one of them following it would be
  // enough to read or change the file outside.
  EXPECT_FALSE(m_f->LocateFile(L"secret", path, size, error, false));
  EXPECT_FALSE(m_f->GetFileSize(L"secret", size));
  EXPECT_FALSE(m_f->RenameFile(L"secret", L"s2", error));
  EXPECT_FALSE(m_f->SetFileTime(L"secret", L"20200101000000"));
  EXPECT_FALSE(m_f->DeleteFile(L"secret", error));
  EXPECT_TRUE(Exists("own/secret"));
  fs::FileAttributeData a;
  EXPECT_FALSE(m_f->GetFileAttributes(L"secret", a));
  // Names that climb out are no way around it.
  EXPECT_FALSE(m_f->LocateFile(L"../outside/secret", path, size, error, false));
  EXPECT_FALSE(m_f->DeleteFile(L"../outside/secret", error));
  EXPECT_TRUE(Exists("outside/secret"));

  EXPECT_FALSE(m_f->LocateFile(L"merged", path, size, error, false));
  EXPECT_FALSE(m_f->GetFileSize(L"merged", size));

  // The size is that of the target, one byte; the link's own size would be the length of the path
  // it holds.
  EXPECT_TRUE(m_f->LocateFile(L"inside", path, size, error, false));
  EXPECT_EQ(size, 1);
  EXPECT_TRUE(m_f->DeleteFile(L"inside", error));  // the link goes, its target stays
  EXPECT_FALSE(Exists("own/inside"));
  EXPECT_TRUE(Exists("own/real"));
}

TEST_F(FolderFiles, AttributesOwnThenFirstMerge) {
  // The three files differ in length, so the size tells whose attributes were returned.
  File("own/f", "12345");
  File("m1/g", "12");
  File("m2/h", "1");
  fs::FileAttributeData a;
  ASSERT_TRUE(m_f->GetFileAttributes(L"f", a));
  EXPECT_EQ(a.size, 5u);
  ASSERT_TRUE(m_f->GetFileAttributes(L"g", a));
  EXPECT_EQ(a.size, 2u);
  EXPECT_FALSE(m_f->GetFileAttributes(L"h", a));  // only the first merge folder is asked
  ASSERT_TRUE(m_f->GetFileAttributes(L"", a));    // the folder itself
  EXPECT_TRUE(a.attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

TEST_F(FolderFiles, ChecksumsOwnCopyElseTheFirstMergeFolder) {
  File("own/check", "123456789");
  File("m1/first", "123456789");
  File("m2/second", "123456789");
  // "123456789" is the customary check input for CRC-32, with the known result 0xCBF43926. The
  // digests below are likewise the published ones for these nine bytes, compared by their first
  // and last byte.
  uint32_t crc = 0;
  ASSERT_TRUE(m_f->GetFileCRC(L"check", crc, 0, 0));
  EXPECT_EQ(crc, 0xCBF43926u);
  // Cleared so that the result of the first call cannot pass for that of the second.
  crc = 0;
  ASSERT_TRUE(m_f->GetFileCRC(L"first", crc, 0, 0));
  EXPECT_EQ(crc, 0xCBF43926u);
  EXPECT_FALSE(m_f->GetFileCRC(L"second", crc, 0, 0));  // only the first merge folder is tried
  uint8_t md5[16];
  ASSERT_TRUE(m_f->GetFileMD5(L"check", md5, 0, 0));
  EXPECT_EQ(md5[0], 0x25);  // 25f9e794323b453885f5181f1b624d0b
  EXPECT_EQ(md5[15], 0x0b);
  uint8_t sha1[20];
  ASSERT_TRUE(m_f->GetFileSHA1(L"check", sha1, 0, 0));
  EXPECT_EQ(sha1[0], 0xf7);  // f7c3bc1d808e04732adf679965ccc34ca7ae3441
  EXPECT_EQ(sha1[19], 0x41);
  // A record without merge folders has nowhere to go on to after its own directory and must simply
  // fail.
  CFolderData lone(P("own"), L"/", FOLDER_TYPE_SPECIAL, 31, 15, 1);
  EXPECT_FALSE(lone.GetFileCRC(L"absent", crc, 0, 0));
  // Neither a directory nor a FIFO is read (the FIFO would wait for a writer forever).
  Dir("own/dir");
  ASSERT_EQ(::mkfifo(N("own/fifo").c_str(), 0644), 0);
  EXPECT_FALSE(m_f->GetFileCRC(L"dir", crc, 0, 0));
  EXPECT_FALSE(m_f->GetFileMD5(L"fifo", md5, 0, 0));
}

}  // namespace
}  // namespace halyard
