/*
 * Compares and maps text one character at a time, changing only the ASCII letters, so the result
 * does not depend on the locale.
 */
#include "platform/text/case.h"

namespace platform::text {
namespace {

wchar_t LowerAscii(wchar_t c) { return c >= L'A' && c <= L'Z' ? c + (L'a' - L'A') : c; }
wchar_t UpperAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? c - (L'a' - L'A') : c; }

}  // namespace

int CompareNoCase(std::wstring_view a, std::wstring_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    // Lower-casing decides the order around '_' (95): "B" becomes 98 and sorts after it, though
    // 'B' itself is 66.
    const auto x = static_cast<uint32_t>(LowerAscii(a[i]));
    const auto y = static_cast<uint32_t>(LowerAscii(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter text sorts first.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool EqualsNoCase(std::wstring_view a, std::wstring_view b) { return a.size() == b.size() && CompareNoCase(a, b) == 0; }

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

}  // namespace platform::text
