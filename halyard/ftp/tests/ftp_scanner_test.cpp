/*
 * Checks how a command line is cut into tokens, from the verb table up to the calls that handlers
 * make. A scanner holds a position in one line, and the mode passed with each read decides how the
 * next characters are grouped, so the same text can give a verb, a word, an argument or a number.
 * Most cases read the verb first and then the rest, as each read starts where the last one
 * stopped. Table-driven cases fix the exact tokens, and a final run on generated text checks only
 * that the position never moves back or passes the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halyard/ftp/ftp_scanner.h"

using namespace halyard;

namespace {

// One expected token: its type and what it carries (word or argument text, verb index, number,
// character), read in a given mode.
struct Step {
  // The modes are written as plain numbers in the tables: 0 reads numbers, 1 verbs, 2 argument
  // text. 3 stands for an unknown mode.
  int32_t mode;  // -1: NextChar
  int32_t type;
  std::wstring text = {};
  // One field serves three token types; the type says which member of the token it is compared
  // with.
  int64_t value = 0;  // verb index, number or character
};

// Prints every field, so a token of the wrong type still shows what it carried. The character is
// printed as a number because CR, LF and NUL would be unreadable in a failure message.
std::wstring Describe(const CFTPToken& t) {
  return L"type " + std::to_wstring(t.m_nType) + L" word [" + t.m_strWord + L"] arg [" + t.m_strArgument + L"] verb " +
         std::to_wstring(t.m_nVerb) + L" num " + std::to_wstring(t.m_nNumber) + L" char " +
         std::to_wstring(static_cast<int>(t.m_chChar));
}

// Runs all steps on one scanner, so each step depends on where the one before it stopped. A list
// may end before the line does; what follows is then not checked.
void CheckSteps(const std::wstring& line, const std::vector<Step>& steps) {
  CFTPScanner scanner(line);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    CFTPToken t = s.mode < 0 ? scanner.NextChar() : scanner.GetToken(s.mode);
    SCOPED_TRACE(testing::Message() << "step " << i << " got " << testing::PrintToString(Describe(t)));
    // A wrong type ends this case, since later steps would start from a doubtful position. The
    // assertion returns only from this helper, so the caller goes on with its next case.
    ASSERT_EQ(t.m_nType, s.type);
    switch (s.type) {
      case kTokenWord:
        EXPECT_EQ(t.m_strWord, s.text);
        // A token fills either its word or its argument, so the other must stay empty.
        EXPECT_TRUE(t.m_strArgument.empty());
        break;
      case kTokenArgument:
        EXPECT_EQ(t.m_strArgument, s.text);
        EXPECT_TRUE(t.m_strWord.empty());
        break;
      case kTokenVerb:
        EXPECT_EQ(t.m_nVerb, s.value);
        EXPECT_TRUE(t.m_strWord.empty());
        break;
      case kTokenNumber: EXPECT_EQ(t.m_nNumber, s.value); break;
      case kTokenChar: EXPECT_EQ(static_cast<int64_t>(t.m_chChar), s.value); break;
      // Spaces, commas and the end tokens carry no value, so their type is the whole check.
      default: break;
    }
  }
}

// The position in this list is the index a verb token carries, so the order is part of the
// contract: QUIT is 5, NOOP 21, SIZE 24 and XSHA1 47, and other tests use these numbers. Inserting
// a verb in the middle shifts all that follow.
TEST(FTPScanner, VerbTableOrderAndCaseInsensitiveLookup) {
  const wchar_t* expected[] = {L"USER", L"PASS", L"AUTH",  L"CWD",  L"CDUP", L"QUIT", L"PORT", L"TYPE", L"RETR",
                               L"STOR", L"APPE", L"REST",  L"RNFR", L"RNTO", L"DELE", L"RMD",  L"MKD",  L"PWD",
                               L"LIST", L"SYST", L"HELP",  L"NOOP", L"ABOR", L"PASV", L"SIZE", L"MDTM", L"NLST",
                               L"XMKD", L"XRMD", L"XPWD",  L"XCUP", L"FEAT", L"OPTS", L"SITE", L"PBSZ", L"PROT",
                               L"CLNT", L"SSCN", L"XCRC",  L"EPRT", L"EPSV", L"MLST", L"MLSD", L"MODE", L"STAT",
                               L"CCC",  L"XMD5", L"XSHA1", L"UTF8"};
  // Must stop the test on a mismatch, because the loop below indexes this array by the scanner's
  // own count.
  ASSERT_EQ(std::size(expected), static_cast<size_t>(kFTPScannerVerbCount));
  for (int32_t i = 0; i < kFTPScannerVerbCount; ++i) {
    std::wstring verb = expected[i];
    EXPECT_EQ(FindFTPVerb(verb), i) << i;
    EXPECT_STREQ(GetFTPVerbName(i), expected[i]);
    std::wstring lower, mixed;
    for (size_t k = 0; k < verb.size(); ++k) {
      wchar_t c = verb[k];
      // Only A to Z are shifted, so digits in names such as XMD5 and UTF8 stay as they are.
      wchar_t l = (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c + 32) : c;
      lower += l;
      // Lowers every second letter, turning USER into UsEr.
      mixed += (k % 2) ? l : c;
    }
    EXPECT_EQ(FindFTPVerb(lower), i) << i;
    EXPECT_EQ(FindFTPVerb(mixed), i) << i;
    // Lexed as a whole line in verb mode.
    CFTPScanner scanner(lower + L"\r\n");
    // The line end is needed here: a verb cut off by the end of the text gives an end-of-input
    // token instead.
    CFTPToken t = scanner.GetToken(kScanVerb);
    EXPECT_EQ(t.m_nType, kTokenVerb);
    EXPECT_EQ(t.m_nVerb, i);
  }
  struct Miss {
    const wchar_t* text;
  } misses[] = {{L""},      {L"USERX"}, {L"USE"},       {L"XSHA"}, {L"XSHA12"},
                {L" USER"}, {L"USER "}, {L"\u00dcSER"}, {L"CWDX"}, {L"SITEEXEC"}};
  // A lookup takes the whole name and nothing more: a prefix, an extra letter or a surrounding
  // space misses. The letter with the umlaut must not be folded to U.
  for (const auto& m : misses) EXPECT_EQ(FindFTPVerb(m.text), -1) << testing::PrintToString(std::wstring(m.text));
  EXPECT_STREQ(GetFTPVerbName(-1), L"");
  // The last valid index is 48, so 49 is the first one past the table; names outside it are empty
  // rather than null.
  EXPECT_STREQ(GetFTPVerbName(49), L"");
}

// The end-of-line token takes the CR and leaves the LF, so a second command in the same text needs
// one extra read first. A token is complete only when something follows it; text that stops early
// gives end of input. A NUL where a token starts also reads as end of input but is consumed, so
// the next read goes on behind it. Lines holding a NUL give their length explicitly, as the
// literal would otherwise be cut there.
TEST(FTPScanner, TokenSequencesByMode) {
  struct Case {
    const wchar_t* name;
    std::wstring line;
    std::vector<Step> steps;
  } cases[] = {
      {L"noop", L"noop\r\n", {{1, kTokenVerb, {}, 21}, {0, kTokenEndOfLine}}},
      {L"NoOp", L"NoOp\r\n", {{1, kTokenVerb, {}, 21}, {0, kTokenEndOfLine}}},
      {L"verb with digit",
       L"XSHA1 f\r\n",
       {{1, kTokenVerb, {}, 47}, {0, kTokenSpace}, {2, kTokenArgument, L"f"}, {0, kTokenEndOfLine}}},
      {L"verb glued to punctuation is a word", L"USER,x\r\n", {{1, kTokenWord, L"USER,x"}, {0, kTokenEndOfLine}}},
      {L"unknown verb", L"FOO bar\r\n", {{1, kTokenWord, L"FOO"}, {0, kTokenSpace}}},
      {L"empty line in verb mode", L"\r\n", {{1, kTokenEndOfLine}, {-1, kTokenChar, {}, L'\n'}, {1, kTokenEndOfInput}}},
      {L"line end leaves the LF", L"\r\n", {{0, kTokenEndOfLine}, {0, kTokenWord, L"\n"}, {0, kTokenEndOfInput}}},
      {L"digit first in verb mode", L"1USER\r\n", {{1, kTokenWord, L"1"}, {1, kTokenVerb, {}, 0}}},
      {L"space first in verb mode", L" USER\r\n", {{1, kTokenSpace}, {1, kTokenVerb, {}, 0}}},
      {L"lone LF in verb mode", L"\nUSER\r\n", {{1, kTokenWord, L"\n"}, {1, kTokenVerb, {}, 0}}},
      {L"CR without LF, verb mode", L"\rX\r\n", {{1, kTokenWord, L"\rX"}, {0, kTokenEndOfLine}}},
      {L"CR without LF, number mode", L"\rX\r\n", {{0, kTokenWord, L"\rX"}, {0, kTokenEndOfLine}}},
      {L"CR at argument start", L"\rX\r\n", {{2, kTokenWord, L"\r"}, {2, kTokenArgument, L"X"}}},
      {L"LF at argument start", L"\nX\r\n", {{2, kTokenWord, L"\n"}}},
      {L"argument keeps spaces and commas", L"a b,c\r\n", {{2, kTokenArgument, L"a b,c"}, {0, kTokenEndOfLine}}},
      {L"argument stops at a lone LF", L"ab\ncd\r\n", {{2, kTokenArgument, L"ab"}, {2, kTokenWord, L"\n"}}},
      {L"space and comma decided first in every mode",
       L" , ",
       {{2, kTokenSpace}, {2, kTokenComma}, {0, kTokenSpace}, {1, kTokenEndOfInput}}},
      {L"number then line end", L"100\r\n", {{0, kTokenNumber, {}, 100}, {0, kTokenEndOfLine}}},
      {L"leading zeros", L"007\r\n", {{0, kTokenNumber, {}, 7}, {0, kTokenEndOfLine}}},
      {L"zero", L"0\r\n", {{0, kTokenNumber, {}, 0}}},
      {L"number stops before a letter",
       L"1a\r\n",
       {{0, kTokenNumber, {}, 1}, {0, kTokenArgument, L"a"}, {0, kTokenEndOfLine}}},
      {L"number stops before a comma",
       L"12,34\r\n",
       {{0, kTokenNumber, {}, 12}, {0, kTokenComma}, {0, kTokenNumber, {}, 34}, {0, kTokenEndOfLine}}},
      {L"number stops before a space",
       L"5 6\r\n",
       {{0, kTokenNumber, {}, 5}, {0, kTokenSpace}, {0, kTokenNumber, {}, 6}}},
      {L"number before other punctuation", L"7|x\r\n", {{0, kTokenNumber, {}, 7}, {0, kTokenArgument, L"|x"}}},
      {L"letter starts argument text in number mode",
       L"abc 12\r\n",
       {{0, kTokenArgument, L"abc 12"}, {0, kTokenEndOfLine}}},
      {L"largest 64-bit number", L"9223372036854775807\r\n", {{0, kTokenNumber, {}, INT64_MAX}, {0, kTokenEndOfLine}}},
      {L"one past the 64-bit range is a word",
       L"9223372036854775808\r\n",
       {{0, kTokenWord, L"9223372036854775808"}, {0, kTokenEndOfLine}}},
      {L"far past the range", L"99999999999999999999999\r\n", {{0, kTokenWord, L"99999999999999999999999"}}},
      {L"NUL where a token starts", std::wstring(L"\0X\r\n", 4), {{1, kTokenEndOfInput}, {1, kTokenWord, L"X"}}},
      {L"NUL inside an argument", std::wstring(L"a\0b\r\n", 5), {{2, kTokenArgument, std::wstring(L"a\0b", 3)}}},
      {L"empty text",
       L"",
       {{0, kTokenEndOfInput}, {1, kTokenEndOfInput}, {2, kTokenEndOfInput}, {-1, kTokenEndOfInput}}},
      {L"token cut off by the end of the text", L"USER", {{1, kTokenEndOfInput}, {1, kTokenEndOfInput}}},
      {L"argument cut off", L"abc", {{2, kTokenEndOfInput}}},
      {L"number cut off", L"12", {{0, kTokenEndOfInput}}},
      {L"unknown mode", L"USER\r\n", {{3, kTokenEndOfInput}, {-1, kTokenChar, {}, L'U'}}},
      {L"characters one by one",
       L"A,\r\n",
       {{-1, kTokenChar, {}, L'A'},
        {-1, kTokenChar, {}, L','},
        {-1, kTokenChar, {}, L'\r'},
        {-1, kTokenChar, {}, L'\n'},
        {-1, kTokenEndOfInput}}},
      {L"text after the first line end",
       L"NOOP\r\nQUIT\r\n",
       {{1, kTokenVerb, {}, 21}, {0, kTokenEndOfLine}, {-1, kTokenChar, {}, L'\n'}, {1, kTokenVerb, {}, 5}}},
      {L"non-ASCII argument", L"\u00e9t\u00e9 \u4e2d\r\n", {{2, kTokenArgument, L"\u00e9t\u00e9 \u4e2d"}}},
      {L"non-ASCII first in verb mode", L"\u00e9X\r\n", {{1, kTokenWord, L"\u00e9"}, {1, kTokenWord, L"X"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::wstring(c.name)));
    CheckSteps(c.line, c.steps);
  }
}

// ExpectArgument and ExpectNumber each take the space, the value and the line end. The value is
// stored before the line end is checked, so a failed call can still have changed the output:
// \"REST 1a\" fails but leaves 1. Callers must look at the result first.
TEST(FTPScanner, ExpectOperationsInTheShapesHandlersUse) {
  enum Shape { kNoArgs, kArgument, kNumber };
  struct Case {
    std::wstring line;
    Shape shape;
    bool ok;
    std::wstring text;  // the argument stored (kArgument), or "-" when untouched
    int64_t number;     // the number stored (kNumber), or -1 when untouched
  } cases[] = {
      {L"PWD\r\n", kNoArgs, true, {}, 0},
      {L"PWD x\r\n", kNoArgs, false, {}, 0},
      {L"PWD\r", kNoArgs, false, {}, 0},
      {L"CWD dir\r\n", kArgument, true, L"dir", 0},
      {L"CWD my dir, two\r\n", kArgument, true, L"my dir, two", 0},
      {L"CWD  dir\r\n", kArgument, false, L"-", 0},
      {L"STOR ,x\r\n", kArgument, false, L"-", 0},
      {L"CWD\r\n", kArgument, false, L"-", 0},
      {L"CWD \r\n", kArgument, false, L"-", 0},
      {L"CWD dir\rX\r\n", kArgument, false, L"dir", 0},
      {L"REST 100\r\n", kNumber, true, {}, 100},
      {L"REST 0\r\n", kNumber, true, {}, 0},
      {L"REST 1a\r\n", kNumber, false, {}, 1},
      {L"REST x\r\n", kNumber, false, {}, -1},
      {L"REST  5\r\n", kNumber, false, {}, -1},
      {L"REST 5 \r\n", kNumber, false, {}, 5},
      {L"REST -5\r\n", kNumber, false, {}, -1},
      {L"REST 9223372036854775807\r\n", kNumber, true, {}, INT64_MAX},
      {L"REST 18446744073709551616\r\n", kNumber, false, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    CFTPScanner scanner(c.line);
    CFTPToken verb = scanner.GetToken(kScanVerb);
    ASSERT_EQ(verb.m_nType, kTokenVerb);
    CFTPToken token;
    switch (c.shape) {
      // A lone CR does not count as a line end, so \"PWD\\r\" fails.
      case kNoArgs: EXPECT_EQ(scanner.Expect(kTokenEndOfLine, token, kScanNumber), c.ok); break;
      case kArgument: {
        // The dash shows whether the output was written at all. With two spaces after CWD the
        // second is read as a space token, not as part of the name, and the dash stays.
        std::wstring text = L"-";
        EXPECT_EQ(scanner.ExpectArgument(token, text), c.ok);
        EXPECT_EQ(text, c.text);
        break;
      }
      case kNumber: {
        // -1 can't come from the input, since a minus sign is not read as part of a number.
        // 18446744073709551616 is 2 to the power 64; it must be refused and not wrap round to 0.
        int64_t number = -1;
        EXPECT_EQ(scanner.ExpectNumber(token, number), c.ok);
        EXPECT_EQ(number, c.number);
        break;
      }
    }
  }
}

// A failed Expect can't be retried with another type: the token has already been consumed and
// copied out, and the caller works from the copy.
TEST(FTPScanner, ExpectConsumesTheTokenAndCopiesIt) {
  CFTPScanner scanner(L"SIZE a b\r\n");
  CFTPToken t;
  EXPECT_FALSE(scanner.Expect(kTokenNumber, t, kScanVerb));
  EXPECT_EQ(t.m_nType, kTokenVerb);
  EXPECT_EQ(t.m_nVerb, 24);
  // The position stands behind the four letters of SIZE, while the token start still points at its
  // first letter.
  EXPECT_EQ(scanner.GetPosition(), 4);
  EXPECT_EQ(scanner.GetTokenStart(), 0);
  EXPECT_TRUE(scanner.Expect(kTokenSpace, t, kScanNumber));
  EXPECT_EQ(scanner.Remaining(), L"a b\r\n");
  EXPECT_TRUE(scanner.Expect(kTokenArgument, t, kScanArgument));
  EXPECT_EQ(t.m_strArgument, L"a b");
  // The space sits at index 4, so the argument starts at 5.
  EXPECT_EQ(scanner.GetTokenStart(), 5);
  // The end-of-line token stands before the LF.
  EXPECT_TRUE(scanner.Expect(kTokenEndOfLine, t, kScanNumber));
  EXPECT_EQ(scanner.Remaining(), L"\n");
  t.ReleaseText();
  EXPECT_TRUE(t.m_strArgument.empty());
}

// The fixed seed makes each run produce the same texts, so a failure can be repeated.
TEST(FTPScanner, SurvivesArbitraryInput) {
  // Every sequence ends in some token and the scanner always moves forward.
  uint32_t seed = 12345;
  // Holds the characters the scanner treats specially, NUL included, next to plain letters, digits
  // and two non-ASCII characters.
  const wchar_t alphabet[] = {L'A', L'z', L'0', L'9', L' ', L',', L'\r', L'\n', L'\0', L'-', 0x00e9, 0x4e2d};
  for (int round = 0; round < 2000; ++round) {
    std::wstring text;
    // Gives 0 to 23 characters, so empty text occurs too. The upper half of the seed is used
    // because the low bits of such a generator repeat after short periods.
    const int len = static_cast<int>((seed = seed * 1103515245u + 12345u) >> 16) % 24;
    for (int i = 0; i < len; ++i) {
      seed = seed * 1103515245u + 12345u;
      text += alphabet[(seed >> 16) % std::size(alphabet)];
    }
    CFTPScanner scanner(text);
    // Bounds the round at 100 tokens, well above the 23 characters a text can have.
    for (int guard = 0; guard < 100; ++guard) {
      seed = seed * 1103515245u + 12345u;
      const int32_t before = scanner.GetPosition();
      CFTPToken t = scanner.GetToken(static_cast<int32_t>((seed >> 16) % 3));
      // Equality is allowed, because a read at the end of the text has nothing left to consume.
      ASSERT_GE(scanner.GetPosition(), before);
      ASSERT_LE(static_cast<size_t>(scanner.GetPosition()), text.size());
      // The type alone is not enough to stop on, as a NUL in the middle of the text also reports
      // end of input; the position must have reached the end as well.
      if (t.m_nType == kTokenEndOfInput && static_cast<size_t>(scanner.GetPosition()) >= text.size()) break;
    }
  }
}

}  // namespace
