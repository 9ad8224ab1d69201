/*
 * Turns command arguments and account figures into reply strings and parsed values; the functions
 * work only on what is passed in and keep nothing between calls but constant tables. The argument
 * parsers share one blank splitter and hand their results back through reference parameters. The
 * ratio and quota rules read a CQuotaFigures snapshot: an account quota or a transfer limit is
 * first reduced to a kind number and a maximum, then one shared test compares them and writes the
 * refusal. These checks return true for a refusal and leave `reply` untouched when the transfer
 * may go ahead. Kind numbers double as table indexes, so the order of the quota table is part of
 * the arithmetic.
 */
#include "halyard/ftp/command_texts.h"

#include <limits>

#include "halyard/accounts/ftp_user_data.h"
#include "keelson/runtime/core/string_token.h"
#include "platform/text/text.h"

namespace halyard {

using platform::text::EqualsNoCase;
using platform::text::Format;

namespace {

// A wider set than SplitAtBlanks cuts at: that one splits at the space alone, so a tab can remain
// inside a piece.
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f'; }

// Works on the half-open range [b, e). Text of nothing but blanks leaves b == e, which yields an
// empty string.
std::wstring Trim(const std::wstring& s) {
  size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A run of spaces separates like a single one, because the tokenizer skips empty pieces. The
// tokens are copied into the vector, so the result outlives the tokenizer.
std::vector<std::wstring> SplitAtBlanks(const std::wstring& text) {
  CStringToken tokens(text, L" ");
  return std::vector<std::wstring>(tokens.Begin(), tokens.End());
}

}  // namespace

// ---- multi-line replies ----

std::wstring FormatMultilineReply(int32_t code, const std::wstring& text, size_t maxLine, bool keepFinalLine) {
  CStringToken lines(text, L"\r\n");
  std::wstring reply;
  // The count is needed up front, since the last piece takes a space after the code and the others
  // a hyphen: code 214 with "a\r\nb" gives "214-a\r\n214 b\r\n".
  const int32_t count = lines.Size();
  for (int32_t i = 0; i < count; ++i) {
    std::wstring line = Format(i + 1 < count ? L"%d-%s\r\n" : L"%d %s\r\n", code, lines.Element(i).c_str());
    // The length is measured after formatting, so the code, the separator and CR LF count too.
    // With a limit of 500 and a three-digit code, a piece of 493 characters is the longest that
    // stays (3 + 1 + 493 + 2 = 499).
    if (line.size() >= maxLine && !(keepFinalLine && i + 1 == count)) continue;
    reply += line;
  }
  return reply;
}

// Only the quotes inside the path are doubled (a"b becomes a""b). The enclosing pair is not added
// here, so the caller has to write it.
std::wstring QuoteReplyPath(const std::wstring& path) {
  std::wstring out;
  out.reserve(path.size());
  for (wchar_t c : path) {
    out += c;
    if (c == L'"') out += c;
  }
  return out;
}

std::wstring FormatOperatorMessage(const std::wstring& text) {
  std::wstring expanded;
  expanded.reserve(text.size());
  for (wchar_t c : text) {
    // Becomes CR LF so that FormatMultilineReply cuts there. Two in a row leave an empty piece,
    // which is skipped, so blank lines do not survive.
    if (c == 0x00FF) expanded += L"\r\n";
    else expanded += c;
  }
  // Sent between replies: a message without its final line would run into the next reply.
  return FormatMultilineReply(214, expanded, 500, true);
}

// ---- HELP ----

const std::vector<HelpEntry>& GetHelpTable() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Both the verb list and the topic lookup read this table, so one new row serves both.
  static const std::vector<HelpEntry> table = {
      {L"USER", L"USER<space><username>"},
      {L"PASS", L"PASS<space><password>"},
      {L"CWD", L"CWD<space><pathname>"},
      {L"CDUP", L"CDUP"},
      {L"QUIT", L"QUIT"},
      {L"PORT", L"PORT<space><host-port>"},
      {L"PASV", L"PASV"},
      {L"TYPE", L"TYPE<space><type-code>"},
      {L"RETR", L"RETR<space><pathname>"},
      {L"STOR", L"STOR<space><pathname>"},
      {L"APPE", L"APPE<space><pathname>"},
      {L"REST", L"REST<space><marker>"},
      {L"RNFR", L"RNFR<space><pathname>"},
      {L"RNTO", L"RNTO<space><pathname>"},
      {L"ABOR", L"ABOR"},
      {L"DELE", L"DELE<space><pathname>"},
      {L"RMD", L"RMD<space><pathname>"},
      {L"MKD", L"MKD<space><pathname>"},
      {L"PWD", L"PWD"},
      {L"LIST", L"LIST[<space><pathname>]"},
      {L"NLST", L"NLST[<space><pathname>]"},
      {L"SYST", L"SYST"},
      {L"HELP", L"HELP[<space><string>]"},
      {L"NOOP", L"NOOP"},
      {L"SIZE", L"SIZE<space><pathname>"},
      {L"MDTM", L"MDTM<space><pathname>"},
      {L"CLNT", L"CLNT<space><clientname>"},
      {L"XCRC", L"XCRC<space><pathname>[<space><startpostion>][<space>length]"},
      {L"EPRT", L"EPRT<space>|<net-prt>|<net-addr>|<tcp-port>|"},
      {L"EPSV", L"EPSV<space><net-prt>"},
      {L"MLST", L"MLST[<space><pathname>]"},
      {L"MLSD", L"MLSD[<space><pathname>]"},
      {L"MODE", L"MODE<space><modeoption>"},
      {L"SITE", L"SITE<space><command>"},
      {L"FEAT", L"FEAT"},
      {L"OPTS", L"OPTS<space><commandname>[<space><commandoptions>]"},
      {L"SSCN", L"SSCN<space>[ON/OFF]"},
      {L"STAT", L"STAT[<space><pathname>]"},
      {L"XMD5", L"XMD5<space><pathname>[<space><startpostion>][<space>length]"},
      {L"XSHA1", L"XSHA1<space><pathname>[<space><startpostion>][<space>length]"},
  };
  return table;
}

// The block carries no reply code of its own, so it has to stand between an opening and a closing
// line that do.
std::wstring BuildHelpVerbList() {
  std::wstring text;
  for (const HelpEntry& e : GetHelpTable()) {
    text += L"    ";
    text += e.verb;
    text += L"\r\n";
  }
  return text;
}

// The topic is compared whole, so "RET" does not find RETR. An unknown topic is echoed as it was
// given, and an empty one also ends in the 502.
std::wstring BuildHelpTopicReply(const std::wstring& topic) {
  for (const HelpEntry& e : GetHelpTable()) {
    if (EqualsNoCase(topic, e.verb)) return Format(L"214 Syntax: %s\r\n", e.syntax);
  }
  return Format(L"502 Command \"%s\" not implemented\r\n", topic.c_str());
}

// ---- FEAT and OPTS ----

const wchar_t* GetMLSTFactName(int index) {
  // The position of a name is its key in the fact maps. Reordering or inserting names changes what
  // an existing selection means.
  static const wchar_t* const names[kMLSTFactCount] = {
      L"type",    L"size", L"modify", L"create", L"perm", L"unix.owner", L"unix.group", L"windows.lastaccesstime",
      L"win32.ea"};
  // An index out of range gives an empty string instead of null, so callers can append or compare
  // the result without a check.
  return (index >= 0 && index < kMLSTFactCount) ? names[index] : L"";
}

std::map<uint32_t, bool> DefaultMLSTFacts() {
  std::map<uint32_t, bool> facts;
  // Writes a key for each fact, selected or not. The bound of 4 selects type, size, modify, create
  // and perm.
  for (int i = 0; i < kMLSTFactCount; ++i) facts[static_cast<uint32_t>(i)] = i <= 4;
  return facts;
}

std::wstring BuildFeatReply(const std::bitset<49>& enabled, const std::map<uint32_t, bool>& facts, bool modeZSupport) {
  // Verb numbers of the lexer's table.
  enum {
    // These values are bit positions in `enabled` and must agree with the numbering its bits were
    // set by. The set holds 49 bits, so 48 is the highest usable number; test() throws beyond it.
    kSIZE = 24,
    kREST = 11,
    kMDTM = 25,
    kAUTH = 2,
    kPBSZ = 34,
    kPROT = 35,
    kCLNT = 36,
    kSSCN = 37,
    kXCRC = 38,
    kXMD5 = 46,
    kXSHA1 = 47,
    kEPRT = 39,
    kEPSV = 40,
    kMODE = 43,
    kMLST = 41,
    kUTF8 = 48
  };
  std::wstring factList;
  for (int i = 0; i < kMLSTFactCount; ++i) {
    // A fact missing from the map counts as not selected. The default selection gives
    // "type*;size*;modify*;create*;perm*;unix.owner;unix.group;windows.lastaccesstime;win32.ea;":
    // every fact is named, and the star marks the selected ones.
    auto it = facts.find(static_cast<uint32_t>(i));
    factList += GetMLSTFactName(i);
    factList += (it != facts.end() && it->second) ? L"*;" : L";";
  }
  // The feature lines below all begin with a blank, which keeps them apart from the closing "211
  // END" line.
  std::wstring reply = L"211-Extensions supported:\r\n";
  struct Line {
    int verb;
    const wchar_t* text;
  } const lines[] = {
      {kSIZE, L" SIZE\r\n"}, {kREST, L" REST\r\n"}, {kMDTM, L" MDTM\r\n"},   {kAUTH, L" AUTH TLS\r\n AUTH SSL\r\n"},
      {kPBSZ, L" PBSZ\r\n"}, {kPROT, L" PROT\r\n"}, {kCLNT, L" CLNT\r\n"},   {kSSCN, L" SSCN\r\n"},
      {kXCRC, L" XCRC\r\n"}, {kXMD5, L" XMD5\r\n"}, {kXSHA1, L" XSHA1\r\n"}, {kEPRT, L" EPRT\r\n"},
      {kEPSV, L" EPSV\r\n"}};
  // Lines appear in the order of the table, not of the verb numbers. The AUTH row adds two lines
  // for one bit.
  for (const Line& l : lines) {
    if (enabled.test(static_cast<size_t>(l.verb))) reply += l.text;
  }
  // These three stay out of the table because MODE Z also depends on the server setting, the MLST
  // text is built from the fact selection, and UTF8 has to follow both to keep the order.
  if (enabled.test(kMODE) && modeZSupport) reply += L" MODE Z\r\n";
  if (enabled.test(kMLST)) reply += Format(L" MLST %s\r\n", factList.c_str());
  if (enabled.test(kUTF8)) reply += L" UTF8\r\n";
  reply += L"211 END\r\n";
  return reply;
}

std::wstring ApplyMLSTOption(const std::vector<std::wstring>& pieces, std::map<uint32_t, bool>& facts) {
  // Starts with nothing selected, so the command replaces the earlier selection instead of adding
  // to it. Any number of pieces other than two, such as MLST without a list, therefore switches
  // all facts off.
  bool selected[kMLSTFactCount] = {};
  if (pieces.size() == 2) {
    CStringToken names(pieces[1], L";");
    for (auto it = names.Begin(); it != names.End(); ++it) {
      for (int i = 0; i < kMLSTFactCount; ++i) {
        // Names that match no fact are passed over without an error, and repeating a name has no
        // further effect.
        if (EqualsNoCase(*it, GetMLSTFactName(i))) selected[i] = true;
      }
    }
  }
  // The answer is rebuilt from the selection, in table order and table spelling: "Modify;foo;size"
  // is answered with "size;modify;".
  std::wstring list;
  for (int i = 0; i < kMLSTFactCount; ++i) {
    facts[static_cast<uint32_t>(i)] = selected[i];
    if (selected[i]) {
      list += GetMLSTFactName(i);
      list += L";";
    }
  }
  return Format(L"200 MLST OPTS %s\r\n", list.c_str());
}

std::wstring ApplyModeZOption(const std::vector<std::wstring>& pieces, int32_t& level) {
  std::vector<std::wstring> results;
  // Pairs start after "MODE" and "Z". The bound on i + 1 leaves out a last name without a value,
  // so "MODE Z LEVEL 6 EXTRA" sets the level to 6 and ignores EXTRA.
  for (size_t i = 2; i + 1 < pieces.size(); i += 2) {
    const std::wstring& name = pieces[i];
    const std::wstring& value = pieces[i + 1];
    // Only a single digit is taken. "LEVEL 10" fails this test, matches no other name and ends in
    // the last branch as "501 MODE Z LEVEL is not available."
    if (EqualsNoCase(name, L"LEVEL") && value.size() == 1 && value[0] >= L'0' && value[0] <= L'9') {
      // Takes effect at once. If a later pair is refused, the reply holds that refusal alone, yet
      // the new level remains.
      level = value[0] - L'0';
      results.push_back(Format(L"MODE Z LEVEL set to %d", level));
    } else if (EqualsNoCase(name, L"EXTRA")) {
      if (!EqualsNoCase(value, L"ON")) return L"451 MODE Z EXTRA cannot be turned OFF.\r\n";
      results.push_back(L"MODE Z EXTRA set to ON");
    } else if (EqualsNoCase(name, L"BLOCKSIZE")) {
      return L"501 MODE Z BLOCKSIZE is not available.\r\n";
    } else if (EqualsNoCase(name, L"METHOD")) {
      return L"501 MODE Z METHOD is not available.\r\n";
    } else {
      return Format(L"501 MODE Z %s is not available.\r\n", name.c_str());
    }
  }
  // Every command gets an answer: without a complete name and value there is nothing to set.
  if (results.empty()) return L"501 Syntax error in parameters or arguments.\r\n";
  // Joined only after all pairs are read, because the last result alone gets the "200 " form and
  // the ones before it "200-".
  std::wstring reply;
  for (size_t i = 0; i < results.size(); ++i)
    reply += Format(i + 1 < results.size() ? L"200-%s\r\n" : L"200 %s\r\n", results[i].c_str());
  return reply;
}

// ---- checksum and file-time arguments ----

int64_t ParseLeadingNumber(const std::wstring& text) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  bool negative = false;
  // The sign is read and stepped over in one go; the index has to move past it or the digit loop
  // would stop at once.
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  int64_t value = 0;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int d = text[i] - L'0';
    // Tests before multiplying, so the product cannot overflow. At 922337203685477580 a next digit
    // 7 still fits exactly, while 8 lowers the bound to 922337203685477579 and the value is held
    // at the maximum.
    if (value > (kMax - d) / 10) {
      value = kMax;
      break;
    }
    value = value * 10 + d;
  }
  // The magnitude is at most kMax, so negating it cannot overflow; a negative number too large to
  // hold becomes -kMax. Characters after the digits are ignored, so "12abc" gives 12.
  return negative ? -value : value;
}

bool ParseChecksumArgument(const std::wstring& argument, std::wstring& path, int64_t& start, int64_t& length,
                           bool& quoted) {
  // Set before any check, so an omitted start or length reads as 0. Use `path` only after a true
  // result, since a failure can come after it was filled.
  start = 0;
  length = 0;
  // A double quote anywhere in the argument selects the quoted form, and that form must then begin
  // with it.
  const size_t first = argument.find(L'"');
  if (first == std::wstring::npos) {
    quoted = false;
    std::vector<std::wstring> pieces = SplitAtBlanks(argument);
    // One to three pieces: path, start, length. A path with blanks needs the quoted form, because
    // here its second word would be read as the start.
    if (pieces.empty() || pieces.size() >= 4) return false;
    path = pieces[0];
    if (pieces.size() > 1) start = ParseLeadingNumber(pieces[1]);
    if (pieces.size() > 2) length = ParseLeadingNumber(pieces[2]);
    return true;
  }
  quoted = true;
  const size_t last = argument.rfind(L'"');
  // The gap of at least two refuses a lone quote (last equals first) and an empty pair (last is
  // first + 1), so some character stands between the outer quotes.
  if (first != 0 || last < first + 2) return false;
  path.clear();
  for (size_t i = first; i < last; ++i) {
    if (argument[i] != L'"') path += argument[i];
  }
  // Only what follows the last quote is split, so blanks in the path are kept: "a b.bin" in quotes
  // followed by 100 50 gives that path, start 100 and length 50.
  std::vector<std::wstring> pieces = SplitAtBlanks(argument.substr(last + 1));
  if (pieces.size() > 2) return false;
  if (!pieces.empty()) start = ParseLeadingNumber(pieces[0]);
  if (pieces.size() > 1) length = ParseLeadingNumber(pieces[1]);
  return true;
}

bool SplitMDTMSetForm(const std::wstring& argument, std::wstring& timeText, std::wstring& path) {
  std::vector<std::wstring> pieces = SplitAtBlanks(argument);
  // Only the length of the first piece is tested; whether it is a valid time is not decided here.
  // On false both outputs keep their old values.
  if (pieces.size() < 2 || pieces[0].size() != 14) return false;
  timeText = pieces[0];
  path.clear();
  for (size_t i = 1; i < pieces.size(); ++i) {
    // The path is put together from pieces, so a run of spaces inside a name comes back as one.
    if (i > 1) path += L' ';
    path += pieces[i];
  }
  return true;
}

void ParseStatArgument(const std::wstring& argument, std::wstring& path, bool& reverseOrder, bool& orderByTime) {
  reverseOrder = false;
  orderByTime = false;
  std::vector<std::wstring> pieces = SplitAtBlanks(argument);
  std::wstring joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // Only the first piece can hold switches; a later piece that begins with "-" is part of the
    // path.
    if (i == 0 && !pieces[0].empty() && pieces[0][0] == L'-') {
      // Letters act in turn, so the last of l and t wins: "-lt" orders by time, "-tl" does not.
      // The hyphen and unknown letters have no effect.
      for (wchar_t c : pieces[0]) {
        if (c == L'l') orderByTime = false;
        else if (c == L't') orderByTime = true;
        else if (c == L'r') reverseOrder = true;
      }
      continue;
    }
    joined += pieces[i];
    joined += L' ';
  }
  // Removes the blank that the loop leaves after the last piece. With switches alone the path is
  // empty.
  path = Trim(joined);
}

// ---- ratios and quotas ----

namespace {

// Decides what a transfer adds to the figure: one for files, its size for KB.
enum QuotaUnit { kUnitKB, kUnitFiles };

// The `reply` format takes two values (figure, maximum) for kinds 0 to 2 and three (current,
// available, maximum) for the rest. KindExceeded passes them by position, the first as 64-bit and
// the others as 32-bit, so a changed text must keep that shape.
struct QuotaKind {
  const wchar_t* label;  // of the quota line
  int direction;         // 0 upload, 1 download
  QuotaUnit unit;
  const wchar_t* reply;  // the 451 refusal
};

// Indexed by quota type. Row 0 is the disk, 1 and 2 the session KB, then each period (day, week,
// month) has four rows: file download, file upload, KB download, KB upload. QuotaKindFigure and
// LimitExceeded compute positions from this pattern, so rows cannot be moved or inserted.
const QuotaKind kQuotaKinds[15] = {
    {L"[Disk Quota] [Current=", 0, kUnitKB, L"451 Disk Quota exceeded. Current=%I64d KB  Maximum=%d KB.\r\n"},
    {L"[Session Upload Quota] [Current=", 0, kUnitKB,
     L"451 Session Upload Quota exceeded. Current=%I64d KB  Maximum=%d KB.\r\n"},
    {L"[Session Download Quota] [Current=", 1, kUnitKB,
     L"451 Requested action aborted. Session Download Quota exceeded %I64d/%d (current/maximum) [KB].\r\n"},
    {L"[Daily File Download Quota] [Current=", 1, kUnitFiles,
     L"451 Daily File Download Quota exceeded. Current=[%I64d files]  Available=[%d]  Maximum=[%d files].\r\n"},
    {L"[Daily File Upload Quota] [Current=", 0, kUnitFiles,
     L"451 Daily File Upload Quota exceeded. Current=[%I64d files]  Available=[%d files]  Maximum=[%d files].\r\n"},
    {L"[Daily KB Download Quota] [Current=", 1, kUnitKB,
     L"451 Daily KB Download Quota exceeded. Current=[%I64d KB]  Available=[%d KB]  Maximum=[%d KB]\r\n"},
    {L"[Daily KB Upload Quota] [Current=", 0, kUnitKB,
     L"451 Daily KB Upload Quota exceeded. Current=[%I64d KB]  Available=[%d KB]  Maximum=[%d KB].\r\n"},
    {L"[Weekly File Download Quota] [Current=", 1, kUnitFiles,
     L"451 Weekly File Download Quota exceeded. Current=[%I64d files]  Available=[%d files]  Maximum=[%d files]\r\n"},
    {L"[Weekly File Upload Quota] [Current=", 0, kUnitFiles,
     L"451 Weekly File Upload Quota exceeded. Current=[%I64d files]  Available=[%d files]  Maximum=[%d files]\r\n"},
    {L"[Weekly KB Download Quota] [Current=", 1, kUnitKB,
     L"451 Weekly KB Download Quota exceeded. Current=[%I64d KB]  Available=[%d KB]  Maximum=[%d KB]\r\n"},
    {L"[Weekly KB Upload Quota] [Current=", 0, kUnitKB,
     L"451 Weekly KB Upload Quota exceeded. Current=[%I64d KB]  Available=[%d KB]  Maximum=[%d KB].\r\n"},
    {L"[Monthly File Download Quota] [Current=", 1, kUnitFiles,
     L"451 Monthly File Download Quota exceeded. Current=[%I64d files]  Available=[%d files]  Maximum=[%d files]\r\n"},
    {L"[Monthly File Upload Quota] [Current=", 0, kUnitFiles,
     L"451 Monthly File Upload Quota exceeded. Current=[%I64d files]  Available=[%d files]  Maximum=[%d files]\r\n"},
    {L"[Monthly KB Download Quota] [Current=", 1, kUnitKB,
     L"451 Monthly KB Download Quota. Current=[%I64d KB]  Available=[%d KB]  Maximum=[%d KB]\r\n"},
    {L"[Monthly KB Upload Quota] [Current=", 0, kUnitKB,
     L"451 Monthly KB Upload Quota exceeded. Current=[%I64d KB]  Available=[%d KB]  Maximum=[%d KB].\r\n"},
};

// Kinds that a transfer limit adds beyond the quota's: the session kinds by files, and the
// session KB kinds with their own wording.
enum {
  // Numbered well above 14 so that they cannot be mistaken for an index into kQuotaKinds.
  kLimitSessionFileUpload = 100,
  kLimitSessionFileDownload = 101,
  kLimitSessionKBUpload = 102,
  kLimitSessionKBDownload = 103
};

// 64-bit sums and products of stored totals, held at the ends of the range instead of
// wrapping (a wrapped figure would turn room into a refusal or a refusal into room).
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // An addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which end was passed.
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}
int64_t SatMul(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  // An overflowing product has no zero factor, so comparing the signs is enough to pick the end.
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}
int64_t SatSub(int64_t a, int64_t b) {
  int64_t r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  // Taking away a negative number can only overflow upwards, and taking away a positive one only
  // downwards.
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Does not check `period`, which must be 0 to 2; QuotaKindFigure derives it from a kind it has
// already tested.
int64_t PeriodFigure(const CQuotaFigures& f, int period, int direction, QuotaUnit unit) {
  if (unit == kUnitFiles) return direction == 0 ? f.periodFilesUploaded[period] : f.periodFilesDownloaded[period];
  return direction == 0 ? f.periodKBUploaded[period] : f.periodKBDownloaded[period];
}

// Shared test of a quota kind or a limit kind against a maximum. `shownMax` is the maximum as
// the texts print it (32-bit).
bool KindExceeded(const CQuotaFigures& f, int32_t kind, uint32_t kb, int64_t maximum, std::wstring& reply) {
  // Narrowed for the texts only; the comparisons below use the 64-bit maximum.
  const int32_t shownMax = static_cast<int32_t>(maximum);
  switch (kind) {
    case kLimitSessionFileUpload:
    case kLimitSessionFileDownload: {
      const int64_t current = kind == kLimitSessionFileUpload ? f.sessionFilesUploaded : f.sessionFilesDownloaded;
      // Counts the file about to be moved. With a maximum of 5, four earlier files still allow a
      // fifth, while five refuse the next and show 0 available.
      if (SatAdd(current, 1) <= maximum) return false;
      const int32_t available = static_cast<int32_t>(maximum - current);
      reply = kind == kLimitSessionFileUpload
                  ? Format(
                        L"451 Session File Upload Quota exceeded. Current=[%I64d files]  Available=[%d files]  "
                        L"Maximum=[%d files].\r\n",
                        current, available, shownMax)
                  : Format(
                        L"451 Session File Download Quota exceeded. Current=[%I64d files]  Available=[%d]  "
                        L"Maximum=[%d files].\r\n",
                        current, available, shownMax);
      return true;
    }
    case kLimitSessionKBUpload:
    case kLimitSessionKBDownload: {
      // The refusal shows this sum, not the figure before the transfer: 900 KB done plus 150 KB
      // against 1000 prints 1050.
      const int64_t next = SatAdd(kind == kLimitSessionKBUpload ? f.sessionKBUploaded : f.sessionKBDownloaded, kb);
      if (next <= maximum) return false;
      reply =
          kind == kLimitSessionKBUpload
              ? Format(L"451 Session KB Upload Quota exceeded. Current=%I64d KB  Maximum=%d KB.\r\n", next, shownMax)
              : Format(L"451 Session KB Download Quota exceeded %I64d/%d (current/maximum) [KB].\r\n", next, shownMax);
      return true;
    }
    default: break;
  }
  // Must stand before the table access. A kind outside the table refuses nothing.
  if (kind < 0 || kind > 14) return false;
  const QuotaKind& k = kQuotaKinds[kind];
  if (kind == 0) {
    // The disk quota is held against the maximum that its refusal shows; reaching it refuses,
    // so an upload of unknown size is refused once the usage has reached the maximum.
    const int64_t next = SatAdd(f.diskUsageKB, kb);
    // Strict, where the other kinds allow the maximum itself: with 900 KB used of 1000, 99 KB more
    // pass and 100 are refused.
    if (next < maximum) return false;
    reply = Format(k.reply, next, shownMax);
    return true;
  }
  const int64_t current = QuotaKindFigure(f, kind);
  if (current < 0) {
    // The period's figure could not be read: the rule cannot be held, so the transfer is refused.
    reply = L"451 Action aborted. The quota figures of the account cannot be read.\r\n";
    return true;
  }
  // A file kind grows by one whatever the size, so `kb` plays no part in it.
  const int64_t next = SatAdd(current, k.unit == kUnitFiles ? 1 : static_cast<int64_t>(kb));
  if (next <= maximum) return false;
  // The session KB texts take the sum and the maximum. The period texts show the figure before the
  // transfer: 900 KB used, 200 KB wanted and a maximum of 1000 print Current 900, Available 100,
  // Maximum 1000.
  if (kind == 1 || kind == 2) {
    reply = Format(k.reply, next, shownMax);
  } else {
    reply = Format(k.reply, current, static_cast<int32_t>(maximum - current), shownMax);
  }
  return true;
}

}  // namespace

CRatioFigures ComputeRatioFigures(const CQuotaFigures& f) {
  CRatioFigures r;
  r.up = f.uploadRatio == 0 ? 1 : f.uploadRatio;
  r.down = f.downloadRatio == 0 ? 1 : f.downloadRatio;
  // Types 0 and 2 count files, 1 and 3 KB. Types 2 and 3 add the session's counters to the stored
  // totals, so those totals must not already contain the running session.
  switch (f.ratioType) {
    case 0: r.uploads = f.sessionFilesUploaded, r.downloads = f.sessionFilesDownloaded; break;
    case 1: r.uploads = f.sessionKBUploaded, r.downloads = f.sessionKBDownloaded; break;
    case 2:
      r.uploads = SatAdd(f.filesUploadedTotal, f.sessionFilesUploaded);
      r.downloads = SatAdd(f.filesDownloadedTotal, f.sessionFilesDownloaded);
      break;
    case 3:
      r.uploads = SatAdd(f.kbUploadedTotal, f.sessionKBUploaded);
      r.downloads = SatAdd(f.kbDownloadedTotal, f.sessionKBDownloaded);
      break;
    // An unknown type leaves both counts at 0, so the balance is just the credits.
    default: break;
  }
  // Widened before the addition, so two large 32-bit credits cannot overflow.
  const int64_t credits = static_cast<int64_t>(f.ratioCredit) + f.sessionCredits;
  // Each upload earns `down` units and each download costs `up`. With a ratio of 1:3, 10 credits,
  // 2 uploads and 5 downloads, 10 + 3 * 2 - 1 * 5 leaves 11.
  r.available = SatSub(SatAdd(credits, SatMul(r.down, r.uploads)), SatMul(r.up, r.downloads));
  // Sets downloads against the credits alone, without what uploads have earned: 10 credits and 5
  // downloads leave 5.
  const int64_t left = SatSub(credits, r.downloads);
  r.creditsLeft = left < 0 ? 0 : left;
  return r;
}

bool RatioExceeded(const CQuotaFigures& f, uint32_t files, uint32_t kb, std::wstring& reply) {
  if (!f.enableRatio || f.ratioType < 0 || f.ratioType > 3) return false;
  const CRatioFigures r = ComputeRatioFigures(f);
  // File ratios weigh the number of files and KB ratios the size; the other argument is ignored.
  const int64_t amount = (f.ratioType == 0 || f.ratioType == 2) ? files : kb;
  // An amount equal to the balance still passes. A negative balance refuses even an amount of 0.
  if (r.available >= 0 && r.available >= amount) return false;
  static const wchar_t* const texts[4] = {
      L"451 Action aborted. Files-Per-Session ratio [%d:%d] exceeded. [Available=%I64d files]\r\n",
      L"451 Action aborted. Bytes-Per-Session ratio [%d:%d] exceeded. [Available=%I64dKB]\r\n",
      L"451 Action aborted. Files-All-Sessions ratio [%d:%d] exceeded. [Available=%I64dKB]\r\n",
      L"451 Action aborted. Bytes-All-Sessions ratio [%d:%d] exceeded. [Available=%I64dKB]\r\n"};
  reply = Format(texts[f.ratioType], r.up, r.down, r.available);
  return true;
}

int64_t QuotaKindFigure(const CQuotaFigures& f, int32_t kind) {
  if (kind < 0 || kind > 14) return 0;
  if (kind == 0) return f.diskUsageKB;
  if (kind == 1) return f.sessionKBUploaded;
  if (kind == 2) return f.sessionKBDownloaded;
  const QuotaKind& k = kQuotaKinds[kind];
  // Four rows per period from row 3 on: kind 12 gives (12 - 3) / 4 = 2, the month, and its row
  // supplies upload and files. A negative stored figure is passed on as it is, and KindExceeded
  // takes it as unreadable.
  return PeriodFigure(f, (kind - 3) / 4, k.direction, k.unit);
}

int64_t CurrentQuotaFigure(const CQuotaFigures& f) { return f.enableQuota ? QuotaKindFigure(f, f.quotaType) : 0; }

bool QuotaExceeded(const CQuotaFigures& f, int32_t direction, uint32_t kb, std::wstring& reply) {
  if (!f.enableQuota || f.quotaType < 0 || f.quotaType > 14) return false;
  if (direction != 0 && direction != 1) return false;
  // Each kind governs one direction, so an upload quota or the disk quota does not hold back a
  // download.
  if (kQuotaKinds[f.quotaType].direction != direction) return false;
  return KindExceeded(f, f.quotaType, kb, f.maxQuota, reply);
}

bool LimitExceeded(const CQuotaFigures& f, const CTransferLimit& limit, uint32_t kb, std::wstring& reply) {
  if ((limit.DIRECTION != 0 && limit.DIRECTION != 1) || (limit.UNITS != 0 && limit.UNITS != 1)) return false;
  // The numbering is the reverse of QuotaExceeded and kQuotaKinds: in a limit, 1 means upload and
  // 0 download.
  const bool upload = limit.DIRECTION == 1;
  const bool inKB = limit.UNITS == 1;
  int32_t kind;
  switch (limit.TYPE) {
    case 0:
      // A disk limit applies to uploads measured in KB; any other combination refuses nothing.
      if (!upload || !inKB) return false;
      kind = 0;
      break;
    case 2:
      kind = upload ? (inKB ? kLimitSessionKBUpload : kLimitSessionFileUpload)
                    : (inKB ? kLimitSessionKBDownload : kLimitSessionFileDownload);
      break;
    case 3:
    case 4:
    case 5:
      // Day kinds 3 to 6 in the order file download, file upload, KB download, KB upload;
      // week and month follow four and eight further on.
      kind = 3 + (limit.TYPE - 3) * 4 + (inKB ? 2 : 0) + (upload ? 1 : 0);
      break;
    // A type without a rule here refuses nothing.
    default: return false;
  }
  return KindExceeded(f, kind, kb, limit.LIMIT, reply);
}

std::wstring RatioStatusText(const CQuotaFigures& f) {
  if (!f.enableRatio || f.ratioType < 0 || f.ratioType > 3) return {};
  const CRatioFigures r = ComputeRatioFigures(f);
  static const wchar_t* const names[4] = {L"Files-Per-Session", L"Bytes-Per-Session", L"Files-All-Sessions",
                                          L"Bytes-All-Sessions"};
  std::wstring text = Format(L"Ratio Type [%s] [%d:%d uploads:downloads]\r\n", names[f.ratioType], r.up, r.down);
  // The unit follows the ratio type in the same way as in RatioExceeded, so both speak of the same
  // balance.
  if (f.ratioType == 0 || f.ratioType == 2) {
    text += Format(L"Ratio Stats [Current] [Uploads=%I64d files] [Downloads=%I64d files] [Available=%I64d files]\r\n",
                   r.uploads, r.downloads, r.available);
  } else {
    text += Format(L"Ratio Stats [Current] [Uploads=%I64dKB] [Downloads=%I64dKB] [Available=%I64dKB]\r\n", r.uploads,
                   r.downloads, r.available);
  }
  return text;
}

std::wstring QuotaStatusText(const CQuotaFigures& f) {
  if (!f.enableQuota || !f.showQuotaUpdates || f.quotaType < 0 || f.quotaType > 14) return {};
  const int64_t current = QuotaKindFigure(f, f.quotaType);
  const int64_t max = f.maxQuota;
  // Goes below zero once the figure has passed the maximum, while the percentage then stays at 0%.
  const int32_t available = static_cast<int32_t>(max - current);
  // Stands when the maximum is not positive, which also keeps the division below from dividing by
  // zero, or when usage is above it. 250 of 1000 gives "75.00% Remaining".
  std::wstring remaining = L"0% Remaining";
  if (max > 0 && current <= max)
    remaining = Format(L"%.2f%% Remaining", static_cast<double>(max - current) / static_cast<double>(max) * 100.0);
  const QuotaKind& k = kQuotaKinds[f.quotaType];
  if (f.quotaType == 0)
    return Format(L"[Disk Quota] [Current=%I64d KB (%s)] [Maximum=%I64d KB]\r\n", current, remaining.c_str(), max);
  const wchar_t* unit = k.unit == kUnitFiles ? L"files" : L"KB";
  // The label already ends in "[Current=", so the figure follows it directly, as in "[Daily KB
  // Upload Quota] [Current=250 KB]".
  return Format(L"%s%I64d %s] [Available=%d %s (%s)] [Maximum=%I64d %s]\r\n", k.label, current, unit, available, unit,
                remaining.c_str(), max, unit);
}

}  // namespace halyard
