/*
 * Converts text between wide strings, UTF-8, Windows-1252 and UTF-16LE, and adds printf-style
 * formatting, ASCII-only case handling and English date formatting. The public formatters hand a
 * copy of their argument list to Engine, which works through the format one conversion at a time
 * and writes through Out, the part that differs between wide and narrow output. FormatTime runs
 * its format through FormatTimeInto, which calls itself for compound conversions such as %c and
 * takes ISO weeks from IsoWeek. The functions share constant tables but no changing state, so
 * calls need no particular order.
 */
#include "platform/text/text.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace platform::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The encoders apply this before splitting a value into bits, since surrogates and values above
// U+10FFFF have no valid encoding.
bool IsScalar(char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

// The branches follow the number of bits: up to 7 fit in one byte, 11 in two, 16 in three and the
// rest in four. U+1F600 gives F0 9F 98 80. A value that is no scalar is written as U+FFFD, three
// bytes.
void AppendUtf8(std::string& out, char32_t c) {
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
  // Reads s[i] unchecked, so callers loop while i < s.size(). The cast matters: a signed char from
  // 0x80 up would be negative and pass for ASCII.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  }
  size_t len;
  char32_t c;
  // Narrowing the second byte is enough to shut out the bad forms: E0 needs at least A0 because
  // anything less would fit in two bytes, and ED stops at 9F because A0 would begin the
  // surrogates.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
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
    // Text that ends in mid-sequence fails with i at the end, so the caller's loop stops.
    if (j >= s.size()) {
      i = j;
      return false;
    }
    const auto b = static_cast<unsigned char>(s[j]);
    const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      // i is left on the byte that did not fit, which the next call examines as a possible start.
      i = j;
      return false;
    }
    // Each following byte adds six bits: C3 A9 starts at 0x03 and ends at 0xC3 | 0x29 = 0xE9.
    c = (c << 6) | (b & 0x3F);
  }
  i = j;
  cp = c;
  return true;
}

// Windows-1252 0x80..0x9F; the undefined bytes map to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Searches the table backwards from character to byte: U+20AC is entry 0 and gives 0x80. U+0080 is
// in neither the direct ranges nor the table and so has no byte.
int AnsiOf(wchar_t c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return static_cast<int>(c);
  for (int k = 0; k < 32; ++k)
    if (kCp1252High[k] == static_cast<char32_t>(c)) return 0x80 + k;
  return -1;
}

// Changes A-Z alone and ignores the locale, so results do not vary between machines; U+00C9 stays
// as it is.
wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c; }
wchar_t UpperAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : c; }

// ---- the Windows-convention printf engine, for either output character type ----

std::wstring WidenNarrowArg(const char* s, size_t n) {
  std::string_view v(s, n);
  std::wstring w;
  if (TryFromUtf8(v, w)) return w;
  return FromAnsi(v);
}

// The output side of Engine. Ascii takes text that is known to be plain, Wide and Narrow convert
// from their argument type, and UnitsWide and UnitsNarrow tell beforehand how long the converted
// text will be.
template <typename Ch>
struct Out;

template <>
struct Out<wchar_t> {
  std::wstring s;
  void Ascii(const char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) s += static_cast<unsigned char>(p[i]);
  }
  void Wide(const wchar_t* p, size_t n) { s.append(p, n); }
  void Narrow(const char* p, size_t n) { s += WidenNarrowArg(p, n); }
  void Pad(size_t n, char c) { s.append(n, static_cast<wchar_t>(c)); }
  static size_t UnitsWide(const wchar_t*, size_t n) { return n; }
  // Has to make the same choice between UTF-8 and Windows-1252 as Narrow, or the field would be
  // padded to the wrong width; both therefore go through WidenNarrowArg.
  static size_t UnitsNarrow(const char* p, size_t n) { return WidenNarrowArg(p, n).size(); }
};

template <>
struct Out<char> {
  std::string s;
  void Ascii(const char* p, size_t n) { s.append(p, n); }
  void Wide(const wchar_t* p, size_t n) { s += ToUtf8(std::wstring_view(p, n)); }
  void Narrow(const char* p, size_t n) { s.append(p, n); }
  void Pad(size_t n, char c) { s.append(n, c); }
  // Converts the text once just to measure it, as its length in UTF-8 differs from n beyond ASCII.
  static size_t UnitsWide(const wchar_t* p, size_t n) { return ToUtf8(std::wstring_view(p, n)).size(); }
  static size_t UnitsNarrow(const char*, size_t n) { return n; }
};

enum class Size { kDefault, kChar, kShort, k32, k64, kPtr, kLongDouble, kWide, kNarrow };

// The caller's arguments must match the format in number and type, since va_arg cannot check them.
// ap is used up to an unspecified point, so wrappers pass in a copy.
template <typename Ch>
std::basic_string<Ch> Engine(const Ch* fmt, va_list ap) {
  Out<Ch> out;
  // A null format gives an empty string and touches no argument.
  if (!fmt) return {};
  const bool wideFormat = sizeof(Ch) == sizeof(wchar_t);
  for (const Ch* p = fmt; *p;) {
    if (*p != Ch('%')) {
      // Takes a whole stretch up to the next '%' at once. In a narrow format that also keeps
      // multi-byte characters together.
      const Ch* q = p;
      while (*q && *q != Ch('%')) ++q;
      if constexpr (sizeof(Ch) == sizeof(wchar_t)) out.Wide(p, q - p);
      else out.Narrow(p, q - p);
      p = q;
      continue;
    }
    // start stays on the '%' so that an unfinished or unknown conversion can be copied out exactly
    // as written.
    const Ch* start = p++;
    if (*p == Ch('%')) {
      out.Ascii("%", 1);
      ++p;
      continue;
    }
    std::string flags;
    while (*p == Ch('-') || *p == Ch('+') || *p == Ch(' ') || *p == Ch('#') || *p == Ch('0')) {
      if (flags.find(static_cast<char>(*p)) == std::string::npos) flags += static_cast<char>(*p);
      ++p;
    }
    int width = -1, precision = -1;
    if (*p == Ch('*')) {
      // The '*' arguments come off the list before the value itself, width ahead of precision.
      width = va_arg(ap, int);
      if (width < 0) {
        // The flag joins those of the format, so both padded and snprintf see a left-aligned
        // field.
        flags += '-';
        width = width == INT32_MIN ? INT32_MAX : -width;
      }
      ++p;
    } else {
      while (*p >= Ch('0') && *p <= Ch('9')) {
        // The first digit replaces the -1 mark by 0 before adding, so "12" gives 1 and then 12.
        width = (width < 0 ? 0 : width) * 10 + (*p - Ch('0'));
        if (width > 1 << 20) width = 1 << 20;
        ++p;
      }
    }
    if (*p == Ch('.')) {
      ++p;
      // A '.' with no digits after it means precision 0.
      precision = 0;
      if (*p == Ch('*')) {
        precision = va_arg(ap, int);
        ++p;
      } else {
        while (*p >= Ch('0') && *p <= Ch('9')) {
          precision = precision * 10 + (*p - Ch('0'));
          if (precision > 1 << 20) precision = 1 << 20;
          ++p;
        }
      }
    }
    Size size = Size::kDefault;
    if (*p == Ch('I')) {
      if (p[1] == Ch('6') && p[2] == Ch('4')) {
        size = Size::k64;
        p += 3;
      } else if (p[1] == Ch('3') && p[2] == Ch('2')) {
        size = Size::k32;
        p += 3;
      } else {
        size = Size::kPtr;
        ++p;
      }
    } else if (*p == Ch('h')) {
      ++p;
      if (*p == Ch('h')) {
        size = Size::kChar;
        ++p;
      } else {
        size = Size::kShort;
      }
    } else if (*p == Ch('l')) {
      ++p;
      if (*p == Ch('l')) {
        size = Size::k64;
        ++p;
      } else {
        // A single l means 32 bits for integers, as long does on Windows, and a wide argument for
        // %s and %c.
        size = Size::k32;
      }
    } else if (*p == Ch('w')) {
      size = Size::kWide;
      ++p;
    } else if (*p == Ch('z') || *p == Ch('j') || *p == Ch('t')) {
      size = Size::kPtr;
      ++p;
    } else if (*p == Ch('L')) {
      size = Size::kLongDouble;
      ++p;
    }
    const Ch conv = *p;
    if (!conv) {  // a lone conversion at the end is written as it stands
      // All characters passed so far were matched against ASCII ones, so the cast to char loses
      // nothing. The break then leaves the format loop, since p is on the terminator.
      for (const Ch* q = start; q < p; ++q) {
        char c = static_cast<char>(*q);
        out.Ascii(&c, 1);
      }
      break;
    }
    // From here p is past the conversion letter, so the branches below need not move it.
    ++p;
    const bool left = flags.find('-') != std::string::npos;
    const bool zero = flags.find('0') != std::string::npos;
    // units is compared with width before subtracting, because the difference of two size_t would
    // wrap for text longer than its field. Text is never cut here; precision has done that
    // already.
    auto padded = [&](size_t units, auto&& emit) {
      const size_t w = width > 0 ? static_cast<size_t>(width) : 0;
      if (!left && units < w) out.Pad(w - units, zero ? '0' : ' ');
      emit();
      if (left && units < w) out.Pad(w - units, ' ');
    };
    // Builds a conversion for snprintf and passes width and precision as arguments, which saves
    // turning them back into digits. The size prefix of the original format is replaced by lenmod,
    // as the value has been widened by then.
    auto numeric = [&](const char* lenmod, char c, auto value) {
      std::string conversion = "%" + flags + "*.*";
      conversion += lenmod;
      conversion += c;
      char buf[512];
      int n = std::snprintf(buf, sizeof buf, conversion.c_str(), width < 0 ? 0 : width,
                            precision, value);
      // A failed snprintf, for instance on a result longer than an int can count, adds nothing to
      // the output.
      if (n < 0) return;
      if (static_cast<size_t>(n) < sizeof buf) {
        out.Ascii(buf, static_cast<size_t>(n));
      } else {
        // One more byte than the text needs, because snprintf writes a terminator, which is then
        // left out of the output.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        std::snprintf(big.data(), big.size(), conversion.c_str(), width < 0 ? 0 : width, precision,
                      value);
        out.Ascii(big.data(), static_cast<size_t>(n));
      }
    };
    switch (conv) {
      case Ch('d'):
      case Ch('i'): {
        long long v;
        switch (size) {
          // Small types arrive widened to int, so they are read as int and cut down afterwards:
          // 300 keeps its low byte, 44.
          case Size::kChar: v = static_cast<signed char>(va_arg(ap, int)); break;
          case Size::kShort: v = static_cast<short>(va_arg(ap, int)); break;
          case Size::k64: v = va_arg(ap, long long); break;
          case Size::kPtr: v = va_arg(ap, ptrdiff_t); break;
          default: v = static_cast<int32_t>(va_arg(ap, int)); break;
        }
        numeric("ll", 'd', v);
        break;
      }
      case Ch('u'):
      case Ch('x'):
      case Ch('X'):
      case Ch('o'): {
        unsigned long long v;
        switch (size) {
          case Size::kChar: v = static_cast<unsigned char>(va_arg(ap, unsigned)); break;
          case Size::kShort: v = static_cast<unsigned short>(va_arg(ap, unsigned)); break;
          case Size::k64: v = va_arg(ap, unsigned long long); break;
          case Size::kPtr: v = va_arg(ap, size_t); break;
          // Cutting to 32 bits before widening keeps a negative int from printing as 64 bits of
          // ones: -1 with %x gives ffffffff.
          default: v = static_cast<uint32_t>(va_arg(ap, unsigned)); break;
        }
        numeric("ll", static_cast<char>(conv), v);
        break;
      }
      case Ch('f'):
      case Ch('F'):
      case Ch('e'):
      case Ch('E'):
      case Ch('g'):
      case Ch('G'):
      case Ch('a'):
      case Ch('A'): {
        // A float argument has already become a double on its way through the variable arguments.
        double v = va_arg(ap, double);
        numeric("", static_cast<char>(conv), v);
        break;
      }
      case Ch('p'): {
        void* v = va_arg(ap, void*);
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "%0*llX", static_cast<int>(2 * sizeof(void*)),
                              static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v)));
        padded(static_cast<size_t>(n), [&] { out.Ascii(buf, static_cast<size_t>(n)); });
        break;
      }
      case Ch('n'):
        (void)va_arg(ap, void*);
        break;
      case Ch('c'):
      case Ch('C'): {
        // In a wide format %c is wide and %C narrow; in a narrow format the reverse.
        bool wideArg = (conv == Ch('c')) == wideFormat;
        if (size == Size::kShort || size == Size::kChar) wideArg = false;
        if (size == Size::k32 || size == Size::kWide) wideArg = true;
        if (wideArg) {
          // wint_t is the type to name here, as a wchar_t in a variable argument list may arrive
          // promoted.
          wchar_t c = static_cast<wchar_t>(va_arg(ap, wint_t));
          padded(Out<Ch>::UnitsWide(&c, 1), [&] { out.Wide(&c, 1); });
        } else {
          char c = static_cast<char>(va_arg(ap, int));
          padded(Out<Ch>::UnitsNarrow(&c, 1), [&] { out.Narrow(&c, 1); });
        }
        break;
      }
      case Ch('s'):
      case Ch('S'):
      case Ch('Z'): {
        // %Z follows %S, as the test looks for 's' alone.
        bool wideArg = (conv == Ch('s')) == wideFormat;
        if (size == Size::kShort || size == Size::kChar) wideArg = false;
        if (size == Size::k32 || size == Size::kWide) wideArg = true;
        if (wideArg) {
          const wchar_t* s = va_arg(ap, const wchar_t*);
          if (!s) s = L"(null)";
          size_t n = 0;
          while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
          // Precision counted characters of the argument, while the field width counts characters
          // of the output. In "[%6.2s]" with "wide", n is 2 and four blanks go in front.
          padded(Out<Ch>::UnitsWide(s, n), [&] { out.Wide(s, n); });
        } else {
          const char* s = va_arg(ap, const char*);
          if (!s) s = "(null)";
          size_t n = 0;
          while (s[n] && (precision < 0 || n < static_cast<size_t>(precision))) ++n;
          padded(Out<Ch>::UnitsNarrow(s, n), [&] { out.Narrow(s, n); });
        }
        break;
      }
      default:  // unknown conversion: written as it stands, no argument taken
        for (const Ch* q = start; q < p; ++q) {
          if constexpr (sizeof(Ch) == sizeof(wchar_t)) out.Wide(q, 1);
          else out.Narrow(q, 1);
        }
        break;
    }
  }
  return std::move(out.s);
}

// ---- time formatting ----

constexpr const wchar_t* kDays[] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday",
                                    L"Thursday", L"Friday", L"Saturday"};
constexpr const wchar_t* kMonths[] = {L"January", L"February", L"March",     L"April",
                                      L"May",     L"June",     L"July",      L"August",
                                      L"September", L"October", L"November", L"December"};

// Appends v in decimal with at least digits figures, or without leading zeros when noPad is set.
// Figures are collected from the right and copied out in reverse: 7 with two digits is stored as
// '7', '0' and comes out as "07".
void Num(std::wstring& out, long v, int digits, bool noPad) {
  wchar_t buf[32];
  bool neg = v < 0;
  // Negates in unsigned arithmetic, which is defined even for the smallest long.
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  int n = 0;
  // do-while, so that zero still yields one figure.
  do {
    buf[n++] = static_cast<wchar_t>(L'0' + u % 10);
    u /= 10;
  } while (u && n < 30);
  if (!noPad)
    while (n < digits && n < 30) buf[n++] = L'0';
  if (neg) out += L'-';
  while (n) out += buf[--n];
}

bool IsLeap(long y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// ISO 8601 week-based year and week number.
void IsoWeek(const std::tm& t, long& year, int& week) {
  year = t.tm_year + 1900L;
  // Shifts the week to begin on Monday: Sunday 0 becomes 6 and Friday 5 becomes 4.
  const int wday = (t.tm_wday + 6) % 7;  // Monday = 0
  int yday = t.tm_yday;
  // yday - wday is the day of this week's Monday, plus 3 its Thursday, and plus 7 makes the count
  // start at 1.
  int w = (yday - wday + 10) / 7;        // with Thursday deciding the year
  // The Thursday lies in the old year, so the days are counted on from there. For Friday, 1
  // January 2021, w is (0 - 4 + 10) / 7 = 0; with the 366 days of 2020 it becomes 372 / 7 = 53.
  if (w < 1) {
    --year;
    const int prevDays = IsLeap(year) ? 366 : 365;
    yday += prevDays;
    w = (yday - wday + 10) / 7;
  } else {
    const int days = IsLeap(year) ? 366 : 365;
    // Monday, 30 December 2024 has yday 364 and w = 374 / 7 = 53, but its Thursday would be day
    // 367 of a year of 366, so it is week 1 of 2025.
    if (w == 53 && (yday - wday + 3) >= days) {  // the Thursday of this week is in the next year
      ++year;
      w = 1;
    }
  }
  week = w;
}

// Appends to out, so a compound conversion can expand in place. The formats used for expansion
// contain no compound conversions themselves, and depth bounds the nesting should one be added.
void FormatTimeInto(std::wstring& out, const wchar_t* fmt, const std::tm& t, int depth) {
  // Out-of-range values fall back to the first entry, as they are used to index the name tables.
  const int wday = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
  const int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  for (const wchar_t* p = fmt; *p; ++p) {
    if (*p != L'%') {
      out += *p;
      continue;
    }
    ++p;
    bool alt = false;
    // '#' asks for the variant without leading zeros, or for the long form of %c and %x. The E and
    // O modifiers are accepted and change nothing.
    if (*p == L'#') {
      alt = true;
      ++p;
    } else if (*p == L'E' || *p == L'O') {
      ++p;
    }
    // A '%' at the end is dropped. Leaving the loop here is needed, as its ++p would otherwise
    // step over the terminator.
    if (!*p) break;
    // Hours 0 and 12 both show as 12, and 13 as 1.
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    switch (*p) {
      case L'a': out.append(kDays[wday], 3); break;
      case L'A': out += kDays[wday]; break;
      case L'b':
      case L'h': out.append(kMonths[mon], 3); break;
      case L'B': out += kMonths[mon]; break;
      case L'c':
        if (depth < 2)
          FormatTimeInto(out, alt ? L"%A, %B %#d, %Y %H:%M:%S" : L"%m/%d/%y %H:%M:%S", t,
                         depth + 1);
        break;
      case L'C': Num(out, (t.tm_year + 1900L) / 100, 2, alt); break;
      case L'd': Num(out, t.tm_mday, 2, alt); break;
      case L'D': if (depth < 2) FormatTimeInto(out, L"%m/%d/%y", t, depth + 1); break;
      case L'e':
        // %e fills with a blank where %d fills with a zero; %#e does neither.
        if (!alt && t.tm_mday < 10) out += L' ';
        Num(out, t.tm_mday, 1, true);
        break;
      case L'F': if (depth < 2) FormatTimeInto(out, L"%Y-%m-%d", t, depth + 1); break;
      case L'g':
      case L'G': {
        long y;
        int w;
        IsoWeek(t, y, w);
        // Adding 100 before the second remainder keeps the two digits from being negative for
        // years before 0.
        if (*p == L'g') Num(out, ((y % 100) + 100) % 100, 2, alt);
        else Num(out, y, 1, true);
        break;
      }
      case L'H': Num(out, t.tm_hour, 2, alt); break;
      case L'I': Num(out, hour12, 2, alt); break;
      case L'j': Num(out, t.tm_yday + 1, 3, alt); break;
      case L'm': Num(out, t.tm_mon + 1, 2, alt); break;
      case L'M': Num(out, t.tm_min, 2, alt); break;
      case L'n': out += L'\n'; break;
      case L'p': out += t.tm_hour < 12 ? L"AM" : L"PM"; break;
      case L'r': if (depth < 2) FormatTimeInto(out, L"%I:%M:%S %p", t, depth + 1); break;
      case L'R': if (depth < 2) FormatTimeInto(out, L"%H:%M", t, depth + 1); break;
      case L'S': Num(out, t.tm_sec, 2, alt); break;
      case L't': out += L'\t'; break;
      case L'T': if (depth < 2) FormatTimeInto(out, L"%H:%M:%S", t, depth + 1); break;
      case L'u': Num(out, wday == 0 ? 7 : wday, 1, true); break;
      // Days before the first Sunday are week 0: for Friday, 5 January, (4 + 7 - 5) / 7 = 0.
      case L'U': Num(out, (t.tm_yday + 7 - wday) / 7, 2, alt); break;
      case L'V': {
        long y;
        int w;
        IsoWeek(t, y, w);
        Num(out, w, 2, alt);
        break;
      }
      case L'w': Num(out, wday, 1, true); break;
      // The same with Monday as the first day: the weekday becomes 4 and (4 + 7 - 4) / 7 = 1.
      case L'W': Num(out, (t.tm_yday + 7 - (wday + 6) % 7) / 7, 2, alt); break;
      case L'x':
        if (depth < 2) FormatTimeInto(out, alt ? L"%A, %B %#d, %Y" : L"%m/%d/%y", t, depth + 1);
        break;
      case L'X': if (depth < 2) FormatTimeInto(out, L"%H:%M:%S", t, depth + 1); break;
      case L'y': Num(out, ((t.tm_year + 1900L) % 100 + 100) % 100, 2, alt); break;
      case L'Y': Num(out, t.tm_year + 1900L, 1, true); break;
      case L'z': {
        // tm_gmtoff is in seconds. The sign is written first so that hours and minutes are both
        // taken from a positive number: -12600 is -210 minutes and gives "-0330".
        long off = t.tm_gmtoff / 60;
        out += off < 0 ? L'-' : L'+';
        if (off < 0) off = -off;
        Num(out, off / 60, 2, false);
        Num(out, off % 60, 2, false);
        break;
      }
      case L'Z':
        if (t.tm_zone) out += FromUtf8(t.tm_zone);
        break;
      case L'%': out += L'%'; break;
      default:
        // An unknown letter is kept with its '%', though a '#', E or O before it is not.
        out += L'%';
        out += *p;
        break;
    }
  }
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
    // Skips plain ASCII without a call to the decoder.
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
    if (!DecodeUtf8(s, i, cp)) return false;
    w += static_cast<wchar_t>(cp);
  }
  // Reached once all of s has decoded, so out changes only on success.
  out = std::move(w);
  return true;
}

std::wstring FromUtf8(std::string_view s) {
  std::wstring w;
  w.reserve(s.size());
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // A rejected prefix gives one U+FFFD however many bytes it has: a truncated E2 82 becomes a
    // single character. DecodeUtf8 has moved i on by at least one byte, so the loop ends.
    if (DecodeUtf8(s, i, cp)) w += static_cast<wchar_t>(cp);
    else w += static_cast<wchar_t>(kReplacement);
  }
  return w;
}

std::wstring FromAnsi(std::string_view s) {
  std::wstring w;
  w.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes outside 0x80..0x9F have the same number as their character, and the test keeps the
    // table index within 0..31.
    w[i] = b >= 0x80 && b < 0xA0 ? static_cast<wchar_t>(kCp1252High[b - 0x80]) : b;
  }
  return w;
}

std::string ToAnsi(std::wstring_view s, char fallback) {
  std::string out;
  out.resize(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    int b = AnsiOf(s[i]);
    // Tests for any negative answer, because AnsiOf passes on a negative wchar_t unchanged. One
    // character gives one byte, so the length set above holds.
    out[i] = b < 0 ? fallback : static_cast<char>(b);
  }
  return out;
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
    if (!IsScalar(c)) c = kReplacement;
    if (c >= 0x10000) {
      c -= 0x10000;
      // Taking off 0x10000 leaves 20 bits, ten for each half: U+10FFFF leaves 0xFFFFF and gives
      // DBFF DFFF.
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
    // The casts to unsigned char stop bytes from 0x80 up from filling the higher bits with their
    // sign.
    return static_cast<unsigned char>(bytes[2 * k]) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * k + 1])) << 8);
  };
  for (size_t k = 0; k < n; ++k) {
    uint32_t u = at(k);
    if (u >= 0xD800 && u <= 0xDBFF && k + 1 < n) {
      uint32_t v = at(k + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        w += static_cast<wchar_t>(0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        // Steps over the low half, which has been used; the loop's own ++k steps over the high
        // one.
        ++k;
        continue;
      }
    }
    w += u >= 0xD800 && u <= 0xDFFF ? static_cast<wchar_t>(kReplacement) : static_cast<wchar_t>(u);
  }
  return w;
}

std::wstring VFormat(const wchar_t* fmt, va_list args) {
  va_list ap;
  // On platforms where va_list is an array, Engine would otherwise advance the caller's own list.
  va_copy(ap, args);
  std::wstring s = Engine<wchar_t>(fmt, ap);
  va_end(ap);
  return s;
}

std::wstring Format(const wchar_t* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::wstring s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

std::string VFormatA(const char* fmt, va_list args) {
  va_list ap;
  va_copy(ap, args);
  std::string s = Engine<char>(fmt, ap);
  va_end(ap);
  return s;
}

std::string FormatA(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormatA(fmt, ap);
  va_end(ap);
  return s;
}

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Compares as unsigned numbers, so the order does not depend on wchar_t being signed.
    // Lower-casing decides cases such as '_' (0x5F), which sorts before 'A' because that counts as
    // 0x61.
    const auto x = static_cast<uint32_t>(LowerAscii(a[i]));
    const auto y = static_cast<uint32_t>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal beginning the shorter text comes first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) {
  // Different lengths can never be equal here, as folding changes no length, so the texts are not
  // even read.
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

std::wstring ToUpper(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = UpperAscii(c);
  return out;
}

std::wstring ToLower(std::wstring_view s) {
  std::wstring out(s);
  for (auto& c : out) c = LowerAscii(c);
  return out;
}

std::wstring FormatTime(const wchar_t* fmt, const std::tm& t) {
  std::wstring out;
  // A null format gives an empty text.
  if (fmt) FormatTimeInto(out, fmt, t, 0);
  return out;
}

}  // namespace platform::text
