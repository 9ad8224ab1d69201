/*
 * Checks how CIPCScanner splits one line of the link's text into tokens. The caller names a scan
 * mode with each call, and the same characters can give a different token in another mode, so the
 * tables are kept per mode and also pin the position after the token. On top of single tokens come
 * Match and the two Simple matches, which read a space, a value and the line end in that order.
 * The last tests tie the keyword numbers to their table and read a whole key line the way a caller
 * does.
 */
#include "keelson/admin/ipc_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using S = CIPCScanner;

// keyword is compared only for TK_KEYWORD rows and word only for TK_WORD rows; elsewhere -1 and
// the empty text are fillers. line is a std::wstring, not a pointer, because one row is a single
// NUL that a pointer would turn into an empty text.
struct KeywordCase {
  std::wstring line;
  S::TOKEN_ENUM kind;
  int32_t keyword;
  const wchar_t* word;
  int32_t positionAfter;
};

TEST(IPCScanner, KeywordScanTable) {
  const KeywordCase cases[] = {
      {L"ping\r\n", S::TK_KEYWORD, 201, L"", 4},  // case does not matter
      {L"PONG\r\n", S::TK_KEYWORD, 202, L"", 4},
      {L"CLIENT_SENDER_ID 1\r\n", S::TK_KEYWORD, 0, L"", 16},  // rests on the ending space
      {L"SRVTOTALSTATS_TOP_UPLOAD_USERSDATA x\r\n", S::TK_KEYWORD, 200, L"", 34},
      {L"PINGX\r\n", S::TK_WORD, -1, L"PINGX", 5},  // whole text must match
      {L"PIN\r\n", S::TK_WORD, -1, L"PIN", 3},
      {L"7PING\r\n", S::TK_WORD, -1, L"7", 1},  // a digit cannot start a word
      {L"\n", S::TK_WORD, -1, L"\n", 1},        // a lone LF is rejected
      {L"\r\n", S::TK_EOL, -1, L"", 1},         // the LF stays unread
      {L"\rX", S::TK_WORD, -1, L"\rX", 2},
      {L"", S::TK_END, -1, L"", 0},
      {std::wstring(1, L'\0'), S::TK_END, -1, L"", 1},  // the NUL is consumed
      {L" PING", S::TK_SPACE, -1, L"", 1},
      {L",PING", S::TK_COMMA, -1, L"", 1},
      {L"A\u00e9B\r\n", S::TK_WORD, -1, L"A\u00e9B", 3},  // other characters belong to the word
      {L"PMSG_BEGIN", S::TK_KEYWORD, 26, L"", 10},        // text ends without a line end
  };
  for (const auto& c : cases) {
    // The number shown is the row's index in the table, counted from 0; the text itself may hold
    // control characters.
    SCOPED_TRACE(testing::Message() << "line #" << (&c - cases));
    S scanner(c.line);
    const S::_Token t = scanner.next_token(S::SCAN_KEYWORD);
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind == S::TK_KEYWORD) {
      EXPECT_EQ(t.keyword, c.keyword);
    }
    if (c.kind == S::TK_WORD) {
      EXPECT_EQ(t.word, c.word);
    }
    EXPECT_EQ(scanner.Position(), c.positionAfter);
  }
}

// The NUL at index 1 gives TK_END but moves the position to 2, so a caller that reads on after
// TK_END gets the "B" behind it. The real end of the text gives TK_END as well.
TEST(IPCScanner, NulCountsAsEndAndIsConsumed) {
  std::wstring text = L"A";
  text += L'\0';
  text += L"B";
  S scanner(text);
  scanner.next_char();
  EXPECT_EQ(scanner.next_token(S::SCAN_DEFAULT).kind, S::TK_END);
  EXPECT_EQ(scanner.Position(), 2);
  S::_Token b = scanner.next_char();
  EXPECT_EQ(b.kind, S::TK_CHAR);
  EXPECT_EQ(b.character, L'B');
  EXPECT_EQ(scanner.next_char().kind, S::TK_END);
}

// kind decides what is compared: value for TK_STRING and TK_WORD, integer for TK_INTEGER, and the
// position for every row.
struct DefaultCase {
  const wchar_t* text;
  S::TOKEN_ENUM kind;
  const wchar_t* value;  // string or word text
  int64_t integer;
  int32_t positionAfter;
};

// The integer rows fit a token made of the first character and the digits right after it. "#5"
// therefore spans two characters but has the value 0, while "--5" stops after the first sign, also
// with 0. Digits beyond the 64-bit range are still consumed: the row of twenty nines ends at
// position 20 although its value is held at INT64_MAX.
TEST(IPCScanner, DefaultScanTable) {
  const DefaultCase cases[] = {
      {L"abc def,ghi\r\n", S::TK_STRING, L"abc def,ghi", 0, 11},  // a letter runs to the line end
      {L"a1\r\n", S::TK_STRING, L"a1", 0, 2},
      {L"123\r\n", S::TK_INTEGER, L"", 123, 3},
      {L"0042x\r\n", S::TK_INTEGER, L"", 42, 4},
      {L"-7\r\n", S::TK_INTEGER, L"", -7, 2},
      {L"+5\r\n", S::TK_INTEGER, L"", 5, 2},
      {L"#5\r\n", S::TK_INTEGER, L"", 0, 2},  // no sign, no leading digit
      {L"--5\r\n", S::TK_INTEGER, L"", 0, 1},
      {L"9223372036854775807\r\n", S::TK_INTEGER, L"", INT64_MAX, 19},
      {L"-9223372036854775808\r\n", S::TK_INTEGER, L"", INT64_MIN, 20},
      {L"99999999999999999999\r\n", S::TK_INTEGER, L"", INT64_MAX, 20},  // held at the limit
      {L"-99999999999999999999\r\n", S::TK_INTEGER, L"", INT64_MIN, 21},
      {L"\r\n", S::TK_EOL, L"", 0, 1},
      {L"\n", S::TK_WORD, L"\n", 0, 1},
      {L"\rx", S::TK_WORD, L"\rx", 0, 2},
      {L"12", S::TK_INTEGER, L"", 12, 2},  // text ends without a line end
      {L"ab", S::TK_STRING, L"ab", 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "text #" << (&c - cases));
    S scanner(c.text);
    const S::_Token t = scanner.next_token(S::SCAN_DEFAULT);
    EXPECT_EQ(t.kind, c.kind);
    if (c.kind == S::TK_STRING) {
      EXPECT_EQ(t.string, c.value);
    }
    if (c.kind == S::TK_WORD) {
      EXPECT_EQ(t.word, c.value);
    }
    if (c.kind == S::TK_INTEGER) {
      EXPECT_EQ(t.integer, c.integer);
    }
    EXPECT_EQ(scanner.Position(), c.positionAfter);
  }
}

TEST(IPCScanner, StringScanStopsBeforeTheLineEnd) {
  S scanner(L"a b, c\r\n");
  S::_Token t = scanner.next_token(S::SCAN_STRING);
  EXPECT_EQ(t.kind, S::TK_STRING);
  EXPECT_EQ(t.string, L"a b, c");
  EXPECT_EQ(scanner.next_token(S::SCAN_DEFAULT).kind, S::TK_EOL);
  EXPECT_EQ(scanner.Position(), 7);  // only the CR was consumed
  // With nothing before the line end, a string scan gives no empty string but a word holding the
  // CR, which is how an empty value can be told from a real one.
  S empty(L"\r\n");
  t = empty.next_token(S::SCAN_STRING);
  EXPECT_EQ(t.kind, S::TK_WORD);
  EXPECT_EQ(t.word, L"\r");
}

// A value of "(unset)" means that the match failed before it wrote to its output.
struct StringMatchCase {
  const wchar_t* line;
  bool ok;
  const wchar_t* value;
};

// The value is written before the line end is checked, so the "tail" row fails and still changes
// the output. Callers have to go by the returned bool, not by whether the value changed.
TEST(IPCScanner, SimpleStringMatchTable) {
  const StringMatchCase cases[] = {
      {L"USER_NAME John Q, Public\r\n", true, L"John Q, Public"},
      {L"USER_NAME x\r\n", true, L"x"},
      {L"USER_NAME  two\r\n", false, L"(unset)"},    // second space is its own token
      {L"USER_NAME ,comma\r\n", false, L"(unset)"},  // so is a leading comma
      {L"USER_NAME \r\n", false, L"(unset)"},        // empty value
      {L"USER_NAME\r\n", false, L"(unset)"},
      {L"USER_NAME tail", false, L"tail"},  // value read, line end missing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    S scanner(c.line);
    S::_Token t;
    // Reads the keyword first, so that SimpleStringMatch starts at the space behind it.
    ASSERT_TRUE(scanner.Match(S::TK_KEYWORD, t, S::SCAN_KEYWORD));
    EXPECT_EQ(t.keyword, 4);
    std::wstring value = L"(unset)";
    EXPECT_EQ(scanner.SimpleStringMatch(t, value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

// rest is what follows the keyword, beginning with the separating space.
struct IntegerMatchCase {
  const wchar_t* rest;
  bool ok;
  int64_t value;
};

TEST(IPCScanner, SimpleIntegerMatchTable) {
  const IntegerMatchCase cases[] = {
      {L" -7\r\n", true, -7},
      {L" 12x\r\n", false, 12},  // after 12 the rest is a string, not the line end
      {L" +5\r\n", true, 5},
      {L" #5\r\n", true, 0},
      {L" 0\r\n", true, 0},
      {L" abc\r\n", false, 999},  // a letter starts a string
      {L"  5\r\n", false, 999},
      {L" 5", false, 5},  // no line end
      {L" 4294967297\r\n", true, 4294967297LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rest);
    S scanner(c.rest);
    S::_Token t;
    // 999 appears in no row's text, so finding it afterwards shows that no integer was read; "
    // 12x" in contrast fails with 12 already stored.
    int64_t value = 999;
    EXPECT_EQ(scanner.SimpleIntegerMatch(t, value), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

// A value too wide for 32 bits still returns true and is cut down: 4294967297 is 2^32 + 1 and
// -4294967295 is -2^32 + 1, so both leave 1. The caller gets no sign of the overflow.
TEST(IPCScanner, NarrowIntegerKeepsTheLowBits) {
  S scanner(L" 4294967297\r\n");
  S::_Token t;
  int32_t value = 0;
  EXPECT_TRUE(scanner.SimpleIntegerMatch(t, value));
  EXPECT_EQ(value, 1);
  S negative(L" -4294967295\r\n");
  EXPECT_TRUE(negative.SimpleIntegerMatch(t, value));
  EXPECT_EQ(value, 1);
}

// A failed Match cannot be retried with another kind, because the token is gone; the caller looks
// at t.kind instead. TokenStart gives the index where the last token began, here 0 for the keyword
// and then 4 for the CR.
TEST(IPCScanner, MatchConsumesEvenWhenTheKindDiffers) {
  S scanner(L"PING\r\n");
  S::_Token t;
  EXPECT_FALSE(scanner.Match(S::TK_SPACE, t, S::SCAN_KEYWORD));
  EXPECT_EQ(t.kind, S::TK_KEYWORD);
  EXPECT_EQ(scanner.Position(), 4);
  EXPECT_EQ(scanner.TokenStart(), 0);
  EXPECT_TRUE(scanner.Match(S::TK_EOL, t, S::SCAN_DEFAULT));
  EXPECT_EQ(scanner.TokenStart(), 4);
}

// A keyword's number is its index in kwlp_table, so inserting an entry in the middle would shift
// all later numbers. The samples are spread over the table to catch such a shift.
TEST(IPCScanner, KeywordTableNumbersAndReservedSlots) {
  struct Entry {
    int32_t number;
    const wchar_t* text;
  };
  const Entry entries[] = {
      {0, L"CLIENT_SENDER_ID"},
      {8, L"BASE_COMPACT_MESSAGE"},
      {17, L"PROTOCOL_PARAMS"},
      {38, L"PM_REMOTE_PORT"},
      {69, L"PSTMSG_QUOTA_TYPE"},
      {74, L"TSF_TRANSERRATE"},
      {86, L"TSF_RESUMED_BYTES"},
      {103, L"OPT_USEDEFAULTINTERFACE"},
      {107, L"OPT_CUSTOMSERVERNAME"},
      {135, L"OPT_REMOTEUSEREDIT"},
      {163, L"SRVRPT_CODE"},
      {173, L"SRVPERSIST_SERVERFOLDERBANDWIDTH_XML"},
      {176, L"SCRPERSIST_BEGIN"},
      {184, L"INFOPACK_DATA"},
      {200, L"SRVTOTALSTATS_TOP_UPLOAD_USERSDATA"},
      {202, L"PONG"},
  };
  for (const auto& e : entries) {
    EXPECT_EQ(S::iskeyword(e.text), e.number) << e.text;
    EXPECT_STREQ(S::kwlp_table[e.number], e.text);
  }
  for (int32_t reserved : {104, 105, 106, 174, 175}) EXPECT_STREQ(S::kwlp_table[reserved], L"");
  // The reserved slots hold empty texts, yet an empty text must not be found as one of them.
  EXPECT_EQ(S::iskeyword(L""), -1);
  EXPECT_EQ(S::iskeyword(L"PING "), -1);
  // Every used entry is found under its own number (no duplicates shadow a later one).
  int32_t used = 0;
  for (int32_t i = 0; i < S::KEYWORD_COUNT; ++i) {
    if (S::kwlp_table[i][0] == L'\0') continue;
    ++used;
    EXPECT_EQ(S::iskeyword(S::kwlp_table[i]), i);
  }
  // Numbers 0 to 202 less the five reserved slots make 198. Adding a keyword or filling a reserved
  // slot changes this count.
  EXPECT_EQ(used, 198);
}

// The byte count is above 2^32, so it comes through whole only with the 64-bit output.
TEST(IPCScanner, AWholeKeyLineReadsInSequence) {
  S scanner(L"TSF_TRANSFERREDBYTES 123456789012\r\n");
  S::_Token t;
  ASSERT_TRUE(scanner.Match(S::TK_KEYWORD, t, S::SCAN_KEYWORD));
  EXPECT_EQ(t.keyword, 73);
  int64_t v = 0;
  EXPECT_TRUE(scanner.SimpleIntegerMatch(t, v));
  EXPECT_EQ(v, 123456789012LL);
  // The connection never reads past the line end token; the LF is what remains.
  EXPECT_EQ(scanner.next_char().character, L'\n');
  EXPECT_EQ(scanner.next_token(S::SCAN_DEFAULT).kind, S::TK_END);
}

}  // namespace
