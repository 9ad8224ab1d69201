#pragma once
// The command-line lexer of the control session. A received command line is cut into tokens by
// a table-driven automaton in one of three modes: numbers and line ends, verbs, argument text.
// The session takes the verb; the dispatcher and the handlers pull the rest of the line through
// the expect operations and answer a syntax error themselves when the token is not the expected
// one. Bad input never raises: every character sequence ends in some token.
#include <cstdint>
#include <string>
#include <string_view>

namespace halyard {

// Token types.
enum FTPTokenType : int32_t {
  kTokenWord = 0,      // not a known verb, a stray character, or a lone CR or LF
  kTokenVerb = 1,      // a known verb; the token carries its index
  kTokenArgument = 2,  // everything up to (not including) the next CR or LF
  kTokenSpace = 3,
  kTokenComma = 4,
  kTokenChar = 5,        // one character, from NextChar only
  kTokenNumber = 6,      // a run of decimal digits within the signed 64-bit range
  kTokenEndOfLine = 7,   // CR followed by LF
  kTokenEndOfInput = 8,  // nothing left, or a NUL where a token starts
};

// Scanner modes.
enum FTPScanMode : int32_t {
  kScanNumber = 0,    // numbers, line ends; anything else is argument text up to the line end
  kScanVerb = 1,      // a verb up to CR, LF or space
  kScanArgument = 2,  // everything up to CR or LF
};

// Number of verbs that the lexer knows; a verb's index in its table is its number everywhere.
inline constexpr int32_t kFTPScannerVerbCount = 49;

class CFTPToken {
 public:
  int32_t m_nType = kTokenEndOfInput;
  wchar_t m_chChar = 0;        // type 5
  int32_t m_nVerb = -1;        // type 1
  int64_t m_nNumber = 0;       // type 6
  std::wstring m_strWord;      // type 0
  std::wstring m_strArgument;  // type 2

  void ReleaseText() {
    m_strWord.clear();
    m_strArgument.clear();
  }
};

// Index 0..48 of a verb (case ignored, whole text only), or -1.
int32_t FindFTPVerb(std::wstring_view text);
// The verb of an index as the table spells it; empty for an index out of range.
const wchar_t* GetFTPVerbName(int32_t index);

class CFTPScanner {
 public:
  explicit CFTPScanner(std::wstring text) : m_strText(std::move(text)) {}
  virtual ~CFTPScanner() = default;

  CFTPScanner(const CFTPScanner&) = default;
  CFTPScanner& operator=(const CFTPScanner&) = default;

  // The next token in a mode (0, 1 or 2; any other mode gives the end of input).
  CFTPToken GetToken(int32_t mode);
  // The next character as a type-5 token, or type 8 when none is left.
  CFTPToken NextChar();
  // Reads the next token in the mode into `token` and answers whether it has the expected
  // type; the token is consumed either way.
  bool Expect(int32_t type, CFTPToken& token, int32_t mode);
  // A space, an argument and the line end. The argument is stored into `text` as soon as the
  // space and the argument have been read, even when the line end does not follow.
  bool ExpectArgument(CFTPToken& token, std::wstring& text);
  // A space, a number and the line end; the number is stored once space and number were read.
  bool ExpectNumber(CFTPToken& token, int64_t& number);

  // The text still unread (from the position to the end).
  std::wstring_view Remaining() const;
  const std::wstring& GetText() const { return m_strText; }
  int32_t GetPosition() const { return m_nPos; }
  int32_t GetTokenStart() const { return m_nTokenStart; }

  int32_t m_nPos = 0;
  int32_t m_nTokenStart = 0;
  std::wstring m_strText;
};

}  // namespace halyard
