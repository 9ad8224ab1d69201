/*
 * Cuts one received command line into tokens by running small state tables, and looks verbs up in
 * a fixed list. GetToken deals with spaces, commas and the end of the text itself, and for
 * anything else runs the tables of the requested mode; the Expect operations chain such calls to
 * check the whole tail of a line. The read position carries over from call to call, so a failed
 * expectation leaves the line partly consumed.
 */
#include "halyard/ftp/ftp_scanner.h"

#include <limits>

namespace halyard {

namespace {

// The verb table; the order is fixed because a verb's index is its number.
constexpr const wchar_t* kVerbs[kFTPScannerVerbCount] = {
    L"USER", L"PASS", L"AUTH", L"CWD",  L"CDUP", L"QUIT", L"PORT", L"TYPE",  L"RETR", L"STOR",
    L"APPE", L"REST", L"RNFR", L"RNTO", L"DELE", L"RMD",  L"MKD",  L"PWD",   L"LIST", L"SYST",
    L"HELP", L"NOOP", L"ABOR", L"PASV", L"SIZE", L"MDTM", L"NLST", L"XMKD",  L"XRMD", L"XPWD",
    L"XCUP", L"FEAT", L"OPTS", L"SITE", L"PBSZ", L"PROT", L"CLNT", L"SSCN",  L"XCRC", L"EPRT",
    L"EPSV", L"MLST", L"MLSD", L"MODE", L"STAT", L"CCC",  L"XMD5", L"XSHA1", L"UTF8"};

// The length of XSHA1. A longer verb added to the table is never found unless this grows with it.
constexpr size_t kLongestVerb = 5;

// Letters and digits as the C locale classifies them: the ASCII ranges only, whatever locale
// the process runs in, so that a line lexes the same everywhere.
bool IsLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

wchar_t FoldCase(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - 32) : c; }

enum Action { kNone, kWord, kVerbOrWord, kArgument, kNumber, kEndOfLine };

// Mode 0: letter, "0", other digit, CR, LF, other.
int ClassMode0(wchar_t c) {
  if (IsLetter(c)) return 0;
  if (c == L'0') return 1;
  if (IsDigit(c)) return 2;
  if (c == L'\r') return 3;
  if (c == L'\n') return 4;
  return 5;
}
constexpr int kNext0[8][6] = {{1, 3, 3, 5, 7, 1}, {1, 1, 1, 2, 2, 1}, {2, 2, 2, 2, 2, 2}, {4, 3, 3, 4, 4, 4},
                              {4, 4, 4, 4, 4, 4}, {7, 7, 7, 7, 6, 7}, {6, 6, 6, 6, 6, 6}, {7, 7, 7, 7, 7, 7}};
// -1 reads on, 1 ends the token and gives the last character back, 0 ends it with that character
// included. For "12ab" the digits stay in state 3, the "a" leads to state 4, and the number 12 is
// returned with "a" still unread.
constexpr int kAccept0[8] = {-1, -1, 1, -1, 1, -1, 1, 0};
constexpr Action kAction0[8] = {kNone, kNone, kArgument, kNone, kNumber, kNone, kEndOfLine, kWord};

// Mode 1: letter, CR, LF, space, other.
int ClassMode1(wchar_t c) {
  if (IsLetter(c)) return 0;
  if (c == L'\r') return 1;
  if (c == L'\n') return 2;
  if (c == L' ') return 3;
  return 4;
}
// Only a letter starts a verb, but in state 1 anything except CR, LF or a space continues it,
// which keeps XSHA1 whole. A digit in first place goes to state 5 and becomes a one-character
// word.
constexpr int kNext1[6][5] = {{1, 3, 5, 5, 5}, {1, 2, 2, 2, 1}, {2, 2, 2, 2, 2},
                              {5, 5, 4, 5, 5}, {4, 4, 4, 4, 4}, {5, 5, 5, 5, 5}};
constexpr int kAccept1[6] = {-1, -1, 1, -1, 1, 0};
constexpr Action kAction1[6] = {kNone, kNone, kVerbOrWord, kNone, kEndOfLine, kWord};

// Mode 2: not CR or LF, CR or LF.
int ClassMode2(wchar_t c) { return (c == L'\r' || c == L'\n') ? 1 : 0; }
constexpr int kNext2[4][2] = {{1, 3}, {1, 2}, {2, 2}, {3, 3}};
constexpr int kAccept2[4] = {-1, -1, 1, 0};
constexpr Action kAction2[4] = {kNone, kNone, kArgument, kWord};

// A digit run as a signed 64-bit value; false beyond the range.
bool ConvertNumber(std::wstring_view digits, int64_t& value) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (wchar_t c : digits) {
    if (!IsDigit(c)) return false;
    const int d = c - L'0';
    // Tested before the multiplication, because signed overflow is undefined. With v at
    // 922337203685477580 a last digit of 7 passes and gives the maximum; an 8 lowers the bound to
    // 922337203685477579 and is refused.
    if (v > (kMax - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

}  // namespace

// Only the given text is folded, so table entries must be in capitals to match: "pass" gives 1,
// "PAS" gives -1.
int32_t FindFTPVerb(std::wstring_view text) {
  if (text.empty() || text.size() > kLongestVerb) return -1;
  for (int32_t i = 0; i < kFTPScannerVerbCount; ++i) {
    std::wstring_view verb = kVerbs[i];
    if (verb.size() != text.size()) continue;
    size_t k = 0;
    while (k < verb.size() && FoldCase(text[k]) == verb[k]) ++k;
    if (k == verb.size()) return i;
  }
  return -1;
}

const wchar_t* GetFTPVerbName(int32_t index) {
  return (index >= 0 && index < kFTPScannerVerbCount) ? kVerbs[index] : L"";
}

// The view points into m_strText and is valid only while that text is unchanged. The test keeps
// substr from throwing when the position is past the end.
std::wstring_view CFTPScanner::Remaining() const {
  const size_t pos = static_cast<size_t>(m_nPos);
  return pos < m_strText.size() ? std::wstring_view(m_strText).substr(pos) : std::wstring_view();
}

CFTPToken CFTPScanner::GetToken(int32_t mode) {
  CFTPToken token;
  m_nTokenStart = m_nPos;
  const size_t length = m_strText.size();
  if (static_cast<size_t>(m_nPos) >= length) return token;  // end of input
  if (mode < kScanNumber || mode > kScanArgument) return token;

  wchar_t c = m_strText[m_nPos++];
  // A NUL here is consumed although it reports the end of input; inside argument text it is an
  // ordinary character.
  if (c == L'\0') return token;
  // Spaces and commas are cut off before the mode is looked at, so an argument cannot begin with
  // either. Further inside an argument both are kept, as in "a, b".
  if (c == L' ') {
    token.m_nType = kTokenSpace;
    return token;
  }
  if (c == L',') {
    token.m_nType = kTokenComma;
    return token;
  }

  int (*classify)(wchar_t);
  const int* next;
  int classes;
  const int* accept;
  const Action* action;
  switch (mode) {
    case kScanNumber:
      classify = ClassMode0, next = &kNext0[0][0], classes = 6, accept = kAccept0, action = kAction0;
      break;
    case kScanVerb:
      classify = ClassMode1, next = &kNext1[0][0], classes = 5, accept = kAccept1, action = kAction1;
      break;
    case kScanArgument:
      classify = ClassMode2, next = &kNext2[0][0], classes = 2, accept = kAccept2, action = kAction2;
      break;
    default: return token;
  }

  // Row 0 is the start state, so the first step needs no row offset.
  int state = next[classify(c)];
  while (accept[state] == -1) {
    if (static_cast<size_t>(m_nPos) >= length) {
      // The text ended inside a token (no line end behind it): nothing more to read.
      return token;
    }
    c = m_strText[m_nPos++];
    state = next[state * classes + classify(c)];
  }
  if (accept[state] == 1 && m_nPos > 0) --m_nPos;

  std::wstring_view text = std::wstring_view(m_strText).substr(static_cast<size_t>(m_nTokenStart),
                                                               static_cast<size_t>(m_nPos - m_nTokenStart));
  switch (action[state]) {
    case kWord:
      token.m_nType = kTokenWord;
      token.m_strWord.assign(text);
      break;
    case kVerbOrWord: {
      const int32_t verb = FindFTPVerb(text);
      if (verb >= 0) {
        token.m_nType = kTokenVerb;
        token.m_nVerb = verb;
      } else {
        token.m_nType = kTokenWord;
        token.m_strWord.assign(text);
      }
      break;
    }
    case kArgument:
      token.m_nType = kTokenArgument;
      token.m_strArgument.assign(text);
      break;
    case kNumber:
      // A digit run beyond the 64-bit range is no number: the caller sees a word and answers
      // its syntax error instead of acting on a wrapped value.
      if (ConvertNumber(text, token.m_nNumber)) {
        token.m_nType = kTokenNumber;
      } else {
        token.m_nType = kTokenWord;
        token.m_strWord.assign(text);
      }
      break;
    case kEndOfLine: token.m_nType = kTokenEndOfLine; break;
    case kNone: break;
  }
  return token;
}

CFTPToken CFTPScanner::NextChar() {
  CFTPToken token;
  m_nTokenStart = m_nPos;
  if (static_cast<size_t>(m_nPos) < m_strText.size()) {
    token.m_nType = kTokenChar;
    token.m_chChar = m_strText[m_nPos++];
  }
  return token;
}

bool CFTPScanner::Expect(int32_t type, CFTPToken& token, int32_t mode) {
  token = GetToken(mode);
  return token.m_nType == type;
}

// " abc\r\n" yields the space, "abc" and the line end in turn. An empty argument, " \r\n", fails
// at the second step with `text` untouched, because a CR in argument mode makes a word.
bool CFTPScanner::ExpectArgument(CFTPToken& token, std::wstring& text) {
  if (!Expect(kTokenSpace, token, kScanNumber)) return false;
  if (!Expect(kTokenArgument, token, kScanArgument)) return false;
  text = token.m_strArgument;
  return Expect(kTokenEndOfLine, token, kScanNumber);
}

// " 12ab\r\n" sets `number` to 12 and still fails, since "ab" stands where the line end is due;
// the value counts only when the result is true.
bool CFTPScanner::ExpectNumber(CFTPToken& token, int64_t& number) {
  if (!Expect(kTokenSpace, token, kScanNumber)) return false;
  if (!Expect(kTokenNumber, token, kScanNumber)) return false;
  number = token.m_nNumber;
  return Expect(kTokenEndOfLine, token, kScanNumber);
}

}  // namespace halyard
