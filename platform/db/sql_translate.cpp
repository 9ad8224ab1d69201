// Translation of the statements callers write (Jet SQL, T-SQL) into what the engine runs.
#include <algorithm>
#include <cstdio>

#include "platform/db/internal.h"
#include "platform/text/text.h"

namespace platform::db::detail {
namespace {

using platform::text::EqualsNoCase;
using platform::text::ToUpper;
using platform::text::ToUtf8;

// Keywords and names are both Word, and a comment is a Space. Punct holds exactly one character,
// so "<=" makes two tokens.
enum class Tok { Space, Word, Bracket, DQuote, SQuote, Hash, Number, Question, Punct };

// A view into the statement that was tokenized, which must outlive the token. inner drops the
// delimiters but leaves doubled quotes doubled, so whoever uses quoted text must undouble it.
struct Token {
  Tok kind;
  std::wstring_view text;  // whole token, delimiters included
  std::wstring_view inner() const {
    if (kind == Tok::Bracket || kind == Tok::DQuote || kind == Tok::SQuote || kind == Tok::Hash)
      return text.substr(1, text.size() >= 2 ? text.size() - 2 : 0);
    return text;
  }
};

[[noreturn]] void Syntax(const wchar_t* what) { ThrowAdo(DB_E_ERRORSINCOMMAND, L"SQL", what); }

bool IsWordStart(wchar_t c) {
  // Counting @ as a letter makes @@IDENTITY a single word, and everything above 127 counts as one
  // too, so accented names need no brackets.
  return c == L'_' || c == L'@' || c == L'$' || (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c > 127;
}
bool IsWordChar(wchar_t c) { return IsWordStart(c) || (c >= L'0' && c <= L'9'); }

// Cuts the statement into tokens without gaps: joined again, their texts give the input unchanged.
// Each branch must move i forward, or the loop would not end. hashDates is for Jet, where #
// delimits dates; without it # is plain punctuation, as in the T-SQL name #temp.
std::vector<Token> Tokenize(std::wstring_view s, bool hashDates) {
  std::vector<Token> out;
  size_t i = 0, n = s.size();
  while (i < n) {
    size_t b = i;
    wchar_t c = s[i];
    Tok kind;
    if (c == L' ' || c == L'\t' || c == L'\r' || c == L'\n') {
      while (i < n && (s[i] == L' ' || s[i] == L'\t' || s[i] == L'\r' || s[i] == L'\n')) ++i;
      kind = Tok::Space;
    } else if (c == L'\'' || c == L'"') {
      ++i;
      for (;;) {
        if (i >= n) Syntax(L"Unterminated string in the statement.");
        if (s[i] == c) {
          // A doubled delimiter belongs to the text, so 'it''s' is one token and not two.
          if (i + 1 < n && s[i + 1] == c) {
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        ++i;
      }
      kind = c == L'\'' ? Tok::SQuote : Tok::DQuote;
    } else if (c == L'[') {
      size_t e = s.find(L']', i + 1);
      if (e == std::wstring_view::npos) Syntax(L"Unterminated bracketed name in the statement.");
      i = e + 1;
      kind = Tok::Bracket;
    } else if (c == L'#' && hashDates) {
      size_t e = s.find(L'#', i + 1);
      if (e == std::wstring_view::npos) Syntax(L"Unterminated date literal in the statement.");
      i = e + 1;
      kind = Tok::Hash;
    } else if (c >= L'0' && c <= L'9') {
      while (i < n && (IsWordChar(s[i]) || s[i] == L'.')) ++i;
      // The sign is not part of the token: -5 is a Punct and a Number, which ParseAlterColumn puts
      // together again.
      kind = Tok::Number;
    } else if (IsWordStart(c)) {
      while (i < n && IsWordChar(s[i])) ++i;
      kind = Tok::Word;
    } else if (c == L'?') {
      ++i;
      while (i < n && s[i] >= L'0' && s[i] <= L'9') ++i;
      kind = Tok::Question;
    } else if (c == L'-' && i + 1 < n && s[i + 1] == L'-') {
      while (i < n && s[i] != L'\n') ++i;  // a comment: treated as space
      // The newline is left for the next token, so a comment copied to the output still ends where
      // it did.
      kind = Tok::Space;
    } else {
      ++i;
      kind = Tok::Punct;
    }
    out.push_back({kind, s.substr(b, i - b)});
  }
  return out;
}

// Doubles a quote inside the name, so a"b becomes "a""b". Unlike QuoteIdent it refuses no name.
std::wstring QuoteSqliteIdent(std::wstring_view name) {
  std::wstring r = L"\"";
  for (wchar_t c : name) {
    if (c == L'"') r += L'"';
    r += c;
  }
  r += L'"';
  return r;
}

// A doubled delimiter becomes a single one and each apostrophe is doubled. The Jet literal "it's
// ""big""" comes out as 'it''s "big"'.
std::wstring SingleQuoted(std::wstring_view inner, wchar_t delim) {
  std::wstring r = L"'";
  for (size_t i = 0; i < inner.size(); ++i) {
    wchar_t c = inner[i];
    if (c == delim && i + 1 < inner.size() && inner[i + 1] == delim) ++i;  // undouble
    if (c == L'\'') r += L'\'';
    r += c;
  }
  r += L'\'';
  return r;
}

// Calls to these get a jet_ prefix, so Left(a, 2) becomes jet_left(a, 2) and the engine must know
// them by that name. Entries must be upper case because IsJetFunction compares exactly.
const wchar_t* const kJetFunctions[] = {L"DATEPART", L"DATEADD", L"DATEDIFF", L"NOW", L"DATE", L"IIF",   L"NZ",
                                        L"UCASE",    L"LCASE",   L"LEN",      L"MID", L"LEFT", L"RIGHT", L"INSTR"};

bool IsJetFunction(const std::wstring& upper) {
  for (auto f : kJetFunctions)
    if (upper == f) return true;
  return false;
}

// Returns an index past the last token when nothing but space is left, so callers must check the
// result before using it.
size_t NextSignificant(const std::vector<Token>& t, size_t i) {
  while (i < t.size() && t[i].kind == Tok::Space) ++i;
  return i;
}

// ADO type of a type name in an ALTER COLUMN (Jet or T-SQL spelling).
DataTypeEnum TypeOfName(std::wstring_view name, long* size) {
  std::wstring u = ToUpper(name);
  *size = 0;
  if (u == L"DOUBLE" || u == L"FLOAT" || u == L"FLOAT8" || u == L"NUMBER") return adDouble;
  if (u == L"REAL" || u == L"SINGLE" || u == L"FLOAT4") return adSingle;
  if (u == L"LONG" || u == L"INT" || u == L"INTEGER" || u == L"INTEGER4") return adInteger;
  if (u == L"SHORT" || u == L"SMALLINT" || u == L"INTEGER2") return adSmallInt;
  if (u == L"BYTE" || u == L"TINYINT") return adUnsignedTinyInt;
  if (u == L"BIGINT") return adBigInt;
  if (u == L"BIT" || u == L"YESNO" || u == L"LOGICAL" || u == L"BOOLEAN") return adBoolean;
  if (u == L"DATETIME" || u == L"DATE" || u == L"TIME") return adDate;
  if (u == L"CURRENCY" || u == L"MONEY") return adCurrency;
  if (u == L"TEXT" || u == L"NVARCHAR" || u == L"VARCHAR" || u == L"CHAR" || u == L"NCHAR") {
    *size = 255;
    return adVarWChar;
  }
  if (u == L"MEMO" || u == L"NTEXT" || u == L"LONGTEXT") return adLongVarWChar;
  // adEmpty marks an unknown name, which ParseAlterColumn turns into a syntax error.
  return adEmpty;
}

// Recognises ALTER TABLE t ALTER COLUMN c followed by a type, SET DEFAULT or DROP DEFAULT. False
// means some other statement, with out untouched, and the caller translates it as usual. Once the
// shape is recognised, a mistake throws. The result goes into the alter fields of out; no SQL text
// is made.
bool ParseAlterColumn(const std::vector<Token>& t, Translated& out) {
  std::vector<const Token*> sig;
  for (const auto& tok : t)
    if (tok.kind != Tok::Space) sig.push_back(&tok);
  while (!sig.empty() && sig.back()->kind == Tok::Punct && sig.back()->text == L";") sig.pop_back();
  // Seven tokens make the shortest form, ALTER TABLE t ALTER COLUMN c LONG. The check also makes
  // the indexes 0 to 6 used below valid.
  if (sig.size() < 7) return false;
  auto word = [&](size_t i, const wchar_t* w) { return sig[i]->kind == Tok::Word && EqualsNoCase(sig[i]->text, w); };
  auto name = [&](size_t i) -> std::wstring {
    if (sig[i]->kind == Tok::Word) return std::wstring(sig[i]->text);
    if (sig[i]->kind == Tok::Bracket || sig[i]->kind == Tok::DQuote) return std::wstring(sig[i]->inner());
    return {};
  };
  if (!word(0, L"ALTER") || !word(1, L"TABLE") || !word(3, L"ALTER") || !word(4, L"COLUMN")) return false;
  std::wstring table = name(2), column = name(5);
  if (table.empty() || column.empty() || sig[6]->kind != Tok::Word) return false;
  if (word(6, L"SET") || word(6, L"DROP")) {
    // SET DEFAULT literal | DROP DEFAULT
    if (sig.size() < 8 || !word(7, L"DEFAULT")) Syntax(L"Syntax error in ALTER TABLE statement.");
    // Stays empty for DROP DEFAULT, which therefore has the same result as SET DEFAULT NULL.
    Variant value;
    if (word(6, L"SET")) {
      size_t k = 8;
      bool negative = false;
      if (k < sig.size() && sig[k]->kind == Tok::Punct && (sig[k]->text == L"-" || sig[k]->text == L"+")) {
        negative = sig[k]->text == L"-";
        ++k;
      }
      // Exactly one token may follow the optional sign. This covers a missing literal as well:
      // with nothing after DEFAULT both k and the size are 8, so sig[k] is not read past the end.
      if (k + 1 != sig.size()) Syntax(L"Syntax error in ALTER TABLE statement.");
      const Token& v = *sig[k];
      if (v.kind == Tok::Word && EqualsNoCase(v.text, L"TRUE") && !negative) value = Variant(true);
      else if (v.kind == Tok::Word && EqualsNoCase(v.text, L"FALSE") && !negative) value = Variant(false);
      else if (v.kind == Tok::Word && EqualsNoCase(v.text, L"NULL") && !negative) value = Variant();
      else if (v.kind == Tok::Number) {
        try {
          std::wstring n = (negative ? L"-" : L"") + std::wstring(v.text);
          // A point or an exponent makes the default a Double, as in 1.5 or 1e3; without one, as
          // in 5, it is a 32-bit integer.
          value = n.find_first_of(L".eE") == std::wstring::npos ? Variant(Variant(n).ToInt32())
                                                                : Variant(Variant(n).ToDouble());
        } catch (const com::ComError&) {
          Syntax(L"Syntax error in ALTER TABLE statement.");
        }
      } else if ((v.kind == Tok::SQuote || v.kind == Tok::DQuote) && !negative) {
        std::wstring text;
        std::wstring_view in = v.inner();
        wchar_t q = v.text[0];
        for (size_t i = 0; i < in.size(); ++i) {
          if (in[i] == q && i + 1 < in.size() && in[i + 1] == q) ++i;
          text += in[i];
        }
        value = Variant(text);
      } else {
        Syntax(L"Syntax error in ALTER TABLE statement.");
      }
    } else if (sig.size() != 8) {
      Syntax(L"Syntax error in ALTER TABLE statement.");
    }
    out.alterColumn = true;
    out.alterTable = table;
    out.alterColumnName = column;
    out.alterSetDefault = true;
    out.alterDefault = value;
    return true;
  }
  long size = 0;
  DataTypeEnum type = TypeOfName(sig[6]->text, &size);
  if (type == adEmpty) Syntax(L"Syntax error in ALTER TABLE statement.");
  size_t next = 7;
  if (next < sig.size() && sig[next]->text == L"(") {
    // One number is accepted between the parentheses: TEXT(50) passes, while TEXT() and TEXT(5,2)
    // are syntax errors.
    if (next + 2 < sig.size() && sig[next + 1]->kind == Tok::Number && sig[next + 2]->text == L")") {
      size = std::wcstol(std::wstring(sig[next + 1]->text).c_str(), nullptr, 10);
      next += 3;
    } else {
      Syntax(L"Syntax error in ALTER TABLE statement.");
    }
  }
  // NULL / NOT NULL after the type are accepted and change nothing.
  while (next < sig.size() && (word(next, L"NULL") || word(next, L"NOT"))) ++next;
  if (next != sig.size()) Syntax(L"Syntax error in ALTER TABLE statement.");
  out.alterColumn = true;
  out.alterTable = table;
  out.alterColumnName = column;
  out.alterType = type;
  return true;
}

// The strftime form of a T-SQL date part, for a SQLite engine behind ODBC, which knows no
// DatePart; null for a part it cannot give.
const wchar_t* StrftimeOfDatePart(const std::wstring& upper) {
  // The short forms follow T-SQL: M is the month, MI and N the minute, Y the day of the year.
  // Week, weekday and quarter have no entry, so a DatePart that asks for them is copied as
  // written.
  static constexpr struct {
    const wchar_t* part;
    const wchar_t* format;
  } kParts[] = {
      {L"YEAR", L"%Y"}, {L"YYYY", L"%Y"}, {L"YY", L"%Y"},     {L"MONTH", L"%m"}, {L"MM", L"%m"},
      {L"M", L"%m"},    {L"DAY", L"%d"},  {L"DD", L"%d"},     {L"D", L"%d"},     {L"DAYOFYEAR", L"%j"},
      {L"DY", L"%j"},   {L"Y", L"%j"},    {L"HOUR", L"%H"},   {L"HH", L"%H"},    {L"MINUTE", L"%M"},
      {L"MI", L"%M"},   {L"N", L"%M"},    {L"SECOND", L"%S"}, {L"SS", L"%S"},    {L"S", L"%S"},
  };
  for (const auto& p : kParts)
    if (upper == p.part) return p.format;
  return nullptr;
}

// The index of the ')' that closes the '(' at open; t.size() when there is none.
size_t MatchingParen(const std::vector<Token>& t, size_t open) {
  // Strings and bracketed names are tokens of their own, so a parenthesis inside one does not
  // change the depth.
  int depth = 0;
  for (size_t k = open; k < t.size(); ++k) {
    if (t[k].kind != Tok::Punct) continue;
    if (t[k].text == L"(") ++depth;
    else if (t[k].text == L")" && --depth == 0) return k;
  }
  return t.size();
}

}  // namespace

// Gives bound dates and translated date literals the same text form, so they compare alike. The
// fixed width with leading zeros makes the text sort in date order. The result is empty when the
// date cannot be split into parts.
std::string DateToStored(com::DATE d) {
  com::DateParts p;
  if (!com::DateToParts(d, p)) return {};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute, p.second);
  return buf;
}

// Checks every position and refuses trailing characters. "2024-03-05T14:07:09.250" gives 14:07:09,
// because the fraction is checked for digits and then dropped. "2024-03-05 14" fails, because an
// hour needs its minutes.
bool StoredToDate(std::string_view text, com::DATE& out) {
  // "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]", with 'T' allowed between.
  auto digits = [&](size_t pos, size_t count, int& v) {
    // A range that runs past the end is a mismatch, so short input fails here and is not read
    // beyond its length.
    if (pos + count > text.size()) return false;
    v = 0;
    for (size_t i = pos; i < pos + count; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    return true;
  };
  com::DateParts p;
  if (text.size() < 10 || text[4] != '-' || text[7] != '-' || !digits(0, 4, p.year) || !digits(5, 2, p.month) ||
      !digits(8, 2, p.day))
    return false;
  size_t i = 10;
  if (i < text.size()) {
    if (text[i] != ' ' && text[i] != 'T') return false;
    ++i;
    if (!digits(i, 2, p.hour) || i + 2 >= text.size() || text[i + 2] != ':' || !digits(i + 3, 2, p.minute))
      return false;
    i += 5;
    if (i < text.size()) {
      if (text[i] != ':' || !digits(i + 1, 2, p.second)) return false;
      i += 3;
      if (i < text.size()) {
        if (text[i] != '.') return false;
        for (++i; i < text.size(); ++i)
          if (text[i] < '0' || text[i] > '9') return false;
      }
    }
  }
  return com::PartsToDate(p, out);
}

// QuoteIdent puts names between delimiters without escaping, so it depends on this check to refuse
// the quotes and brackets that would end a name early. A length of 1 to 128 characters passes.
void ValidateIdentifier(std::wstring_view name) {
  if (name.empty() || name.size() > 128)
    ThrowAdo(adErrInvalidArgument, L"ADOX", L"The name is empty or longer than 128 characters.");
  for (wchar_t c : name)
    if (c < 0x20 || c == 0x7f || c == L'[' || c == L']' || c == L'"' || c == L'`')
      ThrowAdo(adErrInvalidArgument, L"ADOX",
               L"The name '" + std::wstring(name) + L"' holds a character that names may not hold.");
}

std::wstring QuoteIdent(std::wstring_view name, Flavor flavor) {
  ValidateIdentifier(name);
  if (flavor == Flavor::SqlServer) return L"[" + std::wstring(name) + L"]";
  return L"\"" + std::wstring(name) + L"\"";
}

// Sends ALTER COLUMN to ParseAlterColumn, collects the names of a Jet PARAMETERS clause, then
// copies the rest token by token and rewrites what SQLite spells differently. Parameters leave as
// ?N markers. After PARAMETERS [a] Text; the condition x = [a] AND y = ? becomes x = ?1 AND y =
// ?2, with {0, 1} in paramOrder.
Translated TranslateForSqlite(std::wstring_view sql, Dialect from) {
  const bool jet = from == Dialect::Jet;
  std::vector<Token> t = Tokenize(sql, jet);
  Translated out;
  if (ParseAlterColumn(t, out)) return out;

  std::vector<std::wstring> declared;  // PARAMETERS names, in order
  size_t i = NextSignificant(t, 0);
  if (jet && i < t.size() && t[i].kind == Tok::Word && EqualsNoCase(t[i].text, L"PARAMETERS")) {
    ++i;
    // True at the start and after each comma, where a parameter name must come next; the tokens
    // after the name are its type and are skipped.
    bool expectName = true;
    for (;; ++i) {
      if (i >= t.size()) Syntax(L"The PARAMETERS declaration has no ';'.");
      const Token& k = t[i];
      if (k.kind == Tok::Space) continue;
      if (k.kind == Tok::Punct && k.text == L";") {
        i = NextSignificant(t, i + 1);
        break;
      }
      if (k.kind == Tok::Punct && k.text == L",") {
        expectName = true;
        continue;
      }
      if (expectName) {
        if (k.kind == Tok::Bracket) declared.emplace_back(k.inner());
        else if (k.kind == Tok::Word) declared.emplace_back(k.text);
        else Syntax(L"Syntax error in the PARAMETERS declaration.");
        expectName = false;
      }
      // the type words (and a size in parentheses) are not needed: values come typed
    }
  }
  for (size_t k = 0; k < declared.size(); ++k) out.paramOrder.push_back(k);
  // Plain markers are numbered after the declared names, so one statement can use both.
  size_t nextPositional = declared.size();

  std::wstring r;
  r.reserve(sql.size() + 16);
  // The last token that is not space. It shows whether a word follows a point, as Date does in
  // t.Date, and so is a column and not a function or constant.
  const Token* prevSig = nullptr;
  std::vector<size_t> integerCloses;  // ')' tokens that end a rewritten T-SQL DatePart
  for (; i < t.size(); ++i) {
    const Token& k = t[i];
    switch (k.kind) {
      case Tok::Bracket: {
        std::wstring_view name = k.inner();
        // The size stands for "not declared". A declared name gives the same ?N each time it is
        // used; other bracketed names are quoted as identifiers.
        size_t idx = declared.size();
        for (size_t d = 0; d < declared.size(); ++d)
          if (EqualsNoCase(declared[d], name)) {
            idx = d;
            break;
          }
        if (idx < declared.size()) r += L"?" + std::to_wstring(idx + 1);
        else r += QuoteSqliteIdent(name);
        break;
      }
      case Tok::Question:
        // A ?N keeps its number and adds no entry to paramOrder.
        if (k.text.size() > 1) {
          r += k.text;  // ?N given by the caller
        } else {
          out.paramOrder.push_back(nextPositional);
          r += L"?" + std::to_wstring(++nextPositional);
        }
        break;
      case Tok::DQuote:
        // Jet's double quotes delimit text; in T-SQL they delimit names.
        r += jet ? SingleQuoted(k.inner(), L'"') : std::wstring(k.text);
        break;
      case Tok::Hash: {
        com::DATE d;
        std::wstring inner(k.inner());
        try {
          d = Variant(inner).ToDate();
        } catch (const com::ComError&) {
          Syntax(L"Syntax error in date in query expression.");
        }
        // The literal takes the stored form, so it compares as text with the dates that Bind sends
        // to SQLite.
        r += L"'" + platform::text::FromUtf8(DateToStored(d)) + L"'";
        break;
      }
      case Tok::Word: {
        std::wstring upper = ToUpper(k.text);
        bool qualified = prevSig && prevSig->kind == Tok::Punct && prevSig->text == L".";
        size_t nx = NextSignificant(t, i + 1);
        bool call = nx < t.size() && t[nx].kind == Tok::Punct && t[nx].text == L"(";
        // The N must touch the quote to be a prefix. It is dropped here and the literal itself is
        // copied as the next token.
        if (!jet && upper == L"N" && i + 1 < t.size() && t[i + 1].kind == Tok::SQuote) {
          break;  // N'...' is the same text to SQLite
        }
        // The order matters: a qualified name is copied before the other tests can change it. True
        // becomes 1, the value Bind sends for a Boolean. LIMIT is quoted because SQLite reserves
        // it while Jet and T-SQL allow it as a name. Functions are renamed only before a
        // parenthesis, which leaves the Left of LEFT JOIN alone.
        if (qualified) r += k.text;
        else if (upper == L"@@IDENTITY") r += L"nullif(last_insert_rowid(),0)";
        else if (jet && upper == L"TRUE") r += L"1";
        else if (jet && upper == L"FALSE") r += L"0";
        else if (upper == L"LIMIT") r += L"\"LIMIT\"";
        else if (jet && call && IsJetFunction(upper)) r += L"jet_" + platform::text::ToLower(k.text);
        else if (!jet && call && upper == L"DATEPART") {
          // T-SQL names the part as a bare word: DatePart(mm, d) becomes the month number.
          const size_t part = NextSignificant(t, nx + 1);
          const size_t comma = part < t.size() ? NextSignificant(t, part + 1) : t.size();
          const size_t close = MatchingParen(t, nx);
          const wchar_t* format =
              part < t.size() && t[part].kind == Tok::Word ? StrftimeOfDatePart(ToUpper(t[part].text)) : nullptr;
          if (format != nullptr && close < t.size() && comma < close && t[comma].kind == Tok::Punct &&
              t[comma].text == L",") {
            // DatePart(mm, d) comes out as CAST(strftime('%m', d) AS INTEGER), and the cast turns
            // the text '03' into 3. The closing parenthesis is remembered by index because the
            // date may hold another DatePart. Moving i to the comma keeps the part name out of the
            // output.
            r += L"CAST(strftime('";
            r += format;
            r += L"',";
            integerCloses.push_back(close);
            i = comma;
          } else {
            r += k.text;
          }
        } else r += k.text;
        break;
      }
      case Tok::Punct:
        // In Jet & joins text, but in T-SQL it is a bit operation, so it is replaced for Jet
        // alone.
        if (jet && k.text == L"&") r += L"||";
        else if (k.text == L")" && std::find(integerCloses.begin(), integerCloses.end(), i) != integerCloses.end())
          r += L") AS INTEGER)";
        else r += k.text;
        break;
      default: r += k.text;
    }
    if (k.kind != Tok::Space) prevSig = &k;
  }
  out.sql = ToUtf8(r);
  return out;
}

// The text is passed on as written. Tokenizing finds the markers without counting a ? inside a
// string or a name, and it refuses an unterminated string before the server sees it.
Translated TranslateForSqlServer(std::wstring_view sql) {
  std::vector<Token> t = Tokenize(sql, false);
  Translated out;
  for (const auto& k : t)
    if (k.kind == Tok::Question) out.paramOrder.push_back(out.paramOrder.size());
  out.sql = ToUtf8(sql);
  return out;
}

}  // namespace platform::db::detail

namespace platform::db::detail {

// Names the table of a plain SELECT over one table. Joins, aliases, DISTINCT, TOP, grouping,
// compound queries and text that does not tokenize give no result instead of an error. afterSelect
// is set as soon as SELECT is found, so it can change even when no table is returned.
std::optional<std::wstring> SingleTableOf(std::wstring_view sql, size_t& afterSelect) {
  std::vector<Token> t;
  try {
    t = Tokenize(sql, true);
  } catch (const Error&) {
    return std::nullopt;
  }
  size_t i = NextSignificant(t, 0);
  if (i < t.size() && t[i].kind == Tok::Word && EqualsNoCase(t[i].text, L"PARAMETERS")) {
    while (i < t.size() && !(t[i].kind == Tok::Punct && t[i].text == L";")) ++i;  // the declaration
    i = NextSignificant(t, i + 1);
  }
  if (i >= t.size() || t[i].kind != Tok::Word || !EqualsNoCase(t[i].text, L"SELECT")) return std::nullopt;
  // Tokens point into sql, so the difference of the two pointers is an offset: 6 for "SELECT a
  // FROM t".
  afterSelect = static_cast<size_t>(t[i].text.data() + t[i].text.size() - sql.data());
  size_t j = NextSignificant(t, i + 1);
  if (j < t.size() && t[j].kind == Tok::Word &&
      (EqualsNoCase(t[j].text, L"DISTINCT") || EqualsNoCase(t[j].text, L"TOP") ||
       EqualsNoCase(t[j].text, L"DISTINCTROW")))
    return std::nullopt;
  // The depth keeps the FROM of a subquery from being taken: SELECT (SELECT max(a) FROM u) FROM t
  // gives t.
  int depth = 0;
  size_t from = t.size();
  for (size_t k = i + 1; k < t.size(); ++k) {
    if (t[k].kind == Tok::Punct && t[k].text == L"(") ++depth;
    else if (t[k].kind == Tok::Punct && t[k].text == L")") --depth;
    else if (depth == 0 && t[k].kind == Tok::Word && EqualsNoCase(t[k].text, L"FROM")) {
      from = k;
      break;
    }
  }
  if (from == t.size()) return std::nullopt;
  size_t n = NextSignificant(t, from + 1);
  if (n >= t.size()) return std::nullopt;
  std::wstring table;
  if (t[n].kind == Tok::Word) table = std::wstring(t[n].text);
  else if (t[n].kind == Tok::Bracket) table = std::wstring(t[n].inner());
  else return std::nullopt;
  size_t after = NextSignificant(t, n + 1);
  if (after < t.size()) {
    const Token& a = t[after];
    // The table may be followed by nothing, a final ';', WHERE or ORDER. A comma, a JOIN or an
    // alias fails this test, which is how queries over several tables are turned away.
    bool ok = (a.kind == Tok::Punct && a.text == L";" && NextSignificant(t, after + 1) == t.size()) ||
              (a.kind == Tok::Word && (EqualsNoCase(a.text, L"WHERE") || EqualsNoCase(a.text, L"ORDER")));
    if (!ok) return std::nullopt;
  }
  // No grouping or compound query at the top level.
  depth = 0;
  for (size_t k = after; k < t.size(); ++k) {
    if (t[k].kind == Tok::Punct && t[k].text == L"(") ++depth;
    else if (t[k].kind == Tok::Punct && t[k].text == L")") --depth;
    else if (depth == 0 && t[k].kind == Tok::Word &&
             (EqualsNoCase(t[k].text, L"GROUP") || EqualsNoCase(t[k].text, L"UNION") ||
              EqualsNoCase(t[k].text, L"HAVING") || EqualsNoCase(t[k].text, L"EXCEPT") ||
              EqualsNoCase(t[k].text, L"INTERSECT")))
      return std::nullopt;
  }
  // A name that breaks the rules means no result, so a table returned from here can be given to
  // QuoteIdent without an error.
  try {
    ValidateIdentifier(table);
  } catch (const Error&) {
    return std::nullopt;
  }
  return table;
}

}  // namespace platform::db::detail
