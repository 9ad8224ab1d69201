/*
 * Runs a folder watch on a temporary folder and checks which names it reports. The callback comes
 * from another thread: it appends to the names under the mutex and wakes the test, which waits for
 * a name with a time limit. Absence cannot be waited for, so it is shown by a marker file written
 * later, whose report must arrive first.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <vector>

#include "platform/fs/folder_watch.h"

namespace platform::fs {
namespace {

namespace stdfs = std::filesystem;

class FolderWatchTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (stdfs::temp_directory_path() / "orvik-watch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder = pattern;
  }
  void TearDown() override {
    // The watch is declared before the mutex, condition variable and names, so it is destroyed
    // after them. Stopping it here keeps a late callback from touching members that are gone.
    watch.Stop();
    std::error_code ec;
    stdfs::remove_all(folder, ec);
  }
  void StartWatch(uint32_t filter) {
    ASSERT_TRUE(watch.Start(folder.string(), filter, [this](const std::string& name) {
      std::lock_guard<std::mutex> lock(m);
      names.push_back(name);
      cv.notify_all();
    }));
  }
  // Waits (bounded, generously) until `name` has been reported; answers whether it was.
  bool Reported(const std::string& name) {
    std::unique_lock<std::mutex> lock(m);
    // The condition is tested before sleeping, so a name reported before the call counts at once.
    return cv.wait_for(lock, std::chrono::seconds(30),
                       [&] { return std::find(names.begin(), names.end(), name) != names.end(); });
  }
  // Hands out a copy, so the caller can walk it without holding the lock.
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> lock(m);
    return names;
  }
  static void Write(const stdfs::path& path, const char* text) {
    // Truncates and rewrites an existing file, so the folder entry stays the same and only the
    // content changes.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }

  stdfs::path folder;
  FolderWatch watch;
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> names;
};

TEST_F(FolderWatchTest, AWriteInPlaceAndAReplacingRenameAreBothReported) {
  Write(folder / "config.xml", "<a/>");
  StartWatch(kWatchNames | kWatchLastWrite);
  Write(folder / "config.xml", "<b/>");
  EXPECT_TRUE(Reported("config.xml"));
  Write(folder / "config.xml.tmp", "<c/>");
  {
    std::lock_guard<std::mutex> lock(m);
    // The earlier report of config.xml would satisfy the next wait at once.
    names.clear();
  }
  ASSERT_EQ(std::rename((folder / "config.xml.tmp").c_str(), (folder / "config.xml").c_str()), 0);
  EXPECT_TRUE(Reported("config.xml"));
}

TEST_F(FolderWatchTest, ChangesInsideASubfolderAreNotReported) {
  stdfs::create_directory(folder / "sub");
  StartWatch(kWatchNames | kWatchLastWrite);
  Write(folder / "sub" / "inner.xml", "<a/>");
  // Reported after the subfolder's file: the watch reports in order, so the inner file's change
  // would have come first.
  Write(folder / "marker", "x");
  ASSERT_TRUE(Reported("marker"));
  for (const std::string& name : Names()) EXPECT_NE(name, "inner.xml");
}

TEST_F(FolderWatchTest, AFolderThatDoesNotExistCannotBeWatchedAndAStoppedWatchRestarts) {
  FolderWatch missing;
  EXPECT_FALSE(missing.Start((folder / "absent").string(), kWatchNames, [](const std::string&) {}));
  EXPECT_FALSE(missing.IsRunning());
  StartWatch(kWatchNames);
  // A running watch refuses a second start; it has to be stopped first, after which the same
  // object can start again.
  EXPECT_FALSE(watch.Start(folder.string(), kWatchNames, [](const std::string&) {}));
  watch.Stop();
  EXPECT_FALSE(watch.IsRunning());
  StartWatch(kWatchNames);
  Write(folder / "new.xml", "x");
  EXPECT_TRUE(Reported("new.xml"));
}

}  // namespace
}  // namespace platform::fs
