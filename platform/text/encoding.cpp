/*
 * Converts text between wide strings and UTF-8, Windows-1252 and UTF-16LE, and chooses between the
 * first two for ANSI text by the locale. DecodeUtf8 does the decoding for the validity test, the
 * strict TryFromUtf8 and the lossless FromUtf8, which differ in what they do when it answers
 * false. AppendUtf8 is the way back and undoes the byte escapes of FromUtf8. FromAnsi and ToAnsi
 * ask SystemAnsiCodePage, whose answer is settled at its first call and then kept for the life of
 * the process.
 */
#include "platform/text/encoding.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The escaped bytes U+DC80..U+DCFF fail this test like all surrogates, so code that wants the
// bytes back must look for them first.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// A byte that is no part of valid UTF-8 travels in a wide text as one code point of
// U+DC80..U+DCFF (a lone low surrogate, which no valid text holds) and goes back to its byte.
constexpr char32_t kEscapedByteBase = 0xDC00;
bool IsEscapedByte(char32_t c) { return c >= 0xDC80 && c <= 0xDCFF; }

// Writes the lead byte first and six bits in each later byte: U+00E9 gives 0xC0 | 0x03 = 0xC3,
// then 0x80 | 0x29 = 0xA9.
void AppendUtf8(std::string& out, char32_t c) {
  // Has to come before the IsScalar test: U+DCFF would otherwise end as U+FFFD and not as the byte
  // 0xFF.
  if (IsEscapedByte(c)) {
    out += static_cast<char>(c - kEscapedByteBase);
    return;
  }
  if (!IsScalar(c)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]. On success stores the code point, advances i and answers
// true; on failure advances i past the maximal invalid prefix (at least one byte) and answers
// false.
bool DecodeUtf8(std::string_view s, size_t& i, char32_t& cp) {
  // The caller must ensure i < s.size(). On failure cp keeps its old value.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  size_t len;
  char32_t c;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0xC0 and 0xC1 could start only overlong forms and 0xF5 upwards would lead beyond U+10FFFF, so
  // these land in the last else together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    ++i;
    return false;
  }
  size_t j = i + 1;
  for (size_t k = 1; k < len; ++k, ++j) {
    if (j >= s.size()) {
      i = j;
      return false;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // The offending byte is not consumed, because it may start a sequence of its own: in E2 61
      // the failure covers E2 and the next call reads 'a'.
      i = j;
      return false;
    }
    // For E2 82 AC, c goes from 0x2 to 0x82 to 0x20AC.
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  cp = c;
  return true;
}

// Windows-1252 0x80..0x9F; the undefined bytes map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                      0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                      0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                      0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Answers the Windows-1252 byte or a negative number when there is none. Where wchar_t is signed,
// a negative c leaves by the first return and stays negative, so callers must test for b < 0 and
// not for -1.
int AnsiOf(wchar_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int k = 0; k < 32; ++k)
    if (kCp1252High[k] == static_cast<char32_t>(c)) return 0x80 + k;
  return -1;
}

}  // namespace

std::string ToUtf8(std::wstring_view s) {
  std::string out;
  out.reserve(s.size());
  for (wchar_t c : s) AppendUtf8(out, static_cast<char32_t>(c));
  return out;
}

bool IsValidUtf8(std::string_view s) {
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (!DecodeUtf8(s, i, cp)) return false;
  }
  return true;
}

bool TryFromUtf8(std::string_view s, std::wstring& out) {
  std::wstring w;
  w.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // Decoding goes into a local string that is moved to out after the last byte, which is what
    // keeps out untouched on failure.
    if (!DecodeUtf8(s, i, cp)) return false;
    w += static_cast<wchar_t>(cp);
  }
  out = std::move(w);
  return true;
}

std::wstring FromUtf8(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // DecodeUtf8 moves i past the bytes it rejects, so their start must be kept to escape them
    // afterwards.
    const size_t start = i;
    if (DecodeUtf8(s, i, cp)) {
      w += static_cast<wchar_t>(cp);
      continue;
    }
    // The rejected bytes are all 0x80 or above, since ASCII decodes and a bad follower is not
    // consumed; so the sum stays in U+DC80..U+DCFF. A truncated E2 82 becomes U+DCE2 U+DC82.
    for (size_t k = start; k < i; ++k) w += static_cast<wchar_t>(kEscapedByteBase + static_cast<unsigned char>(s[k]));
  }
  return w;
}

std::wstring FromWindows1252(std::string_view s) {
  std::wstring w;
  w.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    w[i] = b >= 0x80 && b < 0xA0 ? static_cast<wchar_t>(kCp1252High[b - 0x80]) : b;
  }
  return w;
}

std::string ToWindows1252(std::wstring_view s, char fallback) {
  std::string out;
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int b = AnsiOf(s[i]);
    out[i] = b < 0 ? fallback : static_cast<char>(b);
  }
  return out;
}

AnsiCodePage CodePageOfLocale(std::string_view name) {
  // "language[_territory][.charset][@modifier]"; C and POSIX (with or without a charset) are ASCII
  // or UTF-8.
  if (const size_t at = name.find('@'); at != std::string_view::npos) name = name.substr(0, at);
  if (name.empty() || name == "C" || name == "POSIX") return AnsiCodePage::kUtf8;
  const size_t dot = name.find('.');
  std::string charset;
  if (dot != std::string_view::npos)
    for (char c : name.substr(dot + 1))
      if (c != '-' && c != '_') charset += static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
  // Case, '-' and '_' are gone by now, so "UTF-8", "utf8" and "UTF_8" compare alike. A locale
  // without a charset, such as "en_US", leaves this empty and falls through to Windows-1252.
  if (charset == "utf8") return AnsiCodePage::kUtf8;
  if (dot != std::string_view::npos && name.substr(0, dot) == "C") return AnsiCodePage::kUtf8;
  return AnsiCodePage::kWindows1252;
}

AnsiCodePage SystemAnsiCodePage() {
  // The first variable that is set and not empty decides; an empty LC_ALL passes the choice on to
  // LC_CTYPE. Later changes to the environment have no effect.
  static const AnsiCodePage page = [] {
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"})
      if (const char* v = std::getenv(var); v && *v) return CodePageOfLocale(v);
    return CodePageOfLocale("");
  }();
  return page;
}

std::wstring FromAnsi(std::string_view s) {
  if (SystemAnsiCodePage() == AnsiCodePage::kUtf8) {
    std::wstring w;
    // One invalid byte sends the whole text to Windows-1252, valid sequences included: C3 A9 FF
    // gives three characters.
    if (TryFromUtf8(s, w)) return w;
  }
  return FromWindows1252(s);
}

std::string ToAnsi(std::wstring_view s, char fallback) {
  if (SystemAnsiCodePage() == AnsiCodePage::kUtf8) return ToUtf8(s);
  return ToWindows1252(s, fallback);
}

std::string ToUtf16Le(std::wstring_view s) {
  std::string out;
  out.reserve(s.size() * 2);
  auto unit = [&out](uint32_t u) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>((u >> 8) & 0xFF);
  };
  for (wchar_t wc : s) {
    auto c = static_cast<char32_t>(wc);
    // Escaped bytes from FromUtf8 are not scalar values either and become U+FFFD here.
    if (!IsScalar(c)) c = kReplacement;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600, whose upper ten bits 0x3D give 0xD83D and lower ten 0x200 give
      // 0xDE00.
      c -= 0x10000;
      unit(0xD800 | (c >> 10));
      unit(0xDC00 | (c & 0x3FF));
    } else {
      unit(c);
    }
  }
  return out;
}

std::wstring FromUtf16Le(std::string_view bytes) {
  std::wstring w;
  const size_t n = bytes.size() / 2;
  w.reserve(n);
  auto at = [&bytes](size_t k) -> uint32_t {
    return static_cast<unsigned char>(bytes[2 * k]) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8);
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = at(k);
    // A high surrogate joins with the next unit only if that is a low one. Otherwise it alone
    // becomes U+FFFD and the next unit is read afresh.
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      uint32_t v = at(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        w += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++k;
        continue;
      }
    }
    w += u >= 0xD800 && u <= 0xDFFF ? static_cast<wchar_t>(kReplacement) : static_cast<wchar_t>(u);
  }
  return w;
}

}  // namespace platform::text
