/*
 * Tests the small helpers for paths, day numbers, system error texts and UTF-8 conversion. Only
 * the path test touches the disk, in a temporary folder that it removes itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "halyard/common/day_number.h"
#include "halyard/common/file_name.h"
#include "halyard/common/system_error_text.h"
#include "halyard/common/wide_to_utf8.h"
#include "platform/text/text.h"

namespace halyard {
namespace {

TEST(CFileNameTest, ExistsForFilesAndFoldersWithOrWithoutSeparator) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char pattern[] = "/tmp/orvik-fn-XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  const std::wstring dir = platform::text::FromUtf8(pattern);
  const std::string file = std::string(pattern) + "/f.txt";
  ::close(::creat(file.c_str(), 0600));
  struct Case {
    std::wstring path;
    bool exists;
  } cases[] = {
      {dir, true},  {dir + L"/", true}, {dir + L"\\", true}, {dir + L"/f.txt", true}, {dir + L"/missing", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CFileName(c.path).Exists(), c.exists) << platform::text::ToUtf8(c.path);
  ::unlink(file.c_str());
  ::rmdir(pattern);
}

TEST(GetDayNumberTest, HalfASecondBeforeMidnightCountsAsTheNextDay) {
  // 41000.99999999 is about a millisecond short of the next day and counts as 41001, while 41000.5
  // is cut to 41000. Negative dates mirror this around zero: -1.5 gives -1, which a plain floor
  // would turn into -2.
  struct Case {
    double date;
    double day;
  } cases[] = {{41000.99999999, 41001}, {41000.5, 41000}, {41000.0, 41000}, {-1.99999999, -2}, {-1.5, -1}};
  for (const auto& c : cases) EXPECT_EQ(GetDayNumber(c.date), c.day) << c.date;
}

TEST(CSystemErrorTextTest, KnownCodesKeepTheLineEndUnknownOnesAreEmpty) {
  CSystemErrorText known(0x80090318u);
  EXPECT_EQ(known.Text(), L"The supplied message is incomplete. The signature was not verified.\r\n");
  EXPECT_EQ(known.Trimmed(), L"The supplied message is incomplete. The signature was not verified.");
  CSystemErrorText copy = known;
  EXPECT_EQ(static_cast<const wchar_t*>(copy), static_cast<const wchar_t*>(known));  // shared, not copied
  EXPECT_NE(CSystemErrorText(10054).Text(), L"");
  EXPECT_EQ(CSystemErrorText(0x7FFF1234u).Text(), L"");
  // With no text the conversion gives null, not a pointer to an empty string.
  EXPECT_EQ(static_cast<const wchar_t*>(CSystemErrorText(0x7FFF1234u)), nullptr);
}

TEST(WideToUtf8Test, AnswersTheSizeThenConverts) {
  // Seven characters need 11 bytes: four of one byte, two of two and the euro sign of three.
  const std::wstring text = L"Gr\u00fc\u00dfe \u20ac";
  const int needed = WideToUtf8(text.c_str(), int(text.size()), nullptr, 0);
  EXPECT_EQ(needed, 11);
  std::string out(size_t(needed), '\0');
  EXPECT_EQ(WideToUtf8(text.c_str(), int(text.size()), out.data(), needed), needed);
  // The literal is split because the "e" would otherwise be read as a further hex digit of \x9f.
  EXPECT_EQ(out,
            "Gr\xc3\xbc\xc3\x9f"
            "e \xe2\x82\xac");
  // -1 converts the terminator too; a buffer that is too small gets nothing.
  EXPECT_EQ(WideToUtf8(L"ab", -1, nullptr, 0), 3);
  // The marks show whether the failed conversion wrote anything.
  char small[2] = {'x', 'x'};
  EXPECT_EQ(WideToUtf8(L"abc", 3, small, 2), 0);
  EXPECT_EQ(small[0], 'x');
}

}  // namespace
}  // namespace halyard
