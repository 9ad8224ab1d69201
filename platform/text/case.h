#pragma once
// Case-insensitive comparison and case mapping.
#include <string>
#include <string_view>

namespace platform::text {

// Case-insensitive comparison and case mapping with the C locale rules: only the letters A-Z and
// a-z have a case. Comparison is on the lower-cased code points: < 0, 0 or > 0.
int CompareNoCase(std::wstring_view a, std::wstring_view b);
bool EqualsNoCase(std::wstring_view a, std::wstring_view b);
std::wstring ToUpper(std::wstring_view s);
std::wstring ToLower(std::wstring_view s);

}  // namespace platform::text
