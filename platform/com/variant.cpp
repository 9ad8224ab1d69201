#include "platform/com/variant.h"

#include <cmath>
#include <cstdio>
#include <cwchar>
#include <ctime>
#include <limits>

#include "platform/text/text.h"

namespace platform::com {

// The switch works on the unsigned form because the failure labels do not fit a signed 32-bit
// value. A code in neither the table nor the interface range, S_FALSE for one, comes back in
// hexadecimal: "Unknown error 0x00000001".
std::wstring ErrorMessage(HRESULT hr) {
  switch (static_cast<std::uint32_t>(hr)) {
    case 0x00000000u: return L"No error";
    case 0x80004001u: return L"Not implemented";
    case 0x80004002u: return L"No such interface supported";
    case 0x80004003u: return L"Invalid pointer";
    case 0x80004004u: return L"Operation aborted";
    case 0x80004005u: return L"Unspecified error";
    case 0x8000FFFFu: return L"Catastrophic failure";
    case 0x80070005u: return L"Access is denied.";
    case 0x8007000Eu: return L"Ran out of memory";
    case 0x80070057u: return L"The parameter is incorrect.";
    case 0x80020003u: return L"Member not found.";
    case 0x80020004u: return L"Parameter not found.";
    case 0x80020005u: return L"Type mismatch.";
    case 0x80020006u: return L"Unknown name.";
    case 0x80020008u: return L"Bad variable type.";
    case 0x80020009u: return L"Exception occurred.";
    case 0x8002000Au: return L"Out of present range.";
    case 0x8002000Bu: return L"Invalid index.";
    case 0x8002000Eu: return L"Invalid number of parameters.";
    default: break;
  }
  // Interface-specific codes (the OLE DB ones among them) have no system text: they are shown
  // by their number within the interface range.
  const std::uint32_t u = static_cast<std::uint32_t>(hr);
  // 0x80040E14 lies 0xC14 above the start of the range and reads "IDispatch error #3092". Codes
  // from 0x80040000 to 0x800401FF stay below it and take the hexadecimal form.
  if (u >= 0x80040200u && u <= 0x8004FFFFu)
    return platform::text::Format(L"IDispatch error #%u", static_cast<unsigned>(u - 0x80040200u));
  return platform::text::Format(L"Unknown error 0x%08X", static_cast<unsigned>(hr));
}

namespace {
// Builds the text once so that what() can hand out a stable pointer without allocating. Empty
// parts are dropped: the result runs from "0x80020005" alone to "0x80020005 [source] description".
std::string MakeWhat(HRESULT hr, const std::wstring& source, const std::wstring& description) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  std::string s = code;
  if (!source.empty()) s += " [" + platform::text::ToUtf8(source) + "]";
  if (!description.empty()) s += " " + platform::text::ToUtf8(description);
  return s;
}
}  // namespace

// Members are initialised in the order of their declaration, so m_what has to stay last in the
// class. It reads the members and not the parameters, which have been moved from by then.
ComError::ComError(HRESULT hr, std::wstring source, std::wstring description)
    : m_hr(hr),
      m_source(std::move(source)),
      m_description(std::move(description)),
      m_what(MakeWhat(m_hr, m_source, m_description)) {}

// ---- dates ----

namespace {
// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1..12, as it indexes the table directly; PartsToDate tests the month first.
int DaysInMonth(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : d[m - 1];
}
// Days from 1970-01-01 (civil calendar, proleptic Gregorian).
long long DaysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year. With years starting in
  // March the leap day falls at the very end and needs no special case in the month arithmetic.
  y -= m <= 2;
  // Shifting negative years by 399 makes the division round down, which keeps yoe within 0..399.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // For 30 December the month index is 9: (153 * 9 + 2) / 5 = 275 days since 1 March, plus 29
  // gives 304. The -3 wraps in unsigned arithmetic but the sum comes out right, because m is above
  // 2 in that branch.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<long long>(doe) - 719468;
}
// The inverse of DaysFromCivil: moves day 0 to 1 March of year 0, splits off 400-year cycles of
// 146097 days, then finds the year, the March-based month and the day.
void CivilFromDays(long long z, int& y, int& m, int& d) {
  z += 719468;
  const long long era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365. Without that the last day of a cycle, 146096,
  // would give year 400 instead of 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long yy = static_cast<long long>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yy + (m <= 2));
}
// Comes to -25569. Adding it to an OLE day number gives days since 1970; subtracting it goes the
// other way.
const long long kOleEpochDays = DaysFromCivil(1899, 12, 30);
}  // namespace

// The month is tested ahead of the DaysInMonth call, which relies on it, and out stays untouched
// on failure. 2000-01-01 18:00 gives 36526.75; 1899-12-29 06:00 is day -1 with a quarter day moved
// away from zero, -1.25.
bool PartsToDate(const DateParts& p, DATE& out) {
  if (p.year < 100 || p.year > 9999 || p.month < 1 || p.month > 12 || p.day < 1 ||
      p.day > DaysInMonth(p.year, p.month) || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 ||
      p.second < 0 || p.second > 59)
    return false;
  const long long days =
      DaysFromCivil(p.year, static_cast<unsigned>(p.month), static_cast<unsigned>(p.day)) - kOleEpochDays;
  const double frac = (p.hour * 3600 + p.minute * 60 + p.second) / 86400.0;
  // OLE dates before day 0 keep the time of day as a positive fraction moving away from zero.
  out = days >= 0 ? static_cast<double>(days) + frac : static_cast<double>(days) - frac;
  return true;
}

// Shifts to the C conventions: years from 1900, months and days of the year from 0. The weekday
// and day of the year are meaningful only if DateToParts filled the parts; otherwise their
// defaults pass through.
std::tm PartsToTm(const DateParts& parts) {
  std::tm tm{};
  tm.tm_year = parts.year - 1900;
  tm.tm_mon = parts.month - 1;
  tm.tm_mday = parts.day;
  tm.tm_hour = parts.hour;
  tm.tm_min = parts.minute;
  tm.tm_sec = parts.second;
  tm.tm_wday = parts.dayOfWeek;
  tm.tm_yday = parts.dayOfYear - 1;
  tm.tm_isdst = -1;
  return tm;
}

// Truncating toward zero and taking the absolute remainder undoes the encoding on both sides of
// day 0: -1.25 becomes day -1 and 21600 seconds, 06:00. Non-finite values are refused before the
// integer casts, and out is written only once the year check has passed.
bool DateToParts(DATE date, DateParts& out) {
  if (!std::isfinite(date) || date < -657434.0 || date >= 2958466.0) return false;
  double whole = std::trunc(date);
  double frac = std::fabs(date - whole);
  long long secs = std::llround(frac * 86400.0);
  long long days = static_cast<long long>(whole);
  if (secs >= 86400) {  // rounding reached the next day
    secs -= 86400;
    days += date < 0 ? -1 : 1;
  }
  int y, m, d;
  CivilFromDays(days + kOleEpochDays, y, m, d);
  // A date in the last half second of 9999 passes the first range test but rounds into year 10000,
  // so the year is tested again.
  if (y < 100 || y > 9999) return false;
  out.year = y;
  out.month = m;
  out.day = d;
  out.hour = static_cast<int>(secs / 3600);
  out.minute = static_cast<int>(secs / 60 % 60);
  out.second = static_cast<int>(secs % 60);
  const long long unixDays = days + kOleEpochDays;
  // The remainder is negative for days before 1970; adding 11 keeps the sum positive and
  // contributes Thursday's 4, as 11 % 7 = 4.
  out.dayOfWeek = static_cast<int>(((unixDays % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  out.dayOfYear = static_cast<int>(unixDays - DaysFromCivil(y, 1, 1) + 1);
  return true;
}

DATE NowLocal() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  DateParts p;
  p.year = tm.tm_year + 1900;
  p.month = tm.tm_mon + 1;
  p.day = tm.tm_mday;
  p.hour = tm.tm_hour;
  p.minute = tm.tm_min;
  // The C library may report a leap second as 60. PartsToDate would refuse it and the result would
  // be day 0, so it is clipped.
  p.second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
  DATE d = 0;
  PartsToDate(p, d);
  return d;
}

// ---- Variant ----

namespace {
// Being noreturn, these two can end a branch of a value-returning function without a return
// statement after them.
[[noreturn]] void Mismatch() { throw ComError(DISP_E_TYPEMISMATCH); }
[[noreturn]] void Overflow() { throw ComError(DISP_E_OVERFLOW); }

// Round half to even, as automation conversions do.
double RoundEven(double v) { return std::nearbyint(v); }

// Rounds before testing the range, so 2.5 gives 2 and 3.5 gives 4 under the default rounding mode.
// NaN has to be caught first, since it would slip through both comparisons.
std::int64_t DoubleToInt64(double d) {
  if (!std::isfinite(d)) Overflow();
  double r = RoundEven(d);
  // The upper bound is exclusive because 2^63 is exact as a double but one more than an int64 can
  // hold; casting it would be undefined.
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) Overflow();
  return static_cast<std::int64_t>(r);
}

std::wstring Trim(std::wstring_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::iswspace(s[b])) ++b;
  while (e > b && std::iswspace(s[e - 1])) --e;
  return std::wstring(s.substr(b, e - b));
}

// Accepts a number only if it fills the whole trimmed text, so "12 kg" and "" fail. out is written
// on success alone.
bool ParseNumber(std::wstring_view text, double& out) {
  std::wstring t = Trim(text);
  if (t.empty()) return false;
  std::string n = platform::text::ToUtf8(t);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(n.c_str(), &end);
  if (end == n.c_str() || *end != '\0') return false;
  // strtod also takes "inf", "nan" and hex forms, which automation does not.
  for (char c : n)
    if (!(std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
      return false;
  out = v;
  return true;
}

// Returns true for digits that are too large as well, with overflow set and out left unwritten, so
// callers must look at overflow first. False means the text is not a plain integer and another
// form may be tried.
bool ParseInt(std::wstring_view text, std::int64_t& out, bool& overflow) {
  std::wstring t = Trim(text);
  overflow = false;
  if (t.empty()) return false;
  size_t i = 0;
  bool neg = false;
  if (t[0] == L'-' || t[0] == L'+') {
    neg = t[0] == L'-';
    i = 1;
  }
  if (i >= t.size()) return false;
  unsigned long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < L'0' || t[i] > L'9') return false;
    unsigned d = static_cast<unsigned>(t[i] - L'0');
    // Tests before multiplying, so v never wraps. After 922337203685477580 a digit 8 still fits
    // and reaches 2^63, while a 9 lowers the limit to ...579 and counts as overflow.
    if (v > (9223372036854775808ull - d) / 10) {
      overflow = true;
      return true;
    }
    v = v * 10 + d;
  }
  // The loop lets 2^63 through because it is valid as the lowest negative value; without a minus
  // sign it is one too many.
  if (!neg && v > 9223372036854775807ull) {
    overflow = true;
    return true;
  }
  // Negating in unsigned arithmetic avoids signed overflow for 2^63, which becomes the lowest
  // int64.
  out = neg ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
  return true;
}

// "YYYY-MM-DD[ HH:MM[:SS]]", "YYYY-MM-DDTHH:MM:SS", "M/D/YYYY[ H:MM[:SS][ AM|PM]]", "H:MM[:SS]".
bool ParseDate(std::wstring_view text, DATE& out) {
  // Checks only the shape of the text; field ranges such as month 13 or hour 25 are left to
  // PartsToDate at the end.
  std::string s = platform::text::ToUtf8(Trim(text));
  DateParts p;
  int n = 0;
  int y, mo, d, h = 0, mi = 0, se = 0;
  char sep;
  const char* rest = nullptr;
  // %n stores the characters consumed and is not counted in the result, so three fields mean a
  // complete date and n tells where the time may start.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) == 3) {
    p.year = y;
    p.month = mo;
    p.day = d;
    rest = s.c_str() + n;
  } else if (std::sscanf(s.c_str(), "%2d/%2d/%4d%n", &mo, &d, &y, &n) == 3) {
    p.year = y;
    p.month = mo;
    p.day = d;
    rest = s.c_str() + n;
  } else {
    rest = s.c_str();  // a time alone: day 0
    p.year = 1899;
    p.month = 12;
    p.day = 30;
    if (*rest == '\0') return false;
    // A negative n marks text without a date: the "T" separator is then not accepted, and a time
    // must follow.
    n = -1;
  }
  while (*rest == ' ' || (n >= 0 && *rest == 'T')) ++rest;
  if (*rest) {
    int m2 = 0;
    // Both %n write m2, the second only if seconds were read. "9:05 PM" yields two fields and m2 =
    // 4, leaving " PM" for the suffix check.
    int got = std::sscanf(rest, "%2d:%2d%n:%2d%n", &h, &mi, &m2, &se, &m2);
    if (got < 2) return false;
    if (got == 2) se = 0;
    rest += m2;
    while (*rest == ' ') ++rest;
    if (*rest) {
      // Of the suffixes only AM and PM change the time: 12 AM becomes hour 0, 12 PM stays 12 and 3
      // PM becomes 15. "Z" and fractional digits such as ".250" are accepted and dropped, without
      // any time zone shift.
      std::string ampm = rest;
      for (auto& c : ampm) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (ampm == "AM" || ampm == "PM") {
        if (h < 1 || h > 12) return false;
        if (ampm == "AM" && h == 12) h = 0;
        if (ampm == "PM" && h != 12) h += 12;
      } else if (!(ampm == "Z" ||
                   (ampm.size() > 0 && ampm[0] == '.' && ampm.find_first_not_of(".0123456789") == std::string::npos))) {
        return false;
      }
    }
  } else if (n < 0) {
    return false;
  }
  (void)sep;
  p.hour = h;
  p.minute = mi;
  p.second = se;
  return PartsToDate(p, out);
}

// Whole numbers below 1e15 print as integers, which avoids an exponent and turns -0.0 into "0".
// The rest get 15 significant digits, so 0.1 + 0.2 shows as 0.3.
std::wstring DoubleText(double d) {
  if (d == std::trunc(d) && std::fabs(d) < 1e15) return std::to_wstring(static_cast<long long>(d));
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.15g", d);
  return platform::text::FromUtf8(buf);
}
}  // namespace

// A null pointer gives an empty string, not VT_EMPTY or VT_NULL.
Variant::Variant(const wchar_t* s) : m_vt(VT_BSTR) { m_u.s = new std::wstring(s ? s : L""); }
Variant::Variant(std::wstring s) : m_vt(VT_BSTR) { m_u.s = new std::wstring(std::move(s)); }
Variant::Variant(std::wstring_view s) : m_vt(VT_BSTR) { m_u.s = new std::wstring(s); }
// The shared_ptr itself lives on the heap because the union holds plain pointers only; copies get
// their own holder for the same list.
Variant::Variant(VariantArray items) : m_vt(static_cast<VarType>(VT_ARRAY | VT_VARIANT)) {
  m_u.a = new std::shared_ptr<VariantArray>(std::make_shared<VariantArray>(std::move(items)));
}
// A null obj is allowed. The holder still exists, so ObjectRef can return a reference to an empty
// pointer.
Variant Variant::Object(std::shared_ptr<Dispatch> obj) {
  Variant v;
  v.m_vt = VT_DISPATCH;
  v.m_u.o = new std::shared_ptr<Dispatch>(std::move(obj));
  return v;
}

// Overwrites the union without freeing it, so the target must own nothing on entry. Strings are
// duplicated, while arrays and objects gain one more shared reference.
void Variant::CopyFrom(const Variant& o) {
  m_vt = o.m_vt;
  if (o.m_vt == VT_BSTR) m_u.s = new std::wstring(*o.m_u.s);
  else if (o.IsArray()) m_u.a = new std::shared_ptr<VariantArray>(*o.m_u.a);
  else if (o.m_vt == VT_DISPATCH) m_u.o = new std::shared_ptr<Dispatch>(*o.m_u.o);
  else m_u = o.m_u;
}

Variant::Variant(const Variant& o) : m_vt(VT_EMPTY) { CopyFrom(o); }
// Takes over the holder pointer. The source has to be reset to VT_EMPTY, or both destructors would
// delete the same holder.
Variant::Variant(Variant&& o) noexcept : m_vt(o.m_vt), m_u(o.m_u) {
  o.m_vt = VT_EMPTY;
  o.m_u.i = 0;
}
Variant& Variant::operator=(const Variant& o) {
  if (this != &o) {
    // The copy is complete before the old value is released. A failed allocation therefore leaves
    // this variant unchanged, and v = v.Array()[0] works although the assignment may destroy that
    // array.
    Variant tmp(o);
    *this = std::move(tmp);
  }
  return *this;
}
Variant& Variant::operator=(Variant&& o) noexcept {
  if (this != &o) {
    Clear();
    m_vt = o.m_vt;
    m_u = o.m_u;
    o.m_vt = VT_EMPTY;
    o.m_u.i = 0;
  }
  return *this;
}
Variant::~Variant() { Clear(); }

// Deletes the holder, which for arrays and objects drops one reference and may leave the target
// alive elsewhere. Resetting the tag makes a second call harmless.
void Variant::Clear() noexcept {
  if (m_vt == VT_BSTR) delete m_u.s;
  else if (IsArray()) delete m_u.a;
  else if (m_vt == VT_DISPATCH) delete m_u.o;
  m_vt = VT_EMPTY;
  m_u.i = 0;
}

// VT_BOOL counts as numeric; VT_DATE and VT_ERROR do not. ToBool and ToString read m_u.i for
// numeric types they have no case for, so a new type held as a double needs its own case there.
bool Variant::IsNumeric() const noexcept {
  switch (m_vt) {
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UI8:
    case VT_UINT:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_BOOL:
    case VT_DECIMAL: return true;
    default: return false;
  }
}

const std::wstring& Variant::RawString() const {
  if (m_vt != VT_BSTR) Mismatch();
  return *m_u.s;
}
const VariantArray& Variant::Array() const {
  if (!IsArray()) Mismatch();
  return **m_u.a;
}
// The list is shared, so changes made through this reference appear in every copy of the array.
VariantArray& Variant::MutableArray() {
  if (!IsArray()) Mismatch();
  return **m_u.a;
}
const std::shared_ptr<Dispatch>& Variant::ObjectRef() const {
  if (m_vt != VT_DISPATCH) Mismatch();
  return *m_u.o;
}

// Text is tried as an integer, then as a decimal number, then as True or False. True gives -1, the
// value a VT_BOOL holds.
std::int64_t Variant::ToInt64() const {
  switch (m_vt) {
    case VT_EMPTY: return 0;
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_BOOL:
    case VT_ERROR: return m_u.i;
    case VT_UI8:
      // The unsigned value is kept as raw bits in a signed field, so anything above the int64
      // maximum would otherwise come out negative.
      if (static_cast<std::uint64_t>(m_u.i) > 9223372036854775807ull) Overflow();
      return m_u.i;
    case VT_R4:
    case VT_R8:
    case VT_DATE: return DoubleToInt64(m_u.d);
    case VT_CY: {
      // Round half to even at the scale of 10000.
      std::int64_t q = m_u.i / 10000, r = m_u.i % 10000;
      // With 25000 (2.5) q is 2, even, and stays; 35000 (3.5) goes from 3 to 4. The remainder
      // takes the sign of the amount, hence the mirrored branch.
      if (r > 5000 || (r == 5000 && (q & 1))) ++q;
      else if (r < -5000 || (r == -5000 && (q & 1))) --q;
      return q;
    }
    case VT_BSTR: {
      std::int64_t v;
      bool overflow;
      // The integer path comes first because a double cannot hold every integer above 2^53:
      // 9007199254740993 would lose its last digit.
      if (ParseInt(*m_u.s, v, overflow)) {
        if (overflow) Overflow();
        return v;
      }
      double d;
      if (ParseNumber(*m_u.s, d)) return DoubleToInt64(d);
      std::wstring t = Trim(*m_u.s);
      if (platform::text::EqualsNoCase(t, L"True")) return -1;
      if (platform::text::EqualsNoCase(t, L"False")) return 0;
      Mismatch();
    }
    default: Mismatch();
  }
}

// The range is tested after rounding, so 2147483647.5 becomes 2147483648 and overflows.
std::int32_t Variant::ToInt32() const {
  std::int64_t v = ToInt64();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) Overflow();
  return static_cast<std::int32_t>(v);
}

std::int16_t Variant::ToInt16() const {
  std::int64_t v = ToInt64();
  if (v < -32768 || v > 32767) Overflow();
  return static_cast<std::int16_t>(v);
}

// 254.5 rounds to 254 and fits, 255.5 rounds to 256 and overflows.
std::uint8_t Variant::ToUInt8() const {
  std::int64_t v = ToInt64();
  if (v < 0 || v > 255) Overflow();
  return static_cast<std::uint8_t>(v);
}

double Variant::ToDouble() const {
  switch (m_vt) {
    case VT_EMPTY: return 0.0;
    case VT_R4:
    case VT_R8:
    case VT_DATE: return m_u.d;
    case VT_CY: return static_cast<double>(m_u.i) / 10000.0;
    case VT_UI8: return static_cast<double>(static_cast<std::uint64_t>(m_u.i));
    case VT_I1:
    case VT_I2:
    case VT_I4:
    case VT_I8:
    case VT_INT:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_UINT:
    case VT_BOOL: return static_cast<double>(m_u.i);
    case VT_BSTR: {
      double d;
      if (ParseNumber(*m_u.s, d)) return d;
      std::wstring t = Trim(*m_u.s);
      if (platform::text::EqualsNoCase(t, L"True")) return -1.0;
      if (platform::text::EqualsNoCase(t, L"False")) return 0.0;
      Mismatch();
    }
    default: Mismatch();
  }
}

bool Variant::ToBool() const {
  switch (m_vt) {
    case VT_EMPTY: return false;
    case VT_BSTR: {
      std::wstring t = Trim(*m_u.s);
      if (platform::text::EqualsNoCase(t, L"True")) return true;
      if (platform::text::EqualsNoCase(t, L"False")) return false;
      double d;
      if (ParseNumber(t, d)) return d != 0.0;
      Mismatch();
    }
    case VT_R4:
    case VT_R8:
    case VT_DATE: return m_u.d != 0.0;
    default:
      if (IsNumeric()) return m_u.i != 0;
      Mismatch();
  }
}

// Text is read as a date first and as a plain day number second, so "36526" means 2000-01-01.
DATE Variant::ToDate() const {
  switch (m_vt) {
    case VT_EMPTY: return 0.0;
    case VT_DATE: return m_u.d;
    case VT_BSTR: {
      DATE d;
      if (ParseDate(*m_u.s, d)) return d;
      double n;
      if (ParseNumber(*m_u.s, n)) return n;
      Mismatch();
    }
    default: {
      double d = ToDouble();
      if (d < -657434.0 || d >= 2958466.0) Overflow();
      return d;
    }
  }
}

// A VT_CY value is returned bit for bit; other types pass through a double and are rounded at the
// fourth decimal.
Currency Variant::ToCurrency() const {
  if (m_vt == VT_CY) return Currency{m_u.i};
  double d = ToDouble();
  double scaled = RoundEven(d * 10000.0);
  if (!std::isfinite(scaled) || scaled < -9.2233720368547758e18 || scaled >= 9.2233720368547758e18) Overflow();
  return Currency{static_cast<std::int64_t>(scaled)};
}

std::wstring Variant::ToString() const {
  switch (m_vt) {
    case VT_EMPTY: return L"";
    case VT_BSTR: return *m_u.s;
    case VT_BOOL: return m_u.i ? L"True" : L"False";
    case VT_R4:
    case VT_R8: return DoubleText(m_u.d);
    case VT_CY: return DoubleText(static_cast<double>(m_u.i) / 10000.0);
    case VT_UI8: return std::to_wstring(static_cast<std::uint64_t>(m_u.i));
    case VT_DATE: {
      DateParts p;
      if (!DateToParts(m_u.d, p)) Overflow();
      std::wstring out;
      // Day 0 stands for a time alone: 0.5 prints "12:00:00 PM". A value of exactly 0 has neither
      // part, so the date is printed to avoid an empty result.
      bool hasDate = std::trunc(m_u.d) != 0.0;
      bool hasTime = p.hour || p.minute || p.second;
      if (hasDate || !hasTime) out = platform::text::Format(L"%d/%d/%d", p.month, p.day, p.year);
      if (hasTime) {
        int h12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
        if (!out.empty()) out += L' ';
        out += platform::text::Format(L"%d:%02d:%02d %s", h12, p.minute, p.second, p.hour < 12 ? L"AM" : L"PM");
      }
      return out;
    }
    default:
      if (IsNumeric()) return std::to_wstring(m_u.i);
      Mismatch();
  }
}

// Range and type errors come from the getter used. Targets without a case, such as VT_UI4, raise
// DISP_E_BADVARTYPE even if the value already has that type.
Variant Variant::ChangeType(VarType vt) const {
  switch (vt) {
    case VT_EMPTY: return Variant();
    case VT_NULL: return Null();
    case VT_I2: return I2(ToInt16());
    case VT_I4: return I4(ToInt32());
    case VT_I8: return I8(ToInt64());
    case VT_INT: return Int(ToInt32());
    case VT_UI1: return UI1(ToUInt8());
    case VT_R4: {
      double d = ToDouble();
      // Tested before the cast, since a finite double beyond the float range has no defined float
      // result.
      if (std::fabs(d) > std::numeric_limits<float>::max()) Overflow();
      return R4(static_cast<float>(d));
    }
    case VT_R8: return Variant(ToDouble());
    case VT_CY: return Cy(ToCurrency());
    case VT_DATE: return Date(ToDate());
    case VT_BSTR: return Variant(ToString());
    case VT_BOOL: return Variant(ToBool());
    case VT_VARIANT: return *this;
    default: throw ComError(DISP_E_BADVARTYPE);
  }
}

// Objects are equal when they are the same instance, and a NaN differs from itself.
bool Variant::operator==(const Variant& o) const {
  if (m_vt != o.m_vt) return false;
  switch (m_vt) {
    case VT_EMPTY:
    case VT_NULL: return true;
    case VT_BSTR: return *m_u.s == *o.m_u.s;
    case VT_R4:
    case VT_R8:
    case VT_DATE: return m_u.d == o.m_u.d;
    case VT_DISPATCH: return *m_u.o == *o.m_u.o;
    default:
      if (IsArray()) return **m_u.a == **o.m_u.a;
      return m_u.i == o.m_u.i;
  }
}

Variant MakeArray(VariantArray items) { return Variant(std::move(items)); }

std::size_t ArrayCount(const Variant& array) { return array.Array().size(); }

// A value that is not an array fails in Array() before the index is looked at. The reference
// points into the shared list and lasts only as long as that element does.
const Variant& ArrayElement(const Variant& array, std::size_t index) {
  const auto& a = array.Array();
  if (index >= a.size()) throw ComError(DISP_E_BADINDEX);
  return a[index];
}

// Replaces an existing element and never grows the array; the new value is visible through every
// copy sharing the list.
void SetArrayElement(Variant& array, std::size_t index, Variant value) {
  auto& a = array.MutableArray();
  if (index >= a.size()) throw ComError(DISP_E_BADINDEX);
  a[index] = std::move(value);
}

}  // namespace platform::com
