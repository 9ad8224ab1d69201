#pragma once
// The lexer of one administration line. The caller picks a scan type per token, so one line can be
// read as a keyword, a space, a free-text or integer value and the end of the line. The keyword
// numbers are the indexes of one fixed table; every block parser switches on them.
#include <cstdint>
#include <string>

class CIPCScanner {
 public:
  enum TOKEN_ENUM : int32_t {
    TK_WORD = 0,     // no keyword, or text the automaton rejects
    TK_KEYWORD = 1,  // an entry of the keyword table
    TK_STRING = 2,   // a text value
    TK_SPACE = 3,
    TK_COMMA = 4,
    TK_CHAR = 5,  // one character read by next_char
    TK_INTEGER = 6,
    TK_EOL = 7,  // CR (the LF that follows stays unread)
    TK_END = 8,  // end of the text, or a NUL
  };

  enum SCANTYPE_ENUM : int32_t {
    SCAN_DEFAULT = 0,
    SCAN_KEYWORD = 1,
    SCAN_STRING = 2,
  };

  struct _Token {
    TOKEN_ENUM kind = TK_END;
    wchar_t character = 0;  // TK_CHAR
    int32_t keyword = -1;   // TK_KEYWORD
    int64_t integer = 0;    // TK_INTEGER
    std::wstring word;      // TK_WORD
    std::wstring string;    // TK_STRING
  };

  static constexpr int32_t KEYWORD_COUNT = 203;
  static const wchar_t* const kwlp_table[KEYWORD_COUNT];

  explicit CIPCScanner(const std::wstring& text) : m_text(text) {}
  CIPCScanner(const CIPCScanner&) = default;
  CIPCScanner& operator=(const CIPCScanner&) = default;
  virtual ~CIPCScanner() = default;

  _Token next_token(SCANTYPE_ENUM scanType);
  _Token next_char();

  // Reads one token into `token` (overwritten and consumed either way); true when it is of kind
  // `wanted`.
  bool Match(TOKEN_ENUM wanted, _Token& token, SCANTYPE_ENUM scanType);
  // One space, a free-text value to the end of the line, the end of the line. `value` is set as
  // soon as the text has been read, even when the line end is then missing.
  bool SimpleStringMatch(_Token& token, std::wstring& value);
  // One space, an integer, the end of the line. The 32-bit form keeps the low 32 bits.
  bool SimpleIntegerMatch(_Token& token, int32_t& value);
  bool SimpleIntegerMatch(_Token& token, int64_t& value);

  // The keyword number of the text (whole text, any case), or -1.
  static int32_t iskeyword(const std::wstring& text);

  int32_t Position() const { return m_position; }
  int32_t TokenStart() const { return m_tokenStart; }

  // Automaton steps (tables below are the whole grammar).
  int32_t char_class(wchar_t c, SCANTYPE_ENUM scanType) const;
  int32_t next_state(int32_t state, wchar_t c, int32_t& action, SCANTYPE_ENUM scanType) const;

  static _Token aa_token(const std::wstring& text);
  static _Token aa_string(const std::wstring& text);
  static _Token aa_integer(const std::wstring& text);
  static _Token aa_eol(const std::wstring& text);
  static _Token aa_space(const std::wstring& text);
  static _Token aa_error(const std::wstring& text);

  using Builder = _Token (*)(const std::wstring&);

  static const int32_t st_table[8][7];
  static const int32_t as_table[8];
  static const Builder aa_table[8];
  static const int32_t st_kw_table[6][5];
  static const int32_t as_kw_table[6];
  static const Builder aa_kw_table[6];
  static const int32_t st_str_table[4][2];
  static const int32_t as_str_table[4];
  static const Builder aa_str_table[4];

 private:
  int32_t m_position = 0;
  int32_t m_tokenStart = 0;
  std::wstring m_text;
};
