/*
 * Checks the session rules that can be called as plain functions, with no connection or session
 * object. One table of verbs and states is the expected result for both the state lookup and the
 * admission reply, first with every verb enabled and then with one verb at a time switched off.
 * The remaining tests cover values outside the table, the hiding of passwords in command lines and
 * the splitting of reply text into prefixed lines.
 */
#include <gtest/gtest.h>

#include <bitset>
#include <sstream>
#include <string>

#include "halyard/ftp/ftp_protocol.h"
#include "halyard/ftp/ftp_scanner.h"

using namespace halyard;

namespace {

// The session states a verb leads to from states 1 to 7 ("-": not admitted), as the protocol's
// state table reads.
struct Row {
  const wchar_t* verb;
  int32_t index;
  const char* next;
};
// Rows must stay in index order without gaps, because the disabled verb test also uses a verb's
// index as the position of its row.
const Row kTable[] = {
    {L"USER", 0, "2 2 - - - - -"},  {L"PASS", 1, "- 3 - - - - -"},  {L"AUTH", 2, "1 - 3 - - - -"},
    {L"CWD", 3, "- - 3 - - - -"},   {L"CDUP", 4, "- - 3 - - - -"},  {L"QUIT", 5, "7 7 7 7 7 7 -"},
    {L"PORT", 6, "- - 3 - - - -"},  {L"TYPE", 7, "- - 3 - - - -"},  {L"RETR", 8, "- - 4 - - - -"},
    {L"STOR", 9, "- - 5 - - - -"},  {L"APPE", 10, "- - 5 - - - -"}, {L"REST", 11, "- - 3 - - - -"},
    {L"RNFR", 12, "- - 6 - - - -"}, {L"RNTO", 13, "- - - - - 3 -"}, {L"DELE", 14, "- - 3 - - - -"},
    {L"RMD", 15, "- - 3 - - - -"},  {L"MKD", 16, "- - 3 - - - -"},  {L"PWD", 17, "- - 3 - - - -"},
    {L"LIST", 18, "- - 4 - - - -"}, {L"SYST", 19, "- - 3 - - - -"}, {L"HELP", 20, "- - 3 - - - -"},
    {L"NOOP", 21, "- - 3 4 5 - -"}, {L"ABOR", 22, "- - 3 3 3 - -"}, {L"PASV", 23, "- - 3 - - - -"},
    {L"SIZE", 24, "- - 3 - - - -"}, {L"MDTM", 25, "- - 3 - - - -"}, {L"NLST", 26, "- - 4 - - - -"},
    {L"XMKD", 27, "- - 3 - - - -"}, {L"XRMD", 28, "- - 3 - - - -"}, {L"XPWD", 29, "- - 3 - - - -"},
    {L"XCUP", 30, "- - 3 - - - -"}, {L"FEAT", 31, "- - 3 - - - -"}, {L"OPTS", 32, "- - 3 - - - -"},
    {L"SITE", 33, "- - 3 - - - -"}, {L"PBSZ", 34, "1 - 3 - - - -"}, {L"PROT", 35, "1 - 3 - - - -"},
    {L"CLNT", 36, "1 - 3 - - - -"}, {L"SSCN", 37, "1 - 3 - - - -"}, {L"XCRC", 38, "- - 3 - - - -"},
    {L"EPRT", 39, "- - 3 - - - -"}, {L"EPSV", 40, "- - 3 - - - -"}, {L"MLST", 41, "- - 3 - - - -"},
    {L"MLSD", 42, "- - 4 - - - -"}, {L"MODE", 43, "- - 3 - - - -"}, {L"STAT", 44, "- - 3 - - - -"},
    {L"CCC", 45, "- - 3 - - - -"},  {L"XMD5", 46, "- - 3 - - - -"}, {L"XSHA1", 47, "- - 3 - - - -"},
    {L"UTF8", 48, "- - - - - - -"},
};

// Reads cells from the left until the one for the state, with 0 standing for a refusal. RNTO in
// state 6 reads six cells and gives 3; in state 5 it stops at a "-" and gives 0. The state must be
// 1 to 7: for 0 no cell is read and stoi throws on the empty text.
int32_t Expected(const Row& row, int32_t state) {
  std::istringstream in(row.next);
  std::string cell;
  for (int32_t s = 1; s <= state; ++s) in >> cell;
  return cell == "-" ? 0 : std::stoi(cell);
}

}  // namespace

TEST(SessionStates, TableAdmitsEachVerbOnlyInItsStates) {
  // A verb added to the protocol without a row here stops the test at once.
  ASSERT_EQ(std::size(kTable), static_cast<size_t>(kFTPVerbCount));
  std::bitset<kFTPVerbCount> all;
  all.set();
  for (const Row& row : kTable) {
    ASSERT_EQ(FindFTPVerb(row.verb), row.index) << "verb numbering of " << row.index;
    for (int32_t state = 1; state <= 7; ++state) {
      const int32_t next = Expected(row, state);
      EXPECT_EQ(NextFTPState(state, row.index), next) << "verb " << row.index << " state " << state;
      // With all verbs enabled only the state can refuse, so an empty reply must match a nonzero
      // next state exactly.
      const std::wstring reply = AdmissionReply(state, row.index, all);
      if (next == 0)
        EXPECT_EQ(reply, L"503 Bad sequence of commands.\r\n") << "verb " << row.index << " state " << state;
      else EXPECT_EQ(reply, L"") << "verb " << row.index << " state " << state;
    }
  }
}

TEST(SessionStates, DisabledVerbIsRefusedOnlyWhereTheStateAdmitsIt) {
  for (const Row& row : kTable) {
    std::bitset<kFTPVerbCount> enabled;
    enabled.set();
    enabled.reset(row.index);
    for (int32_t state = 1; state <= 7; ++state) {
      const std::wstring reply = AdmissionReply(state, row.index, enabled);
      // The state check comes first: a disabled verb that the state refuses gets 503.
      EXPECT_EQ(reply,
                Expected(row, state) ? L"502 Command not implemented.\r\n" : L"503 Bad sequence of commands.\r\n")
          << "verb " << row.index << " state " << state;
    }
    // The other verbs are untouched by this verb's bit.
    const int32_t other = (row.index + 1) % kFTPVerbCount;
    // State 3 admits nearly all verbs, so a neighbour caught by the wrong bit would show as 502.
    // The index wraps: after verb 48 comes 0, USER, which state 3 refuses with 503.
    EXPECT_EQ(AdmissionReply(3, other, enabled),
              Expected(kTable[other], 3) ? L"" : L"503 Bad sequence of commands.\r\n");
  }
}

TEST(SessionStates, OutOfRangeStatesAndVerbsAreNeverAdmitted) {
  std::bitset<kFTPVerbCount> all;
  all.set();
  for (int32_t state : {0, 8, -1})
    for (int32_t verb : {0, 5, 21}) EXPECT_EQ(NextFTPState(state, verb), 0);
  // 49 is the first index past the last verb, 48. The refusal has to come from the range of the
  // verb, before its bit is looked up, since the set has no bit 49.
  for (int32_t verb : {-1, 49, 1000}) EXPECT_EQ(AdmissionReply(3, verb, all), L"503 Bad sequence of commands.\r\n");
}

TEST(CommandMasking, PasswordsNeverShow) {
  struct Case {
    std::wstring line, shown;
  };
  // A line starting with PASS in any case, even with no space after it, is replaced whole, so the
  // mask shows neither the length nor the spacing of the password. In the two SITE commands only
  // the password word changes and the rest keeps its case and spacing. The word pass as an
  // argument of another verb is left alone.
  const Case cases[] = {
      {L"PASS secret\r\n", L"PASS xxxxx\r\n"},
      {L"pass secret\r\n", L"PASS xxxxx\r\n"},
      {L"PaSs  two words\r\n", L"PASS xxxxx\r\n"},
      {L"  pass leading\r\n", L"PASS xxxxx\r\n"},
      {L"PASS\r\n", L"PASS xxxxx\r\n"},
      {L"PASSsecret\r\n", L"PASS xxxxx\r\n"},
      {L"site adduser group bob s3cret /home/bob\r\n", L"site adduser group bob xxxxx /home/bob\r\n"},
      {L"SITE CHPASS bob n3w\r\n", L"SITE CHPASS bob xxxxx\r\n"},
      {L"SITE  chpass  bob  n3w\r\n", L"SITE  chpass  bob  xxxxx\r\n"},
      {L"SITE WHO\r\n", L"SITE WHO\r\n"},
      {L"USER pass\r\n", L"USER pass\r\n"},
      {L"RETR pass.txt\r\n", L"RETR pass.txt\r\n"},
      {L"PAS\r\n", L"PAS\r\n"},
      {L"\r\n", L"\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(MaskCommandLine(c.line), c.shown);
}

TEST(ReplyLines, EachLineGetsThePrefixAndLongLinesAreLeftOut) {
  EXPECT_EQ(CFTPProtocol::FormatReplyLines(L"530-", L"Login is incorrect"), L"530-Login is incorrect\r\n");
  EXPECT_EQ(CFTPProtocol::FormatReplyLines(L"530-", L"one\r\ntwo\n\nthree\r"), L"530-one\r\n530-two\r\n530-three\r\n");
  EXPECT_EQ(CFTPProtocol::FormatReplyLines(L"421-", L""), L"");
  // These two lengths sit on either side of the limit, counted without the prefix: 499 characters
  // are kept, 500 are dropped whole rather than cut short, and the line after them still goes out.
  const std::wstring keep(499, L'a'), drop(500, L'b');
  EXPECT_EQ(CFTPProtocol::FormatReplyLines(L"421-", keep + L"\r\n" + drop + L"\r\nend"),
            L"421-" + keep + L"\r\n421-end\r\n");
}
