/*
 * Checks that a file open for writing has one holder and that its name cannot be removed
 * meanwhile. The tests claim files through open descriptors, then try rival claims or wrap deletes
 * in UnlessBeingWritten, telling a refusal by errno EBUSY. Claims are shared by the whole process,
 * so separate CWriteClaim objects meet each other.
 */
#include "halyard/vfs/write_claims.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "halyard/vfs/tests/vfs_fixture.h"

namespace halyard {
namespace {

namespace fs = platform::fs;

class WriteClaims : public vfs_testing::TempTree {
 protected:
  int OpenFile(const std::string& rel) { return ::open(N(rel).c_str(), O_RDWR | O_CLOEXEC); }
};

TEST_F(WriteClaims, OneHolderPerFileWhateverNameReachesIt) {
  File("a.bin");
  // A hard link gives one inode two names, so the two descriptors below have the same identity.
  ASSERT_EQ(::link(N("a.bin").c_str(), N("b.bin").c_str()), 0);
  File("other.bin");
  fs::UniqueFd first(OpenFile("a.bin")), second(OpenFile("b.bin")), other(OpenFile("other.bin"));
  CWriteClaim holder, rival, elsewhere;
  ASSERT_TRUE(holder.Take(first.Get()));
  errno = 0;
  EXPECT_FALSE(rival.Take(second.Get()));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_FALSE(rival.Held());
  EXPECT_TRUE(elsewhere.Take(other.Get()));
  holder.Release();
  EXPECT_TRUE(rival.Take(second.Get()));
  {
    // This claim fails and ends at once; its destructor must not give up the one rival holds.
    CWriteClaim scoped;
    EXPECT_FALSE(scoped.Take(first.Get()));
  }
  // The failed holder's end gave nothing up.
  EXPECT_FALSE(holder.Take(first.Get()));
}

TEST_F(WriteClaims, AClaimedFileStaysWhileAnOtherGoes) {
  File("held.bin");
  File("free.bin");
  fs::UniqueFd dir(fs::OpenDirectoryHandle(N("")));
  fs::UniqueFd held(OpenFile("held.bin"));
  CWriteClaim claim;
  ASSERT_TRUE(claim.Take(held.Get()));
  int calls = 0;
  auto unlink = [&](const char* name) {
    return UnlessBeingWritten(dir.Get(), name, [&] {
      // Counting the calls shows that a refusal comes before the change runs, not from the change
      // failing.
      ++calls;
      return fs::UnlinkFileAt(dir.Get(), name);
    });
  };
  errno = 0;
  EXPECT_FALSE(unlink("held.bin"));
  EXPECT_EQ(errno, EBUSY);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(Exists("held.bin"));
  EXPECT_TRUE(unlink("free.bin"));
  EXPECT_FALSE(Exists("free.bin"));
  // A missing name is the change's to report.
  errno = 0;
  // The identity query fails for a missing name, so the change runs anyway and its own unlink sets
  // ENOENT.
  EXPECT_FALSE(unlink("missing.bin"));
  EXPECT_EQ(errno, ENOENT);
  // While a change runs, its file cannot be claimed; afterwards it can.
  File("moving.bin");
  fs::UniqueFd moving(OpenFile("moving.bin"));
  CWriteClaim during;
  // The lambda answers true when its Take is refused, so the result is true just if the claim was
  // held during the change.
  EXPECT_TRUE(UnlessBeingWritten(dir.Get(), "moving.bin", [&] { return !during.Take(moving.Get()); }));
  EXPECT_TRUE(during.Take(moving.Get()));
  claim.Release();
  EXPECT_TRUE(unlink("held.bin"));
}

}  // namespace
}  // namespace halyard
