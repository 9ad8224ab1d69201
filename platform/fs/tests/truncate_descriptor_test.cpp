#include <gtest/gtest.h>
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/open_beneath.h"

namespace platform::fs {
namespace {

class TruncateDescriptorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-truncate-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string P(const std::string& name) const { return m_dir + "/" + name; }

  // A new file, optionally cut to nothing right after its creation, given `bytes` and closed.
  void Make(const std::string& name, bool cut, size_t bytes) {
    const int fd = ::open(P(name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (cut) {
      EXPECT_TRUE(TruncateDescriptor(fd, 0));
    }
    const std::vector<char> block(bytes, 'x');
    EXPECT_EQ(::write(fd, block.data(), block.size()), static_cast<ssize_t>(block.size()));
    EXPECT_EQ(::close(fd), 0);
  }

  // Whether some of the file's data still waits for its place on disk; -1 when the system
  // cannot say.
  int Delayed(const std::string& name) const {
    const int fd = ::open(P(name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    alignas(struct fiemap) char space[sizeof(struct fiemap) + 8 * sizeof(struct fiemap_extent)] = {};
    auto* map = reinterpret_cast<struct fiemap*>(space);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_extent_count = 8;
    const int got = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    if (got != 0) return -1;
    for (uint32_t i = 0; i < map->fm_mapped_extents; ++i)
      if (map->fm_extents[i].fe_flags & FIEMAP_EXTENT_DELALLOC) return 1;
    return 0;
  }

  std::string m_dir;
};

TEST_F(TruncateDescriptorTest, CutsToTheSizeAsked) {
  const int fd = ::open(P("f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "0123456789", 10), 10);
  EXPECT_TRUE(TruncateDescriptor(fd, 4));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 4);
  EXPECT_TRUE(TruncateDescriptor(fd, 0));
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  ::close(fd);
}

TEST_F(TruncateDescriptorTest, FileOfThatSizeIsStampedAsByACut) {
  const int fd = ::open(P("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::futimens(fd, old), 0);
  EXPECT_TRUE(TruncateDescriptor(fd, 0));
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);  // a cut leaves the access time alone
  ::close(fd);
}

// ext4 writes a file cut to nothing out to disk when it is closed; a new upload, cut at its
// start, would wait on the disk for all its bytes at its end. Its data stays in memory, as that
// of a file never cut does.
TEST_F(TruncateDescriptorTest, CuttingANewFileLeavesItsWriteOutToTheSystem) {
  struct statfs fs {};
  ASSERT_EQ(::statfs(m_dir.c_str(), &fs), 0);
  if (fs.f_type != EXT4_SUPER_MAGIC) GTEST_SKIP() << "not on ext4";
  constexpr size_t kBytes = 1 << 20;
  // The system's own write-out may reach a file first: a round counts only when the file never
  // cut, written after the cut one, still waits.
  for (int round = 0; round < 5; ++round) {
    const std::string cut = "cut-" + std::to_string(round), plain = "plain-" + std::to_string(round);
    Make(cut, true, kBytes);
    Make(plain, false, kBytes);
    const int cutDelayed = Delayed(cut);
    const int plainDelayed = Delayed(plain);
    if (plainDelayed < 0) GTEST_SKIP() << "no extent map";
    if (plainDelayed == 0) continue;
    EXPECT_EQ(cutDelayed, 1);
    return;
  }
  GTEST_SKIP() << "no delayed allocation here";
}

}  // namespace
}  // namespace platform::fs
