/*
 * Splits a line into typed tokens with three small table-driven automata, one per scan type, and
 * maps words to keyword numbers. next_token takes end of text, NUL, space and comma itself; for
 * other characters it steps next_state, which gets a column from char_class, until the action
 * table says stop, and the state reached then picks the aa_ function that builds the token. Match
 * and the Simple matchers are sequences of such calls. They share one cursor, m_position, which
 * moves forward apart from giving back one character, so calls must follow the order of the line's
 * parts.
 */
#include "keelson/admin/ipc_scanner.h"

#include <cwctype>
#include <limits>
#include <unordered_map>

// Slots 104, 105, 106, 174 and 175 are reserved: empty, never matched, kept so that every other
// keyword keeps its number.
const wchar_t* const CIPCScanner::kwlp_table[CIPCScanner::KEYWORD_COUNT] = {
    /*   0 */ L"CLIENT_SENDER_ID",
    /*   1 */ L"PROTOCOL_ID",
    /*   2 */ L"MESSAGE_TIME",
    /*   3 */ L"USER_ID",
    /*   4 */ L"USER_NAME",
    /*   5 */ L"TRANSMISSION_TIME",
    /*   6 */ L"RECEPTION_TIME",
    /*   7 */ L"COMPACT_MESSAGE",
    /*   8 */ L"BASE_COMPACT_MESSAGE",
    /*   9 */ L"BEGIN_SERVERCMD",
    /*  10 */ L"END_SERVERCMD",
    /*  11 */ L"SERVER_ACTION",
    /*  12 */ L"SERVER_SENDER_ID",
    /*  13 */ L"PROTOCOL_COMMAND",
    /*  14 */ L"PROTOCOL_PASSTYPE",
    /*  15 */ L"PROTOCOL_PASSWORD",
    /*  16 */ L"PROTOCOL_OLD_PASSWORD",
    /*  17 */ L"PROTOCOL_PARAMS",
    /*  18 */ L"BEGIN_SERVERMSG",
    /*  19 */ L"END_SERVERMSG",
    /*  20 */ L"SERVERCODE",
    /*  21 */ L"MESSAGECODE",
    /*  22 */ L"INTERFACE",
    /*  23 */ L"MESSAGE",
    /*  24 */ L"PORT",
    /*  25 */ L"NUMCLIENTS",
    /*  26 */ L"PMSG_BEGIN",
    /*  27 */ L"PMSG_END",
    /*  28 */ L"PM_EVENTTIME",
    /*  29 */ L"PM_PROTSTATE",
    /*  30 */ L"PM_MESSAGECODE",
    /*  31 */ L"PM_MESSAGE",
    /*  32 */ L"PM_STATUS",
    /*  33 */ L"PM_LOCALADDR",
    /*  34 */ L"PM_REMOTEADDR",
    /*  35 */ L"PM_LOCAL_ADDRESS",
    /*  36 */ L"PM_LOCAL_PORT",
    /*  37 */ L"PM_REMOTE_ADDRESS",
    /*  38 */ L"PM_REMOTE_PORT",
    /*  39 */ L"PSTMSG_BEGIN",
    /*  40 */ L"PSTMSG_END",
    /*  41 */ L"PSTMSG_LOGINTIME",
    /*  42 */ L"PSTMSG_BYTESUPLOADED",
    /*  43 */ L"PSTMSG_BYTESDOWNLOADED",
    /*  44 */ L"PSTMSG_FILESUPLOADED",
    /*  45 */ L"PSTMSG_FILESDOWNLOADED",
    /*  46 */ L"PSTMSG_FOLDER",
    /*  47 */ L"PSTMSG_ACTIVITY",
    /*  48 */ L"PSTMSG_LOCALADDR",
    /*  49 */ L"PSTMSG_REMOTEADDR",
    /*  50 */ L"PSTMSG_MAXTRANSFERRATE",
    /*  51 */ L"PSTMSG_LOCAL_ADDRESS",
    /*  52 */ L"PSTMSG_LOCAL_PORT",
    /*  53 */ L"PSTMSG_REMOTE_ADDRESS",
    /*  54 */ L"PSTMSG_REMOTE_PORT",
    /*  55 */ L"PSTMSG_SESSIONDATA",
    /*  56 */ L"PSTMSG_CURRENT_RATIO_UPLOADS",
    /*  57 */ L"PSTMSG_CURRENT_RATIO_DOWNLOADS",
    /*  58 */ L"PSTMSG_CURRENT_RATIO_AVAILABLE",
    /*  59 */ L"PSTMSG_CURRENT_QUOTA",
    /*  60 */ L"PSTMSG_AVAILABLE_QUOTA",
    /*  61 */ L"PSTMSG_MAXIMUM_QUOTA",
    /*  62 */ L"PSTMSG_USE_RATIO",
    /*  63 */ L"PSTMSG_RATIO_TYPE",
    /*  64 */ L"PSTMSG_UPLOAD_RATIO",
    /*  65 */ L"PSTMSG_DOWNLOAD_RATIO",
    /*  66 */ L"PSTMSG_CREDITS_AVAILABLE",
    /*  67 */ L"PSTMSG_SESSION_RATIO_CREDITS",
    /*  68 */ L"PSTMSG_USE_QUOTA",
    /*  69 */ L"PSTMSG_QUOTA_TYPE",
    /*  70 */ L"TSF_BEGIN",
    /*  71 */ L"TSF_END",
    /*  72 */ L"TSF_FILENAME",
    /*  73 */ L"TSF_TRANSFERREDBYTES",
    /*  74 */ L"TSF_TRANSERRATE",
    /*  75 */ L"TSF_REMOTEADDR",
    /*  76 */ L"TSF_CONTROLADDR",
    /*  77 */ L"TSF_MESSAGECODE",
    /*  78 */ L"TSF_CONTROL_ADDRESS",
    /*  79 */ L"TSF_CONTROL_PORT",
    /*  80 */ L"TSF_REMOTE_ADDRESS",
    /*  81 */ L"TSF_REMOTE_PORT",
    /*  82 */ L"TSF_FAIL_REASON",
    /*  83 */ L"TSF_FAILURE",
    /*  84 */ L"TSF_CURRENT_TRANSFER_RATE",
    /*  85 */ L"TSF_TOTAL_BYTES",
    /*  86 */ L"TSF_RESUMED_BYTES",
    /*  87 */ L"OPT_BEGIN",
    /*  88 */ L"OPT_END",
    /*  89 */ L"OPT_PORT",
    /*  90 */ L"OPT_MAXUSERS",
    /*  91 */ L"OPT_DATEFROM",
    /*  92 */ L"OPT_DATETO",
    /*  93 */ L"OPT_TIMEFROM",
    /*  94 */ L"OPT_TIMETO",
    /*  95 */ L"OPT_AUTOACTIVATE",
    /*  96 */ L"OPT_USEDATEINTERVAL",
    /*  97 */ L"OPT_USETIMEINTERVAL",
    /*  98 */ L"OPT_USEDEFAULTPORT",
    /*  99 */ L"OPT_DEFAULTPORT",
    /* 100 */ L"OPT_USESERVERMAX",
    /* 101 */ L"OPT_SERVERMAX",
    /* 102 */ L"OPT_ACTIVEDAYS",
    /* 103 */ L"OPT_USEDEFAULTINTERFACE",
    /* 104 */ L"",
    /* 105 */ L"",
    /* 106 */ L"",
    /* 107 */ L"OPT_CUSTOMSERVERNAME",
    /* 108 */ L"OPT_USEBANDWIDTHCAP",
    /* 109 */ L"OPT_BANDWIDTHCAP",
    /* 110 */ L"OPT_PRIORITYCLASS",
    /* 111 */ L"OPT_USEDATAPORTRANGE",
    /* 112 */ L"OPT_MINDATAPORT",
    /* 113 */ L"OPT_MAXDATAPORT",
    /* 114 */ L"OPT_USECASESENSITIVE",
    /* 115 */ L"OPT_ENABLESCRIPTING",
    /* 116 */ L"OPT_CACHEDBASE",
    /* 117 */ L"OPT_PASVIP",
    /* 118 */ L"OPT_USEPASVIP",
    /* 119 */ L"OPT_DEFAULTUSERFLAGS",
    /* 120 */ L"OPT_INTERFACELIST",
    /* 121 */ L"OPT_ADMININTERFACE",
    /* 122 */ L"OPT_LOGSERVERACTIVITY",
    /* 123 */ L"OPT_LOGCLIENTACTIVITY",
    /* 124 */ L"OPT_SERVERLOGFILENAME",
    /* 125 */ L"OPT_USEUPLOADCAP",
    /* 126 */ L"OPT_UPLOADCAP",
    /* 127 */ L"OPT_BANHAMMERINGIPS",
    /* 128 */ L"OPT_MINCONNECTINTERVAL",
    /* 129 */ L"OPT_BANINTERVAL",
    /* 130 */ L"OPT_ACTIVEINTERFACELIST",
    /* 131 */ L"OPT_CERTIFICATEID",
    /* 132 */ L"OPT_SECURITYMODE",
    /* 133 */ L"OPT_AUTHTYPE",
    /* 134 */ L"OPT_CONNECTIONSTRING",
    /* 135 */ L"OPT_REMOTEUSEREDIT",
    /* 136 */ L"SRVSTAT_BEGIN",
    /* 137 */ L"SRVSTAT_END",
    /* 138 */ L"SRVSTAT_STARTTIME",
    /* 139 */ L"SRVSTAT_OFFLINE",
    /* 140 */ L"SRVSTAT_FDWNLOAD",
    /* 141 */ L"SRVSTAT_FUPLOAD",
    /* 142 */ L"SRVSTAT_CLIENTS",
    /* 143 */ L"SRVSTAT_KBDOWNLOAD",
    /* 144 */ L"SRVSTAT_KBUPLOAD",
    /* 145 */ L"SRVSTAT_BANDWIDTH",
    /* 146 */ L"SRVSTAT_ACTIVEDOWNLOADS",
    /* 147 */ L"SRVSTAT_ACTIVEUPLOADS",
    /* 148 */ L"SRVSTAT_INTERFACE",
    /* 149 */ L"SRVSTAT_STARTTIMESPAN",
    /* 150 */ L"SRVSTAT_UTCBIAS",
    /* 151 */ L"SRVSTAT_UTCNAME",
    /* 152 */ L"SRVSTAT_INTERFACELIST",
    /* 153 */ L"SRVSTAT_SITECLOSED",
    /* 154 */ L"SRVSTAT_SERVERBANDATA",
    /* 155 */ L"SRVSTAT_CLIENTIDLIST",
    /* 156 */ L"SRVSTAT_UPLOAD_BANDWIDTH",
    /* 157 */ L"SRVSTAT_DOWNLOAD_BANDWIDTH",
    /* 158 */ L"SRVSTAT_MAX_UPLOAD_BANDWIDTH",
    /* 159 */ L"SRVSTAT_MAX_DOWNLOAD_BANDWIDTH",
    /* 160 */ L"SRVRPT_BEGIN",
    /* 161 */ L"SRVRPT_END",
    /* 162 */ L"SRVRPT_REPORT",
    /* 163 */ L"SRVRPT_CODE",
    /* 164 */ L"SRVPERSIST_BEGIN",
    /* 165 */ L"SRVPERSIST_END",
    /* 166 */ L"SRVPERSIST_XML",
    /* 167 */ L"SRVPERSIST_CONFIGFILE_XML",
    /* 168 */ L"SRVPERSIST_DYNBANDWIDTH_XML",
    /* 169 */ L"SRVPERSIST_EXCLUSIONS_XML",
    /* 170 */ L"SRVPERSIST_INTERFACES_XML",
    /* 171 */ L"SRVPERSIST_FTPCOMMANDS_XML",
    /* 172 */ L"SRVPERSIST_SERVERLOGSETTINGS_XML",
    /* 173 */ L"SRVPERSIST_SERVERFOLDERBANDWIDTH_XML",
    /* 174 */ L"",
    /* 175 */ L"",
    /* 176 */ L"SCRPERSIST_BEGIN",
    /* 177 */ L"SCRPERSIST_END",
    /* 178 */ L"SCRPERSIST_BASE64DATA",
    /* 179 */ L"DOMPERSIST_BEGIN",
    /* 180 */ L"DOMPERSIST_END",
    /* 181 */ L"DOMPERSIST_BASE64DATA",
    /* 182 */ L"INFOPACK_BEGIN",
    /* 183 */ L"INFOPACK_END",
    /* 184 */ L"INFOPACK_DATA",
    /* 185 */ L"SRVTOTALSTATS_BEGIN",
    /* 186 */ L"SRVTOTALSTATS_END",
    /* 187 */ L"SRVTOTALSTATS_YEARDATA",
    /* 188 */ L"SRVTOTALSTATS_MONTHDATA",
    /* 189 */ L"SRVTOTALSTATS_DAYDATA",
    /* 190 */ L"SRVTOTALSTATS_TOTALTRANSFERDATA",
    /* 191 */ L"SRVTOTALSTATS_YEARDATETIME",
    /* 192 */ L"SRVTOTALSTATS_MONTHDATETIME",
    /* 193 */ L"SRVTOTALSTATS_DAYDATETIME",
    /* 194 */ L"SRVTOTALSTATS_YEARCONNDATA",
    /* 195 */ L"SRVTOTALSTATS_MONTHCONNDATA",
    /* 196 */ L"SRVTOTALSTATS_DAYCONNDATA",
    /* 197 */ L"SRVTOTALSTATS_TOP_DOWNLOAD_FILESDATA",
    /* 198 */ L"SRVTOTALSTATS_TOP_UPLOAD_FILESDATA",
    /* 199 */ L"SRVTOTALSTATS_TOP_DOWNLOAD_USERSDATA",
    /* 200 */ L"SRVTOTALSTATS_TOP_UPLOAD_USERSDATA",
    /* 201 */ L"PING",
    /* 202 */ L"PONG",
};

// SCAN_DEFAULT: columns letter, "0", other digit, CR, LF, other, and a spare column that no class
// selects (it repeats the letter column).
const int32_t CIPCScanner::st_table[8][7] = {
    {1, 3, 3, 5, 7, 3, 1}, {1, 1, 1, 2, 2, 1, 1}, {2, 2, 2, 2, 2, 2, 2}, {4, 3, 3, 4, 4, 4, 4},
    {4, 4, 4, 4, 4, 4, 4}, {7, 7, 7, 7, 6, 7, 7}, {6, 6, 6, 6, 6, 6, 6}, {7, 7, 7, 7, 7, 7, 7},
};
// Indexed by the state just entered: -1 reads on, 1 ends the token and gives the last character
// back, 0 ends it with that character included. For "21" and a CR the states are 3, 3, 4, so the
// CR is read again as part of the line end.
const int32_t CIPCScanner::as_table[8] = {-1, -1, 1, -1, 1, -1, 1, 0};
// The builder for the state a token ended in; the null entries are exactly the states with action
// -1. The three tables of a scan type share their state numbers, so a state added to one needs a
// row in the others.
const CIPCScanner::Builder CIPCScanner::aa_table[8] = {
    nullptr,
    nullptr,
    &CIPCScanner::aa_string,
    nullptr,
    &CIPCScanner::aa_integer,
    nullptr,
    &CIPCScanner::aa_eol,
    &CIPCScanner::aa_error,
};

// SCAN_KEYWORD: columns letter, CR, LF, space, other.
const int32_t CIPCScanner::st_kw_table[6][5] = {
    {1, 3, 5, 5, 5}, {1, 2, 2, 2, 1}, {2, 2, 2, 2, 2}, {5, 5, 4, 5, 5}, {4, 4, 4, 4, 4}, {5, 5, 5, 5, 5},
};
// Only the first character must be a letter: in state 1 digits and underscores fall under "other"
// and keep the word going, so PM_STATUS is one token. A leading digit goes straight to state 5 and
// is a token alone.
const int32_t CIPCScanner::as_kw_table[6] = {-1, -1, 1, -1, 1, 0};
const CIPCScanner::Builder CIPCScanner::aa_kw_table[6] = {
    nullptr, nullptr, &CIPCScanner::aa_token, nullptr, &CIPCScanner::aa_eol, &CIPCScanner::aa_error,
};

// SCAN_STRING: columns "not CR or LF", "CR or LF".
const int32_t CIPCScanner::st_str_table[4][2] = {
    {1, 3},
    {1, 2},
    {2, 2},
    {3, 3},
};
// An empty value is no string: a CR or LF as the first character leads to state 3, which ends at
// once with that character consumed.
const int32_t CIPCScanner::as_str_table[4] = {-1, -1, 1, 0};
const CIPCScanner::Builder CIPCScanner::aa_str_table[4] = {
    nullptr,
    nullptr,
    &CIPCScanner::aa_string,
    &CIPCScanner::aa_error,
};

int32_t CIPCScanner::char_class(wchar_t c, SCANTYPE_ENUM scanType) const {
  switch (scanType) {
    case SCAN_KEYWORD:
      // These ranges do not depend on the C locale, unlike iswalpha in the default branch, so an
      // accented letter falls under "other" here.
      if ((c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z')) return 0;
      if (c == L'\r') return 1;
      if (c == L'\n') return 2;
      if (c == L' ') return 3;
      return 4;
    case SCAN_STRING: return (c == L'\r' || c == L'\n') ? 1 : 0;
    case SCAN_DEFAULT:
    default:
      if (std::iswalpha(static_cast<wint_t>(c))) return 0;
      if (c == L'0') return 1;
      if (std::iswdigit(static_cast<wint_t>(c))) return 2;
      if (c == L'\n') return 4;
      if (c == L'\r') return 3;
      return 5;
  }
}

// `action` belongs to the state entered, not the one left. `state` must come from the same scan
// type, since each table numbers its own states.
int32_t CIPCScanner::next_state(int32_t state, wchar_t c, int32_t& action, SCANTYPE_ENUM scanType) const {
  const int32_t cls = char_class(c, scanType);
  int32_t next;
  switch (scanType) {
    case SCAN_KEYWORD:
      next = st_kw_table[state][cls];
      action = as_kw_table[next];
      break;
    case SCAN_STRING:
      next = st_str_table[state][cls];
      action = as_str_table[next];
      break;
    case SCAN_DEFAULT:
    default:
      next = st_table[state][cls];
      action = as_table[next];
      break;
  }
  return next;
}

// Worked through for "PORT 21" with CR LF: a keyword scan reads five characters, gives back the
// space and returns keyword 24; the next call returns the space; a default scan reads up to the
// CR, gives it back and returns 21; one more reads CR and LF, gives back the LF at index 8 and
// returns TK_EOL.
CIPCScanner::_Token CIPCScanner::next_token(SCANTYPE_ENUM scanType) {
  m_tokenStart = m_position;
  const int32_t length = static_cast<int32_t>(m_text.size());
  _Token token;
  // The cursor stays put here, so further calls also return TK_END. A NUL below is stepped over
  // instead, so a caller has to stop at the first TK_END.
  if (m_position >= length) {
    token.kind = TK_END;
    return token;
  }
  const wchar_t first = m_text[static_cast<size_t>(m_position++)];
  if (first == L'\0') {
    token.kind = TK_END;
    return token;
  }
  // Space and comma are tested on the first character in every scan type, so a string scan that
  // starts on one returns TK_SPACE or TK_COMMA. Later ones stay in the text of a string scan: "a,
  // b" is one string.
  if (first == L' ') {
    token.kind = TK_SPACE;
    return token;
  }
  if (first == L',') {
    token.kind = TK_COMMA;
    return token;
  }
  int32_t action = -1;
  int32_t state = next_state(0, first, action, scanType);
  while (action == -1 && m_position < length) {
    const wchar_t c = m_text[static_cast<size_t>(m_position++)];
    state = next_state(state, c, action, scanType);
  }
  if (action == 1 && m_position > 0) --m_position;
  if (action == -1) {
    // The text ran out while a token was still being read (only text without a line end): the
    // token ends there, as if a CR had ended it, and nothing is given back.
    int32_t ignored = 0;
    // State 1 or 3 of a default scan becomes 2 or 4 and gives its string or integer; a CR with
    // nothing after it goes from 5 to 7 and comes out as TK_WORD.
    state = next_state(state, L'\r', ignored, scanType);
  }
  const std::wstring text =
      m_text.substr(static_cast<size_t>(m_tokenStart), static_cast<size_t>(m_position - m_tokenStart));
  Builder builder = nullptr;
  switch (scanType) {
    case SCAN_KEYWORD: builder = aa_kw_table[state]; break;
    case SCAN_STRING: builder = aa_str_table[state]; break;
    case SCAN_DEFAULT:
    default: builder = aa_table[state]; break;
  }
  return builder ? builder(text) : aa_error(text);
}

// Bypasses the automata and the special cases of next_token: a space, comma or NUL comes back as
// TK_CHAR. It moves the same cursor, so both kinds of call can be mixed.
CIPCScanner::_Token CIPCScanner::next_char() {
  m_tokenStart = m_position;
  _Token token;
  if (m_position < static_cast<int32_t>(m_text.size())) {
    token.kind = TK_CHAR;
    token.character = m_text[static_cast<size_t>(m_position++)];
  } else {
    token.kind = TK_END;
  }
  return token;
}

// A mismatch is not undone; a caller with several possibilities has to look at what `token` holds
// instead of matching again.
bool CIPCScanner::Match(TOKEN_ENUM wanted, _Token& token, SCANTYPE_ENUM scanType) {
  token = next_token(scanType);
  return token.kind == wanted;
}

bool CIPCScanner::SimpleStringMatch(_Token& token, std::wstring& value) {
  if (!Match(TK_SPACE, token, SCAN_DEFAULT)) return false;
  // SCAN_STRING is needed here: a default scan would take "21 Main" as the integer 21. An empty
  // value, or one that begins with a space or comma, fails at this step.
  if (!Match(TK_STRING, token, SCAN_STRING)) return false;
  value = token.string;
  return Match(TK_EOL, token, SCAN_DEFAULT);
}

// For "12abc" and a line end, `value` becomes 12 and the call then returns false, because the next
// token starts at "a".
bool CIPCScanner::SimpleIntegerMatch(_Token& token, int64_t& value) {
  if (!Match(TK_SPACE, token, SCAN_DEFAULT)) return false;
  if (!Match(TK_INTEGER, token, SCAN_DEFAULT)) return false;
  value = token.integer;
  return Match(TK_EOL, token, SCAN_DEFAULT);
}

bool CIPCScanner::SimpleIntegerMatch(_Token& token, int32_t& value) {
  if (!Match(TK_SPACE, token, SCAN_DEFAULT)) return false;
  if (!Match(TK_INTEGER, token, SCAN_DEFAULT)) return false;
  // Truncation through unsigned types: 4294967301 gives 5 and 4294967295 gives -1, with no error
  // reported.
  value = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(token.integer)));
  return Match(TK_EOL, token, SCAN_DEFAULT);
}

namespace {

// Keyword case: only A to Z and a to z have one.
std::wstring UpperAscii(const std::wstring& text) {
  std::wstring out = text;
  for (wchar_t& c : out)
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  return out;
}

}  // namespace

int32_t CIPCScanner::iskeyword(const std::wstring& text) {
  // Every received line looks its first word up: one hash lookup instead of 203 comparisons.
  static const std::unordered_map<std::wstring, int32_t> index = [] {
    std::unordered_map<std::wstring, int32_t> m;
    // Walking downwards lets the lowest index win if a keyword is listed twice, since the later
    // assignment overwrites.
    for (int32_t i = KEYWORD_COUNT - 1; i >= 0; --i) {
      if (kwlp_table[i][0] != L'\0') m[UpperAscii(kwlp_table[i])] = i;  // reserved slots stay out
    }
    return m;
  }();
  // Longer text is turned away before it is copied and hashed, so a table entry of more than 64
  // characters could not be found.
  if (text.empty() || text.size() > 64) return -1;
  const auto it = index.find(UpperAscii(text));
  return it == index.end() ? -1 : it->second;
}

// For a keyword only the number is stored and its text is left out of the token; an unknown word
// keeps its original case.
CIPCScanner::_Token CIPCScanner::aa_token(const std::wstring& text) {
  _Token token;
  const int32_t keyword = iskeyword(text);
  if (keyword >= 0) {
    token.kind = TK_KEYWORD;
    token.keyword = keyword;
  } else {
    token.kind = TK_WORD;
    token.word = text;
  }
  return token;
}

// The text is stored as read, trailing spaces included, and no escapes are handled.
CIPCScanner::_Token CIPCScanner::aa_string(const std::wstring& text) {
  _Token token;
  token.kind = TK_STRING;
  token.string = text;
  return token;
}

// Reads an optional sign and then digits up to the first other character: "21" goes 0, -2, -21 and
// is negated at the end. Text with no digits gives 0.
CIPCScanner::_Token CIPCScanner::aa_integer(const std::wstring& text) {
  _Token token;
  token.kind = TK_INTEGER;
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) negative = text[i++] == L'-';
  // Accumulate as a negative number so that the most negative value fits; beyond the range the
  // value stays at the nearest limit.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool overflow = false;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    const int64_t digit = text[i] - L'0';
    // Division truncates toward zero, so this asks whether value * 10 - digit would drop below
    // kMin. With value -922337203685477580, digit 8 passes and gives kMin exactly, while digit 9
    // is too much.
    if (value < (kMin + digit) / 10) {
      overflow = true;
      continue;
    }
    value = value * 10 - digit;
  }
  if (overflow) {
    token.integer = negative ? kMin : std::numeric_limits<int64_t>::max();
  } else if (negative) {
    token.integer = value;
  } else {
    // kMin has no positive counterpart, so 9223372036854775808 without a minus gives the maximum,
    // 9223372036854775807.
    token.integer = value == kMin ? std::numeric_limits<int64_t>::max() : -value;
  }
  return token;
}

CIPCScanner::_Token CIPCScanner::aa_eol(const std::wstring&) {
  _Token token;
  token.kind = TK_EOL;
  return token;
}

CIPCScanner::_Token CIPCScanner::aa_space(const std::wstring&) {
  _Token token;
  token.kind = TK_SPACE;
  return token;
}

// Rejected text comes back as TK_WORD, so `kind` alone does not tell it from an unknown keyword. A
// lone LF, for instance, gives a word of that one character.
CIPCScanner::_Token CIPCScanner::aa_error(const std::wstring& text) {
  _Token token;
  token.kind = TK_WORD;
  token.word = text;
  return token;
}
