/*
 * Exercises the security functions against the user database and file system of the machine:
 * impersonation, failing logons, user lookup and creation of a user's folder. Expectations that
 * depend on privilege branch on geteuid(): as root the tests switch to another identity, otherwise
 * they use the process's own ids or expect a refusal. The tests that write to disk work in a
 * scratch folder and remove it at the end.
 */
#include "platform/security/security.h"

#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace sec = platform::security;

namespace {

// The token is filled in by hand, with no logon behind it; without a passwd entry both ids fall
// back to 65534.
sec::LogonToken NobodyToken() {
  sec::LogonToken t;
  passwd* pw = getpwnam("nobody");
  t.valid = true;
  t.userName = "nobody";
  t.uid = pw ? pw->pw_uid : 65534;
  t.gid = pw ? pw->pw_gid : 65534;
  return t;
}

TEST(Security, ImpersonationActsOnOneThreadOnly) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-sec-XXXXXX").string();
  // mkdtemp() replaces the X's inside the string's own buffer, so tmpl holds the real folder name
  // afterwards.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string dir = tmpl;  // mode 0700, owned by the process's user
  const std::wstring self = sec::ThreadUserName();
  {
    sec::ThreadImpersonation own;
    EXPECT_TRUE(own.Begin(sec::ProcessToken()));  // one's own identity always works
  }
  // A thread that exists before the impersonation (threads made during one inherit it).
  std::mutex m;
  std::condition_variable cv;
  bool ask = false, answered = false;
  std::wstring other;
  std::thread peer([&] {
    std::unique_lock lk(m);
    // The predicate holds the peer back until the main thread has called Begin(), so its name is
    // read while the impersonation is in force.
    cv.wait(lk, [&] { return ask; });
    other = sec::ThreadUserName();
    answered = true;
    cv.notify_all();
  });
  sec::ThreadImpersonation imp;
  const bool became = imp.Begin(NobodyToken());
  {
    std::unique_lock lk(m);
    ask = true;
    cv.notify_all();
    cv.wait(lk, [&] { return answered; });
  }
  peer.join();
  EXPECT_EQ(other, self);  // the other thread keeps the service's identity
  if (geteuid() == 0) {
    ASSERT_TRUE(became);
    EXPECT_EQ(sec::ThreadUserName(), L"nobody");
    int fd = open((dir + "/denied").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
    EXPECT_LT(fd, 0);  // nobody may not write into the private folder
    if (fd >= 0) close(fd);
    imp.End();
  } else {
    EXPECT_FALSE(became);  // without root the process keeps its own identity
  }
  // Checked on both paths: after End() as root, and after a refused Begin() otherwise.
  EXPECT_EQ(sec::ThreadUserName(), self);
  // Creating a file in the 0700 folder shows that file access came back too, not just the reported
  // name.
  int fd = open((dir + "/allowed").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  std::filesystem::remove_all(dir);
}

TEST(Security, LogonOfUnknownUserFails) {
  sec::LogonToken t;
  std::string reason;
  EXPECT_NE(sec::LogonUser(L"no-such-user-orvik", L"secret", t, sec::DefaultPamService(), &reason), sec::kLogonOk);
  EXPECT_FALSE(t.valid);
  EXPECT_NE(sec::LogonUser(L"", L"", t), sec::kLogonOk);
}

TEST(Security, LookupUserGivesTheCanonicalEntry) {
  sec::UserRecord r;
  ASSERT_TRUE(sec::LookupUser(L"root", r));
  EXPECT_EQ(r.name, "root");
  EXPECT_EQ(r.uid, 0u);
  EXPECT_FALSE(r.home.empty());
  // The record still holds root's entry here, so the next check shows that a failed lookup clears
  // it.
  EXPECT_FALSE(sec::LookupUser(L"no-such-user-orvik", r));
  EXPECT_TRUE(r.name.empty());
  EXPECT_FALSE(sec::LookupUser(L"", r));
  // The length 6 keeps the NUL and the x in the string; a lookup that stopped at the NUL would
  // find root.
  EXPECT_FALSE(sec::LookupUser(std::wstring(L"root\0x", 6), r));  // no truncation at NUL
}

TEST(Security, CreateUserDirectoryGivesTheFolderToTheUser) {
  const std::string base =
      (std::filesystem::temp_directory_path() / ("orvik-owned-" + std::to_string(getpid()))).string();
  std::filesystem::create_directories(base);
  // As root the folder goes to an id other than the caller's, so the ownership checks prove a real
  // change of owner.
  const uid_t uid = geteuid() == 0 ? 65534 : geteuid();
  const gid_t gid = geteuid() == 0 ? 65534 : getegid();
  const std::string dir = base + "/home";
  ASSERT_TRUE(sec::CreateUserDirectory(dir, uid, gid));
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_gid, gid);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(sec::CreateUserDirectory(dir, uid, gid));  // exists already
  std::filesystem::create_symlink("/etc", base + "/link");
  EXPECT_FALSE(sec::CreateUserDirectory(base + "/link", uid, gid));  // a link is not followed
  // Its parent does not exist, and the call must fail rather than create the missing level.
  EXPECT_FALSE(sec::CreateUserDirectory(base + "/missing/parent", uid, gid));
  std::filesystem::remove_all(base);
}

}  // namespace
