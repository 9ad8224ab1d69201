#pragma once
// Formatting of dates and times with English names.
#include <ctime>
#include <string>

namespace platform::text {

// wcsftime-style formatting with English day and month names whatever the locale. Supports
// %a %A %b %B %c %C %d %D %e %F %g %G %h %H %I %j %m %M %n %p %r %R %S %t %T %u %U %V %w %W %x
// %X %y %Y %z %Z %% and the '#' flag (no leading zeros; long %c and %x).
std::wstring FormatTime(const wchar_t* fmt, const std::tm& t);

}  // namespace platform::text
