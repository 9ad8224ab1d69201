#pragma once
// Text conversions at the edges of the system. Inside, text is std::wstring (UTF-32 on Linux);
// outside it is UTF-8 (file names, SQLite, OpenSSL, the FTP wire), UTF-16LE (the administration
// link) or Windows-1252 ("ANSI", where the system falls back to it).
#include <cstdarg>
#include <ctime>
#include <string>
#include <string_view>

namespace platform::text {

// UTF-8 of a wide text. Code points that cannot be encoded (surrogates, beyond U+10FFFF) become
// U+FFFD.
std::string ToUtf8(std::wstring_view s);

// Strict UTF-8: no overlong forms, no 5- or 6-byte forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view s);

// Decodes strict UTF-8; on invalid input answers false and leaves `out` untouched.
bool TryFromUtf8(std::string_view s, std::wstring& out);

// Decodes UTF-8, each invalid sequence becoming U+FFFD. For logs and diagnostics only: anything
// that must round-trip uses TryFromUtf8.
std::wstring FromUtf8(std::string_view s);

// Windows-1252. The five bytes the code page leaves undefined map to the C1 control of the same
// value, as the Windows conversion does, so every byte round-trips.
std::wstring FromAnsi(std::string_view s);
std::string ToAnsi(std::wstring_view s, char fallback = '?');

// UTF-16 little-endian bytes, no terminator; code points beyond the BMP as surrogate pairs.
std::string ToUtf16Le(std::wstring_view s);
// An odd trailing byte is ignored; lone surrogates become U+FFFD.
std::wstring FromUtf16Le(std::string_view bytes);

// printf with the Windows conventions, in a wide format:
//   %s / %ls / %ws  wide string (wchar_t*)      %S / %hs  narrow string (char*)
//   %c / %lc / %wc  wchar_t                     %C / %hc  char
//   %d %i %u %x %X %o  int;  %l.. = 32-bit (Windows long);  %h.. short;  %hh.. char
//   %I64d %I64u %I64x, %ll..  64-bit;  %I32..  32-bit;  %I.. %z.. %j.. %t..  pointer-sized
//   %p  pointer as upper-case hex padded to the pointer width
//   %f %F %e %E %g %G %a %A  double (%L too: a Windows long double is a double)
//   %%, the flags - + space # 0, width, precision, '*' for either.
// A null string pointer prints "(null)". %n writes nothing. Narrow strings are taken as UTF-8
// when they are valid UTF-8, else as Windows-1252.
std::wstring Format(const wchar_t* fmt, ...);
std::wstring VFormat(const wchar_t* fmt, va_list args);

// The same conventions in a narrow format (%s narrow, %S wide); wide arguments are written as
// UTF-8.
std::string FormatA(const char* fmt, ...);
std::string VFormatA(const char* fmt, va_list args);

// Case-insensitive comparison and case mapping with the C locale rules: only the letters A-Z and
// a-z have a case. Comparison is on the lower-cased code points: < 0, 0 or > 0.
int CompareNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring ToUpper(std::wstring_view s);
std::wstring ToLower(std::wstring_view s);

// wcsftime-style formatting with English day and month names whatever the locale. Supports
// %a %A %b %B %c %C %d %D %e %F %g %G %h %H %I %j %m %M %n %p %r %R %S %t %T %u %U %V %w %W %x
// %X %y %Y %z %Z %% and the '#' flag (no leading zeros; long %c and %x).
std::wstring FormatTime(const wchar_t* fmt, const std::tm& t);

}  // namespace platform::text
