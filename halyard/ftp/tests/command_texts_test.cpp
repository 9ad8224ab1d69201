/*
 * Checks the functions that build reply texts and parse command arguments, without a session or a
 * socket. Most tests walk a table of cases and compare the whole reply, so wording, codes and line
 * ends are all fixed by them. The later tests fill a CQuotaFigures by hand and ask the ratio,
 * quota and limit checks whether a transfer may go ahead. Those checks return true for a refusal
 * and put its text in the reply argument.
 */
#include <gtest/gtest.h>

#include <limits>

#include "halyard/accounts/ftp_user_data.h"
#include "halyard/ftp/command_texts.h"

using namespace halyard;

namespace {

// Builds the owned strings from literals, so that each case can list the words of an OPTS command
// on one line.
std::vector<std::wstring> Pieces(std::initializer_list<const wchar_t*> list) {
  return std::vector<std::wstring>(list.begin(), list.end());
}

TEST(CommandTexts, MultilineRepliesAndOperatorMessages) {
  // CR LF and a bare LF both end a line, and empty lines vanish. Only the last line has a space
  // after the code, which tells the client that the reply is complete.
  EXPECT_EQ(FormatMultilineReply(214, L"one\r\ntwo\n\nthree"), L"214-one\r\n214-two\r\n214 three\r\n");
  EXPECT_EQ(FormatMultilineReply(214, L"\r\n"), L"");
  // The character U+00FF separates the lines of an operator message.
  EXPECT_EQ(FormatOperatorMessage(L"first\u00ffsecond"), L"214-first\r\n214 second\r\n");
  EXPECT_EQ(FormatOperatorMessage(L""), L"");
  // A line whose sent form reaches 500 characters is dropped, but not the last one: the message
  // arrives between replies, and one without its final line would run into the next reply.
  std::wstring longLine(494, L'x');  // "214 " + 494 + CR LF = 500
  EXPECT_EQ(FormatOperatorMessage(L"short\u00ff" + longLine), L"214-short\r\n214 " + longLine + L"\r\n");
  // The long line is dropped because another follows it. "end" is then the only line left and
  // takes the final form with a space.
  EXPECT_EQ(FormatOperatorMessage(longLine + L"\u00ffend"), L"214 end\r\n");
  // "214 " + 493 + CR LF makes 499 characters, one below the limit.
  std::wstring fits(493, L'y');
  EXPECT_EQ(FormatOperatorMessage(fits), L"214 " + fits + L"\r\n");
}

// Here the limit of 500 and the keeping of the final line are passed as arguments. A long last
// line is sent whole, while a long line before it is dropped as in an operator message.
TEST(CommandTexts, AReplyThatKeepsItsFinalLineAlwaysEnds) {
  const std::wstring longLine(600, L'x');
  struct Case {
    std::wstring text, reply;
  } cases[] = {
      {L"short\n" + longLine, L"214-short\r\n214 " + longLine + L"\r\n"},
      {longLine, L"214 " + longLine + L"\r\n"},
      {longLine + L"\nend", L"214 end\r\n"},
      {L"a\r\nb", L"214-a\r\n214 b\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatMultilineReply(214, c.text, 500, true), c.reply);
}

TEST(CommandTexts, HelpTableAndTopics) {
  ASSERT_EQ(GetHelpTable().size(), 40u);
  std::wstring list = BuildHelpVerbList();
  // Each entry is four spaces, the verb and CR LF: 10 characters for USER and for PASS, hence 20,
  // and 11 for XSHA1 below.
  EXPECT_EQ(list.substr(0, 20), L"    USER\r\n    PASS\r\n");
  EXPECT_EQ(list.substr(list.size() - 11), L"    XSHA1\r\n");
  // The lookup ignores case, so "mdtm" finds MDTM. An unknown topic is echoed as it was typed,
  // spaces included.
  struct Case {
    const wchar_t* topic;
    const wchar_t* reply;
  } cases[] = {
      {L"mdtm", L"214 Syntax: MDTM<space><pathname>\r\n"},
      {L"EPRT", L"214 Syntax: EPRT<space>|<net-prt>|<net-addr>|<tcp-port>|\r\n"},
      {L"XMKD", L"502 Command \"XMKD\" not implemented\r\n"},
      {L"foo bar", L"502 Command \"foo bar\" not implemented\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildHelpTopicReply(c.topic), c.reply) << c.topic;
}

TEST(CommandTexts, FeatListsEnabledExtensions) {
  std::bitset<49> all;
  all.set();
  std::wstring full = BuildFeatReply(all, DefaultMLSTFacts(), true);
  // A star marks a fact that is switched on. By default the first five are on and the other four
  // are listed without one.
  EXPECT_EQ(full,
            L"211-Extensions supported:\r\n SIZE\r\n REST\r\n MDTM\r\n AUTH TLS\r\n AUTH SSL\r\n PBSZ\r\n PROT\r\n"
            L" CLNT\r\n SSCN\r\n XCRC\r\n XMD5\r\n XSHA1\r\n EPRT\r\n EPSV\r\n MODE Z\r\n"
            L" MLST type*;size*;modify*;create*;perm*;unix.owner;unix.group;windows.lastaccesstime;win32.ea;\r\n"
            L" UTF8\r\n211 END\r\n");
  std::bitset<49> some = all;
  some.reset(38);  // XCRC
  // Clearing a verb's bit removes just its own line, so XMD5 stays when XCRC goes. MODE Z depends
  // on the last argument and disappears although its verbs are enabled.
  std::wstring partial = BuildFeatReply(some, DefaultMLSTFacts(), false);
  EXPECT_EQ(partial.find(L" XCRC\r\n"), std::wstring::npos);
  EXPECT_EQ(partial.find(L" MODE Z\r\n"), std::wstring::npos);
  EXPECT_NE(partial.find(L" XMD5\r\n"), std::wstring::npos);
}

// Names match without regard to case and unknown ones are skipped. The answer lists facts in table
// order and not in the order asked: "win32.ea;UNIX.owner" gives unix.owner first. Without exactly
// one list after MLST, no fact stays selected.
TEST(CommandTexts, MLSTOptionSelectsKnownFacts) {
  struct Case {
    std::vector<std::wstring> pieces;
    const wchar_t* reply;
  } cases[] = {
      {Pieces({L"MLST", L"type;Size;bogus;"}), L"200 MLST OPTS type;size;\r\n"},
      {Pieces({L"mlst"}), L"200 MLST OPTS \r\n"},
      {Pieces({L"MLST", L"type;", L"size;"}), L"200 MLST OPTS \r\n"},
      {Pieces({L"MLST", L"win32.ea;UNIX.owner"}), L"200 MLST OPTS unix.owner;win32.ea;\r\n"},
  };
  for (const auto& c : cases) {
    // A fresh map for each case, because the call changes it and one selection would otherwise
    // carry over into the next.
    std::map<uint32_t, bool> facts = DefaultMLSTFacts();
    EXPECT_EQ(ApplyMLSTOption(c.pieces, facts), c.reply);
    // Facts are switched on or off but not added or erased, so the unknown "bogus" leaves the map
    // at nine entries.
    EXPECT_EQ(facts.size(), 9u);
  }
  std::map<uint32_t, bool> facts = DefaultMLSTFacts();
  ApplyMLSTOption(Pieces({L"MLST", L"type;Size;bogus;"}), facts);
  std::bitset<49> all;
  all.set();
  // FEAT still lists all nine facts after the selection; only the stars move, here to type and
  // size alone.
  EXPECT_NE(
      BuildFeatReply(all, facts, true)
          .find(L" MLST type*;size*;modify;create;perm;unix.owner;unix.group;windows.lastaccesstime;win32.ea;\r\n"),
      std::wstring::npos);
}

// The words after MODE Z are taken as name and value pairs, and each pair answers with a line of
// its own. A name left without a value is ignored if a complete pair came before it: LEVEL 4 EXTRA
// still sets 4. A refused EXTRA does not undo a LEVEL set earlier in the same command.
TEST(CommandTexts, ModeZOptionPairs) {
  struct Case {
    std::vector<std::wstring> pieces;
    const wchar_t* reply;
    int32_t level;
  } cases[] = {
      {Pieces({L"MODE", L"Z", L"LEVEL", L"6"}), L"200 MODE Z LEVEL set to 6\r\n", 6},
      {Pieces({L"MODE", L"z", L"level", L"6", L"EXTRA", L"on"}),
       L"200-MODE Z LEVEL set to 6\r\n200 MODE Z EXTRA set to ON\r\n", 6},
      {Pieces({L"MODE", L"Z", L"LEVEL", L"10"}), L"501 MODE Z LEVEL is not available.\r\n", -1},
      {Pieces({L"MODE", L"Z", L"METHOD", L"deflate"}), L"501 MODE Z METHOD is not available.\r\n", -1},
      {Pieces({L"MODE", L"Z", L"BLOCKSIZE", L"1"}), L"501 MODE Z BLOCKSIZE is not available.\r\n", -1},
      {Pieces({L"MODE", L"Z", L"LEVEL", L"3", L"EXTRA", L"OFF"}), L"451 MODE Z EXTRA cannot be turned OFF.\r\n", 3},
      {Pieces({L"MODE", L"Z", L"COLOUR", L"red"}), L"501 MODE Z COLOUR is not available.\r\n", -1},
      // No complete pair still gets an answer.
      {Pieces({L"MODE", L"Z"}), L"501 Syntax error in parameters or arguments.\r\n", -1},
      {Pieces({L"MODE", L"Z", L"LEVEL"}), L"501 Syntax error in parameters or arguments.\r\n", -1},
      {Pieces({L"MODE", L"Z", L"LEVEL", L"4", L"EXTRA"}), L"200 MODE Z LEVEL set to 4\r\n", 4},
  };
  for (const auto& c : cases) {
    // -1 is no level a case asks for, so finding it afterwards proves that a refused command left
    // the level alone.
    int32_t level = -1;
    EXPECT_EQ(ApplyModeZOption(c.pieces, level), c.reply);
    EXPECT_EQ(level, c.level);
  }
}

// Without quotes the argument is split at runs of spaces into a path and at most two numbers. With
// quotes the last quote ends the path and the inner ones are removed, so "a"b"c" 1 means path abc
// and start 1. A quote that is not the first character, a missing closing quote and an empty
// quoted path are refused.
TEST(CommandTexts, ChecksumArgumentForms) {
  struct Case {
    const wchar_t* argument;
    bool ok;
    const wchar_t* path;
    int64_t start, length;
    bool quoted;
  } cases[] = {
      {L"a.txt", true, L"a.txt", 0, 0, false},
      {L"a.txt 10", true, L"a.txt", 10, 0, false},
      {L"a.txt   10  20", true, L"a.txt", 10, 20, false},
      {L"a.txt 0 10 20", false, L"", 0, 0, false},
      {L"a.txt x7 -3", true, L"a.txt", 0, -3, false},
      {L"\"my file.txt\"", true, L"my file.txt", 0, 0, true},
      {L"\"my file.txt\" 5 6", true, L"my file.txt", 5, 6, true},
      {L"\"my file.txt\" 5 6 7", false, L"", 0, 0, true},
      {L"a\"b\"", false, L"", 0, 0, true},
      {L"\"a", false, L"", 0, 0, true},
      {L"\"\"", false, L"", 0, 0, true},
      {L"\"a\"b\"c\" 1", true, L"abc", 1, 0, true},
  };
  for (const auto& c : cases) {
    std::wstring path;
    // Start and length begin at -1 to show that the parser itself writes 0 for a number that is
    // not given.
    int64_t start = -1, length = -1;
    bool quoted = false;
    ASSERT_EQ(ParseChecksumArgument(c.argument, path, start, length, quoted), c.ok) << c.argument;
    // The quoted flag is checked before failed cases are skipped, because it is set for a refused
    // argument too.
    EXPECT_EQ(quoted, c.quoted) << c.argument;
    if (!c.ok) continue;
    EXPECT_EQ(path, c.path) << c.argument;
    EXPECT_EQ(start, c.start) << c.argument;
    EXPECT_EQ(length, c.length) << c.argument;
  }
  // Leading blanks and a sign are accepted, and reading stops at the first character that is no
  // digit. Text without a number gives 0, and a value too large for 64 bits stops at INT64_MAX.
  EXPECT_EQ(ParseLeadingNumber(L"  +42abc"), 42);
  EXPECT_EQ(ParseLeadingNumber(L"-7"), -7);
  EXPECT_EQ(ParseLeadingNumber(L"abc"), 0);
  EXPECT_EQ(ParseLeadingNumber(L"99999999999999999999999"), INT64_MAX);
}

TEST(CommandTexts, MDTMSetFormAndStatSwitches) {
  std::wstring time, path;
  // The set form needs a time of 14 digits followed by a path. The path is put together again with
  // single spaces, so the double space in the input is lost.
  EXPECT_TRUE(SplitMDTMSetForm(L"20240131120000 my  file.txt", time, path));
  EXPECT_EQ(time, L"20240131120000");
  EXPECT_EQ(path, L"my file.txt");
  EXPECT_FALSE(SplitMDTMSetForm(L"2024 a.txt", time, path));
  EXPECT_FALSE(SplitMDTMSetForm(L"20240131120000", time, path));

  // The place of the t matters: "-ltr" sorts by time, but "-tlr" and "-tl" do not. Switches count
  // only at the start, so "-r" after a path belongs to the path.
  struct Case {
    const wchar_t* argument;
    const wchar_t* path;
    bool reverse, byTime;
  } cases[] = {
      {L"-t", L"", false, true},
      {L"-ltr dir", L"dir", true, true},
      {L"-tlr dir", L"dir", true, false},
      {L"-tl", L"", false, false},
      {L"dir  sub -r", L"dir sub -r", false, false},
      {L"", L"", false, false},
  };
  for (const auto& c : cases) {
    // Both flags start as true, and path still holds the text of the call before, so a case passes
    // only if the parser resets all three.
    bool reverse = true, byTime = true;
    ParseStatArgument(c.argument, path, reverse, byTime);
    EXPECT_EQ(path, c.path) << c.argument;
    EXPECT_EQ(reverse, c.reverse) << c.argument;
    EXPECT_EQ(byTime, c.byTime) << c.argument;
  }
}

TEST(CommandTexts, RatioTestsAndTexts) {
  // With a ratio of 1:3, one upload earns three downloads. All three are used, so 3 - 3 = 0 are
  // available and one more file is refused.
  CQuotaFigures f;
  f.enableRatio = true;
  f.ratioType = 0;
  f.uploadRatio = 1;
  f.downloadRatio = 3;
  f.sessionFilesUploaded = 1;
  f.sessionFilesDownloaded = 3;
  std::wstring reply;
  EXPECT_TRUE(RatioExceeded(f, 1, 0, reply));
  EXPECT_EQ(reply, L"451 Action aborted. Files-Per-Session ratio [1:3] exceeded. [Available=0 files]\r\n");
  f.sessionFilesDownloaded = 2;
  EXPECT_FALSE(RatioExceeded(f, 1, 0, reply));  // exactly the available amount
  EXPECT_EQ(RatioStatusText(f),
            L"Ratio Type [Files-Per-Session] [1:3 uploads:downloads]\r\n"
            L"Ratio Stats [Current] [Uploads=1 files] [Downloads=2 files] [Available=1 files]\r\n");

  // 0:0 behaves and prints as 1:1.
  CQuotaFigures g;
  g.enableRatio = true;
  g.ratioType = 1;
  g.uploadRatio = 0;
  g.downloadRatio = 0;
  g.sessionKBUploaded = 10;
  // 10 KB uploaded at 1:1 allow exactly 10 KB: a download of 10 fits and one of 11 does not.
  EXPECT_FALSE(RatioExceeded(g, 1, 10, reply));
  EXPECT_TRUE(RatioExceeded(g, 1, 11, reply));
  EXPECT_EQ(reply, L"451 Action aborted. Bytes-Per-Session ratio [1:1] exceeded. [Available=10KB]\r\n");
  EXPECT_EQ(RatioStatusText(g).find(L"Ratio Type [Bytes-Per-Session] [1:1 uploads:downloads]\r\n"), 0u);

  // All-sessions types add the stored totals; credits add to the available amount.
  CQuotaFigures h;
  h.enableRatio = true;
  h.ratioType = 2;
  h.filesUploadedTotal = 2;
  h.filesDownloadedTotal = 5;
  h.ratioCredit = 1;
  h.sessionCredits = 1;
  EXPECT_EQ(ComputeRatioFigures(h).available, 1 + 1 + 2 - 5);
  EXPECT_TRUE(RatioExceeded(h, 1, 0, reply));
  EXPECT_EQ(reply, L"451 Action aborted. Files-All-Sessions ratio [1:1] exceeded. [Available=-1KB]\r\n");
  // Downloads pass uploads by 5 - 2 = 3, more than the two credits cover; the figure for credits
  // left stops at 0 and does not go negative.
  EXPECT_EQ(ComputeRatioFigures(h).creditsLeft, 0);

  // The copy has one file available, so a request for 100 files would be refused if the ratio were
  // on.
  CQuotaFigures off = f;
  off.enableRatio = false;
  EXPECT_FALSE(RatioExceeded(off, 100, 100, reply));
  EXPECT_EQ(RatioStatusText(off), L"");
  off.enableRatio = true;
  // Type 4 is handled like an account without a ratio: nothing is refused and no status is shown.
  off.ratioType = 4;
  EXPECT_FALSE(RatioExceeded(off, 100, 100, reply));
  EXPECT_EQ(RatioStatusText(off), L"");
}

TEST(CommandTexts, HugeTotalsAndRatiosDoNotWrap) {
  // Stored totals are 64-bit and the ratio parts 32-bit: their products and sums must not
  // wrap around and turn a large credit into a refusal, or a passed quota into room.
  constexpr int64_t kHuge = std::numeric_limits<int64_t>::max();
  constexpr int32_t kBigRatio = std::numeric_limits<int32_t>::max();
  // The first row multiplies 2^40 by nearly 2^31, about 2^71 and far past 64 bits, and must still
  // come out as plenty of credit. In the last row both sides are equally huge, so nothing is
  // available and one file is refused.
  struct Case {
    const char* name;
    int32_t type, up, down;
    int64_t uploadsTotal, downloadsTotal, sessionUploads;
    bool exceeded;
  } ratios[] = {
      {"many uploads times a large download part", 3, 1, kBigRatio, int64_t{1} << 40, 0, 0, false},
      {"many downloads times a large upload part", 3, kBigRatio, 1, 0, int64_t{1} << 40, 0, true},
      {"a total at the top plus the session's", 2, 1, 1, kHuge, 0, 5, false},
      {"a large part times a total at the top", 2, kBigRatio, kBigRatio, kHuge, kHuge, 0, true},
  };
  for (const auto& c : ratios) {
    CQuotaFigures f;
    f.enableRatio = true;
    f.ratioType = c.type;
    f.uploadRatio = c.up;
    f.downloadRatio = c.down;
    // File and KB totals get the same value, so that a row works whichever unit its ratio type
    // reads.
    f.filesUploadedTotal = f.kbUploadedTotal = c.uploadsTotal;
    f.filesDownloadedTotal = f.kbDownloadedTotal = c.downloadsTotal;
    f.sessionFilesUploaded = c.sessionUploads;
    std::wstring reply;
    EXPECT_EQ(RatioExceeded(f, 1, 1000, reply), c.exceeded) << c.name;
  }
  std::wstring reply;
  CQuotaFigures disk;
  disk.enableQuota = true;
  disk.quotaType = 0;
  disk.maxQuota = 60;
  // Adding the 10 KB of the upload to this value would wrap to a negative sum, which would look
  // like room below 60.
  disk.diskUsageKB = kHuge;
  EXPECT_TRUE(QuotaExceeded(disk, 0, 10, reply));
  CQuotaFigures weekly;
  weekly.enableQuota = true;
  weekly.quotaType = 10;
  weekly.maxQuota = 60;
  // Kind 10 reads the weekly figures, which lie at index 1 of the period arrays.
  weekly.periodKBUploaded[1] = kHuge;
  EXPECT_TRUE(QuotaExceeded(weekly, 0, 10, reply));
  CTransferLimit limit;
  limit.TYPE = 2;
  // Limits count directions the other way round from QuotaExceeded: 0 is a download in a limit but
  // an upload in a quota check.
  limit.DIRECTION = 0;
  limit.UNITS = 1;
  limit.LIMIT = 60;
  CQuotaFigures session;
  session.sessionKBDownloaded = kHuge;
  EXPECT_TRUE(LimitExceeded(session, limit, 10, reply));
}

// File kinds count the coming file: 9 + 1 fits a maximum of 10 but not 9. Session KB kinds allow
// reaching the maximum, so 100 + 5 passes at 105 and fails at 104. The disk kind refuses on
// reaching it: 50 + 10 fails at 60, while 50 + 9 passes. A quota for one direction ignores
// transfers in the other, and a kind outside the table refuses nothing.
TEST(CommandTexts, QuotaKindsAgainstTheirMaximum) {
  struct Case {
    const wchar_t* name;
    int32_t kind;
    int32_t direction;
    uint32_t kb;
    int32_t max;
    bool exceeded;
    const wchar_t* reply;
  } cases[] = {
      {L"daily files: one more allowed", 3, 1, 0, 10, false, L""},
      {L"daily files: the next refused", 3, 1, 0, 9, true,
       L"451 Daily File Download Quota exceeded. Current=[9 files]  Available=[0]  Maximum=[9 files].\r\n"},
      {L"maximum 0 refuses a file kind", 7, 1, 0, 0, true,
       L"451 Weekly File Download Quota exceeded. Current=[0 files]  Available=[0 files]  Maximum=[0 files]\r\n"},
      {L"maximum 0 allows an empty KB download", 5, 1, 0, 0, false, L""},
      {L"maximum 0 refuses a non-empty KB download", 5, 1, 1, 0, true,
       L"451 Daily KB Download Quota exceeded. Current=[0 KB]  Available=[0 KB]  Maximum=[0 KB]\r\n"},
      {L"session upload shows the new figure", 1, 0, 5, 104, true,
       L"451 Session Upload Quota exceeded. Current=105 KB  Maximum=104 KB.\r\n"},
      {L"session download at the maximum is allowed", 2, 1, 5, 105, false, L""},
      {L"wrong direction is not tested", 2, 0, 5000, 0, false, L""},
      {L"disk kind against MAX_QUOTA", 0, 0, 10, 60, true,
       L"451 Disk Quota exceeded. Current=60 KB  Maximum=60 KB.\r\n"},
      {L"disk kind below MAX_QUOTA", 0, 0, 9, 60, false, L""},
      {L"monthly KB download wording", 13, 1, 1, 0, true,
       L"451 Monthly KB Download Quota. Current=[0 KB]  Available=[0 KB]  Maximum=[0 KB]\r\n"},
      {L"kind out of range", 15, 1, 1, 0, false, L""},
  };
  for (const auto& c : cases) {
    CQuotaFigures f;
    f.enableQuota = true;
    f.quotaType = c.kind;
    f.maxQuota = c.max;
    f.sessionKBUploaded = 100;
    f.sessionKBDownloaded = 100;
    f.diskUsageKB = 50;
    f.periodFilesDownloaded[0] = 9;
    std::wstring reply;
    EXPECT_EQ(QuotaExceeded(f, c.direction, c.kb, reply), c.exceeded) << c.name;
    EXPECT_EQ(reply, c.reply) << c.name;
  }
  // Only the kind is set and the quota is left off, so the check passes and the current figure
  // reads 0.
  CQuotaFigures off;
  off.quotaType = 3;
  std::wstring reply;
  EXPECT_FALSE(QuotaExceeded(off, 1, 1, reply));
  EXPECT_EQ(CurrentQuotaFigure(off), 0);
}

// DIRECTION is 1 for uploads and 0 for downloads, and UNITS is 0 for files and 1 for KB. Session
// KB include the coming transfer: 70 + 6 = 76 passes the limit of 75. A file limit refuses once it
// is reached, so 2 files fail at 2 and pass at 3. Types 1 and 6 and direction 2 match no rule and
// refuse nothing.
TEST(CommandTexts, TransferLimitKinds) {
  CQuotaFigures f;
  f.sessionFilesUploaded = 2;
  f.sessionKBDownloaded = 70;
  // Index 1 of the period arrays is the week and index 2 the month, read by limit types 4 and 5.
  f.periodKBUploaded[1] = 500;
  f.periodFilesDownloaded[2] = 4;
  f.diskUsageKB = 80;
  struct Case {
    int32_t type, direction, units;
    int64_t limit;
    uint32_t kb;
    bool exceeded;
    const wchar_t* reply;
  } cases[] = {
      {2, 1, 0, 2, 0, true,
       L"451 Session File Upload Quota exceeded. Current=[2 files]  Available=[0 files]  Maximum=[2 files].\r\n"},
      {2, 1, 0, 3, 0, false, L""},
      {2, 0, 1, 75, 6, true, L"451 Session KB Download Quota exceeded 76/75 (current/maximum) [KB].\r\n"},
      {4, 1, 1, 499, 0, true,
       L"451 Weekly KB Upload Quota exceeded. Current=[500 KB]  Available=[-1 KB]  Maximum=[499 KB].\r\n"},
      {5, 0, 0, 4, 0, true,
       L"451 Monthly File Download Quota exceeded. Current=[4 files]  Available=[0 files]  Maximum=[4 files]\r\n"},
      {0, 1, 1, 80, 0, true, L"451 Disk Quota exceeded. Current=80 KB  Maximum=80 KB.\r\n"},
      {0, 0, 1, 0, 0, false, L""},  // a disk entry counts only for uploads in KB
      {1, 1, 1, 0, 100, false, L""},
      {6, 1, 1, 0, 100, false, L""},
      {3, 2, 1, 0, 100, false, L""},
  };
  for (const auto& c : cases) {
    CTransferLimit limit;
    limit.TYPE = c.type;
    limit.DIRECTION = c.direction;
    limit.UNITS = c.units;
    limit.LIMIT = c.limit;
    std::wstring reply;
    EXPECT_EQ(LimitExceeded(f, limit, c.kb, reply), c.exceeded) << c.type << "/" << c.direction << "/" << c.units;
    EXPECT_EQ(reply, c.reply);
  }
}

TEST(CommandTexts, QuotaStatusLine) {
  CQuotaFigures f;
  f.enableQuota = true;
  f.quotaType = 5;
  f.maxQuota = 1000;
  f.periodKBDownloaded[0] = 250;
  // 1000 - 250 = 750 KB remain, which is 75.00% of the maximum.
  EXPECT_EQ(QuotaStatusText(f),
            L"[Daily KB Download Quota] [Current=250 KB] [Available=750 KB (75.00% Remaining)] [Maximum=1000 KB]\r\n");
  f.quotaType = 4;
  f.maxQuota = 3;
  f.periodFilesUploaded[0] = 5;
  // An exceeded quota shows a negative number of files, 3 - 5 = -2, but its percentage stops at 0.
  EXPECT_EQ(QuotaStatusText(f),
            L"[Daily File Upload Quota] [Current=5 files] [Available=-2 files (0% Remaining)] [Maximum=3 files]\r\n");
  f.quotaType = 0;
  f.diskUsageKB = 10;
  f.maxQuota = 40;
  EXPECT_EQ(QuotaStatusText(f), L"[Disk Quota] [Current=10 KB (75.00% Remaining)] [Maximum=40 KB]\r\n");
  f.showQuotaUpdates = false;
  EXPECT_EQ(QuotaStatusText(f), L"");
  // Switched on again so that the empty text below can only come from enableQuota.
  f.showQuotaUpdates = true;
  f.enableQuota = false;
  EXPECT_EQ(QuotaStatusText(f), L"");
}

}  // namespace

namespace {

// A period figure the transfer log could not give (kQuotaUnreadable) refuses what its rule
// guards, as a quota and as a limit; the other rules are not affected.
TEST(CommandTexts, UnreadablePeriodFigureRefuses) {
  const std::wstring refusal = L"451 Action aborted. The quota figures of the account cannot be read.\r\n";
  CQuotaFigures f;
  f.enableQuota = true;
  f.quotaType = 6;  // daily KB upload
  f.maxQuota = 1000000;
  // Taken as an ordinary number, -1 plus the 1 KB of the transfer would be 0 and far below the
  // maximum; the refusal therefore proves that the mark is tested first.
  f.periodKBUploaded[0] = -1;
  std::wstring reply;
  EXPECT_TRUE(QuotaExceeded(f, 0, 1, reply));
  EXPECT_EQ(reply, refusal);
  CTransferLimit limit;
  limit.TYPE = 4;  // weekly
  limit.DIRECTION = 0;
  limit.UNITS = 0;
  limit.LIMIT = 1000000;
  CQuotaFigures weekly;
  weekly.periodFilesDownloaded[1] = -1;
  // Emptied so that the text of the quota refusal cannot pass for the one the limit has to write.
  reply.clear();
  EXPECT_TRUE(LimitExceeded(weekly, limit, 0, reply));
  EXPECT_EQ(reply, refusal);
  // The unreadable daily figure is still in f, but the session kind does not read it, so the
  // upload is allowed.
  f.quotaType = 1;  // session upload: no period figure involved
  reply.clear();
  EXPECT_FALSE(QuotaExceeded(f, 0, 1, reply));
}

}  // namespace
