#pragma once
// printf-style formatting with the Windows conventions, into wide or narrow text.
#include <cstdarg>
#include <string>

namespace platform::text {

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

}  // namespace platform::text
