/*
 * Expands a wcsftime-style format into a wide string without asking the locale. FormatTime starts
 * with an empty string, and FormatTimeInto scans the format once, appending as it goes and calling
 * itself for composite conversions such as %c or %T. Num writes the numbers, and IsoWeek supplies
 * the year and week for %g, %G and %V. Nothing is kept between calls.
 */
#include "platform/text/time_format.h"

#include <cstdio>
#include <cwchar>

#include "platform/text/encoding.h"

namespace platform::text {
namespace {

// ---- time formatting ----

constexpr const wchar_t* kDays[] = {L"Sunday",   L"Monday", L"Tuesday", L"Wednesday",
                                    L"Thursday", L"Friday", L"Saturday"};
constexpr const wchar_t* kMonths[] = {L"January", L"February", L"March",     L"April",   L"May",      L"June",
                                      L"July",    L"August",   L"September", L"October", L"November", L"December"};

// Digits go into buf lowest first and are copied out backwards, so the padding zeros are added
// last. The sign is not counted in the width: -5 with two digits gives -05.
void Num(std::wstring& out, long v, int digits, bool noPad) {
  wchar_t buf[32];
  bool neg = v < 0;
  // Negating as unsigned stays defined for the most negative long, where -v would overflow.
  unsigned long u = neg ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  int n = 0;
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
  const int wday = (t.tm_wday + 6) % 7;  // Monday = 0
  int yday = t.tm_yday;
  // 1 January 2021, a Friday, has yday 0 and wday 4, so w is 6 / 7 = 0. The day belongs to the old
  // year: with 366 days added, 372 / 7 gives week 53 of 2020.
  int w = (yday - wday + 10) / 7;  // with Thursday deciding the year
  if (w < 1) {
    --year;
    const int prevDays = IsLeap(year) ? 366 : 365;
    yday += prevDays;
    w = (yday - wday + 10) / 7;
  } else {
    const int days = IsLeap(year) ? 366 : 365;
    // yday - wday + 3 is the zero-based day of this week's Thursday. For Tuesday 31 December 2024
    // it is 365 - 1 + 3 = 367, past the 366 days, so the date falls in week 1 of 2025.
    if (w == 53 && (yday - wday + 3) >= days) {  // the Thursday of this week is in the next year
      ++year;
      w = 1;
    }
  }
  week = w;
}

// The composite expansions hold only simple conversions, so depth gets no further than 1; the
// limit of 2 guards against an expansion that names itself.
void FormatTimeInto(std::wstring& out, const wchar_t* fmt, const std::tm& t, int depth) {
  // An out-of-range day or month falls back to index 0, so the name tables are not overrun. %m
  // still prints the raw month.
  const int wday = t.tm_wday >= 0 && t.tm_wday < 7 ? t.tm_wday : 0;
  const int mon = t.tm_mon >= 0 && t.tm_mon < 12 ? t.tm_mon : 0;
  for (const wchar_t* p = fmt; *p; ++p) {
    if (*p != L'%') {
      out += *p;
      continue;
    }
    ++p;
    bool alt = false;
    if (*p == L'#') {
      alt = true;
      ++p;
    } else if (*p == L'E' || *p == L'O') {
      ++p;
    }
    // A format that ends inside a conversion stops here; otherwise the loop's ++p would step past
    // the terminator.
    if (!*p) break;
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    switch (*p) {
      case L'a': out.append(kDays[wday], 3); break;
      case L'A': out += kDays[wday]; break;
      case L'b':
      case L'h': out.append(kMonths[mon], 3); break;
      case L'B': out += kMonths[mon]; break;
      case L'c':
        if (depth < 2) FormatTimeInto(out, alt ? L"%A, %B %#d, %Y %H:%M:%S" : L"%m/%d/%y %H:%M:%S", t, depth + 1);
        break;
      case L'C': Num(out, (t.tm_year + 1900L) / 100, 2, alt); break;
      case L'd': Num(out, t.tm_mday, 2, alt); break;
      case L'D':
        if (depth < 2) FormatTimeInto(out, L"%m/%d/%y", t, depth + 1);
        break;
      case L'e':
        if (!alt && t.tm_mday < 10) out += L' ';
        Num(out, t.tm_mday, 1, true);
        break;
      case L'F':
        if (depth < 2) FormatTimeInto(out, L"%Y-%m-%d", t, depth + 1);
        break;
      case L'g':
      case L'G': {
        long y;
        int w;
        IsoWeek(t, y, w);
        // The second modulo keeps the result in 0..99 for negative years too: -1 gives 99.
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
      case L'r':
        if (depth < 2) FormatTimeInto(out, L"%I:%M:%S %p", t, depth + 1);
        break;
      case L'R':
        if (depth < 2) FormatTimeInto(out, L"%H:%M", t, depth + 1);
        break;
      case L'S': Num(out, t.tm_sec, 2, alt); break;
      case L't': out += L'\t'; break;
      case L'T':
        if (depth < 2) FormatTimeInto(out, L"%H:%M:%S", t, depth + 1);
        break;
      case L'u': Num(out, wday == 0 ? 7 : wday, 1, true); break;
      // Days before the first Sunday are week 0. If 1 January is a Wednesday, (0 + 7 - 3) / 7 is
      // 0, and the Sunday after it, yday 4, gives 11 / 7 = 1. %W does the same with Monday as day
      // 0.
      case L'U': Num(out, (t.tm_yday + 7 - wday) / 7, 2, alt); break;
      case L'V': {
        long y;
        int w;
        IsoWeek(t, y, w);
        Num(out, w, 2, alt);
        break;
      }
      case L'w': Num(out, wday, 1, true); break;
      case L'W': Num(out, (t.tm_yday + 7 - (wday + 6) % 7) / 7, 2, alt); break;
      case L'x':
        if (depth < 2) FormatTimeInto(out, alt ? L"%A, %B %#d, %Y" : L"%m/%d/%y", t, depth + 1);
        break;
      case L'X':
        if (depth < 2) FormatTimeInto(out, L"%H:%M:%S", t, depth + 1);
        break;
      case L'y': Num(out, ((t.tm_year + 1900L) % 100 + 100) % 100, 2, alt); break;
      case L'Y': Num(out, t.tm_year + 1900L, 1, true); break;
      case L'z': {
        long off = t.tm_gmtoff / 60;
        // The sign is written first and then removed, so both parts print as positive numbers:
        // -12600 seconds is -210 minutes and gives -0330.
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
        // An unknown conversion is copied with its percent sign, but a flag before it is lost: %#q
        // gives %q.
        out += L'%';
        out += *p;
        break;
    }
  }
}

}  // namespace

std::wstring FormatTime(const wchar_t* fmt, const std::tm& t) {
  std::wstring out;
  if (fmt) FormatTimeInto(out, fmt, t, 0);
  return out;
}

}  // namespace platform::text
