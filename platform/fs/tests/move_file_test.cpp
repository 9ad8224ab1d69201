/*
 * Checks moves that refuse to replace a target, both inside one file system and between two. Each
 * test gets a folder in the temporary directory and one in /dev/shm; the tests that need a real
 * crossing compare device numbers and skip when both lie on one file system. A refused move must
 * leave the source as it was, and errno tells the reason: EEXIST, EXDEV or ENOENT.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/fs/move_file.h"

namespace platform::fs {
namespace {

std::string MakeTemp(const std::string& base) {
  std::string pattern = base + "/orvik-move-XXXXXX";
  // An empty string stands for failure, which SetUp turns into a failed test.
  return ::mkdtemp(pattern.data()) ? pattern : std::string();
}

// A missing file reads as an empty string, just like an empty one, so the tests check existence
// separately.
std::string Read(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

dev_t DeviceOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
}

// Two folders, on two file systems when the machine has them: the temporary folder and the
// shared-memory file system.
class MoveFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_here = MakeTemp(std::filesystem::temp_directory_path().string());
    m_there = MakeTemp("/dev/shm");
    ASSERT_FALSE(m_here.empty());
    ASSERT_FALSE(m_there.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_here, ec);
    std::filesystem::remove_all(m_there, ec);
  }
  bool TwoFileSystems() const { return DeviceOf(m_here) != DeviceOf(m_there); }
  void File(const std::string& path, const std::string& content) const {
    std::ofstream(path, std::ios::binary) << content;
  }
  std::string m_here, m_there;
};

TEST_F(MoveFile, WithinOneFileSystemRenames) {
  File(m_here + "/a", "alpha");
  ASSERT_TRUE(MoveNoReplace(m_here + "/a", m_here + "/b"));
  EXPECT_FALSE(std::filesystem::exists(m_here + "/a"));
  EXPECT_EQ(Read(m_here + "/b"), "alpha");
}

TEST_F(MoveFile, AFileCrossesFileSystemsWithItsContentModeTimesAndAttributes) {
  if (!TwoFileSystems()) GTEST_SKIP() << "one file system only";
  const std::string from = m_here + "/a.bin", to = m_there + "/a.bin";
  std::string content(300000, '\0');
  // Steps of 7 run through all 256 byte values, zero included, before repeating, so a copy that
  // treated the content as text would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  File(from, content);
  ASSERT_EQ(::chmod(from.c_str(), 0640), 0);
  // The first entry is the access time, the second the modification time. They are set after the
  // content, because writing would stamp the file anew.
  const timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
  ASSERT_EQ(::utimensat(AT_FDCWD, from.c_str(), times, 0), 0);
  // The temporary folder may not take user attributes; then there is nothing to carry over and the
  // check below is left out.
  const bool attributes = ::setxattr(from.c_str(), "user.owner", "x", 1, 0) == 0;

  ASSERT_TRUE(MoveNoReplace(from, to)) << errno;
  EXPECT_FALSE(std::filesystem::exists(from));
  EXPECT_EQ(Read(to), content);
  struct stat st {};
  ASSERT_EQ(::stat(to.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  if (attributes) {
    char value[8] = {};
    const ssize_t n = ::getxattr(to.c_str(), "user.owner", value, sizeof value);
    // A target file system without user attributes takes the file without them.
    if (n >= 0 || (errno != ENOTSUP && errno != EOPNOTSUPP)) {
      // A failed read gives n = -1, which becomes an empty string here, so a lost attribute fails
      // the comparison with "x".
      EXPECT_EQ(std::string(value, n > 0 ? n : 0), "x");
    }
  }
}

TEST_F(MoveFile, NeverReplacesATarget) {
  // The first round stays in one folder, the second crosses when there are two file systems; both
  // ways must refuse alike. The source is written afresh for each round.
  for (const std::string& dir : {m_here, m_there}) {
    File(m_here + "/a", "new");
    File(dir + "/b", "old");
    EXPECT_FALSE(MoveNoReplace(m_here + "/a", dir + "/b"));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(m_here + "/a"), "new");
    EXPECT_EQ(Read(dir + "/b"), "old");
  }
}

TEST_F(MoveFile, AFolderOrALinkDoesNotCrossFileSystems) {
  if (!TwoFileSystems()) GTEST_SKIP() << "one file system only";
  ASSERT_EQ(::mkdir((m_here + "/d").c_str(), 0755), 0);
  File(m_here + "/d/inside", "x");
  EXPECT_FALSE(MoveNoReplace(m_here + "/d", m_there + "/d"));
  // EXDEV is also what rename(2) itself reports between file systems, so a caller sees the
  // ordinary reason.
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(std::filesystem::exists(m_here + "/d/inside"));
  EXPECT_FALSE(std::filesystem::exists(m_there + "/d"));

  ASSERT_EQ(::symlink("d/inside", (m_here + "/link").c_str()), 0);
  EXPECT_FALSE(MoveNoReplace(m_here + "/link", m_there + "/link"));
  EXPECT_EQ(errno, EXDEV);
  EXPECT_TRUE(std::filesystem::is_symlink(m_here + "/link"));
  // symlink_status looks at the link itself. A link wrongly made here would dangle, as there is no
  // d/inside in this folder, and a plain exists would follow it and miss it.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_there + "/link")));
}

TEST_F(MoveFile, AMissingSourceFails) {
  EXPECT_FALSE(MoveNoReplace(m_here + "/none", m_there + "/none"));
  EXPECT_EQ(errno, ENOENT);
  // No empty target may be left behind by a move that found no source.
  EXPECT_FALSE(std::filesystem::exists(m_there + "/none"));
}

}  // namespace
}  // namespace platform::fs
