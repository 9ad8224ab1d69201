/*
 * Checks the directory listings of a CFolderData record, both as text and as the files written for
 * a client. The fixture holds an own directory, a virtual folder "public" over "pub", and a
 * listing context whose hook turns the facts of an entry into a line. Text returns a listing
 * directly in one of three forms: long lines, bare names or fact lines. BuildListing writes it to
 * a file that belongs to the record and goes when the next one is written or the record is
 * destroyed. Times are set explicitly, since they decide the date format and the order.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "halyard/vfs/folder_data.h"
#include "halyard/vfs/tests/vfs_fixture.h"
#include "platform/fs/file_info.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

namespace fs = platform::fs;
namespace text = platform::text;
using namespace std::string_literals;

// A deliberate fault, exempt from the undefined-behaviour checks.
__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull() {
  // Both the pointer and what it points to are volatile, so the compiler has to load the null and
  // carry out the store; otherwise it could drop the write as undefined.
  volatile int* volatile p = nullptr;
  *p = 1;
}

// A mask may match anywhere in the name and without regard to case: "ub" is found inside "public",
// and "P?B" fits its first three letters. "?" stands for exactly one character, so "a?c" takes
// "abc" but not "ac".
TEST(MatchMask, OnlyStarAndQuestionMarkHaveAMeaning) {
  struct Case {
    const wchar_t* name;
    const wchar_t* mask;
    bool match;
  } cases[] = {
      {L"public", L"pub*", true},     {L"public", L"ub", true},  {L"public", L"*.txt", true},  // a leading * takes all
      {L"public", L"x", false},       {L"public", L"P?B", true}, {L"public", L"lic", true},
      {L"public", L"publics", false}, {L"a.b", L"a.b", true},    {L"axb", L"a.b", false},  // "." is literal
      {L"a+b", L"a+b", true},         {L"aab", L"a+b", false},   {L"ab", L"^a", false},    // so are + and ^
      {L"x[1]", L"[1]", true},        {L"x1", L"[1]", false},    {L"(a)", L"(a)", true},
      {L"abc", L"a*c", true},         {L"abc", L"a?c", true},    {L"ac", L"a?c", false},
      {L"a\\b", L"\\b", true},        {L"", L"a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CFolderData::MatchMask(c.name, c.mask), c.match) << text::ToUtf8(c.name) << " / " << text::ToUtf8(c.mask);
}

// Listings show UTC unless the settings ask for local time, so the expected dates are built with
// gmtime_r and do not depend on the zone of the machine.
std::string Utc(const char* fmt, time_t t) {
  struct tm c {};
  ::gmtime_r(&t, &c);
  char buf[64];
  std::strftime(buf, sizeof buf, fmt, &c);
  return buf;
}

class Listing : public vfs_testing::TempTree {
 protected:
  // The record is not sealed here: tests that add merge folders or links do so first and then call
  // SealMappedFolders themselves.
  void SetUp() override {
    TempTree::SetUp();
    Dir("own");
    Dir("pub");
    // Listing files go to a directory below this one, which keeps them inside the temporary tree.
    setenv("ORVIK_HOME", N("home").c_str(), 1);
    Dir("home");
    m_f = std::make_unique<CFolderData>(P("own"), L"/", FOLDER_TYPE_SPECIAL, 31, 15, 1);
    m_f->AddVirtualFolder(CFolderData(P("pub"), L"public", FOLDER_TYPE_VIRTUAL, FILE_PERMISSION_RENAME,
                                      FOLDER_PERMISSION_LIST | FOLDER_PERMISSION_REMOVE, 1));
    // Taken once, so that the ages used within a test are measured from the same moment.
    m_now = ::time(nullptr);
    // The record supplies the facts and this hook the layout of the line, so the expected fact
    // lines below follow this format.
    m_ctx.formatFacts = [](const CListingContext::Facts& f) {
      return text::Format(L"type=%s;perm=%s;size=%I64d;UNIX.owner=%s; %s\r\n", f.type.c_str(), f.permissions.c_str(),
                          f.size, f.owner.c_str(), f.name.c_str());
    };
  }
  void TearDown() override {
    // The record deletes its listing file when it goes, so it is destroyed while the tree and the
    // home directory still stand.
    m_f.reset();
    SetFolderSettingsSource(nullptr);
    unsetenv("ORVIK_HOME");
    TempTree::TearDown();
  }
  // The time is set after the content, because writing the file would move it to the present
  // again.
  void Touch(const std::string& rel, time_t when, const std::string& content = "hello") {
    File(rel, content);
    timespec ts[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, N(rel).c_str(), ts, 0), 0);
  }
  // The flags have another order here than in BuildListingText, which takes the hide flag before
  // nlst and has the context in front of mlsd.
  std::wstring Text(const std::wstring& mask, bool nlst = false, bool mlsd = false, CListingOrder order = {},
                    bool hide = false) {
    return m_f->BuildListingText(mask, hide, nlst, m_ctx, mlsd, order);
  }
  // The listing with local times, in the zone given; the process's zone is restored afterwards.
  std::wstring LocalText(const std::string& tz, const std::wstring& mask) {
    // The value is copied because setenv may invalidate the pointer. Afterwards the pointer serves
    // just to tell a variable that was unset from one that was empty.
    const char* oldTz = getenv("TZ");
    const std::string saved = oldTz ? oldTz : "";
    setenv("TZ", tz.c_str(), 1);
    // The C library need not look at TZ again by itself, so tzset follows the change here and the
    // restoring below.
    tzset();
    SetFolderSettingsSource([] {
      CFolderSettings s;
      s.useLocalTimeFileListing = true;
      return s;
    });
    const std::wstring listed = Text(mask);
    if (oldTz) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    tzset();
    return listed;
  }
  std::string ReadFile(const std::wstring& path) {
    std::ifstream in(text::ToUtf8(path), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::unique_ptr<CFolderData> m_f;
  CListingContext m_ctx;
  time_t m_now = 0;
};

TEST_F(Listing, ListLineFormats) {
  // Ten days back shows the time of day, while 200 days in either direction shows the year
  // instead.
  const time_t recent = m_now - 10 * 86400, old = m_now - 200 * 86400, future = m_now + 200 * 86400;
  Touch("own/recent.txt", recent);
  Touch("own/old.txt", old, "");
  Touch("own/future.txt", future, "1");
  const int fd = ::open(N("own/big.iso").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 5LL << 30), 0);
  ::close(fd);
  // Touch writes the file anew with no content, so the length has to be given again. The time
  // comes last, as a change of length moves it too.
  Touch("own/big.iso", recent, std::string());
  ASSERT_EQ(::truncate(N("own/big.iso").c_str(), 5LL << 30), 0);
  timespec ts[2] = {{recent, 0}, {recent, 0}};
  ::utimensat(AT_FDCWD, N("own/big.iso").c_str(), ts, 0);
  Dir("own/sub");
  ::utimensat(AT_FDCWD, N("own/sub").c_str(), ts, 0);
  ::utimensat(AT_FDCWD, N("pub").c_str(), ts, 0);

  // Both date forms take 12 characters: the one with the year has two spaces before it, which
  // keeps the names in line.
  const std::string r = Utc("%b %d %H:%M", recent);
  // The size is right-aligned in 14 places after one space, and directories show 0. The virtual
  // folder stands among the entries of the disk by its name, not in a group of its own.
  const std::string expected = "-rwx------   1 user     group     5368709120 " + r + " big.iso\r\n" +
                               "-rwx------   1 user     group              1 " + Utc("%b %d  %Y", future) +
                               " future.txt\r\n" + "-rwx------   1 user     group              0 " +
                               Utc("%b %d  %Y", old) + " old.txt\r\n" +
                               "drwx------   1 user     group              0 " + r + " public\r\n" +
                               "-rwx------   1 user     group              5 " + r + " recent.txt\r\n" +
                               "drwx------   1 user     group              0 " + r + " sub\r\n";
  EXPECT_EQ(text::ToUtf8(Text(L"*.*")), expected);
  // An empty mask lists the same as "*.*", which in turn takes names without a dot, such as "sub".
  EXPECT_EQ(text::ToUtf8(Text(L"")), expected);
}

TEST_F(Listing, LongSizesWidenTheField) {
  fs::FindData d;
  d.name = "huge";
  d.attributes = FILE_ATTRIBUTE_NORMAL;
  // 16 digits do not fit the usual 14 places. The number must appear whole, with one space on each
  // side, and not be cut. The entry is filled by hand because no such file can be made.
  d.size = 1000000000000000ULL;  // more than any local file system here holds
  d.lastWriteTime = fs::FileTimeFromUnix(m_now, 0);
  CFolderData::CListingEntry e(d, P("own"), 0);
  const std::string line = text::ToUtf8(e.GetListing(*m_f, m_ctx, false, false));
  EXPECT_NE(line.find(" group 1000000000000000 "), std::string::npos) << line;
}

TEST_F(Listing, LocalTimesWhenTheSettingAsks) {
  struct tm day {};
  // Five days ago is recent enough for the line to show the time of day, which this test is about.
  const time_t base = m_now - 5 * 86400;
  ::gmtime_r(&base, &day);
  day.tm_hour = 10;
  day.tm_min = 0;
  day.tm_sec = 0;
  const time_t ten = timegm(&day);
  Touch("own/f", ten);
  // The sign in a TZ value is reversed, so "UTC-2" lies ahead of UTC and 10:00 there becomes
  // 12:00.
  const std::string line = text::ToUtf8(LocalText("UTC-2", L"f"));  // two hours east of UTC
  EXPECT_NE(line.find(" 12:00 f\r\n"), std::string::npos) << line;
}

// Around a change to summer time in a zone whose changes fall on the half hour: each file shows
// the offset of its own second.
TEST_F(Listing, LocalTimesAroundAChangeOfOffset) {
  struct tm day {};
  const time_t base = m_now - 5 * 86400;
  ::gmtime_r(&base, &day);
  // 3:30 west of UTC, summer time (2:30 west) from 02:00 local (05:30 UTC) of that day on.
  const std::string tz =
      "XST3:30XDT,"s + std::to_string(day.tm_yday) + "/2," + std::to_string((day.tm_yday + 180) % 365) + "/2";
  // 05:00 UTC is half an hour before the change, so files of the same UTC hour fall on both sides
  // of it.
  day.tm_hour = 5;
  day.tm_min = 0;
  day.tm_sec = 0;
  const time_t five = timegm(&day);
  // In UTC the files are at 05:10, 05:29:59, 05:45 and 06:05. The first two lose 3:30 and show
  // 01:40 and 01:59; the others lose 2:30 and show 03:15 and 03:35. An offset worked out once per
  // hour would put "c" at 02:15.
  Touch("own/a", five + 10 * 60);
  Touch("own/b", five + 29 * 60 + 59);
  Touch("own/c", five + 45 * 60);
  Touch("own/d", five + 3600 + 5 * 60);
  const std::string list = text::ToUtf8(LocalText(tz, L"*.*"));
  for (const char* shown : {" 01:40 a\r\n", " 01:59 b\r\n", " 03:15 c\r\n", " 03:35 d\r\n"})
    EXPECT_NE(list.find(shown), std::string::npos) << shown << " in\n" << list;
}

TEST_F(Listing, NlstHiddenAndMasks) {
  File("own/a.txt");
  File("own/B.txt");
  File("own/b.txt");  // differs only in case: a distinct file, listed too
  File("own/.hidden");
  File("own/c.log");
  Dir("own/sub");
  File("own/sub/inner.txt");
  // Names are ordered without regard to case, and of two that differ in nothing else the one with
  // the capital comes first.
  EXPECT_EQ(Text(L"*.*", true), L".hidden\r\na.txt\r\nB.txt\r\nb.txt\r\nc.log\r\npublic\r\nsub\r\n");
  EXPECT_EQ(Text(L"*.*", true, false, {}, /*hide*/ true), L"a.txt\r\nB.txt\r\nb.txt\r\nc.log\r\npublic\r\nsub\r\n");
  // Entries on disk are held to the rest of the mask as well, again without regard to case:
  // "c.log" and "sub" drop out.
  EXPECT_EQ(Text(L"*.TXT", true), L"a.txt\r\nB.txt\r\nb.txt\r\npublic\r\n");  // a leading * takes every virtual folder
  EXPECT_EQ(Text(L"?.log", true), L"c.log\r\n");
  EXPECT_EQ(Text(L"pub*", true), L"public\r\n");
  // A mask that names a subdirectory lists its contents.
  EXPECT_EQ(Text(L"sub", true), L"inner.txt\r\n");
  // The hide flag leaves hidden names out of every form.
  EXPECT_EQ(Text(L".hidden", false, true, {}, true), L"");
  EXPECT_EQ(Text(L".hidden", false, false, {}, true), L"");
}

// Names with a long start in common, some the start of others, some differing only in case.
TEST_F(Listing, NamesSharingALongStartKeepTheNameOrder) {
  for (const char* n : {"log-2024-01-2", "log-2024-01-15.txt.bak", "log-2024-01-15.txt", "LOG-2024-01-15.TXT",
                        "log-2024-01-15", "log-2024-01-1"})
    File(std::string("own/") + n);
  // Digits compare as characters, so "15" comes before "2", and a name that is the start of
  // another comes before it.
  EXPECT_EQ(Text(L"log*", true),
            L"log-2024-01-1\r\nlog-2024-01-15\r\nLOG-2024-01-15.TXT\r\nlog-2024-01-15.txt\r\n"
            L"log-2024-01-15.txt.bak\r\nlog-2024-01-2\r\n");
  // The reversed listing is the exact mirror, including the pair that differs only in case.
  EXPECT_EQ(Text(L"log*", true, false, {true, false}),
            L"log-2024-01-2\r\nlog-2024-01-15.txt.bak\r\nlog-2024-01-15.txt\r\nLOG-2024-01-15.TXT\r\n"
            L"log-2024-01-15\r\nlog-2024-01-1\r\n");
}

// A name on disk may hold line breaks and other controls (no client can send them, a local user
// can make them). Listed as they stand they would add lines of their own, also to the control
// connection that STAT answers on; they show as "?".
TEST_F(Listing, ControlCharactersInNamesShowAsQuestionMarks) {
  File("own/a\r\n226 done\tx");
  // Carriage return, line feed and tab are replaced one for one, so the name keeps its length.
  EXPECT_EQ(Text(L"a*", true), L"a??226 done?x\r\n");
  for (bool mlsd : {false, true}) {
    const std::wstring line = Text(L"a*", false, mlsd);
    // The first line feed found is also the last character, so the name has not started a line of
    // its own.
    EXPECT_EQ(line.find(L'\n'), line.size() - 1) << text::ToUtf8(line);  // one line
    EXPECT_NE(line.find(L" a??226 done?x\r\n"), std::wstring::npos) << text::ToUtf8(line);
  }
}

TEST_F(Listing, MergeFoldersOwnCopyWinsAndSubdirectoriesFollowTheFlag) {
  Dir("m1/msub");
  Dir("m2/hidden-sub");
  File("m1/both", "merged copy");
  File("own/both", "own");
  File("m1/only-m1");
  File("m2/only-m2");
  // The flag decides whether subdirectories of the merge folder are shown: "msub" appears and
  // "hidden-sub" does not, while the files of both folders do.
  m_f->AddMergeFolder(P("m1"), true);
  m_f->AddMergeFolder(P("m2"), false);
  m_f->SealMappedFolders();
  EXPECT_EQ(Text(L"*", true), L"both\r\nmsub\r\nonly-m1\r\nonly-m2\r\npublic\r\n");
  const std::string list = text::ToUtf8(Text(L"both"));
  // The own copy has 3 bytes and the merged one 11, so the size shows which of them stands for the
  // name.
  EXPECT_NE(list.find("group              3 "), std::string::npos) << list;  // the own copy's size
}

TEST_F(Listing, MlsdPermissionLetters) {
  File("own/file");
  Dir("own/dir");
  Dir("own/special");
  // The hook is asked about one permission bit at a time, by the physical path. False means that
  // it has no rule for that path and the rights of the listed folder apply; true means that the
  // answer is in granted.
  m_ctx.subfolderPermission = [this](uint32_t bit, const std::wstring& path, bool& granted) {
    if (path != P("own/special")) return false;
    // These are the same two bits that the virtual folder was given, which is why "special" and
    // "public" show the same letters.
    granted = bit == FOLDER_PERMISSION_REMOVE || bit == FOLDER_PERMISSION_LIST;
    return true;
  };
  EXPECT_EQ(Text(L"*", false, true),
            L"type=dir;perm=fcdl;size=0;UNIX.owner=user; dir\r\n"        // folder word 15: DENY set, no "e"
            L"type=file;perm=fadrw;size=1;UNIX.owner=user; file\r\n"     // file word 31
            L"type=dir;perm=fple;size=0;UNIX.owner=user; public\r\n"     // the virtual folder's own words
            L"type=dir;perm=fple;size=0;UNIX.owner=user; special\r\n");  // the special folder's words
}

TEST_F(Listing, OrderSwitches) {
  Touch("own/b", m_now - 3000);
  Touch("own/a", m_now - 1000);
  Touch("own/c", m_now - 2000);
  // The virtual folder is sorted by the time of its physical directory, so that needs a fixed
  // place in the order too.
  timespec ts[2] = {{m_now - 4000, 0}, {m_now - 4000, 0}};
  ::utimensat(AT_FDCWD, N("pub").c_str(), ts, 0);
  // The first switch reverses and the second sorts by time. By time alone the oldest comes first,
  // "public" at 4000 seconds and "a" last at 1000; both together give the newest first.
  EXPECT_EQ(Text(L"*", true, false, {true, false}), L"public\r\nc\r\nb\r\na\r\n");
  EXPECT_EQ(Text(L"*", true, false, {false, true}), L"public\r\nb\r\nc\r\na\r\n");
  EXPECT_EQ(Text(L"*", true, false, {true, true}), L"a\r\nc\r\nb\r\npublic\r\n");
}

TEST_F(Listing, VirtualFolderNamedByTheMaskListsItsContents) {
  File("pub/inside.txt");
  File("own/outside.txt");
  // The mask names the virtual folder in another case, and the listing moves into it:
  // "outside.txt" in the own directory must not appear.
  const std::wstring path = m_f->BuildListing(L"PUBLIC", false, true, m_ctx, false, {});
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(ReadFile(path), "inside.txt\r\n");
  EXPECT_TRUE(m_f->GetListingFile().empty());  // written by the virtual folder's record
}

TEST_F(Listing, ListingFileIsPrivateAndReplaced) {
  File(text::ToUtf8(L"own/caf\u00e9"));
  // Two copies of the context that differ in the character set alone, so the same name is written
  // once in each encoding.
  CListingContext ansi = m_ctx, utf8 = m_ctx;
  utf8.utf8 = true;
  const std::wstring first = m_f->BuildListing(L"caf*", false, true, utf8, false, {});
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(ReadFile(first), "caf\xc3\xa9\r\n");
  struct stat st {};
  ASSERT_EQ(::stat(text::ToUtf8(first).c_str(), &st), 0);
  // A listing shows the names in an account's folders, so other local users may read neither the
  // file nor the directory that holds it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(N("home/ListingCache").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_NE(first.find(L"/VIVIZ_"), std::wstring::npos);

  const std::wstring second = m_f->BuildListing(L"caf*", false, true, ansi, false, {});
  ASSERT_FALSE(second.empty());
  // The second listing gets a new name instead of overwriting the first.
  EXPECT_NE(second, first);
  EXPECT_FALSE(std::filesystem::exists(text::ToUtf8(first)));  // the previous one is gone
  // Without UTF-8 the locale's character set.
  EXPECT_EQ(ReadFile(second), platform::text::SystemAnsiCodePage() == platform::text::AnsiCodePage::kUtf8
                                  ? "caf\xc3\xa9\r\n"
                                  : "caf\xe9\r\n");

  // A directory without entries still gives a file, of length zero; an empty path would mean that
  // no listing was made.
  Dir("own/empty");
  CFolderData empty(P("own/empty"), L"/empty", FOLDER_TYPE_SPECIAL, 31, 15, 1);
  const std::wstring none = empty.BuildListing(L"*.*", false, true, m_ctx, false, {});
  ASSERT_FALSE(none.empty());
  EXPECT_EQ(ReadFile(none), "");
  m_f.reset();
  EXPECT_FALSE(std::filesystem::exists(text::ToUtf8(second)));  // the record took its file along
}

TEST_F(Listing, MissingDirectoryListsEmpty) {
  CFolderData gone(P("nothing-here"), L"/x", FOLDER_TYPE_SPECIAL, 31, 15, 1);
  const std::wstring path = gone.BuildListing(L"*.*", false, false, m_ctx, false, {});
  // A directory that does not exist is not reported as a failure here: the caller gets a path, and
  // the file behind it is empty.
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(ReadFile(path), "");
}

// A large folder is queried by several threads: every entry once, each with its own information,
// the link that leads out still left out.
TEST_F(Listing, LargeFoldersListEveryEntryWithItsOwnData) {
  const time_t when = m_now - 10 * 86400;
  std::string expected;
  // The padded numbers make the order by name the same as the order of creation, so the expected
  // text can be built in one pass.
  for (int i = 0; i < 700; ++i) {
    char name[16], line[96];
    std::snprintf(name, sizeof name, "f-%04d", i);
    // The length runs from 0 to 6 with the number, so information handed to a neighbouring entry
    // would show as a wrong size.
    Touch(std::string("own/") + name, when, std::string(static_cast<size_t>(i % 7), 'x'));
    std::snprintf(line, sizeof line, "-rwx------   1 user     group %14d %s %s\r\n", i % 7,
                  Utc("%b %d %H:%M", when).c_str(), name);
    expected += line;
  }
  Dir("outside");
  File("outside/secret");
  // Its name would fall between the last "f-" file and "public", so the comparison of the whole
  // text also proves that it is missing.
  std::filesystem::create_symlink(N("outside/secret"), N("own/g-secret"));
  m_f->SealMappedFolders();
  timespec ts[2] = {{when, 0}, {when, 0}};
  ::utimensat(AT_FDCWD, N("pub").c_str(), ts, 0);
  expected += "drwx------   1 user     group              0 " + Utc("%b %d %H:%M", when) + " public\r\n";
  EXPECT_EQ(text::ToUtf8(Text(L"*.*")), expected);
}

TEST_F(Listing, LinksLeavingTheFoldersAreNotListed) {
  Dir("outside");
  File("outside/secret");
  File("pub/shared");
  File("own/real");
  std::filesystem::create_symlink(N("outside/secret"), N("own/secret"));
  // The virtual folder has rights of its own: a link in this folder does not show its files.
  std::filesystem::create_symlink(N("pub/shared"), N("own/shared"));
  std::filesystem::create_symlink(N("own/real"), N("own/near"));
  m_f->SealMappedFolders();
  // "near" leads to a file in the same folder and is listed under its own name beside its target,
  // while "secret" and "shared" are left out.
  EXPECT_EQ(Text(L"*", true), L"near\r\npublic\r\nreal\r\n");
  // Also under a name that is not UTF-8, which the listing cannot spell back to the file system.
  ASSERT_EQ(::symlink(N("outside/secret").c_str(), N("own/bad\xff").c_str()), 0);
  EXPECT_EQ(Text(L"*", true), L"near\r\npublic\r\nreal\r\n");
}

TEST_F(Listing, OwnerFromTheOwnerRecord) {
  File("own/owned");
  File("own/plain");
  File("own/broken");
  const std::string xml = "<FILE_INFO><OWNER NAME=\"John Smith\" GROUP=\"Staff Team\"/></FILE_INFO>";
  // The owner record is kept in an extended attribute of the file, which not all file systems
  // offer; without it there is nothing to test.
  if (!fs::WriteNamedStream(N("own/owned"), "VIVIZ_OWNER", xml)) GTEST_SKIP() << "no user attributes here";
  // This record breaks off inside a tag, so the listing also meets XML that cannot be parsed.
  ASSERT_TRUE(fs::WriteNamedStream(N("own/broken"), "VIVIZ_OWNER", "<FILE_INFO><OWNER"));
  // The names passed in are the defaults and are overwritten by what the record holds.
  std::wstring owner = L"user", group = L"group";
  CFolderData::ExtractOwnerFromStream(P("own/owned"), owner, group);
  EXPECT_EQ(owner, L"John Smith");
  EXPECT_EQ(group, L"Staff Team");
  SetFolderSettingsSource([] {
    CFolderSettings s;
    s.showFileOwnership = true;
    return s;
  });
  const std::string list = text::ToUtf8(Text(L"*"));
  // Spaces within the names become underscores, as a client that splits the line at spaces would
  // otherwise count too many fields. The gap after the owner stays five spaces whatever the length
  // of the name.
  EXPECT_NE(list.find("-rwx------   1 John_Smith     Staff_Team "), std::string::npos) << list;
  EXPECT_NE(list.find("-rwx------   1 user     group              1 "), std::string::npos) << list;
  // With the setting gone the record is still on the file, but the line no longer shows it.
  SetFolderSettingsSource(nullptr);
  EXPECT_EQ(text::ToUtf8(Text(L"*")).find("John_Smith"), std::string::npos);
}

}  // namespace
}  // namespace halyard

namespace halyard {
namespace {

TEST_F(Listing, AFaultInOneLineCostsThatLineOnly) {
  setenv("ORVIK_EVENTLOG", N("events.log").c_str(), 1);
  File("own/bad");
  File("own/good");
  // The facts form is used because its lines pass through this hook. The null write raises a
  // signal and not a C++ exception, so the record has to recover from a real memory fault while it
  // builds the line.
  m_ctx.formatFacts = [](const CListingContext::Facts& f) {
    if (f.name == L"bad") WriteThroughNull();
    return f.name + L"\r\n";
  };
  // The line of "bad" is missing as a whole, with no partial text left behind, and the entries
  // after it are still listed.
  EXPECT_EQ(Text(L"*", false, true), L"good\r\npublic\r\n");
  unsetenv("ORVIK_EVENTLOG");
}

}  // namespace
}  // namespace halyard
