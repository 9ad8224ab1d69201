/*
 * Checks the text of an MLST fact line, the permission letters made from bit masks, and the
 * conversion of file times to calendar dates. Helpers supply a selection with every fact on and a
 * completely filled record, and the line cases change only the members they are about. The time
 * test switches the time zone of the whole process for a moment and restores it before its
 * remaining checks.
 */
#include "halyard/accounts/mlst_facts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>

namespace halyard {
namespace {

using platform::com::DATE;

// An impossible date marks the running test as failed but does not stop it.
DATE Date(int y, int mo, int d, int h, int mi, int s) {
  platform::com::DateParts p;
  p.year = y, p.month = mo, p.day = d, p.hour = h, p.minute = mi, p.second = s;
  DATE out = 0;
  EXPECT_TRUE(platform::com::PartsToDate(p, out));
  return out;
}

CMLSTFactSelection All() {
  CMLSTFactSelection s;
  // Counts on the fact indexes running from 0 without gaps up to MLST_FACT_COUNT.
  for (int i = 0; i < MLST_FACT_COUNT; ++i) s[i] = true;
  return s;
}

CMLSTFacts File() {
  CMLSTFacts f;
  f.type = L"file";
  // The three times differ in every part, so a time written under the wrong fact name shows up.
  f.created = Date(2020, 1, 2, 3, 4, 5);
  f.modified = Date(2021, 12, 31, 23, 59, 58);
  f.accessed = Date(2022, 6, 7, 8, 9, 10);
  f.size = 1234;
  f.permissions = L"rw";
  f.owner = L"alice";
  f.group = L"staff";
  f.name = L"a.txt";
  f.attributes = 0x20;
  return f;
}

TEST(MLSTFacts, LineFormats) {
  struct Case {
    const char* what;
    CMLSTFactSelection selection;
    CMLSTFacts facts;
    std::wstring expected;
  };
  CMLSTFacts dir = File();
  // The copy keeps its size of 1234, so a missing size fact can only come from the type.
  dir.type = L"dir";
  dir.name = L"/pub";
  CMLSTFacts upperFile = File();
  upperFile.type = L"FILE";
  CMLSTFacts noTimes = File();
  noTimes.created.reset();
  noTimes.modified.reset();
  noTimes.accessed.reset();
  const Case cases[] = {
      {"type, size, modify and perm: modify before size",
       {{MLST_FACT_TYPE, true}, {MLST_FACT_SIZE, true}, {MLST_FACT_MODIFY, true}, {MLST_FACT_PERM, true}},
       File(),
       L"type=file;modify=20211231235958;size=1234;perm=rw; a.txt\r\n"},
      {"a folder has no size", {{MLST_FACT_TYPE, true}, {MLST_FACT_SIZE, true}}, dir, L"type=dir; /pub\r\n"},
      {"size is written for a type in other case", {{MLST_FACT_SIZE, true}}, upperFile, L"size=1234; a.txt\r\n"},
      {"empty selection", {}, File(), L" a.txt\r\n"},
      {"facts mapped to false are not written",
       {{MLST_FACT_TYPE, false}, {MLST_FACT_SIZE, false}, {MLST_FACT_WIN32_EA, false}},
       File(),
       L" a.txt\r\n"},
      {"every fact in the fixed order", All(), File(),
       L"type=file;create=20200102030405;modify=20211231235958;size=1234;perm=rw;unix.group=staff;"
       L"unix.owner=alice;windows.lastaccesstime=20220607080910;win32.ea=0x00000020; a.txt\r\n"},
      {"times the file system could not give are left out", All(), noTimes,
       L"type=file;size=1234;perm=rw;unix.group=staff;unix.owner=alice;win32.ea=0x00000020; a.txt\r\n"},
      {"indexes outside the known facts are ignored", {{42, true}, {-1, true}}, File(), L" a.txt\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatMLSTFactLine(c.selection, c.facts), c.expected) << c.what;
}

TEST(MLSTFacts, AttributeWordIsEightUpperCaseDigits) {
  CMLSTFacts f = File();
  // Seven hex digits, so the expected text needs one leading zero.
  f.attributes = 0xABCDEF1;
  EXPECT_EQ(FormatMLSTFactLine({{MLST_FACT_WIN32_EA, true}}, f), L"win32.ea=0x0ABCDEF1; a.txt\r\n");
}

TEST(MLSTFacts, PermissionLetters) {
  struct Case {
    uint32_t file, folder;
    const wchar_t* fileLetters;
    const wchar_t* folderLetters;
  };
  // Letters come in a fixed order: f, a, d, r, w for files and f, c, p, l, e for folders. Bit 8 of
  // the folder mask works in reverse: 31/7 gives fcple, 31/15 loses just the e, and an empty mask
  // still gives e.
  const Case cases[] = {
      {0, 0, L"", L"e"},        {31, 7, L"fadrw", L"fcple"}, {31, 15, L"fadrw", L"fcpl"},
      {1 | 2, 1, L"rw", L"le"}, {16, 2, L"f", L"fce"},       {4 | 8, 4 | 8, L"ad", L"p"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MLSTFilePermissions(c.file), c.fileLetters) << c.file;
    EXPECT_EQ(MLSTFolderPermissions(c.file, c.folder), c.folderLetters) << c.file << "/" << c.folder;
  }
}

TEST(MLSTFacts, TimesInUtcOrLocal) {
  // 2021-03-04 05:06:07 UTC, as a FILETIME.
  const int64_t unixSeconds = 1614834367;
  const platform::fs::FileTime ft = platform::fs::FileTimeFromUnix(unixSeconds, 0);

  auto utc = MLSTTime(ft, false);
  ASSERT_TRUE(utc.has_value());
  EXPECT_EQ(*utc, Date(2021, 3, 4, 5, 6, 7));

  // Whatever zone the server runs in, the UTC form stays; the local form follows the zone.
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text that getenv returned.
  const std::string saved = old ? old : "";
  setenv("TZ", "UTC-3", 1);  // three hours east of UTC
  // Makes the C library read TZ again.
  tzset();
  auto local = MLSTTime(ft, true);
  auto utcAgain = MLSTTime(ft, false);
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  // The old zone is back before the assertions, since a failing ASSERT leaves the test at once and
  // would pass the changed zone on to later tests.
  tzset();
  ASSERT_TRUE(local.has_value());
  // 05:06:07 UTC plus three hours is 08:06:07.
  EXPECT_EQ(*local, Date(2021, 3, 4, 8, 6, 7));
  EXPECT_EQ(*utcAgain, *utc);
}

}  // namespace
}  // namespace halyard
