/*
 * Turns words into commands and automation values, and results back into text. SplitWords leaves
 * quotes and brackets in its words, because ParseLiteral later tells a text from a number or a
 * name by them; ParseCommand sits between the two, picking the verb and handing each argument to
 * ParseLiteral. In the other direction FormatResult and FormatResultJson put the HRESULT first and
 * share one recursive writer for the value. Nothing is kept between calls: the public parsers
 * return false with a message in `error`, and what they have stored by then is not a usable
 * result.
 */
#include "bowsprit/cli/call_script.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cwchar>
#include <limits>

#include "platform/text/case.h"
#include "platform/text/encoding.h"

namespace bowsprit::cli {

namespace com = platform::com;
using com::Variant;

namespace {

// Parses a whole string as an integer within lo..hi: decimal or 0x hex, with an optional sign. The
// digits go into an unsigned magnitude first, so the sign and the limits of long long are dealt
// with separately below. Empty input, a lone sign, trailing characters and overflow of 64 bits
// give false.
bool ParseInt(const std::wstring& s, long long lo, long long hi, long long& out) {
  if (s.empty()) return false;
  std::string n = platform::text::ToUtf8(s);
  int base = 10;
  std::size_t at = 0;
  bool negative = false;
  if (n[0] == '-' || n[0] == '+') {
    negative = n[0] == '-';
    at = 1;
  }
  if (n.size() > at + 2 && n[at] == '0' && (n[at + 1] == 'x' || n[at + 1] == 'X')) {
    base = 16;
    at += 2;
  }
  unsigned long long mag = 0;
  auto r = std::from_chars(n.data() + at, n.data() + n.size(), mag, base);
  if (r.ec != std::errc() || r.ptr != n.data() + n.size() || at == n.size()) return false;
  // Hex literals give the bit pattern of the type (0xFFFF for i2 is -1), as scripts write HRESULTs.
  if (base == 16 && !negative) {
    if (hi > 0 && mag > static_cast<unsigned long long>(hi) && lo < 0) {
      // The span is the type's count of values less one, worked out unsigned because hi - lo
      // overflows for i8. For i2 it is 65535: 0x8000 gives 32768 - 65535 - 1 = -32768, and 0x10000
      // exceeds the span and is refused.
      unsigned long long span = static_cast<unsigned long long>(hi) - static_cast<unsigned long long>(lo);
      if (mag > span) return false;
      out = static_cast<long long>(mag - span - 1);
      return true;
    }
  }
  if (negative) {
    if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ull) return false;
    // Negating mag - 1 and then subtracting 1 reaches the lowest long long, whose magnitude
    // 9223372036854775808 has no positive counterpart.
    out = mag == 0 ? 0 : -static_cast<long long>(mag - 1) - 1;
  } else {
    if (mag > static_cast<unsigned long long>(std::numeric_limits<long long>::max())) {
      // Only ui8 reaches past the signed range; it is kept as its bit pattern.
      if (hi != std::numeric_limits<long long>::max() || lo != 0) return false;
      out = static_cast<long long>(mag);
      return true;
    }
    out = static_cast<long long>(mag);
  }
  return out >= lo && out <= hi;
}

bool ParseDouble(const std::wstring& s, double& out) {
  if (s.empty()) return false;
  std::string n = platform::text::ToUtf8(s);
  auto r = std::from_chars(n.data(), n.data() + n.size(), out);
  return r.ec == std::errc() && r.ptr == n.data() + n.size();
}

// Splits an array literal's inside at the commas outside brackets and quotes.
std::vector<std::wstring> SplitItems(const std::wstring& s) {
  std::vector<std::wstring> items;
  std::wstring cur;
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    wchar_t c = s[i];
    if (quoted) {
      cur += c;
      if (c == L'\\' && i + 1 < s.size()) cur += s[++i];
      else if (c == L'"') quoted = false;
      continue;
    }
    if (c == L'"') quoted = true;
    if (c == L'[') ++depth;
    if (c == L']') --depth;
    if (c == L',' && depth == 0) {
      items.push_back(cur);
      cur.clear();
      continue;
    }
    cur += c;
  }
  // A trailing comma leaves an empty last item, which ParseLiteralAt then refuses, while an empty
  // inside gives no items, so array:[] is an empty array.
  if (!cur.empty() || !items.empty()) items.push_back(cur);
  return items;
}

// Expects the surrounding quotes and drops them. A backslash gives way to the character after it,
// so "a\"b" becomes a"b, and \n is just n. The bound i + 2 keeps a backslash right before the
// closing quote from taking that quote into the text.
std::wstring Unquote(const std::wstring& s) {
  std::wstring out;
  for (std::size_t i = 1; i + 1 < s.size(); ++i) {
    if (s[i] == L'\\' && i + 2 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// The order of the tests decides the meaning: quoted text comes first so that a colon inside it is
// not taken for a type prefix, then the word nothing, then bare literals, then TYPE:VALUE. `depth`
// counts the arrays around this literal, 0 at the top; past 16 the recursion stops with an error.
bool ParseLiteralAt(const std::wstring& text, Argument& out, std::wstring& error, int depth) {
  out = Argument{};
  if (depth > 16) {
    error = L"arrays nested too deep";
    return false;
  }
  if (text.size() >= 2 && text.front() == L'"' && text.back() == L'"') {
    out.value = Variant(Unquote(text));
    return true;
  }
  if (platform::text::EqualsNoCase(text, L"nothing")) {
    out.value = Variant::Object(nullptr);
    return true;
  }
  auto colon = text.find(L':');
  if (colon == std::wstring::npos) {
    long long i = 0;
    double d = 0;
    // Integer before double: 5 becomes i4, 2.5 fails here and becomes r8, and so does 3000000000,
    // which is too large for i4. Hex follows the i4 bit pattern, so 0xFFFFFFFF is -1.
    if (ParseInt(text, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), i)) {
      out.value = Variant::I4(static_cast<std::int32_t>(i));
      return true;
    }
    if (ParseDouble(text, d)) {
      out.value = Variant(d);
      return true;
    }
    if (platform::text::EqualsNoCase(text, L"empty")) return true;
    if (platform::text::EqualsNoCase(text, L"null")) {
      out.value = Variant::Null();
      return true;
    }
    error = L"not a literal: " + text;
    return false;
  }
  // The first colon splits, so a time such as 14:00:00 stays whole in `v`. The type is compared in
  // upper case; `text` keeps the spelling for messages.
  std::wstring type = platform::text::ToUpper(text.substr(0, colon));
  std::wstring v = text.substr(colon + 1);
  struct IntType {
    const wchar_t* name;
    com::VarType vt;
    long long lo, hi;
  };
  // BOOL has the range of a signed 16-bit number so that raw values other than 0 and -1 pass. UI8
  // ends at the highest long long because ParseInt takes just this pair, 0 and that limit, as
  // leave to store larger values as bits: 18446744073709551615 becomes -1. A new row with the same
  // pair would get the same treatment.
  static const IntType kInts[] = {
      {L"I1", com::VT_I1, -128, 127},
      {L"I2", com::VT_I2, -32768, 32767},
      {L"I4", com::VT_I4, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
      {L"INT", com::VT_INT, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
      {L"I8", com::VT_I8, std::numeric_limits<long long>::min(), std::numeric_limits<long long>::max()},
      {L"UI1", com::VT_UI1, 0, 255},
      {L"UI2", com::VT_UI2, 0, 65535},
      {L"UI4", com::VT_UI4, 0, 4294967295ll},
      {L"UINT", com::VT_UINT, 0, 4294967295ll},
      {L"UI8", com::VT_UI8, 0, std::numeric_limits<long long>::max()},
      {L"BOOL", com::VT_BOOL, -32768, 32767},
      {L"ERROR", com::VT_ERROR, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()},
  };
  for (const auto& t : kInts) {
    if (type != t.name) continue;
    long long i = 0;
    if (t.vt == com::VT_BOOL && platform::text::EqualsNoCase(v, L"true")) i = -1;
    else if (t.vt == com::VT_BOOL && platform::text::EqualsNoCase(v, L"false")) i = 0;
    else if (!ParseInt(v, t.lo, t.hi, i)) {
      error = L"not a " + type + L" value: " + v;
      return false;
    }
    if (t.vt == com::VT_BOOL) out.value = Variant::RawBool(static_cast<std::int16_t>(i));
    else out.value = Variant::RawInteger(t.vt, i);
    return true;
  }
  if (type == L"EMPTY") return true;
  if (type == L"NULL") {
    out.value = Variant::Null();
    return true;
  }
  if (type == L"BSTR") {
    out.value = Variant(v.size() >= 2 && v.front() == L'"' && v.back() == L'"' ? Unquote(v) : v);
    return true;
  }
  if (type == L"R4" || type == L"R8" || type == L"DATE") {
    double d = 0;
    // A date is tried as a plain number first, so date:45000.5 does not reach the text conversion.
    if (type == L"DATE" && !ParseDouble(v, d)) {
      // A date as text ("2026-12-19 14:00:00") in the forms automation reads.
      try {
        d = Variant(v).ToDate();
      } catch (const com::ComError&) {
        error = L"not a date: " + v;
        return false;
      }
    } else if (type != L"DATE" && !ParseDouble(v, d)) {
      error = L"not a number: " + v;
      return false;
    }
    out.value = type == L"R4" ? Variant::R4(static_cast<float>(d)) : type == L"R8" ? Variant(d) : Variant::Date(d);
    return true;
  }
  if (type == L"CY") {
    try {
      out.value = Variant::Cy(Variant(v).ToCurrency());
    } catch (const com::ComError&) {
      error = L"not a currency value: " + v;
      return false;
    }
    return true;
  }
  if (type == L"OBJ") {
    // An empty objectName marks a plain value for the code that runs the command, so obj: without
    // a name must not pass.
    if (v.empty()) {
      error = L"obj: needs a name";
      return false;
    }
    out.objectName = v;
    return true;
  }
  if (type == L"ARRAY") {
    if (v.size() < 2 || v.front() != L'[' || v.back() != L']') {
      error = L"an array is written array:[...]";
      return false;
    }
    com::VariantArray items;
    for (auto item : SplitItems(v.substr(1, v.size() - 2))) {
      // Blanks after a comma are layout.
      while (!item.empty() && (item.front() == L' ' || item.front() == L'\t')) item.erase(0, 1);
      while (!item.empty() && (item.back() == L' ' || item.back() == L'\t')) item.pop_back();
      Argument a;
      if (!ParseLiteralAt(item, a, error, depth + 1)) return false;
      // An item keeps only its value, so a name to be resolved later would be lost here.
      if (!a.objectName.empty()) {
        error = L"arrays cannot hold named objects";
        return false;
      }
      items.push_back(std::move(a.value));
    }
    out.value = com::MakeArray(std::move(items));
    return true;
  }
  error = L"unknown type: " + text.substr(0, colon);
  return false;
}

void AppendNumber(std::wstring& out, double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  out += platform::text::FromUtf8(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

void AppendJsonString(std::wstring& out, const std::wstring& s) {
  out += L'"';
  for (wchar_t c : s) {
    switch (c) {
      case L'"': out += L"\\\""; break;
      case L'\\': out += L"\\\\"; break;
      case L'\n': out += L"\\n"; break;
      case L'\r': out += L"\\r"; break;
      case L'\t': out += L"\\t"; break;
      default:
        if (c < 0x20) {
          wchar_t buf[8];
          std::swprintf(buf, 8, L"\\u%04x", static_cast<unsigned>(c));
          out += buf;
        } else {
          out += c;
        }
    }
  }
  out += L'"';
}

// The value's text; `json` quotes texts and writes arrays and non-values as JSON.
void AppendValue(std::wstring& out, const Variant& v, bool json) {
  switch (v.Type()) {
    case com::VT_EMPTY: out += json ? L"null" : L""; return;
    case com::VT_NULL: out += json ? L"null" : L"null"; return;
    case com::VT_R4:
    case com::VT_R8:
    case com::VT_DATE: AppendNumber(out, v.RawDouble()); return;
    case com::VT_CY: {
      // Currency is a count of ten-thousandths.
      long long c = v.RawInt();
      std::wstring sign = c < 0 ? L"-" : L"";
      // The magnitude is taken unsigned so that the lowest value can be negated. The sign is kept
      // apart because -5000 has a whole part of 0 and must still print as -0.5000.
      unsigned long long m = c < 0 ? 0ull - static_cast<unsigned long long>(c) : static_cast<unsigned long long>(c);
      wchar_t frac[8];
      std::swprintf(frac, 8, L"%04llu", m % 10000);
      out += sign + std::to_wstring(m / 10000) + L"." + frac;
      return;
    }
    case com::VT_BSTR:
      if (json) AppendJsonString(out, v.RawString());
      else out += v.RawString();
      return;
    case com::VT_DISPATCH:
    case com::VT_UNKNOWN:
      out += v.ObjectRef() ? (json ? L"\"object\"" : L"object") : (json ? L"null" : L"nothing");
      return;
    case com::VT_ERROR: {
      wchar_t buf[16];
      std::swprintf(buf, 16, L"0x%08x", static_cast<unsigned>(v.RawInt()));
      if (json) AppendJsonString(out, buf);
      else out += buf;
      return;
    }
    // RawInt is signed; the cast turns a stored -1 back into 18446744073709551615.
    case com::VT_UI8: out += std::to_wstring(static_cast<unsigned long long>(v.RawInt())); return;
    default: break;
  }
  if (v.IsArray()) {
    out += L"[";
    const auto& items = v.Array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += json ? L"," : L", ";
      // JSON items carry their own type, as in {"vt":8,"value":"a"}. The plain form has no quotes,
      // so one text "a, b" looks like two items.
      if (json) {
        out += L"{\"vt\":" + std::to_wstring(items[i].Type()) + L",\"value\":";
        AppendValue(out, items[i], true);
        out += L"}";
      } else {
        AppendValue(out, items[i], false);
      }
    }
    out += L"]";
    return;
  }
  out += std::to_wstring(v.RawInt());
}

// The result is ten characters wide whatever the code, and the event lines in main.cpp cut it and
// the blank after it off by that width.
std::wstring HrText(com::HRESULT hr) {
  wchar_t buf[16];
  std::swprintf(buf, 16, L"0x%08x", static_cast<unsigned>(hr));
  return buf;
}

}  // namespace

// Quotes, backslashes and brackets stay in the words for ParseLiteral to interpret. Blanks inside
// brackets do not split, so array:[1, 2] is one word; a blank line gives true and no words.
bool SplitWords(const std::wstring& line, std::vector<std::wstring>& words, std::wstring& error) {
  words.clear();
  std::wstring cur;
  bool inWord = false, quoted = false;
  int depth = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    wchar_t c = line[i];
    if (quoted) {
      cur += c;
      if (c == L'\\' && i + 1 < line.size()) cur += line[++i];
      else if (c == L'"') quoted = false;
      continue;
    }
    if ((c == L' ' || c == L'\t') && depth == 0) {
      if (inWord) words.push_back(cur);
      cur.clear();
      inWord = false;
      continue;
    }
    inWord = true;
    if (c == L'"') quoted = true;
    if (c == L'[') ++depth;
    // A stray closing bracket must not take the depth below 0, or later blanks would no longer
    // separate words.
    if (c == L']' && depth > 0) --depth;
    cur += c;
  }
  if (quoted) {
    error = L"unterminated quote";
    return false;
  }
  if (inWord) words.push_back(cur);
  return true;
}

bool ParseLiteral(const std::wstring& text, Argument& out, std::wstring& error) {
  return ParseLiteralAt(text, out, error, 0);
}

bool ParseCommand(const std::vector<std::wstring>& words, Command& out, std::wstring& error) {
  out = Command{};
  if (words.empty()) {
    error = L"empty command";
    return false;
  }
  struct VerbName {
    const wchar_t* name;
    Command::Verb verb;
    std::size_t minWords, maxWords;  // including the verb; 0 for no maximum
  };
  static const VerbName kVerbs[] = {
      {L"create", Command::Create, 3, 4}, {L"get", Command::Get, 3, 0},         {L"put", Command::Put, 4, 4},
      {L"call", Command::Call, 3, 0},     {L"release", Command::Release, 2, 2}, {L"advise", Command::Advise, 2, 2},
      {L"wait", Command::Wait, 2, 2},
  };
  const VerbName* verb = nullptr;
  for (const auto& v : kVerbs)
    if (platform::text::EqualsNoCase(words[0], v.name)) verb = &v;
  if (!verb) {
    error = L"unknown command: " + words[0];
    return false;
  }
  std::vector<std::wstring> w = words;
  // The result name comes off before the words are counted, so get t X => y counts as three. For
  // the other verbs the arrow stays an ordinary word.
  if ((verb->verb == Command::Get || verb->verb == Command::Call) && w.size() >= 2 && w[w.size() - 2] == L"=>") {
    out.resultName = w.back();
    w.resize(w.size() - 2);
  }
  if (w.size() < verb->minWords || (verb->maxWords && w.size() > verb->maxWords)) {
    error = std::wstring(L"wrong number of words for ") + verb->name;
    return false;
  }
  out.verb = verb->verb;
  if (out.verb == Command::Wait) {
    long long ms = 0;
    // The limit of 3600000 keeps the value within int for the cast below.
    if (!ParseInt(w[1], 0, 3600000, ms)) {
      error = L"wait takes milliseconds: " + w[1];
      return false;
    }
    out.waitMs = static_cast<int>(ms);
    return true;
  }
  out.object = w[1];
  if (out.verb == Command::Release || out.verb == Command::Advise) return true;
  out.target = w[2];
  if (out.verb == Command::Create) {
    if (w.size() == 4) {
      if (!platform::text::EqualsNoCase(w[3], L"aggregated")) {
        error = L"create takes only \"aggregated\" after the ProgID";
        return false;
      }
      out.aggregated = true;
    }
    return true;
  }
  for (std::size_t i = 3; i < w.size(); ++i) {
    Argument a;
    if (!ParseLiteral(w[i], a, error)) return false;
    out.args.push_back(std::move(a));
  }
  return true;
}

std::wstring VarTypeName(com::VarType vt) {
  static const struct {
    com::VarType vt;
    const wchar_t* name;
  } kNames[] = {
      {com::VT_EMPTY, L"VT_EMPTY"},     {com::VT_NULL, L"VT_NULL"},
      {com::VT_I2, L"VT_I2"},           {com::VT_I4, L"VT_I4"},
      {com::VT_R4, L"VT_R4"},           {com::VT_R8, L"VT_R8"},
      {com::VT_CY, L"VT_CY"},           {com::VT_DATE, L"VT_DATE"},
      {com::VT_BSTR, L"VT_BSTR"},       {com::VT_DISPATCH, L"VT_DISPATCH"},
      {com::VT_ERROR, L"VT_ERROR"},     {com::VT_BOOL, L"VT_BOOL"},
      {com::VT_VARIANT, L"VT_VARIANT"}, {com::VT_UNKNOWN, L"VT_UNKNOWN"},
      {com::VT_DECIMAL, L"VT_DECIMAL"}, {com::VT_I1, L"VT_I1"},
      {com::VT_UI1, L"VT_UI1"},         {com::VT_UI2, L"VT_UI2"},
      {com::VT_UI4, L"VT_UI4"},         {com::VT_I8, L"VT_I8"},
      {com::VT_UI8, L"VT_UI8"},         {com::VT_INT, L"VT_INT"},
      {com::VT_UINT, L"VT_UINT"},
  };
  std::wstring prefix;
  unsigned base = vt;
  // The array bit is taken off before the lookup, because the table lists element types alone; a
  // type it lacks is shown as a number.
  if (base & com::VT_ARRAY) {
    prefix = L"VT_ARRAY|";
    base &= ~static_cast<unsigned>(com::VT_ARRAY);
  }
  for (const auto& n : kNames)
    if (static_cast<unsigned>(n.vt) == base) return prefix + n.name;
  return prefix + std::to_wstring(base);
}

std::wstring FormatResult(com::HRESULT hr, const std::optional<Variant>& value) {
  std::wstring out = HrText(hr);
  // No value at all differs from an empty one: the first gives "- -", the second VT_EMPTY and no
  // text.
  if (!value) return out + L" - -";
  out += L" " + VarTypeName(value->Type()) + L" ";
  AppendValue(out, *value, false);
  return out;
}

std::wstring FormatResultJson(com::HRESULT hr, const std::optional<Variant>& value) {
  std::wstring out = L"{\"hr\":\"" + HrText(hr) + L"\"";
  if (value) {
    out += L",\"vt\":" + std::to_wstring(value->Type()) + L",\"value\":";
    AppendValue(out, *value, true);
  }
  return out + L"}";
}

}  // namespace bowsprit::cli
