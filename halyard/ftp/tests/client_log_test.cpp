/*
 * Checks the log kept for one client: where its file is placed, how text is encoded and appended,
 * which targets are refused and how lines get their date prefix. Each test that touches the disk
 * works in a temporary folder of its own, and a fixed login time keeps the expected names stable.
 * Paths come from MakeLogPath, which creates the folders, and go to the CFTPClientLogger
 * constructor, which opens the file. The encoding follows a process-wide flag that a guard sets
 * and puts back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "halyard/ftp/client_log.h"
#include "keelson/runtime/log/ftp_logger.h"
#include "platform/text/text.h"

using namespace halyard;

namespace {

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/orvik-clientlog-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path); }
  std::wstring Wide() const { return platform::text::FromUtf8(path.string()); }
};

std::string ReadAll(const std::wstring& path) {
  std::ifstream in(platform::text::ToUtf8(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// tm_mon counts from 0, so 11 is December, and tm_wday counts from Sunday as 0, so 3 is Wednesday.
// The weekday is set by hand because nothing here normalises the value.
std::tm Wednesday() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 16;
  t.tm_hour = 14;
  t.tm_min = 3;
  t.tm_sec = 5;
  t.tm_wday = 3;
  return t;
}

// The flag is static and shared by the whole process, so the old value is read before the new one
// is stored and is put back at scope end; otherwise one test would change the encoding of the
// next.
struct UnicodeLogs {
  explicit UnicodeLogs(bool on) : previous(CFTPLogger::m_bUseUnicode.load()) { CFTPLogger::m_bUseUnicode.store(on); }
  ~UnicodeLogs() { CFTPLogger::m_bUseUnicode.store(previous); }
  bool previous;
};

}  // namespace

TEST(ClientLog, FileLiesUnderProfileAndLoginDate) {
  TempFolder root;
  const std::wstring path =
      CFTPClientLogger::MakeLogPath(root.Wide() + L"/", L"guest", Wednesday(), L"192.168.1.20", 5127);
  EXPECT_EQ(path, root.Wide() + L"/guest/December 16 2026 [Wednesday]/14.03.05_192.168.1.20_5127.log");
  EXPECT_TRUE(std::filesystem::is_directory(root.path / "guest" / "December 16 2026 [Wednesday]"));
}

TEST(ClientLog, ProfileNameStaysOneFolder) {
  TempFolder root;
  for (const std::wstring name : {L"../escape", L"a/b", L"..", L"."}) {
    const std::wstring path = CFTPClientLogger::MakeLogPath(root.Wide(), name, Wednesday(), L"10.0.0.1", 100);
    ASSERT_EQ(path.compare(0, root.Wide().size() + 1, root.Wide() + L"/"), 0);
    const std::wstring rest = path.substr(root.Wide().size() + 1);
    const std::wstring profile = rest.substr(0, rest.find(L'/'));
    EXPECT_NE(profile, L"..");
    EXPECT_NE(profile, L".");
    // Exactly two separators remain after the root: profile/date/file. A slash kept from a name
    // such as "a/b" would make it three.
    EXPECT_EQ(std::count(rest.begin(), rest.end(), L'/'), 2) << platform::text::ToUtf8(path);
  }
}

TEST(ClientLog, WritesAppendInTheChosenEncodingAndContinueAFile) {
  TempFolder root;
  const std::wstring path = root.Wide() + L"/s.log";
  {
    UnicodeLogs ansi(false);
    CFTPClientLogger log(path);
    ASSERT_TRUE(log.IsOpen());
    log.WriteLog(L"caf\u00e9\r\n");
    log.WriteLog(L"");
  }
  // The locale's character set.
  const std::string cafe =
      platform::text::SystemAnsiCodePage() == platform::text::AnsiCodePage::kUtf8 ? "caf\xc3\xa9\r\n" : "caf\xe9\r\n";
  EXPECT_EQ(ReadAll(path), cafe);
  {
    UnicodeLogs unicode(true);
    CFTPClientLogger log(path);
    log.WriteLog(L"ab");
  }
  // The explicit length of 4 keeps the embedded zero bytes, which would otherwise end the literal.
  // The second logger appends two bytes per character, low byte first, behind the text already
  // there.
  EXPECT_EQ(ReadAll(path), cafe + std::string("a\0b\0", 4));
}

TEST(ClientLog, UnopenableFileWritesNothingAndDoesNotFail) {
  TempFolder root;
  CFTPClientLogger log(root.Wide() + L"/missing/folder/x.log");
  EXPECT_FALSE(log.IsOpen());
  log.WriteLog(L"line\r\n");
  // A folder or a link in the file's place is refused too.
  std::filesystem::create_directory(root.path / "dir.log");
  CFTPClientLogger dir(root.Wide() + L"/dir.log");
  EXPECT_FALSE(dir.IsOpen());
  std::filesystem::create_symlink(root.path / "target", root.path / "link.log");
  CFTPClientLogger link(root.Wide() + L"/link.log");
  EXPECT_FALSE(link.IsOpen());
  // Opening through the dangling link would have created its target, so the missing target shows
  // that the link was not followed.
  EXPECT_FALSE(std::filesystem::exists(root.path / "target"));
}

TEST(ClientLog, LinesCarryTheDatePrefix) {
  const std::tm t = Wednesday();
  EXPECT_EQ(CFTPClientLogger::FormatLines(L"USER bob\r\n", L"%A %H:%M:%S -", t), L"Wednesday 14:03:05 - USER bob\r\n");
  // The empty line between the two replies is dropped and gets no prefix of its own; one space
  // separates prefix and text.
  EXPECT_EQ(CFTPClientLogger::FormatLines(L"230-a\r\n\r\n230 b\r\n", L"%H", t), L"14 230-a\r\n14 230 b\r\n");
  EXPECT_EQ(CFTPClientLogger::FormatLines(L"as is\r\n", L"", t), L"as is\r\n");
  EXPECT_EQ(CFTPClientLogger::FormatLines(L"", L"%H", t), L"");
}

TEST(ClientLog, DateFolderIsMadeOnceADayAndAgainWhenGone) {
  TempFolder root;
  const std::filesystem::path day = root.path / "guest" / "December 16 2026 [Wednesday]";
  const std::wstring first = CFTPClientLogger::MakeLogPath(root.Wide(), L"guest", Wednesday(), L"10.0.0.1", 1);
  ASSERT_TRUE(std::filesystem::is_directory(day));
  // Taken away behind the server's back: the next login of the day does not look for it...
  std::filesystem::remove_all(root.path / "guest");
  const std::wstring second = CFTPClientLogger::MakeLogPath(root.Wide(), L"guest", Wednesday(), L"10.0.0.1", 2);
  EXPECT_FALSE(std::filesystem::exists(day));
  // ...but its log still opens, in the folder made again.
  CFTPClientLogger log(second);
  EXPECT_TRUE(log.IsOpen());
  EXPECT_TRUE(std::filesystem::is_regular_file(day / "14.03.05_10.0.0.1_2.log"));
  // Another day has its own folder.
  std::tm next = Wednesday();
  // The folder name takes both the day and the weekday from the struct, so both have to move on
  // together.
  next.tm_mday = 17;
  next.tm_wday = 4;
  CFTPClientLogger::MakeLogPath(root.Wide(), L"guest", next, L"10.0.0.1", 3);
  EXPECT_TRUE(std::filesystem::is_directory(root.path / "guest" / "December 17 2026 [Thursday]"));
  (void)first;
}
