#include "keelson/runtime/log/ftp_logger.h"

#include <atomic>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "keelson/runtime/tests/runtime_test_support.h"

using namespace runtime_test;
using platform::text::ToUtf8;

namespace {

std::atomic<std::time_t> g_now{0};
std::time_t FakeNow() { return g_now.load(); }

// Local noon of a day.
std::time_t Noon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return mktime(&t);
}

const std::string kHeaderAnsi =
    "#software: Orvik FTP Server\r\n#version: Version 1.0.0 Release 0 - Build 0\r\n"
    "#identity: F7E4978C-8CD0\r\n";

TEST(ServerLog, OneFilePerDayWithHeaderOnceAndTextsAsGiven) {
  ScratchHome home;
  CFTPLogger::SetTimeSource(FakeNow);
  const std::string kCafe = platform::text::SystemAnsiCodePage() == platform::text::AnsiCodePage::kUtf8
                                ? "caf\xC3\xA9 \xE2\x82\xAC \xE4\xB8\xAD\r\n"
                                : "caf\xE9 \x80 ?\r\n";
  g_now = Noon(2026, 3, 5);
  auto log = CFTPLogger::CreateSingleton(false);
  EXPECT_EQ(log->GetLogFolder(), platform::text::FromUtf8(home.ServerLogs()));
  const std::string day1 = home.ServerLogs() + "/March 05 2026 [Thursday].log";
  EXPECT_EQ(ToUtf8(log->GetFileName()), day1);
  log->WriteLog(L"first");
  log->WriteLog(L" line\r\n");
  log->WriteLog(L"caf\u00E9 \u20AC \u4E2D\r\n");  // in the locale's character set
  // A second start on the same day appends, without a header.
  CFTPLogger::ReleaseSingleton();
  CFTPLogger::GetSingleton(false)->WriteLog(L"again\r\n");
  EXPECT_EQ(ReadAll(day1), kHeaderAnsi + "first line\r\n" + kCafe + "again\r\n");

  // The first write after midnight goes to the new day's file, which gets its own header.
  g_now = Noon(2026, 3, 6) - 12 * 3600 + 1;
  CFTPLogger::GetSingleton(false)->WriteLog(L"after midnight\r\n");
  const std::string day2 = home.ServerLogs() + "/March 06 2026 [Friday].log";
  EXPECT_EQ(ReadAll(day2), kHeaderAnsi + "after midnight\r\n");
  EXPECT_EQ(ReadAll(day1), kHeaderAnsi + "first line\r\n" + kCafe + "again\r\n");
  // A day later in another year is a new file too, even on the same day of the year.
  g_now = Noon(2027, 3, 6);
  CFTPLogger::GetSingleton(false)->WriteLog(L"x");
  EXPECT_EQ(ReadAll(home.ServerLogs() + "/March 06 2027 [Saturday].log"), kHeaderAnsi + "x");
}

// Writers on several threads while the logger is released again and again (the server core and
// the unload both release it while pools still run): no writer uses a freed logger and no line
// is lost or written over.
TEST(ServerLog, ReleaseWhileWritersRun) {
  ScratchHome home;
  constexpr int kThreads = 4, kLines = 400;
  std::atomic<int> running{kThreads};
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([t, &running] {
      for (int i = 0; i < kLines; ++i)
        CFTPLogger::GetSingleton(false)->WriteLog(L"t" + std::to_wstring(t) + L" " + std::to_wstring(i) + L"\r\n");
      --running;
    });
  while (running.load() > 0) {
    CFTPLogger::ReleaseSingleton();
    std::this_thread::yield();
  }
  for (auto& w : writers) w.join();
  const std::string text = ReadAll(ToUtf8(CFTPLogger::GetSingleton(false)->GetFileName()));
  ASSERT_EQ(text.rfind(kHeaderAnsi, 0), 0u);
  std::istringstream lines(text.substr(kHeaderAnsi.size()));
  std::map<std::string, int> seen;
  for (std::string line; std::getline(lines, line);) ++seen[line];
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i)
      EXPECT_EQ(seen["t" + std::to_string(t) + " " + std::to_string(i) + "\r"], 1) << t << " " << i;
}

// Standard error of this process while the object lives, for reading what was told there.
class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/orvik-stderr-XXXXXX";
    m_fd = mkstemp(path);
    unlink(path);
    m_saved = dup(2);
    dup2(m_fd, 2);
  }
  ~StderrCapture() {
    dup2(m_saved, 2);
    close(m_saved);
    close(m_fd);
  }
  std::string Text() const {
    std::string s(4096, '\0');
    ssize_t n = pread(m_fd, s.data(), s.size(), 0);
    s.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return s;
  }

 private:
  int m_fd = -1, m_saved = -1;
};

// A log file that cannot be opened or written is told once on standard error; its texts are
// dropped as before.
TEST(ServerLog, FileFailuresAreToldOnce) {
  ScratchHome home;
  CFTPLogger::SetTimeSource(FakeNow);
  g_now = Noon(2026, 3, 5);
  const std::string day = "March 05 2026 [Thursday].log";
  // An existing entry that is no folder: the file in it cannot be opened.
  const std::string notFolder = home.Dir() + "/plain";
  WriteAll(notFolder, "x");
  // The day's file is the full device: every write fails.
  const std::string full = home.Dir() + "/full";
  mkdir(full.c_str(), 0700);
  ASSERT_EQ(symlink("/dev/full", (full + "/" + day).c_str()), 0);
  struct Case {
    const char* what;
    std::string folder, told;
  } cases[] = {
      {"open", notFolder, "The server log file " + notFolder + "/" + day + " cannot be opened: Not a directory\n"},
      {"write", full, "The server log file " + full + "/" + day + " cannot be written: No space left on device\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto log = CFTPLogger::CreateSingleton(false);
    std::string told;
    {
      StderrCapture capture;
      log->SetLogFolder(platform::text::FromUtf8(c.folder));
      log->WriteLog(L"lost\r\n");
      log->WriteLog(L"lost too\r\n");
      told = capture.Text();
    }
    EXPECT_EQ(told, c.told);
    CFTPLogger::ReleaseSingleton();
  }
}

TEST(ServerLog, Utf16ModeAndTheCreatingFlag) {
  ScratchHome home;
  auto log = CFTPLogger::CreateSingleton(true);
  log->WriteLog(L"\u00E9\U0001F600\r\n");
  const std::string bytes = ReadAll(ToUtf8(log->GetFileName()));
  const std::string header = platform::text::ToUtf16Le(platform::text::FromAnsi(kHeaderAnsi));
  EXPECT_EQ(bytes, header + platform::text::ToUtf16Le(L"\u00E9\U0001F600\r\n"));
  // Recreated after a release, the logger takes the flag of the creating call.
  CFTPLogger::ReleaseSingleton();
  CFTPLogger::GetSingleton(false)->WriteLog(L"ansi");
  EXPECT_EQ(ReadAll(ToUtf8(CFTPLogger::GetSingleton()->GetFileName())),
            header + platform::text::ToUtf16Le(L"\u00E9\U0001F600\r\n") + "ansi");
}

TEST(ServerLog, FolderChangeOnlyToAnExistingFolder) {
  ScratchHome home;
  auto log = CFTPLogger::GetSingleton(false);
  const std::wstring before = log->GetLogFolder();
  log->SetLogFolder(platform::text::FromUtf8(home.Dir() + "/missing"));
  EXPECT_EQ(log->GetLogFolder(), before);
  EXPECT_FALSE(CFTPLogger::FolderExists(L""));
  mkdir((home.Dir() + "/other").c_str(), 0700);
  EXPECT_TRUE(CFTPLogger::FolderExists(platform::text::FromUtf8(home.Dir() + "/other/")));
  log->SetLogFolder(platform::text::FromUtf8(home.Dir() + "/other"));
  log->WriteLog(L"moved");
  EXPECT_EQ(log->GetFileName().rfind(platform::text::FromUtf8(home.Dir() + "/other/"), 0), 0u);
  EXPECT_EQ(ReadAll(ToUtf8(log->GetFileName())), kHeaderAnsi + "moved");
}

TEST(ServerLog, PruneKeepsTheNewestPartWithoutBreakingLines) {
  struct Case {
    const char* name;
    bool unicode;
  } cases[] = {{"ansi", false}, {"utf-16", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchHome home;
    auto log = CFTPLogger::CreateSingleton(c.unicode);
    const std::string path = ToUtf8(log->GetFileName());
    // Lines of varying length, numbered, to well above 1 MiB.
    std::wstring all;
    for (int i = 0; ToUtf8(all).size() * (c.unicode ? 2 : 1) < 1300000;) {
      std::wstring chunk;
      for (int k = 0; k < 100; ++k, ++i)
        chunk += L"line " + std::to_wstring(i) + L" " + std::wstring(i % 37, L'x') + L"\r\n";
      log->WriteLog(chunk);
      all += chunk;
    }
    const std::string before = ReadAll(path);
    log->PruneLog(2048);  // limits of 2 GiB and more are far above this file: nothing happens
    log->PruneLog(0);
    EXPECT_EQ(ReadAll(path), before);

    log->PruneLog(1);
    const std::string after = ReadAll(path);
    ASSERT_LE(after.size(), 943719u);
    EXPECT_EQ(before.compare(before.size() - after.size(), after.size(), after), 0) << "a tail of the old file";
    if (c.unicode) {
      // At a line start: the kept text is whole lines.
      EXPECT_EQ(after.size() % 2, 0u);
      EXPECT_GT(after.size(), 943719u - 200u);
      const std::wstring text = platform::text::FromUtf16Le(after);
      EXPECT_EQ(text.rfind(L"line ", 0), 0u);
      EXPECT_EQ(all.compare(all.size() - text.size(), text.size(), text), 0);
    } else {
      EXPECT_EQ(after.size(), 943719u);  // the newest 943719 bytes, cut at a byte offset
    }
    // Writing goes on in the cut file, without a new header.
    log->WriteLog(L"tail\r\n");
    const std::string grown = ReadAll(path);
    EXPECT_EQ(grown.substr(0, after.size()), after);
    EXPECT_EQ(grown.find("#software"), std::string::npos);
    // Exactly at the limit: not cut.
    log->PruneLog(1);
    const std::string atLimit = ReadAll(path);
    EXPECT_EQ(atLimit, grown);
  }
}

}  // namespace
