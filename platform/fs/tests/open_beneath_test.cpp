/*
 * Checks that opening, creating, renaming, deleting and listing relative to an open folder stay
 * below that folder, whatever links or ".." the name contains. The fixture builds an anchor folder
 * full of links beside a folder with a secret, and holds the anchor as a descriptor that nearly
 * every test passes in. Refusals are checked twice: by the call's result and by looking whether
 * anything outside was read, created or removed. Two tests change names while or after they are
 * opened, since a descriptor must stay with its object. Another lists a large folder with helper
 * threads sharing the work.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/fs/open_beneath.h"

namespace platform::fs {
namespace {

// A tree: inside/ (the anchor) with a file, a subfolder and links of every kind, and outside/
// with a secret the anchor must never reach.
class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvik-beneath-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    std::filesystem::create_directories(P("inside/sub"));
    std::filesystem::create_directories(P("outside"));
    Write("inside/file", "inside");
    Write("inside/sub/deep", "deep");
    Write("outside/secret", "secret");
    Link("sub/deep", "inside/to-deep");
    // This link climbs from inside/sub to inside/file, which is still below the anchor, so it must
    // work.
    Link("../file", "inside/sub/to-file");
    Link(P("outside/secret"), "inside/abs-out");
    Link("../outside/secret", "inside/rel-out");
    Link("../outside", "inside/dir-out");
    // /proc/self/root leads to the process's root folder by a kernel link, so this target reaches
    // the same secret by a roundabout path.
    Link("/proc/self/root" + P("outside/secret"), "inside/magic");
    // Absolute links whose targets lie inside (the kernel's own resolution refuses them all).
    Link(P("inside/sub/deep"), "inside/abs-in");
    Link(P("inside/sub"), "inside/abs-dir");
    // The text of this target begins with the anchor's path, but the two ".." lead from inside/sub
    // up past the anchor to outside/secret. Comparing prefixes without resolving would accept it.
    Link(P("inside/sub/../../outside/secret"), "inside/abs-climb");
    m_anchor.Reset(OpenDirectoryHandle(P("inside")));
    ASSERT_TRUE(m_anchor.Valid());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(m_dir, ec);
  }
  std::string P(const std::string& rel) const { return m_dir + "/" + rel; }
  void Write(const std::string& rel, const std::string& content) const { std::ofstream(P(rel)) << content; }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(::symlink(target.c_str(), P(rel).c_str()), 0) << rel;
  }
  // Reads from the descriptor's current position to the end; an error ends the loop like the end
  // of the file, returning what came so far.
  static std::string ReadAll(int fd) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  std::string m_dir;
  UniqueFd m_anchor;
};

// Staying below is judged by where a path ends up and not by how it is written: "sub/../file" and
// "abs-dir/../file" are fine, while one more ".." in "abs-dir/../../outside/secret" leaves the
// anchor.
TEST_F(OpenBeneathTest, OpensWhatStaysBelowAndRefusesTheRest) {
  struct Case {
    const char* relative;
    const char* content;  // null: refused
  } cases[] = {
      {"file", "inside"},
      {"sub/deep", "deep"},
      {"to-deep", "deep"},
      {"sub/to-file", "inside"},
      {"sub/../file", "inside"},
      {"abs-out", nullptr},
      {"rel-out", nullptr},
      {"dir-out/secret", nullptr},
      {"../outside/secret", nullptr},
      {"magic", nullptr},
      {"missing", nullptr},
      {"abs-in", "deep"},
      {"abs-dir/deep", "deep"},
      {"abs-dir/to-file", "inside"},
      {"abs-dir/../file", "inside"},
      {"abs-climb", nullptr},
      {"abs-dir/../../outside/secret", nullptr},
  };
  for (const auto& c : cases) {
    UniqueFd fd(OpenBeneath(m_anchor.Get(), c.relative, O_RDONLY));
    if (c.content) {
      ASSERT_TRUE(fd.Valid()) << c.relative << ": " << errno;
      // Comparing the content proves which file was reached, not merely that some file opened.
      EXPECT_EQ(ReadAll(fd.Get()), c.content) << c.relative;
    } else {
      EXPECT_FALSE(fd.Valid()) << c.relative;
    }
  }
  // Cleared first, so that the EXDEV below comes from this call. The file exists, so the refusal
  // is due to the absolute path.
  errno = 0;
  EXPECT_EQ(OpenBeneath(m_anchor.Get(), P("outside/secret"), O_RDONLY), -1);
  EXPECT_EQ(errno, EXDEV);
}

TEST_F(OpenBeneathTest, CreatesOnlyBelow) {
  UniqueFd fd(OpenBeneath(m_anchor.Get(), "sub/new", O_WRONLY | O_CREAT, 0600));
  ASSERT_TRUE(fd.Valid());
  EXPECT_TRUE(std::filesystem::exists(P("inside/sub/new")));
  // A dangling link leading out creates nothing out there.
  Link(P("outside/planted"), "inside/plant");
  EXPECT_EQ(OpenBeneath(m_anchor.Get(), "plant", O_WRONLY | O_CREAT, 0600), -1);
  EXPECT_FALSE(std::filesystem::exists(P("outside/planted")));
}

TEST_F(OpenBeneathTest, DescriptorKnowsItsObject) {
  // O_PATH gives a handle on the object without opening it for reading. The link is followed, so
  // the path expected below is that of sub/deep and not of to-deep.
  UniqueFd fd(OpenBeneath(m_anchor.Get(), "to-deep", O_PATH));
  ASSERT_TRUE(fd.Valid());
  const std::string real = std::filesystem::canonical(P("inside/sub/deep")).string();
  EXPECT_EQ(PathOfDescriptor(fd.Get()), real);
  // Renamed after the open: the descriptor follows the object.
  ASSERT_EQ(::rename(P("inside/sub/deep").c_str(), P("inside/sub/moved").c_str()), 0);
  EXPECT_EQ(PathOfDescriptor(fd.Get()), std::filesystem::canonical(P("inside/sub/moved")).string());
  FileAttributeData data;
  ASSERT_TRUE(QueryAttributesOf(fd.Get(), "moved", data));
  // Four bytes, the length of "deep": the size comes from the object opened, whose name has
  // changed since.
  EXPECT_EQ(data.size, 4u);
  EXPECT_EQ(data.attributes, FILE_ATTRIBUTE_NORMAL);
  EXPECT_TRUE(IsRegularDescriptor(fd.Get()));
  EXPECT_FALSE(IsDirectoryDescriptor(fd.Get()));
  EXPECT_TRUE(IsDirectoryDescriptor(m_anchor.Get()));
  EXPECT_EQ(PathOfDescriptor(-1), "");
}

TEST_F(OpenBeneathTest, FinalNamesAreTheEntriesThemselves) {
  // Unlinking a link removes the link, never what it names.
  EXPECT_TRUE(UnlinkFileAt(m_anchor.Get(), "abs-out"));
  EXPECT_TRUE(std::filesystem::exists(P("outside/secret")));
  errno = 0;
  // A folder is refused with EISDIR, so a caller can tell it from a missing file and use
  // RemoveDirectoryAt instead.
  EXPECT_FALSE(UnlinkFileAt(m_anchor.Get(), "sub"));
  EXPECT_EQ(errno, EISDIR);
  // A link to a directory is not a directory to remove.
  errno = 0;
  EXPECT_FALSE(RemoveDirectoryAt(m_anchor.Get(), "dir-out"));
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_TRUE(std::filesystem::exists(P("outside")));
  // mkdir through a dangling link creates nothing where it points.
  Link(P("outside/newdir"), "inside/mk");
  EXPECT_FALSE(MakeDirectoryAt(m_anchor.Get(), "mk", 0755));
  EXPECT_FALSE(std::filesystem::exists(P("outside/newdir")));
  EXPECT_TRUE(MakeDirectoryAt(m_anchor.Get(), "made", 0755));
  EXPECT_TRUE(RemoveDirectoryAt(m_anchor.Get(), "made"));
  // Renames never replace, and move the entry, not its target.
  EXPECT_FALSE(RenameNoReplaceAt(m_anchor.Get(), "file", m_anchor.Get(), "to-deep"));
  EXPECT_TRUE(RenameNoReplaceAt(m_anchor.Get(), "rel-out", m_anchor.Get(), "renamed"));
  // is_symlink looks at the entry itself, so it shows that the link moved and not the file it
  // names.
  EXPECT_TRUE(std::filesystem::is_symlink(P("inside/renamed")));
  EXPECT_TRUE(std::filesystem::exists(P("outside/secret")));
  // Exclusive creation refuses a dangling link at the name.
  Link(P("outside/created"), "inside/cr");
  // Only O_WRONLY is passed; the call itself adds creation and the demand that the name be new.
  // The same call with an unused name succeeds below.
  EXPECT_EQ(CreateFileAt(m_anchor.Get(), "cr", O_WRONLY, 0600), -1);
  EXPECT_FALSE(std::filesystem::exists(P("outside/created")));
  UniqueFd fresh(CreateFileAt(m_anchor.Get(), "fresh", O_WRONLY, 0600));
  EXPECT_TRUE(fresh.Valid());
}

TEST_F(OpenBeneathTest, ListsAnOpenDirectory) {
  std::vector<FindData> entries;
  ASSERT_TRUE(ListDirectoryOf(m_anchor.Get(), entries));
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  // Directory order is not fixed, hence the sort. Links that lead out are listed like any other
  // entry, and "." and ".." are left out.
  EXPECT_EQ(names, (std::vector<std::string>{"abs-climb", "abs-dir", "abs-in", "abs-out", "dir-out", "file", "magic",
                                             "rel-out", "sub", "to-deep"}));
}

// Queries handed to other threads while the names are still read, in ranges that cut across
// the parts the names are read in: every entry comes once, with its own information.
TEST_F(OpenBeneathTest, ListsAnOpenDirectoryThroughARunner) {
  constexpr size_t kFiles = 1500;
  std::filesystem::create_directories(P("inside/many"));
  // The size follows from the number in the name, f705 having 5 bytes, so information stored with
  // the wrong entry shows up.
  for (size_t i = 0; i < kFiles; ++i) Write("inside/many/f" + std::to_string(i), std::string(i % 700, 'x'));
  // A small runner: the producer publishes how many entries are ready, and three helpers claim
  // ranges of them and run the work. It must not return before all the work is done, as the
  // listing is used right afterwards.
  const RangeRunner threads = [](const std::function<void(const RangePublisher&)>& produce,
                                 const std::function<void(size_t, size_t)>& work) {
    constexpr size_t kStep = 7;
    std::mutex m;
    std::condition_variable cv;
    size_t published = 0, next = 0;
    bool closed = false;
    auto take = [&] {
      for (;;) {
        size_t begin, end;
        {
          std::unique_lock<std::mutex> g(m);
          // A helper waits for a full step or for the end. With 10 entries published, one helper
          // takes 0 to 7; the next needs 14, so it waits until more come or the producer closes,
          // and then takes 7 to 10.
          cv.wait(g, [&] { return closed || published >= next + kStep; });
          // Reached with nothing left only after closing, because an open runner lets a helper
          // through only with a full step ready.
          if (next >= published) return;
          begin = next;
          // Claimed under the lock, so no two helpers share an entry. The last range may be short:
          // 1500 entries make 214 steps of 7 and a rest of 2.
          end = next = std::min(published, next + kStep);
        }
        // Run without the lock, so helpers work side by side and the producer can go on
        // publishing.
        work(begin, end);
      }
    };
    std::vector<std::thread> helpers;
    for (int i = 0; i < 3; ++i) helpers.emplace_back(take);
    produce([&](size_t end) {
      std::lock_guard<std::mutex> g(m);
      // The value is the total ready so far, not the number added.
      published = end;
      cv.notify_all();
    });
    {
      std::lock_guard<std::mutex> g(m);
      // Set under the lock, so a helper cannot test the condition, miss this change and then sleep
      // through the wake-up.
      closed = true;
      cv.notify_all();
    }
    // The helpers use this function's locals by reference, so they have to end before it returns.
    for (auto& t : helpers) t.join();
  };
  UniqueFd many(OpenDirectoryHandle(P("inside/many")));
  ASSERT_TRUE(many.Valid());
  std::vector<FindData> entries;
  ASSERT_TRUE(ListDirectoryOf(many.Get(), entries, threads));
  ASSERT_EQ(entries.size(), kFiles);
  std::vector<bool> seen(kFiles);
  for (const FindData& e : entries) {
    ASSERT_EQ(e.name[0], 'f');
    const size_t i = std::stoul(e.name.substr(1));
    ASSERT_LT(i, kFiles);
    // With the count already equal to kFiles, no name seen twice means that none is missing.
    EXPECT_FALSE(seen[i]) << e.name;
    seen[i] = true;
    EXPECT_EQ(e.size, i % 700) << e.name;
    EXPECT_FALSE(e.attributes & FILE_ATTRIBUTE_DIRECTORY) << e.name;
    EXPECT_NE(e.lastWriteTime, 0u) << e.name;
  }
}

// A name swapped between a file and a link leading out, while it is opened again and again: no
// open ever reads the secret.
TEST_F(OpenBeneathTest, SwappedLinkNeverLeadsOut) {
  Write("inside/swap", "inside");  // there from the start, whatever the swapper's pace
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const std::string name = P("inside/swap"), tmpFile = P("inside/.swap-file"), tmpLink = P("inside/.swap-link");
    // Each new entry is prepared under another name and renamed over the old one, which is atomic:
    // the name is always there, as a complete file or as a link.
    while (!stop) {
      std::ofstream(tmpFile) << "inside";
      ::rename(tmpFile.c_str(), name.c_str());
      ::symlink(P("outside/secret").c_str(), tmpLink.c_str());
      ::rename(tmpLink.c_str(), name.c_str());
    }
  });
  int opened = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Makes at least 2000 attempts and goes on until 100 of them have opened the file, but no longer
  // than 30 seconds.
  for (int i = 0; i < 2000 || (opened < 100 && std::chrono::steady_clock::now() < deadline); ++i) {
    UniqueFd fd(OpenBeneath(m_anchor.Get(), "swap", O_RDONLY));
    // A refusal is the right answer while the link is in place, so it does not count as a failure.
    if (!fd.Valid()) continue;
    ++opened;
    const std::string got = ReadAll(fd.Get());
    ASSERT_NE(got, "secret");
  }
  stop = true;
  swapper.join();
  // Without one successful open the loop would have checked nothing.
  EXPECT_GT(opened, 0);
}

}  // namespace
}  // namespace platform::fs

namespace platform::fs {
namespace {

// What was opened is acted on, whatever its name leads to afterwards.
TEST_F(OpenBeneathTest, OpenObjectsOutliveASwapOfTheirNames) {
  UniqueFd dir(OpenBeneath(m_anchor.Get(), "sub", O_PATH | O_DIRECTORY));
  ASSERT_TRUE(dir.Valid());
  UniqueFd file(OpenBeneath(m_anchor.Get(), "file", O_RDONLY));
  ASSERT_TRUE(file.Valid());
  // Both names now lead out.
  ASSERT_EQ(::rename(P("inside/sub").c_str(), P("inside/sub-moved").c_str()), 0);
  ASSERT_EQ(::rename(P("inside/file").c_str(), P("inside/file-moved").c_str()), 0);
  Link(P("outside"), "inside/sub");
  Link(P("outside/secret"), "inside/file");
  // Gives the place where "sub" now leads a file of the same name, so a lookup by name would trash
  // this one and be noticed.
  Write("outside/deep", "outside copy");

  if (SupportsNamedStreams(P("inside/file-moved"))) {
    ASSERT_TRUE(WriteNamedStreamOf(file.Get(), "VIVIZ_OWNER", "<FILE_INFO/>"));
    std::string bytes;
    // Written through the descriptor and read by the file's new path: the stream went to the
    // object opened, and the secret now behind the old name has none.
    EXPECT_TRUE(ReadNamedStream(P("inside/file-moved"), "VIVIZ_OWNER", bytes));
    EXPECT_FALSE(ReadNamedStream(P("outside/secret"), "VIVIZ_OWNER", bytes));
  }

  ASSERT_EQ(::mkdir(P("xdg").c_str(), 0700), 0);
  setenv("XDG_DATA_HOME", P("xdg").c_str(), 1);
  // The answer is kept so that the environment is restored before a failed assertion can leave the
  // test.
  const bool trashed = MoveToTrashAt(dir.Get(), "deep");
  unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(trashed);
  EXPECT_FALSE(std::filesystem::exists(P("inside/sub-moved/deep")));
  EXPECT_TRUE(std::filesystem::exists(P("outside/deep")));
  EXPECT_TRUE(std::filesystem::exists(P("xdg/Trash/files/deep")));
  std::ifstream in(P("xdg/Trash/info/deep.trashinfo"));
  std::string header, path;
  std::getline(in, header);
  std::getline(in, path);
  // The record holds the folder's present path, sub-moved, and not the name it was opened by, so a
  // restore would find the right place.
  EXPECT_NE(path.find("/inside/sub-moved/deep"), std::string::npos) << path;
}

}  // namespace
}  // namespace platform::fs
