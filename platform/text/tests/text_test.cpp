/*
 * Tests the text conversions, printf-style formatting, case-insensitive comparison and time
 * formatting against fixed inputs and results. One UTF-8 table drives the validator, the strict
 * decoder and the lossless decoder with the same bytes, so the three have to agree on what is
 * valid. The ANSI test depends on the locale in the environment and skips itself where that is not
 * UTF-8. The time test changes the C locale of the whole process and sets it to "C" when it is
 * done.
 */
#include "platform/text/text.h"

#include <clocale>
#include <cstdint>
#include <gtest/gtest.h>

using namespace platform::text;

namespace {

// One row for all the decoders; valid is the answer expected from both IsValidUtf8 and
// TryFromUtf8.
struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
  std::wstring lenient;  // what FromUtf8 makes of it
};

// The wide form FromUtf8 gives bytes that are no part of valid UTF-8.
std::wstring Escaped(std::string_view bytes) {
  // Computes the escapes on its own, so that the expected values do not come from the code under
  // test: 0x80 gives U+DC80.
  std::wstring w;
  for (char b : bytes) w += static_cast<wchar_t>(0xDC00 + static_cast<unsigned char>(b));
  return w;
}

TEST(Text, Utf8ValidationAndDecoding) {
  // The rows sit on the edges of the allowed ranges: F4 8F BF BF is the last code point and F4 90
  // 80 80 the first beyond it. In "cut by ascii" the literal is split because 'a' is a hex digit
  // and would be taken into the \xE2 escape.
  const Utf8Case cases[] = {
      {"ascii", "abc", true, L"abc"},
      {"two-byte", "\xC3\xA9", true, L"\u00E9"},
      {"three-byte", "\xE2\x82\xAC", true, L"\u20AC"},
      {"four-byte", "\xF0\x9F\x98\x80", true, L"\U0001F600"},
      {"highest", "\xF4\x8F\xBF\xBF", true, L"\U0010FFFF"},
      {"overlong slash", "\xC0\xAF", false, Escaped("\xC0\xAF")},
      {"overlong 3-byte", "\xE0\x80\xAF", false, Escaped("\xE0\x80\xAF")},
      {"overlong 4-byte", "\xF0\x8F\xBF\xBF", false, Escaped("\xF0\x8F\xBF\xBF")},
      {"surrogate", "\xED\xA0\x80", false, Escaped("\xED\xA0\x80")},
      {"an escaped byte's own UTF-8", "\xED\xB2\x80", false, Escaped("\xED\xB2\x80")},
      {"beyond 10FFFF", "\xF4\x90\x80\x80", false, Escaped("\xF4\x90\x80\x80")},
      {"five-byte form", "\xF8\x88\x80\x80\x80", false, Escaped("\xF8\x88\x80\x80\x80")},
      {"lone continuation", "a\x80z", false, L"a" + Escaped("\x80") + L"z"},
      {"truncated", "a\xE2\x82", false, L"a" + Escaped("\xE2\x82")},
      {"cut by ascii",
       "\xE2"
       "a",
       false, Escaped("\xE2") + L"a"},
      {"cp1252 e-acute", "caf\xE9", false, L"caf" + Escaped("\xE9")},
      {"invalid before valid", "\xFF\xC3\xA9", false, Escaped("\xFF") + L"\u00E9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid);
    // A marker value shows whether a failed decode wrote to its output.
    std::wstring out = L"untouched";
    EXPECT_EQ(TryFromUtf8(c.bytes, out), c.valid);
    if (c.valid) {
      EXPECT_EQ(out, c.lenient);
    } else {
      EXPECT_EQ(out, L"untouched");
    }
    EXPECT_EQ(FromUtf8(c.bytes), c.lenient);
    // Every byte comes back, valid or not.
    EXPECT_EQ(ToUtf8(FromUtf8(c.bytes)), c.bytes);
  }
}

TEST(Text, NamesThatAreNotValidUtf8StayApart) {
  // The last two names are the tempting collisions. EF BF BD is the valid encoding of U+FFFD,
  // which plain replacement would also give for FF; ED B3 BF spells U+DCFF, the escape of FF, and
  // must be refused as a surrogate and escaped byte by byte.
  const std::string names[] = {"\xFF.log", "\xFE.log", "\xEF\xBF\xBD.log", "\xED\xB3\xBF.log"};
  for (const std::string& a : names) {
    for (const std::string& b : names) {
      // Equal names are skipped, as the comparison is about different ones.
      if (a == b) continue;
      EXPECT_NE(FromUtf8(a), FromUtf8(b));
    }
  }
}

TEST(Text, UnencodableCodePointsBecomeReplacement) {
  std::wstring bad = L"a";
  // A lone high surrogate and the first value above U+10FFFF. Neither is in the escape range, so
  // each becomes one U+FFFD, in UTF-8 as in UTF-16.
  bad += static_cast<wchar_t>(0xD800);
  bad += static_cast<wchar_t>(0x110000);
  EXPECT_EQ(ToUtf8(bad), "a\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(FromUtf16Le(ToUtf16Le(bad)), L"a\uFFFD\uFFFD");
}

TEST(Text, Windows1252) {
  // Every byte round-trips, the 0x80-0x9F row maps to its typographic characters.
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(ToWindows1252(FromWindows1252(all)), all);
  EXPECT_EQ(FromWindows1252("\x80\x85\x92\x9F\xE9\x81"), L"\u20AC\u2026\u2019\u0178\u00E9\u0081");
  // U+0100 and U+1F600 have no Windows-1252 byte. Each gives one fallback character, as a wide
  // character is one code point here.
  EXPECT_EQ(ToWindows1252(L"\u20AC \u0100 \U0001F600"), "\x80 ? ?");
  EXPECT_EQ(ToWindows1252(L"x\u4E2D", '_'), "x_");
}

TEST(Text, AnsiCodePageIsTheLocalesCharacterSet) {
  // "de_DE.utf8@euro" checks that the modifier is cut off before the charset is compared, and
  // "en_US" that a name without a charset is not taken for UTF-8.
  struct Case {
    const char* locale;
    AnsiCodePage page;
  } cases[] = {
      {"", AnsiCodePage::kUtf8},
      {"C", AnsiCodePage::kUtf8},
      {"POSIX", AnsiCodePage::kUtf8},
      {"C.UTF-8", AnsiCodePage::kUtf8},
      {"C.utf8", AnsiCodePage::kUtf8},
      {"en_US.UTF-8", AnsiCodePage::kUtf8},
      {"de_DE.utf8@euro", AnsiCodePage::kUtf8},
      {"de_DE.ISO-8859-15@euro", AnsiCodePage::kWindows1252},
      {"en_US", AnsiCodePage::kWindows1252},
      {"fr_FR.ISO-8859-1", AnsiCodePage::kWindows1252},
  };
  for (const Case& c : cases) EXPECT_EQ(CodePageOfLocale(c.locale), c.page) << c.locale;
}

TEST(Text, AnsiInAUtf8LocaleKeepsEveryNameAndEveryByte) {
  // The code page is read from the environment of the test run, which the test cannot set reliably
  // once the value has been cached.
  if (SystemAnsiCodePage() != AnsiCodePage::kUtf8) GTEST_SKIP() << "the locale is not UTF-8";
  const std::wstring name = L"caf\u00E9-\u65E5\u672C \U0001F600";
  EXPECT_EQ(ToAnsi(name), ToUtf8(name));
  EXPECT_EQ(FromAnsi(ToAnsi(name)), name);
  // Bytes that are not UTF-8 (a Latin-1 client) are read one character each, as before.
  EXPECT_EQ(FromAnsi("caf\xE9 \x80"), L"caf\u00E9 \u20AC");
}

TEST(Text, Utf16LittleEndian) {
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  // U+1F600 is the pair D83D DE00, low byte first.
  EXPECT_EQ(ToUtf16Le(L"A\u00E9\U0001F600"), std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8));
  EXPECT_EQ(FromUtf16Le(std::string("A\0\xE9\0\x3D\xD8\x00\xDE", 8)), L"A\u00E9\U0001F600");
  // Odd trailing byte ignored; a lone high or low surrogate becomes U+FFFD.
  EXPECT_EQ(FromUtf16Le(std::string("A\0B", 3)), L"A");
  // Split so that the 'A' is not read as another hex digit of \xD8. The high surrogate is replaced
  // and the 'A' after it must survive.
  EXPECT_EQ(FromUtf16Le(std::string("\x3D\xD8"
                                    "A\0",
                                    4)),
            L"\uFFFDA");
  EXPECT_EQ(FromUtf16Le(std::string("\x00\xDE", 2)), L"\uFFFD");
  EXPECT_EQ(FromUtf16Le(std::string("\x3D\xD8", 2)), L"\uFFFD");
}

TEST(Text, FormatWithWindowsConventions) {
  const int64_t big = -1234567890123LL;
  const uint64_t ubig = 18446744073709551615ULL;
  // Format has already run when the table is built, and each row compares its result with the
  // wanted text. Integers too large for their size wrap: %hd of 70000 gives 70000 - 65536 = 4464
  // and %hhd of 300 gives 300 - 256 = 44. The %p row expects 16 digits and so a 64-bit pointer.
  // The %y row passes an argument that an unknown conversion must leave alone.
  struct Case {
    std::wstring got, want;
  } cases[] = {
      {Format(L"%s|%S", L"wide", "narrow"), L"wide|narrow"},
      {Format(L"%ls|%hs|%ws", L"a", "b", L"c"), L"a|b|c"},
      {Format(L"%S", "caf\xC3\xA9"), L"caf\u00E9"},  // valid UTF-8
      {Format(L"%S", "caf\xE9"), L"caf\u00E9"},      // else Windows-1252
      {Format(L"%c%C%lc%hc", L'\u00E9', 'x', L'y', 'z'), L"\u00E9xyz"},
      {Format(L"%I64d %I64u %I64x", big, ubig, 0xABCDEF0123ULL), L"-1234567890123 18446744073709551615 abcdef0123"},
      {Format(L"%lld %llu", big, ubig), L"-1234567890123 18446744073709551615"},
      {Format(L"%ld %lu %lx", -5, 4000000000u, 0xFFFFFFFFu), L"-5 4000000000 ffffffff"},
      {Format(L"%d %i %u %x %X %o", -1, 42, 3000000000u, 255, 255, 8), L"-1 42 3000000000 ff FF 10"},
      {Format(L"%hd %hu %hhd", 70000, 70000, 300), L"4464 4464 44"},
      {Format(L"%Iu %zu", static_cast<size_t>(1) << 40, static_cast<size_t>(7)), L"1099511627776 7"},
      {Format(L"[%5d][%-5d][%05d][%+d][% d]", 42, 42, 42, 42, 42), L"[   42][42   ][00042][+42][ 42]"},
      {Format(L"[%*d][%-*d][%.*d]", 4, 7, 3, 7, 3, 7), L"[   7][7  ][007]"},
      {Format(L"[%*s]", -4, L"ab"), L"[ab  ]"},
      {Format(L"[%6.2s][%-6S][%.1S]", L"wide", "nar", "xy"), L"[    wi][nar   ][x]"},
      {Format(L"%.2f %e %g %G", 3.14159, 1234.5, 0.0001, 1e20), L"3.14 1.234500e+03 0.0001 1E+20"},
      {Format(L"%8.3f|%-8.1f|%#x|%#o", 2.5, 2.5, 255, 8), L"   2.500|2.5     |0xff|010"},
      {Format(L"%Lf", 1.5), L"1.500000"},
      {Format(L"%p", reinterpret_cast<void*>(0xABCDEF)), L"0000000000ABCDEF"},
      {Format(L"100%% %s", static_cast<const wchar_t*>(nullptr)), L"100% (null)"},
      {Format(L"%S", static_cast<const char*>(nullptr)), L"(null)"},
      {Format(L"%y|%", 1), L"%y|%"},  // unknown conversion and a lone '%' stay as written
      {Format(L"\u4E2D%s\u6587", L"\U0001F600"), L"\u4E2D\U0001F600\u6587"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Text, FormatANarrow) {
  // In a narrow format %s and %S swap their meaning against the wide one, and the wide U+00E9
  // comes out as two bytes.
  EXPECT_EQ(FormatA("%s|%S|%I64d|%ld", "n", L"w\u00E9", -3LL, -4), "n|w\xC3\xA9|-3|-4");
  EXPECT_EQ(FormatA("[%-4S][%3s]", L"ab", "c"), "[ab  ][  c]");
  EXPECT_EQ(FormatA("%c%C", 'a', L'\u00E9'), "a\xC3\xA9");
}

TEST(Text, FormatLongOutput) {
  std::wstring s(5000, L'x');
  EXPECT_EQ(Format(L"<%s>", s.c_str()), L"<" + s + L">");
  // 600 digits are more than the formatter's first buffer of 512 holds, so this takes the path
  // that prints a second time.
  EXPECT_EQ(Format(L"%0600d", 1).size(), 600u);
}

TEST(Text, CaseInsensitiveCompare) {
  struct Case {
    std::wstring a, b;
    // Just the sign of the result is compared, so the size of a nonzero answer is left open.
    int sign;
  } cases[] = {
      {L"Hello", L"hELLO", 0},   {L"abc", L"abd", -1}, {L"ABD", L"abc", 1}, {L"ab", L"abc", -1}, {L"", L"", 0},
      {L"_", L"A", -1},           // on lower-cased values: '_' (0x5F) < 'a' (0x61)
      {L"\u00E9", L"\u00C9", 1},  // only A-Z/a-z have a case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.size() << " vs " << c.b.size());
    int r = CompareNoCase(c.a, c.b);
    // Turns any int into -1, 0 or 1.
    EXPECT_EQ((r > 0) - (r < 0), c.sign);
    EXPECT_EQ(EqualsNoCase(c.a, c.b), c.sign == 0);
  }
  EXPECT_EQ(ToUpper(L"ftp-\u00E9z"), L"FTP-\u00E9Z");
  EXPECT_EQ(ToLower(L"USER Name"), L"user name");
}

TEST(Text, FormatTimeInEnglish) {
  // Whatever the locale says, names are English.
  std::setlocale(LC_ALL, "");
  // Friday, 5 January 2024. tm counts years from 1900 and months and days of the year from 0, so
  // tm_yday is 4.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  t.tm_wday = 5;  // Friday
  t.tm_yday = 4;
  // %U gives 00 and %W 01 for the same day, because the first Monday of 2024 is 1 January and the
  // first Sunday is the 7th.
  struct Case {
    const wchar_t* fmt;
    const wchar_t* want;
  } cases[] = {
      {L"%a, %d %b %Y (%H:%M:%S) - ", L"Fri, 05 Jan 2024 (09:07:03) - "},
      {L"%A %B %j %m %y", L"Friday January 005 01 24"},
      {L"%I %p %#d %#H %e", L"09 AM 5 9  5"},
      {L"%c|%x|%X", L"01/05/24 09:07:03|01/05/24|09:07:03"},
      {L"%#x", L"Friday, January 5, 2024"},
      {L"%F %T %D %R", L"2024-01-05 09:07:03 01/05/24 09:07"},
      {L"%u %w %U %W %V %G %g", L"5 5 00 01 01 2024 24"},
      {L"100%% %q", L"100% %q"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.fmt, t), c.want);
  // ISO weeks at the turn of a year: 2021-01-01 (a Friday) belongs to week 53 of 2020.
  std::tm n{};
  // The week calculation needs just the year, the weekday and the day of the year; the other
  // fields stay zero.
  n.tm_year = 2021 - 1900;
  n.tm_wday = 5;
  n.tm_yday = 0;
  EXPECT_EQ(FormatTime(L"%G-W%V", n), L"2020-W53");
  // 2024-12-30 (a Monday) is in week 1 of 2025.
  std::tm d{};
  d.tm_year = 2024 - 1900;
  d.tm_wday = 1;
  // 30 December in a leap year, where the 31st is day 365.
  d.tm_yday = 364;
  d.tm_hour = 13;
  EXPECT_EQ(FormatTime(L"%G-W%V %I%p", d), L"2025-W01 01PM");
  // The locale belongs to the process, so it must not leak into tests that run later.
  std::setlocale(LC_ALL, "C");
}

}  // namespace
